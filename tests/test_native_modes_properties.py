"""Guarantees of the sampling modes on random small graphs and calls (hypothesis): every
returned edge is an edge of the graph between the nodes it names, nodes are unique per
subgraph, no edge is later than its seed, draws without replacement never repeat a
neighbour, the results are the same at one thread and at three; and with every neighbour
taken, a shared subgraph is the breadth-first numbering of a small model.
"""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from threaded_loop import every_call_threaded  # noqa: F401

_native = pytest.importorskip("velmora_gnn._native")

KEY = "n__e__n"


@st.composite
def graphs(draw):
    num_nodes = draw(st.integers(1, 7))
    degrees = draw(st.lists(st.integers(0, 4), min_size=num_nodes, max_size=num_nodes))
    colptr = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
    num_edges = int(colptr[-1])
    row = np.array(
        draw(st.lists(st.integers(0, num_nodes - 1), min_size=num_edges, max_size=num_edges)),
        dtype=np.int64,
    )
    times = np.array(
        draw(st.lists(st.integers(0, 5), min_size=num_edges, max_size=num_edges)), dtype=np.int64
    )
    for v in range(num_nodes):  # each column by edge time
        times[colptr[v] : colptr[v + 1]].sort()
    weights = np.array(
        draw(
            st.lists(st.sampled_from([0.0, 0.5, 1.0, 3.0]), min_size=num_edges, max_size=num_edges)
        )
    )
    return num_nodes, colptr, row, times, weights


@st.composite
def calls(draw, num_nodes):
    disjoint = draw(st.booleans())
    seeds = draw(st.lists(st.integers(0, num_nodes - 1), min_size=1, max_size=5))
    seed_time = draw(st.lists(st.integers(0, 5), min_size=len(seeds), max_size=len(seeds)))
    return dict(
        num_neighbors={KEY: draw(st.lists(st.integers(-1, 3), min_size=1, max_size=3))},
        sampling_time_offsets={},
        entity_table="n",
        seed_node=np.array(seeds, dtype=np.int64),
        seed_time=np.array(seed_time if disjoint else [], dtype=np.int64),
        disjoint=disjoint,
        replace=draw(st.booleans()),
        temporal_strategy=draw(st.sampled_from(["last", "uniform"])),
        induced=not disjoint and draw(st.booleans()),
        return_edge_ids=True,
    )


def make(graph, weighted, timed, num_threads):
    num_nodes, colptr, row, times, weights = graph
    extras = {}
    if weighted:
        extras["edge_weight"] = {KEY: weights}
    if timed:
        extras["edge_time"] = {KEY: times}
    return _native.Sampler(
        ["n"], [("n", "e", "n")], {KEY: colptr}, {KEY: row}, {}, num_threads=num_threads, **extras
    )


def check_guarantees(graph, call, result, timed):
    num_nodes, colptr, row, times, weights = graph
    rows, cols, nodes, batch, _, _, ids = result
    rows, cols, ids, nodes, batch = rows[KEY], cols[KEY], ids[KEY], nodes["n"], batch["n"]
    seeds = call["seed_node"]
    assert np.array_equal(nodes[: len(seeds)], seeds)
    # Every edge is an edge of the graph, from the node its row names to the one its col names.
    assert np.array_equal(row[ids], nodes[rows])
    assert np.all((colptr[nodes[cols]] <= ids) & (ids < colptr[nodes[cols] + 1]))
    if call["disjoint"]:
        pairs = set(zip(batch.tolist(), nodes.tolist()))
        assert len(pairs) == len(nodes)
        assert np.array_equal(batch[rows], batch[cols])
        if timed:
            assert np.all(times[ids] <= call["seed_time"][batch[cols]])
    else:  # each node once, but for repeated seeds, which keep their positions
        repeats = len(seeds) - len(set(seeds.tolist()))
        assert len(set(nodes.tolist())) == len(nodes) - repeats
    if not call["replace"] and not call["induced"]:
        edges = list(zip(cols.tolist(), ids.tolist()))
        assert len(set(edges)) == len(edges), "a neighbour drawn twice for one node"


def shared_model(graph, seeds, num_hops):
    """Every neighbour for num_hops hops, one subgraph: PyG's breadth-first numbering."""
    _, colptr, row, _, _ = graph
    nodes = list(seeds)
    local = {}
    for i, v in enumerate(seeds):
        local.setdefault(v, i)
    rows, cols, begin = [], [], 0
    for _ in range(num_hops):
        end = len(nodes)
        for j in range(begin, end):
            for p in range(colptr[nodes[j]], colptr[nodes[j] + 1]):
                w = int(row[p])
                if w not in local:
                    local[w] = len(nodes)
                    nodes.append(w)
                rows.append(local[w])
                cols.append(j)
        begin = end
    return nodes, rows, cols


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_guarantees_of_every_mode(data):
    graph = data.draw(graphs())
    call = data.draw(calls(graph[0]))
    weighted, timed = data.draw(st.booleans()), data.draw(st.booleans())
    if weighted and timed and call["disjoint"] and call["temporal_strategy"] == "last":
        # Weights cannot choose among the latest neighbours: refused, and drawn by 'uniform'.
        with pytest.raises(ValueError, match="has edge weights"):
            make(graph, weighted, timed, 1).sample(**call)
        call = dict(call, temporal_strategy="uniform")
    outcomes = []
    for num_threads in (1, 3):
        sampler = make(graph, weighted, timed, num_threads)
        outcomes.append([sampler.sample(**call) for _ in range(2)])
    for first, second in zip(*outcomes):
        assert all(
            list(a) == list(b) and all(np.array_equal(a[k], b[k]) for k in a)
            for a, b in zip(first, second)
        )
    check_guarantees(graph, call, outcomes[0][0], timed)


@settings(max_examples=100, deadline=None)
@given(st.data())
def test_shared_subgraph_with_every_neighbour_is_the_breadth_first_model(data):
    graph = data.draw(graphs())
    seeds = data.draw(st.lists(st.integers(0, graph[0] - 1), min_size=1, max_size=4))
    num_hops = data.draw(st.integers(1, 3))
    weighted = data.draw(st.booleans())
    sampler = make(graph, weighted, timed=False, num_threads=1)
    rows, cols, nodes = sampler.sample(
        {KEY: [-1] * num_hops},
        {},
        "n",
        np.array(seeds, dtype=np.int64),
        np.array([], dtype=np.int64),
        disjoint=False,
    )[:3]
    assert (nodes["n"].tolist(), rows[KEY].tolist(), cols[KEY].tolist()) == shared_model(
        graph, seeds, num_hops
    )
