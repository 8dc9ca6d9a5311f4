"""Ctrl-C during a long call of the threaded sampler: the call lets go of the interpreter lock,
so that the interpreter cannot run the signal's handler until the call gives it a chance. The
call gives it one every few tens of milliseconds, and stops when the handler raises: the
caller gets KeyboardInterrupt at once, not when the call would have ended, and the sampler is
left as a failed call leaves it.

Each case runs in a fresh interpreter, which sends itself SIGINT from a timer thread while its
main thread is inside a call of several seconds."""

import subprocess
import sys

import pytest

pytest.importorskip("velmora_gnn._native")

SCRIPT = r"""
import os, signal, sys, threading, time
import numpy as np
from velmora_gnn import _native

threads, reads, strategy = int(sys.argv[1]), sys.argv[2], sys.argv[3]
# Two hundred edge types into one node type, each a window around every seed's time that
# holds no neighbour (node times are multiples of 4, the windows (4k + 1, 4k + 2]): every pass
# searches the neighbourhood of each of a million seeds and finds nothing, so that the call
# takes seconds in little memory.
rng = np.random.default_rng(0)
nodes, degree, types = 50_000, 32, 200
row = np.sort(rng.integers(0, nodes, (nodes, degree)), axis=1).reshape(-1)
colptr = np.arange(0, nodes * degree + 1, degree)
keys = [f"n__r{i}__n" for i in range(types)]
sampler = _native.Sampler(
    ["n"], [("n", f"r{i}", "n") for i in range(types)], {k: colptr for k in keys},
    {k: row for k in keys}, {"n": 4 * np.arange(nodes)}, num_threads=threads)
seeds = rng.integers(0, nodes, 1_000_000)

class HopByHop(dict):
    # Lookups that could run code: the call reads each pass's parameters as it comes to it.
    pass

def call(seeds):
    windows = {k: [[0, 1]] for k in keys}
    if reads == "hop by hop":
        windows = HopByHop(windows)
    times = np.full(seeds.size, 4 * (nodes // 2) + 1)
    return sampler.sample({}, windows, "n", seeds, times, temporal_strategy=strategy)

# A process started in the background of a non-interactive shell (as CI's passes are) inherits
# SIGINT ignored, and Python then installs no handler for it: put Python's own back, as a
# terminal's Ctrl-C finds it.
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    call(seeds)
    print("the call ended", flush=True)
except KeyboardInterrupt:
    pass
print(f"{time.monotonic() - start:.2f}", flush=True)
# Left as a failed call leaves it: the next call gives what a fresh sampler's gives.
small = seeds[:1000]
got = [{k: v.tolist() for k, v in part.items()} for part in call(small)]
sampler = _native.Sampler(
    ["n"], [("n", f"r{i}", "n") for i in range(types)], {k: colptr for k in keys},
    {k: row for k in keys}, {"n": 4 * np.arange(nodes)}, num_threads=threads)
assert got == [{k: v.tolist() for k, v in part.items()} for part in call(small)]
"""


@pytest.mark.parametrize(
    "threads, reads, strategy",
    [
        (4, "plain", "last"),  # every thread carries its seeds through the whole call
        (4, "hop by hop", "last"),  # all threads take each pass in turn
        (1, "plain", "last"),  # the single-threaded loop
        (1, "plain", "uniform"),  # passes on one thread
    ],
    ids=["whole call", "pass by pass", "one thread", "one thread pass by pass"],
)
def test_ctrl_c_stops_a_long_call_at_once(threads, reads, strategy):
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(threads), reads, strategy],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    # The signal comes 0.3 s into a call of several seconds (tens under the sanitizers): a call
    # that stops within a second of it has stopped at once.
    assert float(run.stdout) < 1.3, run.stdout
