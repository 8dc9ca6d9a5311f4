"""The passes of the sampling modes on threads, with the record following the picks while they
run: on a graph of two node types (the record of a pass from one type to the other writes
nothing that its picks read), calls of many chunks whose first refused node lies in a later
chunk of a pass, or in the middle of a later hop's frontier, give the same results, the same
error and leave the generator in the same place at every thread count."""

import numpy as np
import pytest
from conftest import NONE
from test_native_modes import random_modes_graph
from threaded_loop import every_call_threaded  # noqa: F401

_native = pytest.importorskip("velmora_gnn._native")

THREADS = [1, 2, 8]
NUM_NODES = 700  # of each type in random_modes_graph


def two_types(bad_rows=False):
    """random_modes_graph without its relation from a type to itself (every pass then runs its
    record beside its picks) and without node times; with `bad_rows`, every 97th neighbour id of
    'a__to__b' outside the type: the first hop takes a few, and the second hop's pass from 'b'
    to 'a' refuses the first it reaches, in the middle of its frontier."""
    graph, edge_time, edge_weight = random_modes_graph(seed=7)
    keys = ["a__to__b", "b__to__a"]
    graph = dict(
        graph,
        edge_types=[("a", "to", "b"), ("b", "to", "a")],
        colptr={k: graph["colptr"][k] for k in keys},
        row={k: graph["row"][k].copy() for k in keys},
        node_time={},
    )
    if bad_rows:
        graph["row"]["a__to__b"][::97] = NUM_NODES + 5
    return graph, {k: edge_weight[k] for k in keys}


def outcome(sampler, call):
    try:
        return [{k: v.tobytes() for k, v in part.items()} for part in sampler.sample(**call)]
    except Exception as error:  # noqa: BLE001 - every error must match
        return (type(error), str(error))


CASES = {
    "shared": dict(disjoint=False),
    "shared-replace": dict(disjoint=False, replace=True),
    "disjoint-replace": dict(replace=True),
    "shared-weighted": dict(disjoint=False, weighted=True),
}


@pytest.mark.parametrize("options", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize(
    "refused",
    [
        pytest.param("seeds", id="seeds refused in the third and fifth chunks"),
        pytest.param("row", id="a node of the next hop refused mid-frontier"),
    ],
)
def test_a_pass_recorded_beside_its_picks_fails_and_draws_alike_at_every_thread_count(
    options, refused
):
    options = dict(options)
    weighted = options.pop("weighted", False)
    rng = np.random.default_rng(3)
    seeds = rng.integers(0, NUM_NODES, 1500).astype(np.int64)
    graph, weights = two_types(bad_rows=refused == "row")
    call = dict(
        num_neighbors={"a__to__b": [4, 3], "b__to__a": [3, 3]},
        sampling_time_offsets={},
        entity_table="b",
        seed_node=seeds,
        seed_time=NONE,
        return_edge_ids=True,
        **options,
    )
    failing = call
    if refused == "seeds":
        bad = seeds.copy()
        bad[300], bad[600] = NUM_NODES, NUM_NODES + 1
        failing = dict(call, seed_node=bad)
    expected = None
    for num_threads in THREADS:
        extras = {"edge_weight": weights} if weighted else {}
        sampler = _native.Sampler(**graph, seed=9, num_threads=num_threads, **extras)
        got = [outcome(sampler, c) for c in (failing, call if refused == "seeds" else failing)]
        error = got[0]
        assert isinstance(error, tuple) and error[0] is RuntimeError, (num_threads, error)
        if refused == "seeds":
            assert error[1].startswith(f"Node id {NUM_NODES} "), error
            assert isinstance(got[1], list)
        else:
            assert error[1].startswith(f"Node id {NUM_NODES + 5} "), error
        if expected is None:
            expected = got
        assert got == expected, num_threads
