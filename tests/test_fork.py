"""A forked child goes on using the samplers it inherited (DataLoader workers are forked), also
when another thread of the parent was inside a call or an __init__ at that moment. The cases run
on velmora.NeighborSampler and on velmora_gnn's threaded sampler with several threads, which also
forks while another thread's call is in the middle of a pass on the sampler's threads.

Each case runs in a child interpreter that forks; a child that hangs is killed and reported."""

import subprocess
import sys

import pytest

SCRIPT = r"""
import os, signal, sys, threading, time, warnings
import numpy as np
import velmora

case, threads = sys.argv[1], int(sys.argv[2])
if threads:
    from velmora_gnn._native import Sampler, _use_threads_from
    _use_threads_from(0)  # the calls here are small: through the threaded loop all the same
    extra = {"num_threads": threads}
else:
    Sampler, extra = velmora.NeighborSampler, {}
# The interpreter warns about a fork in a process with threads: it is what this test does.
warnings.simplefilter("ignore", DeprecationWarning)

KEY = "n__to__n"
NESTED = "NeighborSampler.sample is already running on this sampler"
SEEDS, NO_TIMES = np.array([0, 3, 5, 3]), np.array([], dtype=np.int64)

def arguments():
    # 12 nodes, each with the 6 in-neighbours v+1, ..., v+6 (mod 12): random draws of 2 or 3
    # differ from call to call.
    colptr = np.arange(0, 12 * 6 + 1, 6)
    row = (np.arange(12)[:, None] + np.arange(1, 7)).reshape(-1) % 12
    return dict(node_types=["n"], edge_types=[("n", "to", "n")], colptr={KEY: colptr},
                row={KEY: row}, node_time={}, seed=7, **extra)

def call(sampler, fan_outs):
    result = sampler.sample({KEY: fan_outs}, {}, "n", SEEDS, NO_TIMES)
    return [{key: value.tolist() for key, value in part.items()} for part in result]

class OnLookup(dict):
    # Runs `action` at the at-th lookup of a key: 1 while the call sets up, then 1 per hop.
    def __init__(self, items, at, action):
        super().__init__(items)
        self.at, self.action, self.lookups = at, action, 0
    def __getitem__(self, key):
        self.lookups += 1
        if self.lookups == self.at:
            self.action()
        return super().__getitem__(key)

HANGS = "none: the child hangs"

def wait_for(pid):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return HANGS

def in_child(check):
    # The child's checks; its exit status says whether they held.
    try:
        check()
    except BaseException as error:
        print("child:", repr(error), flush=True)
        os._exit(2)
    os._exit(0)

sampler = Sampler(**arguments())
inside, release = threading.Event(), threading.Event()

def wait_inside():
    inside.set()
    assert release.wait(timeout=30)

if case == "another thread inside a call":
    # The thread waits in its call's lookup for hop 1, after the draws of hop 0.
    thread = threading.Thread(target=sampler.sample, args=(
        OnLookup({KEY: [2, 2]}, 3, wait_inside), {}, "n", SEEDS, NO_TIMES))
    thread.start()
    assert inside.wait(timeout=30)
    # What the child must get: the calls of a sampler whose generator has made those draws.
    same_state = Sampler(**arguments())
    call(same_state, [2])
    expected = [call(same_state, [2, 2]), call(same_state, [3])]
    pid = os.fork()
    if pid == 0:
        def check():
            got = [call(sampler, [2, 2]), call(sampler, [3])]
            assert got == expected, (got, expected)
        in_child(check)
    status = wait_for(pid)
    release.set()
    thread.join()
elif case == "its own call's callback":
    # The call forks from its own callback: in the child it goes on, and still refuses a call
    # from inside it.
    fresh = Sampler(**arguments())
    expected = [call(fresh, [2, 2]), call(fresh, [3])]
    forked = []
    def fork_here():
        pid = os.fork()
        if pid == 0:
            try:
                call(sampler, [1])
            except RuntimeError as error:
                assert NESTED in str(error), error
            else:
                print("child: a call from inside the running call was not refused", flush=True)
                os._exit(3)
        forked.append(pid)
    result = sampler.sample(OnLookup({KEY: [2, 2]}, 3, fork_here), {}, "n", SEEDS, NO_TIMES)
    got = [[{key: value.tolist() for key, value in part.items()} for part in result],
           call(sampler, [3])]
    if forked[0] == 0:
        def check():
            assert got == expected, (got, expected)
        in_child(check)
    assert got == expected
    status = wait_for(forked[0])
elif case == "another thread inside __init__":
    bare = Sampler.__new__(Sampler)
    waiting = arguments()
    waiting["colptr"] = OnLookup(waiting["colptr"], 1, wait_inside)
    thread = threading.Thread(target=bare.__init__, kwargs=waiting)
    thread.start()
    assert inside.wait(timeout=30)
    expected = call(Sampler(**arguments()), [2, 2])
    pid = os.fork()
    if pid == 0:
        def check():
            bare.__init__(**arguments())
            assert call(bare, [2, 2]) == expected
        in_child(check)
    status = wait_for(pid)
    release.set()
    thread.join()
    assert call(bare, [2, 2]) == expected
elif case == "another thread inside a pass":
    # Large calls without callbacks, which run without the interpreter lock (on the sampler's
    # threads, or on the calling thread alone), over and over while the parent forks: calls
    # that draw nothing, random draws pass by pass, with edge ids and as edge_index, so that the
    # fork falls in the middle of every kind of step that grows or trims the working lists and
    # tables. The child abandons the call that was running and starts afresh: its calls that
    # draw nothing at random give what they always give, its random calls run, and new
    # samplers work.
    rng = np.random.default_rng(0)
    nodes, degree = 20000, 16
    row = np.sort(rng.integers(0, nodes, (nodes, degree)), axis=1).reshape(-1)
    big = dict(node_types=["n"], edge_types=[("n", "to", "n")],
               colptr={KEY: np.arange(0, nodes * degree + 1, degree)}, row={KEY: row},
               node_time={"n": np.arange(nodes)}, **extra)
    seeds = rng.integers(0, nodes, 4000)
    at_end = np.full(seeds.size, nodes)
    def latest(sampler):
        result = sampler.sample({KEY: [4, 4]}, {}, "n", seeds, at_end)
        return [{key: value.tolist() for key, value in part.items()} for part in result]
    def random_calls(sampler, size):
        options = [dict(temporal_strategy="uniform"), dict(return_edge_ids=True),
                   dict(edge_index=True, return_edge_ids=True)] if threads else [{}]
        for i, more in enumerate(options):
            # Seed sets of growing and shrinking sizes, so that lists are grown and trimmed.
            part = seeds[: size >> (i % 2)]
            sampler.sample({KEY: [5, 3]}, {}, "n", part, at_end[: part.size], **more)
            sampler.sample({KEY: [3, 2]}, {}, "n", part[:50], at_end[: part[:50].size], **more)
    busy = Sampler(**big)
    expected = latest(busy)
    stop = threading.Event()
    failed = []
    def keep_sampling():
        size = seeds.size
        try:
            while not stop.is_set():
                latest(busy)
                random_calls(busy, size)
                size = size // 2 or seeds.size
        except BaseException as error:
            failed.append(error)
    thread = threading.Thread(target=keep_sampling)
    thread.start()
    # The AddressSanitizer runtime of some compilers keeps its allocator's locks across fork: a
    # child forked while another thread holds one waits forever in its first allocation,
    # whatever the sampler does (about one fork in 400 here). Under it, such a child is left
    # out; its findings still end the child with a failure, and the run without it sees hangs.
    with open("/proc/self/maps") as maps:
        sanitized = "libasan" in maps.read()
    statuses = []
    for i in range(20):
        time.sleep(0.002 + 0.001 * (i % 10))
        pid = os.fork()
        if pid == 0:
            def check():
                assert latest(busy) == expected
                random_calls(busy, seeds.size)
                assert latest(busy) == expected
                assert latest(Sampler(**big)) == expected
            in_child(check)
        status = wait_for(pid)
        if not (sanitized and status == HANGS):
            statuses.append(status)
    stop.set()
    thread.join()
    assert not failed, failed
    status = next((s for s in statuses if s != 0), 0)
print("child exit status", status)
"""


CASES = [
    "another thread inside a call",
    "its own call's callback",
    "another thread inside __init__",
]


@pytest.mark.parametrize(
    "case, threads",
    [(case, 0) for case in CASES]
    + [(case, 3) for case in [*CASES, "another thread inside a pass"]]
    + [("another thread inside a pass", 1)],
    ids=lambda value: {0: "module", 1: "threaded sampler at one thread", 3: "threaded sampler"}.get(
        value, value
    ),
)
def test_a_forked_child_uses_the_samplers_it_inherited(case, threads):
    if threads:
        pytest.importorskip("velmora_gnn._native")
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, case, str(threads)],
        capture_output=True,
        text=True,
        timeout=90,
        check=False,
    )
    assert (run.returncode, run.stdout) == (0, "child exit status 0\n"), run.stderr
