"""velmora_gnn's threaded sampler under the callers that tests/test_callbacks.py and
test_integers.py set against velmora.NeighborSampler: Python code that runs between the hops of
a call (nested calls, dropped references, the graph rewritten in place, values whose own code
raises), with several threads and frontiers large enough that every pass is split between them.

Each case runs on both samplers from the same start, and the threaded one must give what the
module gives: the same result or the same error, then the same next call (the generator where
the module leaves it), and the same things seen by the callbacks. Also an instance whose
__init__ never ran. Rewrites from another thread and forks are in test_races.py and
test_fork.py."""

import gc
import re

import numpy as np
import pytest
from threaded_loop import every_call_threaded  # noqa: F401

import velmora

_native = pytest.importorskip("velmora_gnn._native")

KEY = "n__to__n"
NODES, DEGREE, SEEDS = 2000, 8, 400
NUM_THREADS = 3


def graph_arrays():
    """Fresh arrays: every node has DEGREE in-neighbours in increasing id order, and node times
    are the ids, so that every neighbourhood is in time order."""
    rng = np.random.default_rng(11)
    row = np.sort(rng.integers(0, NODES, (NODES, DEGREE)), axis=1).reshape(-1)
    return dict(
        colptr=np.arange(0, NODES * DEGREE + 1, DEGREE, dtype=np.int64),
        row=row.astype(np.int64),
        node_time=np.arange(NODES, dtype=np.int64),
    )


def build_arguments(arrays, timed=True, seed=7):
    return dict(
        node_types=["n"],
        edge_types=[("n", "to", "n")],
        colptr={KEY: arrays["colptr"]},
        row={KEY: arrays["row"]},
        node_time={"n": arrays["node_time"]} if timed else {},
        seed=seed,
    )


def build(cls, arrays, timed=True, seed=7, **options):
    return cls(**build_arguments(arrays, timed, seed), **options)


SAMPLERS = {
    "module": lambda arrays, timed: build(velmora.NeighborSampler, arrays, timed),
    "threaded": lambda arrays, timed: build(
        _native.Sampler, arrays, timed, num_threads=NUM_THREADS
    ),
}

rng = np.random.default_rng(5)
SEED_NODE = rng.integers(NODES // 2, NODES, SEEDS)
SEED_TIME = np.full(SEEDS, NODES, dtype=np.int64)


class OnLookup(dict):
    """A dict whose n-th __getitem__ runs `action` first (a call looks its key up once while it
    sets up, then once per hop: lookup 3 comes between hop 0 and hop 1)."""

    def __init__(self, items, action, at=3):
        super().__init__(items)
        self.action, self.at, self.lookups = action, at, 0

    def __getitem__(self, key):
        self.lookups += 1
        if self.lookups == self.at:
            self.action()
        return super().__getitem__(key)


class Index:
    """An integer whose __index__ runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action, self.calls = value, action, 0

    def __index__(self):
        self.calls += 1
        self.action()
        return self.value


def next_call(sampler):
    """The same seeds again: on a graph without times, its random draws show where the
    generator stands."""
    return sampler.sample({KEY: [3, 2]}, {}, "n", SEED_NODE, np.array([], dtype=np.int64))


class Case:
    """What a case's callbacks can reach: the sampler under test, another of the same kind,
    the arrays the sampler reads, and a log of what the callbacks saw."""

    def __init__(self, make, timed, frontier=None):
        self.frontier = frontier
        self.arrays = graph_arrays()
        self.saved = {name: array.copy() for name, array in self.arrays.items()}
        self.sampler = make(self.arrays, timed)
        self.other = make(graph_arrays(), timed)
        self.log = []

    def restore(self):
        for name, array in self.arrays.items():
            array[:] = self.saved[name]


def outcome(call):
    try:
        result = call()
    except BaseException as error:  # noqa: BLE001 - KeyboardInterrupt must match too
        return (type(error).__name__, str(error))
    return [{key: value.tolist() for key, value in part.items()} for part in result]


# The calls, as (timed, arguments): their callbacks run `action` while the call reads hop 1.
def random_fan_outs(action):
    return False, OnLookup({KEY: [3, 2, 2]}, action), {}


def latest_fan_outs(action):
    return True, OnLookup({KEY: [3, 2, 2]}, action), {}


def windows(action):
    # The second hop's start is an object, whose __index__ runs as the call reads it.
    return True, {}, {KEY: np.array([[-300, 0], [Index(-200, action), 0]], dtype=object)}


def nested_same(case):
    def action():
        case.log.append(
            outcome(lambda: case.sampler.sample({KEY: [1]}, {}, "n", SEED_NODE[:1], SEED_TIME[:1]))
        )

    return action


def nested_other(case):
    def action():
        case.log.append(outcome(lambda: next_call(case.other)))

    return action


def drop_arrays(case):
    def action():
        case.arrays.clear()
        case.saved.clear()
        gc.collect()

    return action


def write(name, where, value):
    """Writes `value` at where(case): the positions of the array `name` to rewrite."""

    def make(case):
        def action():
            case.arrays[name][where(case) if callable(where) else where] = value

        return action

    return make


def neighbourhood(at):
    """The row positions of a node that hop 1 expands: at(frontier) picks it."""

    def where(case):
        v = at(case.frontier)
        return slice(int(case.saved["colptr"][v]), int(case.saved["colptr"][v + 1]))

    return where


def node(at, offset=0):
    return lambda case: at(case.frontier) + offset


def first_neighbour(at):
    return lambda case: case.saved["row"][neighbourhood(at)(case)][0]


def late(frontier):
    return int(frontier[-1])


def middle(frontier):
    return int(frontier[len(frontier) // 2])


def raise_once(error):
    def make(case):
        pending = [error]

        def action():
            if pending:
                raise pending.pop()

        return action

    return make


# The rewrites of the graph aim at the nodes that hop 1 expands (late in its frontier, met by
# the last task; in the middle; or all of them, when the first in frontier order must be the
# one reported).
# Each with what the module makes of it (None: depends on the call).
ACTIONS = {
    "a nested call on the sampler": (nested_same, "result"),
    "a call on another threaded sampler": (nested_other, "result"),
    "every other reference to the arrays dropped": (drop_arrays, "result"),
    "row: ids far past the graph, late": (write("row", neighbourhood(late), 2**40), "RuntimeError"),
    "row: negative ids everywhere": (write("row", slice(None), -1), "RuntimeError"),
    "colptr: past the end of row, late": (write("colptr", node(late, 1), 2**62), "RuntimeError"),
    "colptr: decreasing, in the middle": (
        write("colptr", node(middle), NODES * DEGREE),
        "RuntimeError",
    ),
    "node times out of order, late": (
        write("node_time", first_neighbour(late), NODES - 1),
        None,
    ),
    "KeyboardInterrupt once": (raise_once(KeyboardInterrupt()), "KeyboardInterrupt"),
    "an error of the callback": (
        raise_once(ZeroDivisionError("bug in a callback")),
        "ZeroDivisionError",
    ),
}


CALLS = pytest.mark.parametrize(
    "arguments",
    [random_fan_outs, latest_fan_outs, windows],
    ids=["random fan-outs", "latest fan-outs", "windows"],
)


def hop_1_frontier(arguments):
    """The nodes first reached in hop 0 of the call, in frontier order, from a call without
    callbacks on a fresh sampler (each case starts from one)."""
    timed, num_neighbors, offsets = arguments(lambda: None)
    seed_time = SEED_TIME if timed else np.array([], dtype=np.int64)
    sampler = SAMPLERS["module"](graph_arrays(), timed)
    _, _, nodes, _, num_nodes, _ = sampler.sample(num_neighbors, offsets, "n", SEED_NODE, seed_time)
    frontier = nodes["n"][num_nodes["n"][0] : num_nodes["n"][0] + num_nodes["n"][1]]
    assert frontier.size > 4 * 64  # split between tasks
    return frontier


@CALLS
@pytest.mark.parametrize("action, expected", list(ACTIONS.values()), ids=list(ACTIONS))
def test_a_callback_between_hops_gives_what_the_module_gives(arguments, action, expected):
    seen = {}
    frontier = hop_1_frontier(arguments)
    for name, make in SAMPLERS.items():
        timed = arguments(None)[0]
        case = Case(make, timed, frontier)
        inner = action(case)

        def counted(case=case, inner=inner):
            case.log.append("callback")
            inner()

        _, num_neighbors, offsets = arguments(counted)
        seed_time = SEED_TIME if timed else np.array([], dtype=np.int64)
        first = outcome(
            lambda: case.sampler.sample(num_neighbors, offsets, "n", SEED_NODE, seed_time)
        )
        if case.arrays:
            case.restore()
        seen[name] = (first, outcome(lambda: next_call(case.sampler)), case.log)
    assert seen["threaded"] == seen["module"]
    # The case did what it says: its callback ran once, the rewrites were met, a nested call on
    # the same sampler was refused, while the call on another one ran.
    first, log = seen["module"][0], seen["module"][2]
    if expected is not None:
        assert (first[0] if isinstance(first, tuple) else "result") == expected, first
    assert log[0] == "callback" and log.count("callback") == 1, log
    if action is nested_same:
        assert log[1][0] == "RuntimeError" and "already running on this sampler" in log[1][1]
    if action is nested_other:
        assert len(log) == 2 and isinstance(log[1], list), log


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Index(0, raise_once(KeyboardInterrupt())(None)), KeyboardInterrupt),
        (lambda: Index(0, raise_once(TypeError("my __index__ says no"))(None)), TypeError),
    ],
    ids=["Ctrl-C in __index__", "TypeError of __index__"],
)
@pytest.mark.parametrize("place", ["seed", "num_threads"])
def test_an_exception_of_a_constructor_integer_passes_through_once(make, error, place):
    value = make()
    with pytest.raises(error):
        build(_native.Sampler, graph_arrays(), **{"num_threads": NUM_THREADS, place: value})
    assert value.calls == 1
    # Nothing is left over: the next construction samples as the module does.
    arrays = graph_arrays()
    assert outcome(lambda: next_call(SAMPLERS["threaded"](arrays, False))) == outcome(
        lambda: next_call(SAMPLERS["module"](arrays, False))
    )


class Derived(_native.Sampler):
    pass


@pytest.mark.parametrize("cls", [_native.Sampler, Derived], ids=["class", "subclass"])
def test_an_instance_whose_init_never_ran_is_refused(cls):
    bare = cls.__new__(cls)
    for use, message in [
        (lambda: bare.sample({KEY: [1]}, {}, "n", SEED_NODE, SEED_TIME), "sample() was called"),
        (lambda: bare.num_threads, "num_threads was read"),
    ]:
        with pytest.raises(TypeError, match=f"^Sampler.{re.escape(message)} on an instance whose"):
            use()
    # It can still be built, and then it samples as the module does.
    arrays = graph_arrays()
    bare.__init__(**build_arguments(arrays, timed=False), num_threads=NUM_THREADS)
    assert bare.num_threads == NUM_THREADS
    assert outcome(lambda: next_call(bare)) == outcome(
        lambda: next_call(SAMPLERS["module"](arrays, False))
    )
