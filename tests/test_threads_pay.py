"""A sampler with threads uses them only where they pay, at its own bound (not through the
fixture that threads every call): a pass whose tasks are short runs them all on the calling
thread, and a sampler times its calls to run each in the faster of its two loops. Neither
choice may change a result: calls of many shapes, one after another on one sampler (so that
the generator goes on from where the other loop or the other thread count left it), give the
results of the sampler at one thread, bit for bit. And small calls leave the workers idle,
measured in a fresh process, whose threads are the test's alone, by the run time that the
kernel counts for each worker thread (/proc/self/task/*/schedstat). A modes call puts the
threads to sleep without shrinking what the threaded loop keeps for its next call.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

_native = pytest.importorskip("velmora_gnn._native")

from test_small_calls import KEY, NO_TIMES, bound  # noqa: E402
from test_small_calls import graph as small_calls_graph  # noqa: E402


def graph(nodes, timed):
    return small_calls_graph(timed, nodes=nodes, most_neighbours=30)


def same_results(got, want):
    """Every dictionary of the two results with the same keys, in order, and equal arrays."""
    return len(got) == len(want) and all(
        list(a) == list(b) and all(np.array_equal(a[key], b[key]) for key in a)
        for a, b in zip(got, want)
    )


@pytest.mark.parametrize(
    "timed, strategy",
    [(False, "last"), (True, "last"), (True, "uniform")],
    ids=["draws", "latest in time", "uniform in time"],
)
def test_calls_in_either_loop_and_on_either_thread_give_the_same_results(timed, strategy):
    nodes = 3000
    reference = _native.Sampler(**graph(nodes, timed))
    threaded = _native.Sampler(**graph(nodes, timed), num_threads=8)
    rng = np.random.default_rng(4)
    # Fan-outs that take nothing, few, many and all, at sizes about the bound and well past
    # it, each shape repeated so that the sampler settles on a loop, then changes.
    shapes = [[0, 0], [2, 2], [10, 5], [-1, -1], [8, 4, 2]]
    counts = [bound(), 2 * bound(), 4 * bound()]
    for i in range(120):
        fan_outs = shapes[(i // 12) % len(shapes)]
        count = counts[(i // 4) % len(counts)]
        seeds = rng.integers(0, nodes, count)
        times = rng.integers(20, 60, count) if timed else NO_TIMES
        call = ({KEY: fan_outs}, {}, "n", seeds, times)
        want = reference.sample(*call, temporal_strategy=strategy)
        got = threaded.sample(*call, temporal_strategy=strategy)
        assert same_results(got, want), (i, fan_outs)


WORKER_TIME_OF_SMALL_CALLS = r"""
import os, sys
import numpy as np
from velmora_gnn import _native

def tids():
    return set(os.listdir("/proc/self/task"))

def run_ns(tid):
    try:
        with open(f"/proc/self/task/{tid}/schedstat") as stat:
            return int(stat.read().split()[0])
    except FileNotFoundError:
        return 0

rng = np.random.default_rng(0)
nodes = 10_000
colptr = np.arange(0, 10 * nodes + 1, 10, dtype=np.int64)
row = rng.integers(0, nodes, 10 * nodes)
key = "n__to__n"
before = tids()
sampler = _native.Sampler(["n"], [("n", "to", "n")], {key: colptr}, {key: row}, {}, 1, 8)
bound = _native._use_threads_from(0)
_native._use_threads_from(bound)
start = {}
busy = 0
for call in range(100):
    seeds = rng.integers(0, nodes, bound + 128)
    sampler.sample({key: [2]}, {}, "n", seeds, np.array([], dtype=np.int64))
    ran = 0
    for tid in tids() - before:
        now = run_ns(tid)
        ran += now - start.get(tid, 0)
        start[tid] = now
    busy += call >= 2 and ran > 0
print(busy)
"""


def test_small_calls_past_the_bound_leave_the_workers_idle():
    if not os.path.exists("/proc/self/task/%d/schedstat" % os.getpid()):
        pytest.skip("the kernel does not count the run time of each thread")
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a sampler of a process with one CPU never starts a thread")
    if any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")):
        pytest.skip("a sanitized build is many times slower: its passes may pay for the threads")
    run = subprocess.run(
        [sys.executable, "-c", WORKER_TIME_OF_SMALL_CALLS],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    # The calls after the first two in which a worker ran at all, of 98. Each call's one pass
    # takes about two neighbours of 640 seeds, tens of microseconds whichever loop runs it, so
    # the threads stay idle on any machine; the sampler may try them now and then, no more.
    busy = int(run.stdout)
    assert busy <= 10, f"the workers ran in {busy} of 98 small calls"


def test_a_modes_call_keeps_what_the_threaded_loop_keeps():
    nodes = 3000
    sampler = _native.Sampler(**graph(nodes, False), num_threads=8)
    seeds = np.random.default_rng(2).integers(0, nodes, 4096)
    previous = _native._use_threads_from(0)
    try:
        sampler.sample({KEY: [10, 10]}, {}, "n", seeds, NO_TIMES)
        after_threaded = sampler._kept_bytes()
        sampler.sample({KEY: [2]}, {}, "n", seeds[:8], NO_TIMES, replace=True)
        # (The call's own lists and the pooled result arrays follow the modes call: the
        # threaded loop's lists and tables, most of it, stay as they were.)
        assert sampler._kept_bytes() > after_threaded / 2
    finally:
        _native._use_threads_from(previous)
