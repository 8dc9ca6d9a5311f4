"""__init__ entered again on an instance whose __init__ is still running: from a callback of its
own arguments, or from another thread while the first one waits in such a callback.

The second __init__ is refused; the first one builds the instance, which then samples and can be
deleted. Both classes bound by hand are covered: velmora.NeighborSampler and velmora_gnn's
threaded Sampler (with several threads). Each case runs in a child interpreter, because a
sampler built twice over aborts the interpreter when it is deleted."""

import subprocess
import sys

import pytest

SCRIPT = r"""
import gc, importlib, sys, threading
import numpy as np

module_name, class_name, case = sys.argv[1:]
cls = getattr(importlib.import_module(module_name), class_name)
# The threaded sampler is built with threads, so that its pool is made and torn down too.
extra = {"num_threads": 3} if class_name == "Sampler" else {}

KEY = "a__r__a"
REFUSED = (class_name + ".__init__ is already running on this instance: a second __init__ "
           "(from a callback of its arguments or from another thread) is refused.")

def arguments(row):
    # A three-node cycle; `row` decides which node leads to which.
    return dict(node_types=["a"], edge_types=[("a", "r", "a")],
                colptr={KEY: np.array([0, 1, 2, 3])}, row={KEY: np.array(row)}, node_time={},
                **extra)

FIRST, SECOND = [1, 2, 0], [2, 0, 1]

def reached(sampler):
    # The nodes that seed 0 reaches in two hops, one neighbour each: they tell the graphs apart.
    result = sampler.sample({KEY: [1, 1]}, {}, "a", np.array([0]), np.array([], dtype=np.int64))
    return result[2]["a"].tolist()

class OnFirstLookup(dict):
    def __init__(self, items, action):
        super().__init__(items)
        self.action = action
    def __getitem__(self, key):
        action, self.action = self.action, None
        if action:
            action()
        return super().__getitem__(key)

class Index:
    def __init__(self, value, action):
        self.value, self.action = value, action
    def __index__(self):
        self.action()
        return self.value

bare = cls.__new__(cls)
errors = []

def init_again():
    try:
        bare.__init__(**arguments(SECOND))
    except RuntimeError as error:
        errors.append(str(error))

if case == "from a callback":
    first = arguments(FIRST)
    first["colptr"] = OnFirstLookup(first["colptr"], init_again)
    bare.__init__(**first)
    assert errors == [REFUSED], errors
    assert reached(bare) == [0, 1, 2]
elif case == "from another thread":
    inside, release = threading.Event(), threading.Event()
    def wait_inside():
        inside.set()
        assert release.wait(timeout=30)
    first = arguments(FIRST)
    first["colptr"] = OnFirstLookup(first["colptr"], wait_inside)
    thread = threading.Thread(target=bare.__init__, kwargs=first)
    thread.start()
    assert inside.wait(timeout=30)
    init_again()
    release.set()
    thread.join()
    assert errors == [REFUSED], errors
    assert reached(bare) == [0, 1, 2]
elif case == "refusal propagates":
    first = arguments(FIRST)
    first["colptr"] = OnFirstLookup(first["colptr"], lambda: bare.__init__(**arguments(SECOND)))
    try:
        bare.__init__(**first)
    except RuntimeError as error:
        errors.append(str(error))
    assert errors == [REFUSED], errors
    try:
        bare.sample({}, {}, "a", np.array([0]), np.array([0]))
    except TypeError as error:
        assert "whose __init__ has not run" in str(error)
    else:
        raise AssertionError("an instance whose __init__ failed samples")
    bare.__init__(**arguments(SECOND))
    assert reached(bare) == [0, 2, 1]
elif case == "from the conversion of its own seed":
    # The seed is converted before __init__ starts its work: the instance is built by the
    # inner call, and the outer one then finds it built and changes nothing.
    bare.__init__(**arguments(FIRST), seed=Index(5, init_again))
    assert errors == [], errors
    assert reached(bare) == [0, 2, 1]
elif case == "from the conversion of its num_threads":
    bare.__init__(**dict(arguments(FIRST), num_threads=Index(2, init_again)))
    assert errors == [], errors
    assert reached(bare) == [0, 2, 1]
    assert bare.num_threads == 3
del bare
gc.collect()
print("deleted")
"""


CASES = [
    "from a callback",
    "from another thread",
    "refusal propagates",
    "from the conversion of its own seed",
]
NATIVE_ONLY = ["from the conversion of its num_threads"]


@pytest.mark.parametrize(
    "module, name, case",
    [("velmora", "NeighborSampler", case) for case in CASES]
    + [("velmora_gnn._native", "Sampler", case) for case in CASES + NATIVE_ONLY],
)
def test_a_second_init_while_one_runs(module, name, case):
    pytest.importorskip(module)
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, module, name, case],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert (run.returncode, run.stdout) == (0, "deleted\n"), run.stderr
