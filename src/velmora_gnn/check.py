"""`check_graph`: every invariant of the layout velmora reads, and the time order of every
neighbourhood, over whole arrays at once (no Python loop over nodes or edges)."""

from __future__ import annotations

from typing import Any

import numpy as np

from .graph import EdgeType, Graph, edge_type_key


class GraphError(ValueError):
    """A graph breaks an invariant of the layout velmora samples from."""


# Tracebacks show the name users import: velmora_gnn.GraphError.
GraphError.__module__ = "velmora_gnn"


def check_graph(graph: Graph) -> None:
    """Raises `GraphError` naming the first edge type, node and position that break the layout.

    In order: every node type has a count, and its `node_time` (if any) one int64 per node and
    its `x` (if any) one row per node; then for every edge type, in order: both its node types
    are node types of the graph, it appears once, its `colptr` and `row` are one-dimensional
    int64 arrays, `colptr` has num_nodes[destination] + 1 entries, starts at 0, never decreases
    and ends at len(row), every `row` id is a node of the source type, `edge_id` (if any) has
    one entry per edge, and where the source type has times, every neighbourhood is sorted by
    them (equal times in any order).

    `velmora.NeighborSampler.sample` itself compares only the times at the two ends of the
    admissible part of a neighbourhood, so an unsorted middle can make it admit a neighbour
    later than the seed's time, or miss an earlier one, without an error. The builders of this
    package never produce one; this check finds one.
    """
    node_types = set(graph.node_types)
    for node_type in graph.node_types:
        if node_type not in graph.num_nodes:
            raise GraphError(f"Node type {node_type!r} has no entry in num_nodes.")
    for node_type, times in graph.node_time.items():
        if node_type not in node_types:
            raise GraphError(f"node_time names the node type {node_type!r}, which is not in "
                             f"node_types.")
        _check_int64(times, f"node_time of {node_type!r}")
        if times.shape[0] != graph.num_nodes[node_type]:
            raise GraphError(f"node_time of {node_type!r} has {times.shape[0]} entries, but the "
                             f"type has {graph.num_nodes[node_type]} nodes.")
    for node_type, features in graph.x.items():
        shape = np.shape(features)
        if node_type not in node_types or not shape or shape[0] != graph.num_nodes[node_type]:
            raise GraphError(f"x of {node_type!r} has shape {shape}, but the type has "
                             f"{graph.num_nodes.get(node_type, 0)} nodes.")
    seen = set()
    for edge_type in graph.edge_types:
        key = edge_type_key(edge_type)
        if key in seen:
            raise GraphError(f"Edge type {key!r} appears more than once in edge_types.")
        seen.add(key)
        _check_edge_type(graph, edge_type, key)


def _check_int64(array: Any, name: str) -> None:
    if not isinstance(array, np.ndarray):
        raise GraphError(f"{name} is a {type(array).__name__}, not a NumPy array.")
    if array.dtype != np.int64:
        raise GraphError(f"{name} has dtype {array.dtype}, not int64.")
    if array.ndim != 1:
        raise GraphError(f"{name} has shape {array.shape}, not one dimension.")


def _node_of(colptr: np.ndarray, position: int) -> int:
    """The destination node whose neighbourhood holds `position` of row."""
    return int(np.searchsorted(colptr, position, side="right")) - 1


def _check_edge_type(graph: Graph, edge_type: EdgeType, key: str) -> None:
    src_type, _, dst_type = edge_type
    label = f"Edge type {key!r}"
    for node_type in (src_type, dst_type):
        if node_type not in graph.num_nodes or node_type not in graph.node_types:
            raise GraphError(f"{label} names the node type {node_type!r}, which is not in "
                             f"node_types.")
    for name, arrays in (("colptr", graph.colptr), ("row", graph.row)):
        if key not in arrays:
            raise GraphError(f"{label} has no {name}.")
        _check_int64(arrays[key], f"{name} of edge type {key!r}")
    colptr, row = graph.colptr[key], graph.row[key]
    num_dst, num_src, num_edges = graph.num_nodes[dst_type], graph.num_nodes[src_type], row.size

    # 1. colptr: its length, both ends, and never decreasing.
    if colptr.shape[0] != num_dst + 1:
        raise GraphError(f"{label}: colptr has {colptr.shape[0]} entries, but node type "
                         f"{dst_type!r} has {num_dst} nodes, so it needs {num_dst + 1}.")
    if colptr[0] != 0:
        raise GraphError(f"{label}, node 0: colptr[0] = {int(colptr[0])}, but colptr must start "
                         f"at 0.")
    degree = np.diff(colptr)
    if num_dst and int(degree.min()) < 0:
        v = int(np.argmax(degree < 0))
        raise GraphError(f"{label}, node {v}: colptr[{v}] = {int(colptr[v])} > colptr[{v + 1}] "
                         f"= {int(colptr[v + 1])}, but colptr must not decrease.")
    if colptr[-1] != num_edges:
        raise GraphError(f"{label}: colptr ends at {int(colptr[-1])}, but row has {num_edges} "
                         f"entries.")

    # 2. Every neighbour is a node of the source type (two reductions; located only on failure).
    if num_edges and (int(row.min()) < 0 or int(row.max()) >= num_src):
        p = int(np.argmax((row < 0) | (row >= num_src)))
        raise GraphError(f"{label}, node {_node_of(colptr, p)}, position {p}: row[{p}] = "
                         f"{int(row[p])} is not a node of type {src_type!r}, which has "
                         f"{num_src} nodes.")
    edge_id = graph.edge_id.get(key)
    if edge_id is not None and np.shape(edge_id) != (num_edges,):
        raise GraphError(f"{label}: edge_id has shape {np.shape(edge_id)}, but row has "
                         f"{num_edges} entries.")

    # 3. Time order within every neighbourhood. Neighbourhoods of one edge order nothing.
    times = graph.node_time.get(src_type)
    if times is None or num_edges < 2 or int(degree.max()) < 2:
        return
    neighbour_time = times[row]
    earlier = neighbour_time[1:] < neighbour_time[:-1]
    # earlier[p - 1] compares position p with p - 1; where a neighbourhood starts at p, that is
    # the last neighbour of the node before, and a drop there is no disorder.
    starts = colptr[1:-1]
    earlier[starts[(starts > 0) & (starts < num_edges)] - 1] = False
    if earlier.any():
        p = int(np.argmax(earlier)) + 1
        raise GraphError(f"{label}, node {_node_of(colptr, p)}, position {p}: the neighbourhood "
                         f"is not sorted by time: row[{p}] = {int(row[p])} has time "
                         f"{int(neighbour_time[p])}, earlier than the time "
                         f"{int(neighbour_time[p - 1])} of row[{p - 1}] = {int(row[p - 1])}.")
