"""Once a call of the sampling modes has returned, the sampler's threads sleep: between the
passes of a call they spin for the next pass, but after the call nothing is coming, and a
worker left spinning burns its core for a millisecond after every call (back-to-back calls
never let it sleep). Measured in a fresh process, whose threads are the test's alone, by the
run time that the kernel counts for each worker thread (/proc/self/task/*/schedstat) while the
caller sleeps after a call: less, over all the workers, than the millisecond that one worker
left spinning takes. The calls have one hop, so that little of the call runs after its last
pass and a spin would outlast the call.
"""

import os
import subprocess
import sys

import pytest

pytest.importorskip("velmora_gnn._native")

WORKER_TIME_AFTER_A_CALL = r"""
import os, sys, time
import numpy as np
from velmora_gnn import _native

def tids():
    return set(os.listdir("/proc/self/task"))

def run_ns(tid):
    with open(f"/proc/self/task/{tid}/schedstat") as stat:
        return int(stat.read().split()[0])

options = eval(sys.argv[1])
rng = np.random.default_rng(0)
nodes = 2000
colptr = np.arange(0, 10 * nodes + 1, 10, dtype=np.int64)
row = rng.integers(0, nodes, 10 * nodes)
key = "n__to__n"
extras = {"edge_weight": {key: np.ones(row.size)}} if options.pop("weighted", False) else {}
before = tids()
sampler = _native.Sampler(["n"], [("n", "to", "n")], {key: colptr}, {key: row}, {}, 1, 8, **extras)
_native._use_threads_from(0)  # every call of the sampler runs on its threads
seeds = rng.integers(0, nodes, 1024)
worst = 0
for _ in range(5):
    sampler.sample({key: [5]}, {}, "n", seeds, np.array([], dtype=np.int64), **options)
    workers = tids() - before
    start = {tid: run_ns(tid) for tid in workers}
    time.sleep(0.05)
    worst = max(worst, sum(run_ns(tid) - start[tid] for tid in workers))
print(len(workers), worst)
"""


@pytest.mark.parametrize(
    "options",
    [
        pytest.param("{}", id="velmora's threaded loop"),
        pytest.param("{'disjoint': False}", id="shared subgraph"),
        pytest.param("{'replace': True}", id="with replacement"),
        pytest.param("{'weighted': True}", id="weighted"),
    ],
)
def test_threads_sleep_once_a_call_has_returned(options):
    if not os.path.exists("/proc/self/task/%d/schedstat" % os.getpid()):
        pytest.skip("the kernel does not count the run time of each thread")
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a sampler of a process with one CPU never starts a thread")
    run = subprocess.run(
        [sys.executable, "-c", WORKER_TIME_AFTER_A_CALL, options],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    workers, worst_ns = map(int, run.stdout.split())
    assert workers > 0
    # One worker spinning for the next pass alone would take about 1 ms.
    assert worst_ns < 1_000_000, f"{workers} workers ran {worst_ns / 1e6:.2f} ms after a call"
