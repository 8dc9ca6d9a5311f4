"""`check_graph`: every invariant of the layout velmora reads, and the time order of every
neighbourhood, checked over whole arrays at once."""

from __future__ import annotations

from typing import Optional

import numpy as np

from .graph import Graph, edge_type_key


class GraphError(ValueError):
    """A graph breaks an invariant of the layout velmora samples from."""


def _first(mask: np.ndarray) -> int:
    return int(np.argmax(mask))


def check_graph(graph: Graph) -> None:
    """Raises `GraphError` naming the first edge type, node and position that break the layout:

    - every array is a one-dimensional int64 array;
    - colptr has num_nodes[destination] + 1 entries, starts at 0, never decreases and ends at
      len(row);
    - every row id lies in [0, num_nodes[source]);
    - node_time of a type has num_nodes entries;
    - within every neighbourhood whose source type has times, the times never decrease.

    `velmora.NeighborSampler.sample` compares only the two ends of a neighbourhood, so an
    unsorted middle would make it admit a neighbour later than the seed's time without an
    error; this finds one.
    """
    for node_type, times in graph.node_time.items():
        name = f"node_time of {node_type!r}"
        _check_array(times, name)
        expected = graph.num_nodes.get(node_type)
        if expected is None:
            raise GraphError(f"{name} belongs to no node type of the graph.")
        if times.shape[0] != expected:
            raise GraphError(f"{name} has {times.shape[0]} entries, but the type has {expected} "
                             f"nodes.")
    for edge_type in graph.edge_types:
        _check_edge_type(graph, edge_type)


def _check_array(array: object, name: str) -> None:
    if not isinstance(array, np.ndarray):
        raise GraphError(f"{name} is a {type(array).__name__}, not a NumPy array.")
    if array.dtype != np.int64:
        raise GraphError(f"{name} has dtype {array.dtype}, not int64.")
    if array.ndim != 1:
        raise GraphError(f"{name} has shape {array.shape}, not one dimension.")


def _check_edge_type(graph: Graph, edge_type: tuple) -> None:
    src_type, _, dst_type = edge_type
    key = edge_type_key(edge_type)
    label = f"Edge type {key!r}"
    for node_type in (src_type, dst_type):
        if node_type not in graph.num_nodes:
            raise GraphError(f"{label} names the node type {node_type!r}, which has no number "
                             f"of nodes.")
    if key not in graph.colptr or key not in graph.row:
        missing = "colptr" if key not in graph.colptr else "row"
        raise GraphError(f"{label} has no {missing}.")
    colptr, row = graph.colptr[key], graph.row[key]
    _check_array(colptr, f"colptr of {key!r}")
    _check_array(row, f"row of {key!r}")
    num_dst, num_src = graph.num_nodes[dst_type], graph.num_nodes[src_type]
    if colptr.shape[0] != num_dst + 1:
        raise GraphError(f"{label}: colptr has {colptr.shape[0]} entries, but {dst_type!r} has "
                         f"{num_dst} nodes, so it needs {num_dst + 1}.")
    if colptr[0] != 0:
        raise GraphError(f"{label}: colptr starts at {int(colptr[0])}, not 0.")
    steps = np.diff(colptr)
    falling = steps < 0
    if falling.any():
        v = _first(falling)
        raise GraphError(f"{label}: colptr decreases at node {v}: colptr[{v}] = "
                         f"{int(colptr[v])} > colptr[{v + 1}] = {int(colptr[v + 1])}.")
    if colptr[-1] != row.shape[0]:
        raise GraphError(f"{label}: colptr ends at {int(colptr[-1])}, but row has "
                         f"{row.shape[0]} entries.")
    outside = (row < 0) | (row >= num_src)
    if outside.any():
        p = _first(outside)
        v = int(np.searchsorted(colptr, p, side="right")) - 1
        raise GraphError(f"{label}: row[{p}] = {int(row[p])} (a neighbour of node {v}) is not a "
                         f"node of {src_type!r}, which has {num_src} nodes.")
    times: Optional[np.ndarray] = graph.node_time.get(src_type)
    if times is None or row.shape[0] < 2:
        return
    neighbour_time = times[row]
    earlier = neighbour_time[1:] < neighbour_time[:-1]
    # A decrease across the border of two neighbourhoods is no disorder: positions p where a
    # neighbourhood starts (colptr values) are exempt.
    starts = colptr[1:-1]
    starts = starts[(starts > 0) & (starts < row.shape[0])]
    earlier[starts - 1] = False
    if earlier.any():
        p = _first(earlier) + 1
        v = int(np.searchsorted(colptr, p, side="right")) - 1
        raise GraphError(f"{label}: the neighbourhood of node {v} is not sorted by time: "
                         f"row[{p}] = {int(row[p])} has time {int(neighbour_time[p])}, earlier "
                         f"than {int(neighbour_time[p - 1])} of row[{p - 1}] = "
                         f"{int(row[p - 1])} before it.")
