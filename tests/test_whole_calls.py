"""The native sampler's two threaded designs for a call that draws nothing: whole calls (each
thread carries its batches through every hop) and pass by pass (every hop of every edge type
split over the threads), chosen per sampler by its private _use_whole_calls hook. Both must give
velmora's results, array for array, and velmora's error for a failing call."""

import sys
from pathlib import Path

import pytest
from conftest import SHOP_GRAPH, int64
from threaded_loop import every_call_threaded  # noqa: F401

import velmora

native = pytest.importorskip("velmora_gnn._native")

MADE_BY = "transaction__made_by__customer"
MAKES = "customer__makes__transaction"
IN = "product__in__transaction"  # products have no times: every neighbour, so nothing drawn
OF = "transaction__of__product"
SEEDS = int64([0, 1, 2, 0])  # customer 0 twice: two batches of their own
TIMES = int64([5, 6, 8, 9])

# Calls that draw nothing: the latest k at reference times, every neighbour in time, windows.
DRAWLESS = {
    "latest-k": ({MADE_BY: [2, 1, 1], MAKES: [1, 1, 1], IN: [-1, -1, -1], OF: [1, 2, 1]}, {}),
    "every neighbour": ({MADE_BY: [-1, -1], MAKES: [-1, -1], IN: [-1, -1], OF: [-1, -1]}, {}),
    "windows": (
        {IN: [-1, -1, -1]},
        {MADE_BY: [[-3, 0]] * 3, MAKES: [[None, 0]] * 3, OF: [[-5, -1], [-2, 0], [None, 0]]},
    ),
}
OPTIONS = {"plain": {}, "edge ids": {"return_edge_ids": True}, "edge index": {"edge_index": True}}


def sampler(threads, whole, graph=SHOP_GRAPH):
    made = native.Sampler(**graph, num_threads=threads)
    assert made._use_whole_calls(whole) is True  # whole calls unless told otherwise
    return made


def velmora_form(result, options):
    """A result as velmora's six dictionaries, as lists, and its edge ids (None without)."""
    parts = list(result)
    ids = parts.pop() if options.get("return_edge_ids") else None
    if options.get("edge_index"):
        edge_index = parts.pop(0)
        parts[:0] = [
            {k: a[0] for k, a in edge_index.items()},
            {k: a[1] for k, a in edge_index.items()},
        ]
    lists = [{key: value.tolist() for key, value in part.items()} for part in parts]
    return lists, ids and {key: value.tolist() for key, value in ids.items()}


@pytest.mark.parametrize("threads", [2, 4])
@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("call", DRAWLESS.values(), ids=DRAWLESS.keys())
def test_both_designs_give_velmoras_results(call, options, threads):
    arguments = (*call, "customer", SEEDS, TIMES)
    expected = [
        {key: value.tolist() for key, value in part.items()}
        for part in velmora.NeighborSampler(**SHOP_GRAPH).sample(*arguments)
    ]
    results, ids = {}, {}
    for whole in (True, False):
        made = sampler(threads, whole)
        results[whole], ids[whole] = velmora_form(made.sample(*arguments, **options), options)
        # Pass by pass finds the runs of every frontier it splits; a whole call reads none: the
        # hook did send the call down the other design.
        assert (made._run_starts_read() == 0) is whole
    assert results[True] == results[False] == expected
    assert ids[True] == ids[False]
    assert (ids[True] is None) is not options.get("return_edge_ids")


@pytest.mark.parametrize("threads", [2, 4])
def test_both_designs_fail_with_velmoras_error_and_sample_on(threads):
    # Customer 2's transaction is node 9, beyond the 6 times of the transactions: its batch
    # fails in hop 0 (latest-k) once the nodes before it are in.
    graph = dict(SHOP_GRAPH, row=dict(SHOP_GRAPH["row"], **{MADE_BY: int64([0, 1, 2, 3, 4, 9])}))
    bad = (DRAWLESS["latest-k"][0], {}, "customer", SEEDS, TIMES)
    good = (DRAWLESS["latest-k"][0], {}, "customer", int64([0, 1]), int64([5, 6]))
    module = velmora.NeighborSampler(**graph)
    with pytest.raises(RuntimeError) as expected:
        module.sample(*bad)
    assert "Node id 9 at position 5" in str(expected.value)
    for whole in (True, False):
        made = sampler(threads, whole, graph)
        with pytest.raises(RuntimeError) as error:
            made.sample(*bad)
        assert str(error.value) == str(expected.value)
        for part, reference in zip(made.sample(*good), module.sample(*good)):
            assert {k: v.tolist() for k, v in part.items()} == {
                k: v.tolist() for k, v in reference.items()
            }


def test_the_designs_benchmark_runs_and_its_checks_pass(capsys):
    # Its own checks raise SystemExit where a design or a thread count gives other results than
    # one thread, and AssertionError where a result fails the module's guarantees.
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
    import bench_loops

    assert bench_loops.main(["--quick", "--designs"]) == 0
    out = capsys.readouterr().out
    assert out.count("whole calls against pass by pass") == 2


def test_calls_of_either_design_and_of_other_sizes_in_turn_give_velmoras_results():
    # One sampler, whose tables, walks and lists are kept from call to call and reused by calls
    # of the other design, of more batches and of fewer, and by calls that draw (the untimed
    # product type, fan-out 1): each result must be velmora's for the same seed and calls.
    latest = DRAWLESS["latest-k"][0]
    drawing = dict(latest, **{IN: [1, 1, 1]})
    calls = [
        (latest, True, [0, 1, 2, 0]),
        (latest, True, [2, 1]),
        (drawing, True, [0, 1, 2, 0, 1, 2]),
        (latest, False, [1, 0, 2]),
        (latest, True, [2, 2, 1, 0, 1, 0]),
        (DRAWLESS["every neighbour"][0], False, [0, 2]),
        (latest, True, [0, 1, 2, 0, 1]),
    ]
    module = velmora.NeighborSampler(**SHOP_GRAPH)
    made = native.Sampler(**SHOP_GRAPH, num_threads=3)
    for num_neighbors, whole, seeds in calls:
        made._use_whole_calls(whole)
        times = int64([9, 6, 8, 7, 9, 8][: len(seeds)])
        arguments = (num_neighbors, {}, "customer", int64(seeds), times)
        got, expected = made.sample(*arguments), module.sample(*arguments)
        for part, reference in zip(got, expected):
            assert {k: v.tolist() for k, v in part.items()} == {
                k: v.tolist() for k, v in reference.items()
            }, (seeds, whole)
