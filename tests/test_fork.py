"""A forked child goes on using the samplers it inherited (DataLoader workers are forked), also
when another thread of the parent was inside a call or an __init__ at that moment.

Each case runs in a child interpreter that forks; a child that hangs is killed and reported."""

import subprocess
import sys

import pytest

SCRIPT = r"""
import os, signal, sys, threading, time
import numpy as np
import velmora

KEY = "n__to__n"
NESTED = "NeighborSampler.sample is already running on this sampler"
SEEDS, NO_TIMES = np.array([0, 3, 5, 3]), np.array([], dtype=np.int64)

def arguments():
    # 12 nodes, each with the 6 in-neighbours v+1, ..., v+6 (mod 12): random draws of 2 or 3
    # differ from call to call.
    colptr = np.arange(0, 12 * 6 + 1, 6)
    row = (np.arange(12)[:, None] + np.arange(1, 7)).reshape(-1) % 12
    return dict(node_types=["n"], edge_types=[("n", "to", "n")], colptr={KEY: colptr},
                row={KEY: row}, node_time={}, seed=7)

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

def wait_for(pid):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "none: the child hangs"

def in_child(check):
    # The child's checks; its exit status says whether they held.
    try:
        check()
    except BaseException as error:
        print("child:", repr(error), flush=True)
        os._exit(2)
    os._exit(0)

case = sys.argv[1]
sampler = velmora.NeighborSampler(**arguments())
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
    same_state = velmora.NeighborSampler(**arguments())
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
    fresh = velmora.NeighborSampler(**arguments())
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
    bare = velmora.NeighborSampler.__new__(velmora.NeighborSampler)
    waiting = arguments()
    waiting["colptr"] = OnLookup(waiting["colptr"], 1, wait_inside)
    thread = threading.Thread(target=bare.__init__, kwargs=waiting)
    thread.start()
    assert inside.wait(timeout=30)
    expected = call(velmora.NeighborSampler(**arguments()), [2, 2])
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
print("child exit status", status)
"""


@pytest.mark.parametrize("case", [
    "another thread inside a call", "its own call's callback", "another thread inside __init__",
])
def test_a_forked_child_uses_the_samplers_it_inherited(case):
    run = subprocess.run([sys.executable, "-c", SCRIPT, case], capture_output=True, text=True,
                         timeout=90, check=False)
    assert (run.returncode, run.stdout) == (0, "child exit status 0\n"), run.stderr
