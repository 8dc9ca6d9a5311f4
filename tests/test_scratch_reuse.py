"""A sampler keeps the memory of its working state from call to call (de-duplication tables,
reached-node lists, room for the results); none of its contents may leak into the next call."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from relational_graph import make_relational_graph  # noqa: E402

import velmora  # noqa: E402

GRAPH = make_relational_graph(300, 30, 6_000, seed=3).sampler_args()
KEYS = ["__".join(e) for e in GRAPH["edge_types"]]
END = max(int(t.max()) for t in GRAPH["node_time"].values()) + 1


def latest(fan_outs):
    return {k: np.array(fan_outs) for k in KEYS}, {}


def windows(days):
    table = np.array([[-days * 86_400, 0], [None, 0]], dtype=object)
    return {}, {k: table for k in KEYS}


def call(sampler, arguments, seed_node):
    num_neighbors, offsets = arguments
    seed_time = np.full(len(seed_node), END, dtype=np.int64)
    return sampler.sample(num_neighbors, offsets, "customer", seed_node, seed_time)


def assert_same(result, expected):
    for got, want in zip(result, expected):
        assert list(got) == list(want)
        for key in want:
            np.testing.assert_array_equal(got[key], want[key], err_msg=key)


SMALL = np.array([5, 7, 5])
LARGE = np.arange(300)


@pytest.mark.parametrize(
    "arguments",
    [pytest.param(latest([4, 3]), id="latest-k"), pytest.param(windows(30), id="windows")],
)
def test_a_call_after_larger_and_failed_calls_equals_a_first_call(arguments):
    expected = call(velmora.NeighborSampler(**GRAPH), arguments, SMALL)
    sampler = velmora.NeighborSampler(**GRAPH)
    call(sampler, latest([-1, -1]), LARGE)  # every table and list grows large
    with pytest.raises(RuntimeError, match="outside the colptr"):
        call(sampler, latest([2, 2]), np.array([1, 10**6]))  # fails half-way through its hop
    assert_same(call(sampler, arguments, SMALL), expected)
    call(sampler, windows(400), LARGE[::-1].copy())
    assert_same(call(sampler, arguments, SMALL), expected)
    # And the large call itself, repeated after small ones, is unchanged too.
    first = call(velmora.NeighborSampler(**GRAPH), latest([-1, -1]), LARGE)
    assert_same(call(sampler, latest([-1, -1]), LARGE), first)


def test_random_draws_do_not_depend_on_kept_memory():
    # Two samplers with the same seed see the same sequence of draws; one of them has run (and
    # failed) calls of another size in between that draw nothing (fan-out 0), so only its kept
    # memory differs.
    graph = dict(GRAPH, node_time={})
    fresh = velmora.NeighborSampler(**graph, seed=9)
    used = velmora.NeighborSampler(**graph, seed=9)
    empty = np.array([], dtype=np.int64)
    used.sample({k: [-1, -1] for k in KEYS}, {}, "customer", LARGE, empty)
    used.sample({k: [0, 0] for k in KEYS}, {}, "customer", LARGE, empty)
    for _ in range(3):
        want = fresh.sample({k: [3, 2] for k in KEYS}, {}, "customer", SMALL, empty)
        assert_same(used.sample({k: [3, 2] for k in KEYS}, {}, "customer", SMALL, empty), want)
