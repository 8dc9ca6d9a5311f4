"""A pass of the sampling modes from a node type to itself adds the nodes it reaches to the very
list that holds its frontier, which moves as it grows: the frontier must be read where the list
is, chunk after chunk. Every neighbour is taken (fan-out -1), so that a plain breadth-first walk
gives the shared subgraph: nodes numbered in the order first reached, frontier nodes in order,
neighbours in CSC order. Two hops from 300 seeds reach some 2,400 nodes, the second hop's pass
over six chunks of its frontier more than doubling the list."""

import numpy as np
import pytest
from conftest import NONE
from threaded_loop import every_call_threaded  # noqa: F401

_native = pytest.importorskip("velmora_gnn._native")

KEY = "n__to__n"
NUM_NODES = 5000


def neighbours(v):
    return [(3 * v + 1) % NUM_NODES, (7 * v + 2) % NUM_NODES, (v * v + 5) % NUM_NODES, v]


def graph():
    row = np.array([u for v in range(NUM_NODES) for u in neighbours(v)], dtype=np.int64)
    colptr = np.arange(0, 4 * NUM_NODES + 1, 4, dtype=np.int64)
    return ["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {}


def breadth_first(seeds, num_hops):
    """rows, cols, nodes, batch, nodes per hop, edges per hop of the shared subgraph."""
    nodes, batch = list(seeds), list(range(len(seeds)))
    local = {v: i for i, v in enumerate(seeds)}
    rows, cols, num_nodes, num_edges = [], [], [len(seeds)], []
    begin, end = 0, len(nodes)
    for _ in range(num_hops):
        edges_before = len(rows)
        for j in range(begin, end):
            for u in neighbours(nodes[j]):
                if u not in local:
                    local[u] = len(nodes)
                    nodes.append(u)
                    batch.append(batch[j])
                rows.append(local[u])
                cols.append(j)
        num_nodes.append(len(nodes) - end)
        num_edges.append(len(rows) - edges_before)
        begin, end = end, len(nodes)
    return rows, cols, nodes, batch, num_nodes, num_edges


OPTIONS = {
    "distinct": {},
    "replace": {"replace": True},
    "weighted": {"edge_weight": {KEY: np.ones(4 * NUM_NODES)}},
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("num_threads", [1, 8])
def test_a_pass_from_a_type_to_itself_reads_its_frontier_where_the_list_moved(options, num_threads):
    options = dict(options)
    extras = {"edge_weight": options.pop("edge_weight")} if "edge_weight" in options else {}
    sampler = _native.Sampler(*graph(), 3, num_threads, **extras)
    seeds = np.random.default_rng(4).choice(NUM_NODES, 300, replace=False).astype(np.int64)
    result = sampler.sample({KEY: [-1, -1]}, {}, "n", seeds, NONE, disjoint=False, **options)
    want = breadth_first(seeds.tolist(), 2)
    # The second hop's record more than doubles the list that holds its frontier.
    assert want[4][2] > want[4][0] + want[4][1]
    for part, expected in zip(result, want):
        (values,) = part.values()
        np.testing.assert_array_equal(values, expected)
