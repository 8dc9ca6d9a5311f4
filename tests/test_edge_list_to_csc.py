"""examples/edge_list_to_csc.py against a naive pure-Python construction of the same arrays."""

import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import velmora

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "edge_list_to_csc.py"


def load_example():
    example_spec = importlib.util.spec_from_file_location("edge_list_to_csc", EXAMPLE)
    module = importlib.util.module_from_spec(example_spec)
    example_spec.loader.exec_module(module)
    return module


csc = load_example()


def naive_csc(edges, num_dst, src_time=None):
    """One destination at a time: its sources sorted by (time, id), or by id without times."""
    colptr, row = [0], []
    for v in range(num_dst):
        sources = [s for s, d in edges if d == v]
        sources.sort(key=(lambda s: (src_time[s], s)) if src_time is not None else None)
        row.extend(sources)
        colptr.append(len(row))
    return colptr, row


@st.composite
def edge_lists(draw):
    """A relation with repeated edges, isolated and edgeless nodes, and ties in time."""
    num_src = draw(st.integers(1, 6))
    num_dst = draw(st.integers(0, 6))
    edges = []
    if num_dst > 0:
        pair = st.tuples(st.integers(0, num_src - 1), st.integers(0, num_dst - 1))
        edges = draw(st.lists(pair, max_size=25))
    times = draw(st.none() | st.lists(st.integers(-3, 3), min_size=num_src, max_size=num_src))
    # Id columns come out of pandas in whatever integer type the table used.
    dtype = draw(st.sampled_from([np.int64, np.int32, np.uint16, np.uint64]))
    return edges, num_dst, times, dtype


@settings(deadline=None)
@given(edge_lists())
@example(([], 0, None, np.int64))  # an empty relation over no nodes
@example(([], 3, [5], np.int64))  # an empty relation: three nodes without neighbours
@example(([(1, 2), (0, 2), (2, 2), (0, 2)], 4, [7, 7, 7], np.int64))  # all times tie
def test_matches_naive_construction(case):
    edges, num_dst, times, dtype = case
    src = np.array([s for s, _ in edges], dtype=dtype)
    dst = np.array([d for _, d in edges], dtype=dtype)
    src_time = None if times is None else np.array(times, dtype=np.int64)

    colptr, row = csc.to_csc(src, dst, num_dst, src_time)

    expected_colptr, expected_row = naive_csc(edges, num_dst, times)
    assert colptr.dtype == row.dtype == np.int64
    assert colptr.tolist() == expected_colptr
    assert row.tolist() == expected_row


def test_neighbourhoods_sorted_by_source_time_then_id():
    # Destination 0: sources 3 (time 1), 0 and 2 (both time 5, by id); destination 1 has no
    # edges; destination 2: source 1 twice (a repeated edge is kept).
    src = np.array([2, 1, 3, 0, 1])
    dst = np.array([0, 2, 0, 0, 2])
    colptr, row = csc.to_csc(src, dst, num_dst=3, src_time=np.array([5, 9, 5, 1]))
    assert colptr.tolist() == [0, 3, 3, 5]
    assert row.tolist() == [3, 0, 2, 1, 1]


def test_row_order_does_not_depend_on_table_order():
    rng = np.random.default_rng(0)
    src, dst = rng.integers(0, 20, size=200), rng.integers(0, 10, size=200)
    times = rng.integers(0, 4, size=20)
    shuffled = rng.permutation(200)
    first = csc.to_csc(src, dst, 10, times)
    second = csc.to_csc(src[shuffled], dst[shuffled], 10, times)
    assert [a.tolist() for a in first] == [b.tolist() for b in second]


def test_datetime_times_become_seconds_since_epoch():
    times = np.array(["1970-01-01T00:00:00", "1970-01-02T00:00:01"], dtype="datetime64[ns]")
    assert csc.to_int64_time(times).tolist() == [0, 86401]
    assert csc.to_int64_time(times, unit="D").tolist() == [0, 1]
    # Sorting by datetime64 times gives the same order as by their int64 values.
    colptr, row = csc.to_csc([0, 1], [0, 0], 1, src_time=times[::-1])
    assert row.tolist() == [1, 0]


@pytest.mark.parametrize(
    "src, dst, num_dst, src_time, message",
    [
        pytest.param([0, 1], [0], 1, None, "src and dst differ in length: 2 and 1.", id="lengths"),
        pytest.param([0, -1], [0, 0], 1, None, "src holds the negative id -1.", id="negative"),
        pytest.param(
            [0], [3], 3, None, "dst holds the id 3, but there are 3 nodes.", id="dst-range"
        ),
        pytest.param(
            [0, 2],
            [0, 0],
            1,
            [1, 2],
            "src holds the id 2, but src_time has 2 entries.",
            id="src-without-time",
        ),
        pytest.param(
            [0.0, 1.0], [0, 0], 1, None, "src must hold integer ids, not float64.", id="float-ids"
        ),
        pytest.param(
            [[0]], [[0]], 1, None, "src must be one-dimensional, not of shape (1, 1).", id="2d"
        ),
        pytest.param(
            [0],
            [0],
            1,
            [0.5],
            "times must be integers or datetime64 values, not float64.",
            id="float-times",
        ),
    ],
)
def test_refuses_malformed_edge_lists(src, dst, num_dst, src_time, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        csc.to_csc(src, dst, num_dst, src_time)


def test_build_graph_refuses_colliding_edge_type_keys():
    edges = {("a__b", "c", "d"): ([], []), ("a", "b__c", "d"): ([], [])}
    num_nodes = {"a__b": 1, "a": 1, "d": 1}
    message = "Edge type ('a', 'b__c', 'd') has the key 'a__b__c__d' of another edge type."
    with pytest.raises(ValueError, match=re.escape(message)):
        csc.build_graph(num_nodes, edges)


def test_temporal_sampling_takes_the_latest_admissible_neighbours():
    # A random bipartite graph built by build_graph: with fan-out k, every seed's sampled
    # neighbours are the k latest of its sources not later than the seed's time, in time order.
    rng = np.random.default_rng(7)
    num_users, num_items, num_edges, k = 15, 8, 120, 3
    item_time = rng.integers(0, 10, size=num_items)
    src, dst = rng.integers(0, num_items, num_edges), rng.integers(0, num_users, num_edges)
    graph = csc.build_graph(
        num_nodes={"user": num_users, "item": num_items},
        edges={("item", "rated_by", "user"): (src, dst)},
        node_time={"user": np.zeros(num_users, dtype=np.int64), "item": item_time},
    )
    sampler = velmora.NeighborSampler(**graph)
    seeds = np.arange(num_users)
    seed_time = rng.integers(0, 10, size=num_users)
    rows, cols, nodes, batch, _, _ = sampler.sample(
        {"item__rated_by__user": [k]}, {}, "user", seeds, seed_time
    )

    key = "item__rated_by__user"
    sampled = [[] for _ in seeds]
    for r, c in zip(rows[key].tolist(), cols[key].tolist()):
        sampled[c].append(int(nodes["item"][r]))
    for user in seeds.tolist():
        admissible = sorted(
            (int(item_time[s]), int(s))
            for s, d in zip(src, dst)
            if d == user and item_time[s] <= seed_time[user]
        )
        assert sampled[user] == [s for _, s in admissible[-k:]], user


def test_demo_runs(capsys):
    csc.main()
    out = capsys.readouterr().out
    assert "transaction__made_by__customer: colptr [0, 3, 4], row [1, 3, 0, 2]" in out
    assert "sampled transaction ids: [1, 3]" in out
