"""Calls of few seeds on a sampler with threads run on the calling thread, in the plain loop:
waking the threads would cost more than they save. These tests run at the sampler's own bound
(not through the fixture that threads every call): the calls on either side of it give
velmora's results bit for bit, one after another on one sampler (so the generator goes on from
where the other loop left it), and a sampler whose calls are all small never starts a thread,
while a fresh sampler takes the threads of one gone before.
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velmora

_native = pytest.importorskip("velmora_gnn._native")

KEY = "n__to__n"
NODES = 400
NO_TIMES = np.array([], dtype=np.int64)


def bound():
    """The process's bound: calls of fewer seeds than this run on the calling thread."""
    value = _native._use_threads_from(0)
    _native._use_threads_from(value)
    return value


def graph(timed, nodes=NODES, most_neighbours=12):
    # Every node has 3 to most_neighbours in-neighbours; with times, each neighbourhood sorted
    # by time.
    rng = np.random.default_rng(11)
    degrees = rng.integers(3, most_neighbours + 1, nodes)
    colptr = np.concatenate([[0], np.cumsum(degrees)])
    row = rng.integers(0, nodes, int(colptr[-1]))
    node_time = {}
    if timed:
        times = rng.integers(0, 50, nodes)
        for v in range(nodes):
            part = row[colptr[v] : colptr[v + 1]]
            part[:] = part[np.argsort(times[part], kind="stable")]
        node_time = {"n": times}
    return dict(
        node_types=["n"],
        edge_types=[("n", "to", "n")],
        colptr={KEY: colptr},
        row={KEY: row},
        node_time=node_time,
        seed=5,
    )


def calls(timed):
    """Calls of seed counts on both sides of the bound, small and large, one after another."""
    rng = np.random.default_rng(3)
    for count in (1, bound() - 1, bound(), 3, 2 * bound(), bound() - 1):
        seeds = rng.integers(0, NODES, count)
        times = rng.integers(20, 60, count) if timed else NO_TIMES
        yield ({KEY: [4, 3]}, {}, "n", seeds, times)


def as_lists(result):
    return [{key: value.tolist() for key, value in part.items()} for part in result]


@pytest.mark.parametrize(
    "timed, strategy",
    [(False, "last"), (True, "last"), (True, "uniform")],
    ids=["draws", "latest in time", "uniform in time"],
)
def test_calls_on_both_sides_of_the_bound_give_the_same_results(timed, strategy):
    # velmora has no uniform strategy: there, the sampler at one thread is the reference.
    reference = (
        velmora.NeighborSampler(**graph(timed))
        if strategy == "last"
        else _native.Sampler(**graph(timed))
    )
    threaded = _native.Sampler(**graph(timed), num_threads=8)
    options = {} if strategy == "last" else {"temporal_strategy": strategy}
    for i, call in enumerate(calls(timed)):
        want = as_lists(reference.sample(*call, **options))
        assert as_lists(threaded.sample(*call, temporal_strategy=strategy)) == want, i


THREADS_OF_SMALL_AND_FRESH_SAMPLERS = """
import os, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_small_calls import KEY, NO_TIMES, NODES, bound, graph
from velmora_gnn import _native

def thread_count():
    return len(os.listdir("/proc/self/task"))

counts = [thread_count()]
sampler = _native.Sampler(**graph(False), num_threads=8)
for _ in range(3):
    sampler.sample({KEY: [10, 5]}, {}, "n", np.arange(bound() - 1) % NODES, NO_TIMES)
counts.append(thread_count())
# Past the bound, with passes long enough (milliseconds) that they go to the threads on any
# machine: shorter passes stay on the calling thread.
large = np.arange(50 * bound()) % NODES
sampler.sample({KEY: [10, 5]}, {}, "n", large, NO_TIMES)
counts.append(thread_count())
del sampler
again = _native.Sampler(**graph(False), num_threads=8)
again.sample({KEY: [10, 5]}, {}, "n", large, NO_TIMES)
counts.append(thread_count())
print(*counts)
"""


def test_small_calls_start_no_thread_and_a_fresh_sampler_reuses_the_last_ones():
    # In a fresh process, whose threads are this test's alone.
    workers = min(8, len(os.sched_getaffinity(0))) - 1
    if workers == 0:
        pytest.skip("a sampler of a process with one CPU never starts a thread")
    run = subprocess.run(
        [sys.executable, "-c", THREADS_OF_SMALL_AND_FRESH_SAMPLERS, str(Path(__file__).parent)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    start, after_small, after_large, after_fresh = map(int, run.stdout.split())
    assert (after_small, after_large, after_fresh) == (start, start + workers, start + workers)
