"""References and memory: the sampler keeps what it needs alive and lets go of it with itself,
failing calls and constructions included; resident memory does not grow with calls."""

import gc
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import TRIANGLE_KEY as KEY
from conftest import make_triangle, triangle_arrays
from threaded_loop import every_call_threaded  # noqa: F401

import velmora

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

import bench_sample  # noqa: E402


def refcounts(arrays):
    gc.collect()
    return {name: sys.getrefcount(array) for name, array in arrays.items()}


# Calls, valid and failing at every stage: argument checks, setup, the hop loop.
CALLS = [
    ({KEY: [1, 1]}, {}, "a", [0, 1], [10, 10]),
    ({KEY: [-1]}, {}, "a", [0], []),
    ({}, {KEY: [[None, 0], [-5, 5]]}, "a", [2], [3]),
    ({KEY: [1.5]}, {}, "a", [0], [10]),  # fan-outs of the wrong dtype
    ({KEY: [1]}, {}, "b", [0], [10]),  # no such entity table
    ({KEY: [1]}, {}, "a", [0, 1], [10]),  # size mismatch
    ({}, {}, "a", [0], [10]),  # edge type in neither dictionary
    ({KEY: [1, 1]}, {}, "a", [7], [10]),  # seed outside the colptr, in hop 0
    ({KEY: [1, 1, 1]}, {KEY: [[0, 1]]}, "a", [0], [10]),  # in both
    ({}, {KEY: [[0.5, 1]]}, "a", [0], [10]),  # window entry not an integer
]


def run(sampler, call):
    num_neighbors, offsets, entity, seeds, times = call
    try:
        return sampler.sample(
            num_neighbors,
            offsets,
            entity,
            np.array(seeds, dtype=np.int64),
            np.array(times, dtype=np.int64),
        )
    except (RuntimeError, KeyError, IndexError):
        return None


def test_graph_arrays_are_held_while_the_sampler_lives_and_released_with_it():
    arrays = triangle_arrays()
    before = refcounts(arrays)
    sampler = make_triangle(arrays)
    held = refcounts(arrays)
    assert all(held[name] > before[name] for name in arrays)  # read in place, kept alive
    for call in CALLS * 3:
        run(sampler, call)
    assert refcounts(arrays) == held  # calls take nothing and leave nothing
    del sampler
    assert refcounts(arrays) == before


def test_the_arrays_of_a_call_are_released_when_it_ends():
    sampler = make_triangle()
    seeds, times, fan_outs = np.array([0, 1]), np.array([10, 10]), np.array([1, 1])
    offsets = np.array([[-5, 5]], dtype=object)
    arrays = dict(seeds=seeds, times=times, fan_outs=fan_outs, offsets=offsets)
    before = refcounts(arrays)
    for _ in range(3):
        sampler.sample({KEY: fan_outs}, {}, "a", seeds, times)
        sampler.sample({}, {KEY: offsets}, "a", seeds, times)
        with pytest.raises(RuntimeError):
            sampler.sample({KEY: fan_outs}, {KEY: offsets}, "a", seeds, times)
        with pytest.raises(RuntimeError):
            sampler.sample({KEY: fan_outs}, {}, "a", seeds, times[:1])
    assert refcounts(arrays) == before


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (
            dict(colptr={KEY: [0.5]}),
            RuntimeError,
            "Type 'a__r__a' in colptr must have dtype int64.",
        ),
        (dict(row={}), KeyError, "a__r__a"),
        (dict(node_time={"b": [1]}), RuntimeError, "Invalid type 'b' found in node_time."),
        (dict(node_time=None), TypeError, "'NoneType' object is not iterable"),
        (
            dict(edge_types=[("a", "r", b"\xff")]),
            RuntimeError,
            "Invalid type 'a__r__a' found in colptr.",
        ),
    ],
    ids=["float colptr", "row missing", "unknown node type", "node_time None", "not UTF-8"],
)
def test_a_failed_construction_releases_every_array(changes, error, message):
    arrays = triangle_arrays()
    before = refcounts(arrays)
    for _ in range(3):
        with pytest.raises(error, match=re.escape(message)):
            make_triangle(arrays, **changes)
    assert refcounts(arrays) == before


def test_results_own_their_memory_and_outlive_the_sampler():
    arrays = triangle_arrays()
    before = refcounts(arrays)
    sampler = make_triangle(arrays)
    result = sampler.sample({KEY: [1, 1]}, {}, "a", np.array([0]), np.array([10]))
    del sampler
    assert refcounts(arrays) == before
    assert result[2]["a"].tolist() == [0, 1, 2]
    assert all(value.base is None for dictionary in result for value in dictionary.values())


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def asan_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.skipif(
    asan_loaded(),
    reason="AddressSanitizer keeps freed memory in quarantine, so resident memory grows by design",
)
def test_resident_memory_stays_flat_over_calls():
    rng = np.random.default_rng(0)
    nodes, degree = 2000, 8
    colptr = np.arange(0, nodes * degree + 1, degree, dtype=np.int64)
    row = rng.integers(0, nodes, nodes * degree, dtype=np.int64)
    sampler = velmora.NeighborSampler(["a"], [("a", "r", "a")], {KEY: colptr}, {KEY: row}, {})
    seeds, empty = np.arange(64, dtype=np.int64), np.array([], dtype=np.int64)

    def calls(count):
        for _ in range(count):
            sampler.sample({KEY: [5, 5]}, {}, "a", seeds, empty)
            with pytest.raises(RuntimeError):
                sampler.sample({KEY: [5, 5]}, {}, "a", np.array([nodes + 1]), empty)

    calls(500)  # warm-up: allocator pools, NumPy caches
    gc.collect()
    before = resident_bytes()
    calls(3000)
    gc.collect()
    growth = resident_bytes() - before
    # 3000 calls make about 150 MB of results; a leak of one result per call would show.
    assert growth < 8 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MiB"


@pytest.mark.skipif(
    not os.path.exists("/proc/self/clear_refs"), reason="needs /proc/self/clear_refs"
)
@pytest.mark.skipif(
    asan_loaded(),
    reason="AddressSanitizer keeps freed memory in quarantine and shadows every allocation",
)
def test_a_call_with_many_small_subgraphs_holds_little_beyond_twice_its_result():
    # 300,000 seeds, one neighbour each: a result of 32 bytes per node and 16 per edge, 14 MiB.
    # The call's peak (the working state it keeps for the next call included) once was nearly
    # nine times the result: a 16-slot table for every seed's single neighbour, and every result
    # list held until all were copied out. Now it is about three times: twice the result and
    # some 50 bytes per seed.
    seeds = 300_000
    figures = bench_sample.call_memory_in_subprocess(seeds)
    if not figures:
        pytest.skip("this system does not let a process reset its peak resident set")
    assert figures["edges"] == seeds
    beyond = (figures["first_peak"] - 2 * figures["result"]) / seeds
    assert beyond < 128, f"{beyond:.0f} bytes per seed beyond twice the result"


@pytest.mark.skipif(
    not os.path.exists("/proc/self/clear_refs"), reason="needs /proc/self/clear_refs"
)
@pytest.mark.skipif(
    asan_loaded(),
    reason="AddressSanitizer keeps freed memory in quarantine and shadows every allocation",
)
@pytest.mark.parametrize("threads", [2, 8], ids=lambda n: f"{n}-threads")
def test_a_threaded_call_with_many_small_subgraphs_peaks_below_twice_the_module(threads):
    # The same call as above on the threaded sampler, whose passes keep more per seed (each
    # located node until its draw, each task's edges and new nodes until they are put in
    # order). Its peak once was 10.5 times the result, against 3 for the module: a 16-slot
    # table for every seed, and 56 bytes kept per located node.
    pytest.importorskip("velmora_gnn._native")
    seeds = 300_000
    module = bench_sample.call_memory_in_subprocess(seeds)
    if not module:
        pytest.skip("this system does not let a process reset its peak resident set")
    native = bench_sample.call_memory_in_subprocess(seeds, threads)
    assert native["result"] == module["result"]
    assert native["first_peak"] < 2 * module["first_peak"], (native, module)
