"""The graph builders of velmora_gnn against a naive construction, their time handling, and
the errors of the array-like boundary."""

import re

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from velmora_gnn import check_graph, from_edge_lists, to_csc
from velmora_gnn._arrays import as_int64, as_time

pd = pytest.importorskip("pandas")


def naive_csc(src, dst, num_dst, src_time=None):
    """One destination at a time: its edges in input order, then stably by source time."""
    colptr, row, edge_id = [0], [], []
    for v in range(num_dst):
        edges = [i for i in range(len(dst)) if dst[i] == v]
        if src_time is not None:
            edges.sort(key=lambda i: src_time[src[i]])  # list.sort is stable
        row.extend(src[i] for i in edges)
        edge_id.extend(edges)
        colptr.append(len(row))
    return colptr, row, edge_id


# Time scales that take every path of the ordering: small times share one key with the
# destination, wide ones are ordered time first, the widest do not fit a difference in int64.
TIME_SCALES = {"small": (-3, 3), "wide": (0, 2**52), "widest": (-(2**62), 2**62)}


@st.composite
def relations(draw):
    """A relation with repeated edges, nodes without edges, ties in time and presorted input."""
    num_src = draw(st.integers(1, 6))
    num_dst = draw(st.integers(0, 6))
    num_edges = draw(st.integers(0, 25)) if num_dst else 0
    src = draw(st.lists(st.integers(0, num_src - 1), min_size=num_edges, max_size=num_edges))
    dst = draw(
        st.lists(st.integers(0, max(num_dst - 1, 0)), min_size=num_edges, max_size=num_edges)
    )
    if draw(st.booleans()):
        dst.sort()  # a table sorted by destination (the path that needs no sort)
    times = None
    scale = draw(st.sampled_from(list(TIME_SCALES) + [None]))
    if scale is not None:
        low, high = TIME_SCALES[scale]
        times = draw(
            st.lists(
                st.integers(low, high) | st.sampled_from([low, high]),
                min_size=num_src,
                max_size=num_src,
            )
        )
    return src, dst, num_src, num_dst, times


@settings(deadline=None, max_examples=300)
@given(relations())
@example(([], [], 1, 0, None))  # no destinations at all
@example(([2, 0, 1, 0], [1, 1, 1, 1], 3, 2, [7, 7, 7]))  # every time ties: input order
@example(([0, 1, 2], [0, 1, 2], 3, 3, [9, 5, 1]))  # one edge per destination
def test_matches_naive_construction(case):
    src, dst, num_src, num_dst, times = case
    src_time = None if times is None else np.array(times, dtype=np.int64)
    expected = naive_csc(src, dst, num_dst, times)

    colptr, row, edge_id = to_csc(np.array(src, dtype=np.int32), dst, num_dst, src_time)
    assert [a.dtype for a in (colptr, row, edge_id)] == [np.int64] * 3
    assert (colptr.tolist(), row.tolist(), edge_id.tolist()) == expected

    graph = from_edge_lists(
        {("s", "to", "d"): (src, dst)},
        {"s": num_src, "d": num_dst},
        node_time=None if times is None else {"s": times},
    )
    assert graph.row["s__to__d"].tolist() == expected[1]
    check_graph(graph)


def test_neighbourhoods_sorted_by_source_time_stable():
    # Destination 0: sources 3 (time 1), then 2 and 0 (both time 5, in input order);
    # destination 1 has no edges; destination 2: source 1 twice (a repeated edge is kept).
    src, dst = [2, 1, 3, 0, 1], [0, 2, 0, 0, 2]
    colptr, row, edge_id = to_csc(src, dst, 3, src_time=[5, 9, 5, 1])
    assert colptr.tolist() == [0, 3, 3, 5]
    assert row.tolist() == [3, 2, 0, 1, 1]
    assert edge_id.tolist() == [2, 0, 3, 1, 4]


def test_graph_of_several_types_and_its_sampler():
    # Both directions of "user rated item", given as pairs and as a (2, E) edge_index.
    users, items = np.array([0, 1, 0, 2]), np.array([1, 1, 0, 1])
    graph = from_edge_lists(
        {
            ("item", "rated_by", "user"): (items, users),
            ("user", "rates", "item"): np.stack([users, items]),
        },
        num_nodes={"user": 3, "item": 2},
        node_time={"item": [20, 10], "user": [5, 6, 7]},
    )
    assert graph.node_types == ["user", "item"]
    assert graph.edge_types == [("item", "rated_by", "user"), ("user", "rates", "item")]
    assert {k: v.tolist() for k, v in graph.colptr.items()} == {
        "item__rated_by__user": [0, 2, 3, 4],
        "user__rates__item": [0, 1, 4],
    }
    assert graph.row["item__rated_by__user"].tolist() == [1, 0, 1, 1]
    assert graph.row["user__rates__item"].tolist() == [0, 0, 1, 2]
    assert graph.edge_id["item__rated_by__user"].tolist() == [0, 2, 1, 3]
    assert graph.sampler_args().keys() == {"node_types", "edge_types", "colptr", "row", "node_time"}
    _, _, nodes, *_ = graph.sampler(seed=1).sample(
        {"item__rated_by__user": [1], "user__rates__item": [0]},
        {},
        "user",
        np.array([0]),
        np.array([15]),
    )
    assert nodes["item"].tolist() == [1]  # user 0's latest item up to time 15


def test_the_graph_owns_its_arrays():
    src = np.array([0, 1], dtype=np.int64)
    graph = from_edge_lists({("a", "r", "b"): (src, [0, 1])}, {"a": 2, "b": 2})
    src[0] = 1
    assert graph.row["a__r__b"].tolist() == [0, 1]


def test_datetime_times_keep_their_unit():
    seconds = np.array(["2024-01-01T00:00:00", "2024-01-01T00:00:02"], dtype="datetime64[s]")
    millis = np.array(["2024-01-01T00:00:01.500"], dtype="datetime64[ms]")
    graph = from_edge_lists(
        {("a", "r", "b"): ([0, 1], [0, 0])}, {"a": 2, "b": 1}, node_time={"a": seconds, "b": millis}
    )
    # Two units: both become the finer one, so nothing is rounded.
    assert graph.time_unit == "ms"
    assert graph.node_time["a"].tolist() == [1_704_067_200_000, 1_704_067_202_000]
    assert graph.node_time["b"].tolist() == [1_704_067_201_500]

    # Integers beside datetimes count the unit given.
    graph = from_edge_lists(
        {("a", "r", "b"): ([0, 1], [0, 0])},
        {"a": 2, "b": 1},
        node_time={"a": seconds, "b": [7]},
        time_unit="s",
    )
    assert graph.time_unit == "s" and graph.node_time["b"].tolist() == [7]
    assert graph.node_time["a"].tolist() == [1_704_067_200, 1_704_067_202]


@pytest.mark.parametrize(
    "times, expected, unit",
    [
        pytest.param(
            pd.Series(pd.to_datetime(["1970-01-02", "1970-01-01"])).astype("datetime64[ns]"),
            [86_400 * 10**9, 0],
            "ns",
            id="pandas-ns",
        ),
        pytest.param(
            pd.Series(pd.to_datetime(["1970-01-01 01:00"]).tz_localize("Europe/Berlin")).astype(
                "datetime64[s, Europe/Berlin]"
            ),
            [0],
            "s",
            id="pandas-time-zone-as-utc",
        ),
        pytest.param(
            np.array(["1970-01-01T00:00:20"], dtype="datetime64[10s]"),
            [20],
            "s",
            id="numpy-multiple-of-a-unit",
        ),
        pytest.param(np.array(["1970-01-03"], dtype="datetime64[D]"), [2], "D", id="numpy-days"),
        pytest.param(pd.Series([3, 1]), [3, 1], None, id="integers"),
    ],
)
def test_time_columns(times, expected, unit):
    values, got_unit = as_time(times, "time")
    assert values.dtype == np.int64 and values.tolist() == expected and got_unit == unit


@pytest.mark.parametrize(
    "node_time, time_unit, error, message",
    [
        pytest.param(
            {"a": np.array(["2024-01-01", "NaT"], dtype="datetime64[s]")},
            None,
            ValueError,
            "node_time of 'a' holds NaT (a missing time) at position 1.",
            id="nat",
        ),
        pytest.param(
            {"a": pd.Series(pd.to_datetime(["2024-01-01", None]))},
            None,
            ValueError,
            "node_time of 'a' holds NaT (a missing time) at position 1.",
            id="pandas-nat",
        ),
        pytest.param(
            {"a": np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[s]"), "b": [3]},
            None,
            ValueError,
            "node_time of 'b' holds integers, but other node types have datetime64 "
            "times; pass time_unit to say what the integers count.",
            id="mixed",
        ),
        pytest.param(
            {"a": [1, 2]},
            "minutes",
            ValueError,
            "time_unit must be one of Y, M, W, D, h, m, s, ms, us, ns, ps, fs, as, not 'minutes'.",
            id="unknown-unit",
        ),
        pytest.param(
            {"a": [1.5, 2.0]},
            None,
            TypeError,
            "node_time of 'a' must hold integers, not float64. Times are integers or datetimes.",
            id="float-times",
        ),
        pytest.param(
            {"a": [1]},
            None,
            ValueError,
            "node_time of 'a' has 1 entries, but the type has 2 nodes.",
            id="length",
        ),
        pytest.param(
            {"c": [1]},
            None,
            ValueError,
            "node_time names the node type 'c', which is not in num_nodes.",
            id="unknown-type",
        ),
        pytest.param(
            [[1, 2]],
            None,
            TypeError,
            "node_time must be a dict from node type to times, not list.",
            id="not-a-dict",
        ),
    ],
)
def test_refuses_bad_times(node_time, time_unit, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        from_edge_lists(
            {("a", "r", "b"): ([0, 1], [0, 0])},
            {"a": 2, "b": 1},
            node_time=node_time,
            time_unit=time_unit,
        )


E = ("a", "r", "b")


@pytest.mark.parametrize(
    "edges, num_nodes, error, message",
    [
        pytest.param(
            {E: ([0.0, 1.0], [0, 0])},
            {"a": 2, "b": 1},
            TypeError,
            "source ids of ('a', 'r', 'b') must hold integers, not float64.",
            id="float-ids",
        ),
        pytest.param(
            {E: (pd.Index([0, None]), [0, 0])},
            {"a": 2, "b": 1},
            ValueError,
            "source ids of ('a', 'r', 'b') holds a missing value at position 1.",
            id="pandas-index-null",
        ),
        pytest.param(
            {E: ([0, 1], [0])},
            {"a": 2, "b": 1},
            ValueError,
            "The source and destination ids of ('a', 'r', 'b') differ in length: 2 and 1.",
            id="lengths",
        ),
        pytest.param(
            {E: ([0, 2], [0, 0])},
            {"a": 2, "b": 1},
            ValueError,
            "The source ids of ('a', 'r', 'b') hold the id 2 at position 1, but node "
            "type 'a' has 2 nodes.",
            id="source-range",
        ),
        pytest.param(
            {E: ([0, 1], [0, -1])},
            {"a": 2, "b": 1},
            ValueError,
            "The destination ids of ('a', 'r', 'b') hold the id -1 at position 1, but "
            "node type 'b' has 1 nodes.",
            id="destination-negative",
        ),
        pytest.param(
            {E: np.zeros((3, 2), dtype=np.int64)},
            {"a": 2, "b": 1},
            ValueError,
            "edges of ('a', 'r', 'b') must be a pair (source ids, destination ids) or "
            "an array of shape (2, E), not of shape (3, 2).",
            id="edge-index-shape",
        ),
        pytest.param(
            {E: "0 1"},
            {"a": 2, "b": 1},
            TypeError,
            "edges of ('a', 'r', 'b') must be an array-like of integers (a list, NumPy "
            "array, pandas Series or torch tensor), not str.",
            id="edges-a-string",
        ),
        pytest.param(
            {("a", "r"): ([], [])},
            {"a": 2},
            TypeError,
            "An edge type must be a tuple of three strings (source type, relation, "
            "destination type), not ('a', 'r').",
            id="edge-type-pair",
        ),
        pytest.param(
            {("a", "r", "c"): ([], [])},
            {"a": 2},
            ValueError,
            "Edge type ('a', 'r', 'c') names the node type 'c', which is not in num_nodes.",
            id="unknown-node-type",
        ),
        pytest.param(
            {("a__b", "c", "d"): ([], []), ("a", "b__c", "d"): ([], [])},
            {"a__b": 1, "a": 1, "d": 1},
            ValueError,
            "Edge type ('a', 'b__c', 'd') has the key 'a__b__c__d' of another edge type.",
            id="colliding-keys",
        ),
        pytest.param(
            {E: ([], [])},
            {"a": 2, "b": -1},
            ValueError,
            "num_nodes of 'b' must be a count, not -1.",
            id="negative-count",
        ),
        pytest.param(
            [(E, ([], []))],
            {"a": 1, "b": 1},
            TypeError,
            "edges must be a dict from edge type to edge list, not list.",
            id="edges-a-list",
        ),
    ],
)
def test_refuses_malformed_edge_lists(edges, num_nodes, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        from_edge_lists(edges, num_nodes)


# ---------------------------------------------------------------------------------------------
# The array-like boundary.


def test_int64_inputs_are_not_copied():
    array = np.arange(5, dtype=np.int64)
    assert as_int64(array, "ids") is array
    series = pd.Series(array)
    assert np.shares_memory(as_int64(series, "ids"), series.to_numpy())
    torch = pytest.importorskip("torch")
    tensor = torch.arange(5)
    assert np.shares_memory(as_int64(tensor, "ids"), tensor.numpy())


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param([3, 1], [3, 1], id="list"),
        pytest.param((3, 1), [3, 1], id="tuple"),
        pytest.param([], [], id="empty-list"),
        pytest.param(np.array([3, 1], dtype=np.uint16), [3, 1], id="uint16"),
        pytest.param(np.array([3, 1], dtype=">i8"), [3, 1], id="byte-swapped"),
        pytest.param(pd.Series([3, 1], dtype="Int32"), [3, 1], id="pandas-nullable-no-nulls"),
        pytest.param(pd.Index([3, 1]), [3, 1], id="pandas-index"),
    ],
)
def test_integer_array_likes_become_int64(value, expected):
    array = as_int64(value, "ids")
    assert array.dtype == np.int64 and array.tolist() == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        pytest.param([0.5], TypeError, "ids must hold integers, not float64.", id="floats"),
        pytest.param([True, False], TypeError, "ids must hold integers, not bool.", id="bools"),
        pytest.param(["1"], TypeError, "ids must hold integers, not <U1.", id="strings"),
        pytest.param(
            [[1, 2]], ValueError, "ids must be 1-dimensional, not of shape (1, 2).", id="2d"
        ),
        pytest.param(
            7,
            TypeError,
            "ids must be an array-like of integers (a list, NumPy array, "
            "pandas Series or torch tensor), not int.",
            id="scalar",
        ),
        pytest.param(
            None,
            TypeError,
            "ids must be an array-like of integers (a list, NumPy "
            "array, pandas Series or torch tensor), not NoneType.",
            id="none",
        ),
        pytest.param(
            np.array([2**63], dtype=np.uint64),
            ValueError,
            "ids holds the value 9223372036854775808, which does not fit in int64.",
            id="uint64-too-large",
        ),
        pytest.param(
            pd.Series([1, None], dtype="Int64"),
            ValueError,
            "ids holds a missing value at position 1.",
            id="pandas-null",
        ),
        pytest.param(
            pd.Index([1, None]),
            ValueError,
            "ids holds a missing value at position 1.",
            id="pandas-index-null",
        ),
        pytest.param(
            pd.Index([1, None], dtype="Int64"),
            ValueError,
            "ids holds a missing value at position 1.",
            id="pandas-nullable-index-null",
        ),
        pytest.param(
            pd.DataFrame({"a": [1]}),
            TypeError,
            "ids must be a one-dimensional array-like, not a pandas DataFrame.",
            id="dataframe",
        ),
    ],
)
def test_refuses_what_is_no_integer_array(value, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        as_int64(value, "ids")


def test_torch_tensors():
    torch = pytest.importorskip("torch")
    assert as_int64(torch.tensor([3, 1], dtype=torch.int32), "ids").tolist() == [3, 1]
    assert as_int64(torch.tensor([3, 1]).requires_grad_(False), "ids").tolist() == [3, 1]
    with pytest.raises(TypeError, match=re.escape("ids must hold integers, not float32.")):
        as_int64(torch.tensor([0.5]), "ids")
    graph = from_edge_lists(
        {E: torch.tensor([[0, 1], [0, 0]])},
        {"a": 2, "b": 1},
        node_time={"a": torch.tensor([5, 3])},
        x={"a": torch.ones(2, 3)},
    )
    assert graph.row["a__r__b"].tolist() == [1, 0]
    assert isinstance(graph.x["a"], np.ndarray) and graph.x["a"].shape == (2, 3)


def test_features_are_shared_and_checked():
    features = np.ones((2, 4), dtype=np.float32)
    graph = from_edge_lists({E: ([0, 1], [0, 0])}, {"a": 2, "b": 1}, x={"a": features})
    assert graph.x["a"] is features
    with pytest.raises(
        ValueError, match=re.escape("x of 'b' has shape (2, 4), but the type has 1 nodes.")
    ):
        from_edge_lists({E: ([0, 1], [0, 0])}, {"a": 2, "b": 1}, x={"b": features})


def test_graph_converts_seed_times_into_its_unit():
    graph = from_edge_lists(
        {E: ([0], [0])},
        {"a": 1, "b": 1},
        node_time={"a": np.array(["1970-01-01T00:00:01"], "datetime64[ms]")},
    )
    assert graph.to_time(np.array(["1970-01-01T00:00:02"], "datetime64[s]")).tolist() == [2000]
    assert graph.to_time(pd.Series(pd.to_datetime(["1970-01-01 00:00:03"]))).tolist() == [3000]
    assert graph.to_time([5]).tolist() == [5]
    untimed = from_edge_lists({E: ([0], [0])}, {"a": 1, "b": 1}, node_time={"a": [1]})
    with pytest.raises(ValueError, match=re.escape("the graph's times are plain integers")):
        untimed.to_time(np.array(["1970-01-01"], "datetime64[D]"))
