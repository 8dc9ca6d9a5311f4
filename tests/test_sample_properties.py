"""Guarantees that every result of sample keeps, on random small graphs (hypothesis), and a
seeded comparison of all six result dicts with the plain-Python model in sampling_model.py.
"""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sampling_model import (
    ModelSampler,
    assert_same_result,
    edge_type_key,
    random_call,
    random_graph,
)

import velmora


@st.composite
def graphs_and_calls(draw):
    def pick(lo, hi):
        return draw(st.integers(lo, hi))

    extreme = draw(st.booleans())
    graph = random_graph(pick, extreme=extreme)
    return graph, [random_call(pick, graph, extreme=extreme) for _ in range(pick(1, 3))]


def reference_times(graph, call):
    """The seeds' reference times, or None when the call samples without time restriction."""
    if not graph["node_time"]:
        return None
    if len(call["seed_time"]):
        return call["seed_time"].tolist()
    times = graph["node_time"].get(call["entity_table"])
    return None if times is None else [int(times[v]) for v in call["seed_node"]]


def check_guarantees(graph, call, result):
    rows, cols, nodes, batch, num_nodes, num_edges = result
    types = graph["node_types"]
    edge_types = graph["edge_types"]
    keys = [edge_type_key(e) for e in edge_types]
    seeds = call["seed_node"].tolist()
    num_hops = max(
        [len(v) for v in call["num_neighbors"].values()]
        + [len(v) for v in call["sampling_time_offsets"].values()]
        + [0]
    )
    seed_times = reference_times(graph, call)

    assert list(nodes) == list(batch) == list(num_nodes) == types
    assert list(rows) == list(cols) == list(num_edges) == keys

    # Lengths add up; the seeds come first, in their own batches.
    for t in types:
        assert len(nodes[t]) == len(batch[t]) == num_nodes[t].sum()
        assert len(num_nodes[t]) == num_hops + 1
        assert num_nodes[t][0] == (len(seeds) if t == call["entity_table"] else 0)
    entity = call["entity_table"]
    assert nodes[entity][: len(seeds)].tolist() == seeds
    assert batch[entity][: len(seeds)].tolist() == list(range(len(seeds)))

    # At most one local index per (batch, global id) and type.
    for t in types:
        pairs = list(zip(batch[t].tolist(), nodes[t].tolist()))
        assert len(set(pairs)) == len(pairs)

    first_local = {t: np.concatenate([[0], np.cumsum(num_nodes[t])]) for t in types}
    for (src, _, dst), key in zip(edge_types, keys):
        assert len(rows[key]) == len(cols[key]) == num_edges[key].sum()
        assert len(num_edges[key]) == num_hops
        edge_starts = np.concatenate([[0], np.cumsum(num_edges[key])])
        colptr, row = graph["colptr"][key], graph["row"][key]
        src_times = graph["node_time"].get(src)
        for h in range(num_hops):
            hop_rows = rows[key][edge_starts[h] : edge_starts[h + 1]]
            hop_cols = cols[key][edge_starts[h] : edge_starts[h + 1]]
            # Hop slices: the expanded node was first reached in the hop before (a seed in
            # hop 0); the neighbour is known by the end of this hop; both share a batch.
            assert np.all(first_local[dst][h] <= hop_cols)
            assert np.all(hop_cols < first_local[dst][h + 1])
            assert np.all(hop_rows < first_local[src][h + 2])
            assert np.all(hop_rows >= 0)
            assert batch[src][hop_rows].tolist() == batch[dst][hop_cols].tolist()
            for r, c in zip(hop_rows.tolist(), hop_cols.tolist()):
                v, w = nodes[dst][c], nodes[src][r]
                assert w in row[colptr[v] : colptr[v + 1]]  # a real edge of the graph
            temporal = src_times is not None and seed_times
            if key in call["num_neighbors"]:
                k = call["num_neighbors"][key][h]
                if k >= 0 and len(hop_cols):
                    assert np.bincount(hop_cols).max() <= k  # at most k per expanded node
                if temporal:
                    # No neighbour later than its seed's time.
                    for r in hop_rows.tolist():
                        assert int(src_times[nodes[src][r]]) <= seed_times[batch[src][r]]
            else:
                start_offset, end_offset = call["sampling_time_offsets"][key][h]
                if not temporal:
                    assert len(hop_rows) == 0
                for r in hop_rows.tolist():
                    time, seed_time = int(src_times[nodes[src][r]]), seed_times[batch[src][r]]
                    assert time <= seed_time + end_offset
                    assert start_offset is None or time > seed_time + start_offset


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(graphs_and_calls())
def test_every_result_keeps_its_guarantees(case):
    graph, calls = case
    sampler = velmora.NeighborSampler(**graph)
    for call in calls:
        check_guarantees(graph, call, sampler.sample(**call))


# ---------------------------------------------------------------------------------------------
# The extension and the model agree on every bit, call after call (the generator's position
# carries over), on small graphs, on wider ones where Floyd's draw has room to collide, on
# graphs with repeated type entries and unlisted source types, with times and offsets at the
# ends of the int64 range, and with many seeds and nodes per call.

SCALES = {
    "small": dict(graph=dict(max_nodes=5, max_degree=4), call=dict(max_fan_out=4)),
    "wide": dict(graph=dict(max_nodes=8, max_degree=40), call=dict(max_fan_out=45)),
    "repeats": dict(graph=dict(max_nodes=5, max_degree=4, repeats=True), call=dict(max_fan_out=4)),
    "int64-edges": dict(
        graph=dict(max_nodes=5, max_degree=6, extreme=True), call=dict(max_fan_out=4, extreme=True)
    ),
    "crowd": dict(graph=dict(max_nodes=30, max_degree=6), call=dict(max_fan_out=6, max_seeds=64)),
}


@pytest.mark.parametrize("scale", list(SCALES.values()), ids=list(SCALES))
@pytest.mark.parametrize("rng_seed", range(8), ids=lambda s: f"rng-{s}")
def test_extension_matches_the_model(scale, rng_seed):
    rng = np.random.default_rng(rng_seed)

    def pick(lo, hi):
        return int(rng.integers(lo, hi, endpoint=True))

    for _ in range(25):
        graph = random_graph(pick, **scale["graph"])
        sampler, model = velmora.NeighborSampler(**graph), ModelSampler(**graph)
        for _ in range(pick(1, 4)):
            call = random_call(pick, graph, **scale["call"])
            assert_same_result(sampler.sample(**call), model.sample(**call))
