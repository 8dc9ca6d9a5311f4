"""The cost of construction and of a call grows in proportion to the work, not faster: in the
number of hops (a hop reads one entry of a fan-out list, whatever its length and layout) and in
the number of types. And a call that could never fit in memory is refused before it starts.

The timing tests compare two sizes in one run, eight times apart: in proportion, the larger one
takes about eight times as long; with a cost that grows with the square, 64 times. The bound
between them is generous, so that a loaded machine does not fail them."""

import gc
import re
import time

import numpy as np
import pytest
from conftest import NONE, make_triangle, triangle_arrays
from conftest import TRIANGLE_KEY as KEY
from threaded_loop import every_call_threaded  # noqa: F401

import velmora

SCALE, BOUND = 8, 20


def best_time(work, repeat=3):
    """The shortest of `repeat` runs, without the interpreter's garbage collection, whose
    passes cost more the more objects a test holds. Timed in the CPU time of this thread: on a
    loaded machine, the time spent waiting for a processor is not the work's."""
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.thread_time()
            work()
            best = min(best, time.thread_time() - start)
    finally:
        gc.enable()
    return best


@pytest.mark.parametrize(
    "fan_outs",
    [
        lambda hops: [1] * hops,
        lambda hops: (1,) * hops,
        lambda hops: np.broadcast_to(np.array([1]), (hops,)),
        lambda hops: np.ones(2 * hops, dtype=">i8")[::2],
    ],
    ids=["list", "tuple", "broadcast array", "strided byte-swapped array"],
)
def test_a_call_costs_in_proportion_to_its_hops(fan_outs):
    # After two hops from one seed every node of the triangle is reached, and the remaining hops
    # find nothing new, so that they cost little each.
    sampler = make_triangle(timed=False)

    def run(hops):
        num_neighbors = {KEY: fan_outs(hops)}
        result = sampler.sample(num_neighbors, {}, "a", np.array([0]), NONE)
        assert len(result[4]["a"]) == hops + 1

    run(10)  # NumPy's first use
    short, long = best_time(lambda: run(1000)), best_time(lambda: run(1000 * SCALE))
    assert long < BOUND * short, (short, long)


def typed_graph(types):
    """A chain of `types` edge types n0 <- n1 <- ... over as many node types, each with one
    node at time 0 and one edge to it; the arrays are shared by all of them.

    The names are long and alike (3,000 characters, the same but for the last six), so that
    comparing two of them costs about what it costs between the names of a graph with a hundred
    times as many types: a search through all names would show at this size already."""

    def name(i):
        return "n" + "x" * 3000 + f"{i:06d}"

    node_types = [name(i) for i in range(types + 1)]
    edge_types = [(name(i + 1), "r", name(i)) for i in range(types)]
    keys = [f"{name(i + 1)}__r__{name(i)}" for i in range(types)]
    colptr, row, times = np.array([0, 1]), np.array([0]), np.array([0])
    arguments = (
        node_types,
        edge_types,
        {key: colptr for key in keys},
        {key: row for key in keys},
        {name: times for name in node_types},
    )
    return arguments, keys


def test_construction_and_calls_cost_in_proportion_to_the_number_of_types():
    def costs(types):
        arguments, keys = typed_graph(types)
        build = best_time(lambda: velmora.NeighborSampler(*arguments))
        sampler = velmora.NeighborSampler(*arguments)
        num_neighbors = {key: [1] for key in keys}
        entity, first = arguments[0][0], arguments[0][1]

        def call():
            result = sampler.sample(num_neighbors, {}, entity, np.array([0]), np.array([5]))
            assert result[2][first].tolist() == [0] and len(result[2]) == types + 1

        return build, best_time(call)

    # The names of the short graph fit in the processor's caches and those of the long one do
    # not, so that in proportion the long one takes 9 to 21 times as long (measured on a loaded
    # machine); with the square, 64 times and more. The bound lies between.
    bound = 40
    (build_short, call_short), (build_long, call_long) = costs(200), costs(200 * SCALE)
    assert build_long < bound * build_short, (build_short, build_long)
    assert call_long < bound * call_short, (call_short, call_long)


class SetupOnly(dict):
    """A dict that fails the call at its first lookup after setup (the one of hop 0), so that a
    call which is not refused at setup ends at once instead of filling the memory."""

    def __init__(self, items):
        super().__init__(items)
        self.lookups = 0

    def __getitem__(self, key):
        self.lookups += 1
        assert self.lookups == 1, "the call went past its setup"
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "timed, num_neighbors, offsets",
    [
        (True, {}, SetupOnly({KEY: np.broadcast_to(np.array([[-5, 0]]), (10**12, 2))})),
        (False, SetupOnly({KEY: np.broadcast_to(np.array([1]), (10**12,))}), {}),
    ],
    ids=["window table", "fan-out array"],
)
@pytest.mark.parametrize("loop", ["velmora", "threaded", "modes"])
def test_a_call_that_can_never_fit_is_refused_at_setup(timed, num_neighbors, offsets, loop):
    for table in (num_neighbors, offsets):  # each loop's call looks up once
        if isinstance(table, SetupOnly):
            table.lookups = 0
    sampler = make_triangle(timed=timed)
    more = {}
    if loop != "velmora":  # the companion's sampler over the same arrays, in its two loops
        from velmora_gnn import _native

        sampler = _native.Sampler(**triangle_arguments(timed), num_threads=2)
        more = {"replace": True} if loop == "modes" else {}
    # 10**12 hops of one node type and one edge type: 2 * 10**12 + 1 counts of 8 bytes.
    message = (
        "The call runs 1000000000000 hops (its longest fan-out list or window table): "
        "the node and edge counts per hop of its result alone would take "
        "16000000000008 bytes, more than the "
    )
    seed_time = np.array([10]) if timed else NONE
    with pytest.raises(
        MemoryError,
        match="^" + re.escape(message) + r"\d+ bytes of memory and "
        "swap of this machine.$",
    ):
        sampler.sample(num_neighbors, offsets, "a", np.array([0]), seed_time, **more)
    result = sampler.sample({KEY: [1, 1]}, {}, "a", np.array([0]), seed_time, **more)
    assert result[2]["a"].tolist() == [0, 1, 2]


def triangle_arguments(timed):
    arrays = triangle_arrays()
    return dict(
        node_types=["a"],
        edge_types=[("a", "r", "a")],
        colptr={KEY: arrays["colptr"]},
        row={KEY: arrays["row"]},
        node_time={"a": arrays["node_time"]} if timed else {},
    )


def path_graph(nodes):
    """Nodes 0 .. nodes - 1 of one type on a path: the in-neighbour of v is v + 1, so that
    every hop from seed 0 reaches one node more, and makes one more run of nodes."""
    key = "n__to__n"
    colptr = np.concatenate([np.arange(nodes), [nodes - 1]])
    return dict(
        node_types=["n"],
        edge_types=[("n", "to", "n")],
        colptr={key: colptr},
        row={key: np.arange(1, nodes)},
        node_time={},
    ), key


@pytest.mark.parametrize(
    "strategy_and_times",
    [("last", False), ("uniform", True)],
    ids=["no times", "uniform"],
)
def test_the_threaded_passes_find_their_runs_in_proportion_to_the_hops(strategy_and_times):
    # Each pass of the threaded loop finds its frontier's runs among those its destination
    # type has made: reading all of them would cost the square of the number of hops. Counted,
    # not timed: the starts read by a call of 8 times the hops.
    native = pytest.importorskip("velmora_gnn._native")
    strategy, timed = strategy_and_times
    hops = 1000
    graph, key = path_graph(hops * SCALE + 2)
    if timed:
        graph["node_time"] = {"n": np.zeros(hops * SCALE + 2, dtype=np.int64)}
    sampler = native.Sampler(**graph, num_threads=3)
    module = velmora.NeighborSampler(**graph)
    reads = []
    for count in (hops, hops * SCALE):
        seed_time = np.array([0]) if timed else NONE
        call = ({key: [1] * count}, {}, "n", np.array([0]), seed_time)
        result = sampler.sample(*call, temporal_strategy=strategy)
        assert result[2]["n"].tolist() == module.sample(*call)[2]["n"].tolist()
        assert result[2]["n"].size == count + 1
        reads.append(sampler._run_starts_read())
    assert reads[1] <= 2 * SCALE * reads[0], reads
