"""Times in datetime64 units: the conversion between units never wraps around past int64, and
every builder and `Graph.to_time` name the time that does not fit."""

import datetime
import re

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from velmora_gnn import from_edge_lists, from_tables
from velmora_gnn._arrays import as_time, convert_time

pd = pytest.importorskip("pandas")

INT64 = np.iinfo(np.int64)
NS_RANGE = (
    "which is out of the range of datetime64[ns], from 1677-09-21T00:12:43.145224193 to "
    "2262-04-11T23:47:16.854775807."
)

# Length of each unit of fixed length in attoseconds, written out by hand.
ATTOSECONDS = {
    "W": 7 * 86_400 * 10**18,
    "D": 86_400 * 10**18,
    "h": 3_600 * 10**18,
    "m": 60 * 10**18,
    "s": 10**18,
    "ms": 10**15,
    "us": 10**12,
    "ns": 10**9,
    "ps": 10**6,
    "fs": 10**3,
    "as": 1,
}
FIXED_PAIRS = [(a, b) for a in ATTOSECONDS for b in ATTOSECONDS if ATTOSECONDS[a] > ATTOSECONDS[b]]


@given(
    pair=st.sampled_from(FIXED_PAIRS),
    count=st.integers(INT64.min + 1, INT64.max)
    | st.sampled_from([INT64.min + 1, INT64.max, -1, 0, 1]),
)
@example(pair=("s", "ns"), count=INT64.max // 10**9)  # the last second nanoseconds hold
@example(pair=("s", "ns"), count=INT64.max // 10**9 + 1)
@example(pair=("s", "ns"), count=-(INT64.max // 10**9))  # the first (the least int64 is NaT)
@example(pair=("s", "ns"), count=-(INT64.max // 10**9) - 1)
@example(pair=("D", "ps"), count=106)  # a pair NumPy refuses to convert at all
def test_a_finer_unit_holds_the_exact_time_or_refuses_it(pair, count):
    unit, to_unit = pair
    exact = count * (ATTOSECONDS[unit] // ATTOSECONDS[to_unit])
    values = np.array([0, count], dtype=np.int64)
    if INT64.min < exact <= INT64.max:
        assert convert_time(values, unit, to_unit, "t").tolist() == [0, exact]
    else:
        with pytest.raises(
            ValueError, match=r"^t holds .* at position 1, which is out of the range of "
        ):
            convert_time(values, unit, to_unit, "t")


def test_a_coarser_unit_rounds_down():
    seconds = np.array([-1, 0, 1_999], dtype=np.int64)
    assert convert_time(seconds, "ms", "s", "t").tolist() == [-1, 0, 1]


@pytest.mark.parametrize(
    "value, unit, to_unit, expected",
    [
        # Years and months go through the calendar: a Python date gives the days.
        pytest.param("2261", "Y", "ns", datetime.date(2261, 1, 1), id="year-fits"),
        pytest.param("2263", "Y", "ns", None, id="year-past-nanoseconds"),
        pytest.param("2262-04", "M", "ns", datetime.date(2262, 4, 1), id="month-fits"),
        pytest.param("2262-05", "M", "ns", None, id="month-past-nanoseconds"),
        pytest.param("1677-10", "M", "ns", datetime.date(1677, 10, 1), id="early-month-fits"),
        pytest.param("1677-09", "M", "ns", None, id="month-before-nanoseconds"),
        pytest.param("9999-12", "M", "us", datetime.date(9999, 12, 1), id="month-in-microseconds"),
        pytest.param("1970-04", "M", "ps", datetime.date(1970, 4, 1), id="month-in-picoseconds"),
    ],
)
def test_years_and_months_in_finer_units(value, unit, to_unit, expected):
    values = np.array([value], dtype=f"datetime64[{unit}]").view(np.int64)
    if expected is None:
        with pytest.raises(ValueError, match=f"^t holds {value}"):
            convert_time(values, unit, to_unit, "t")
    else:
        days = (expected - datetime.date(1970, 1, 1)).days
        per_day = 86_400 * 10**18 // ATTOSECONDS[to_unit]
        assert convert_time(values, unit, to_unit, "t").tolist() == [days * per_day]


def test_years_whose_days_overflow_are_refused_in_weeks():
    # NumPy counts the days first: this many years in weeks would fit, its days wrap around.
    years = np.array([176_769_144_494_365_880], dtype=np.int64)
    with pytest.raises(
        ValueError,
        match="^t holds .* at position 0, which is out of the range of datetime64\\[W\\]",
    ):
        convert_time(years, "Y", "W", "t")


def test_a_multiple_of_a_unit_that_overflows_is_refused():
    tens = np.array([0, INT64.max // 5], dtype="datetime64[10s]")
    with pytest.raises(
        ValueError,
        match="^t holds .* at position 1, which is out of the range of datetime64\\[s\\]",
    ):
        as_time(tens, "t")


SECONDS = np.array(["2024-01-01", "9999-12-31"], dtype="datetime64[s]")
NANOS = np.array(["2024-01-02"], dtype="datetime64[ns]")


def test_mixed_units_refuse_a_time_the_finest_cannot_hold():
    message = (
        f"node_time of 'a' holds 9999-12-31T00:00:00 at position 1, {NS_RANGE} Pass "
        "time_unit='us', which holds every time, or a coarser unit."
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        from_edge_lists(
            {("a", "r", "b"): ([0, 1], [0, 0])},
            {"a": 2, "b": 1},
            node_time={"a": SECONDS, "b": NANOS},
        )
    # The unit it names holds both.
    graph = from_edge_lists(
        {("a", "r", "b"): ([0, 1], [0, 0])},
        {"a": 2, "b": 1},
        node_time={"a": SECONDS, "b": NANOS},
        time_unit="us",
    )
    assert graph.node_time["a"].view("datetime64[us]").tolist()[1] == datetime.datetime(
        9999, 12, 31
    )
    assert graph.node_time["b"].tolist() == [1_704_153_600_000_000]


def test_tables_name_the_column_of_a_time_that_does_not_fit():
    tables = {
        "customer": pd.DataFrame({"signup": pd.Series(SECONDS)}),  # pandas keeps [s]
        "order": pd.DataFrame({"cid": [1], "time": pd.Series(NANOS)}),
    }
    message = (
        f"The time column customer.signup holds 9999-12-31T00:00:00 at position 1, {NS_RANGE} "
        "Pass time_unit='us', which holds every time, or a coarser unit."
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        from_tables(
            tables,
            foreign_keys={"order": {"cid": "customer"}},
            time_columns={"customer": "signup", "order": "time"},
        )


def test_seed_times_that_the_graph_unit_cannot_hold():
    graph = from_edge_lists({("a", "r", "b"): ([0], [0])}, {"a": 1, "b": 1}, node_time={"a": NANOS})
    message = (
        f"times holds 9999-12-31T00:00:00 at position 1, {NS_RANGE} The graph counts its "
        "times in ns."
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        graph.to_time(SECONDS)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        graph.to_time(pd.Series(SECONDS))
    assert graph.to_time(SECONDS[:1]).tolist() == [1_704_067_200 * 10**9]


@pytest.mark.parametrize(
    "values, message",
    [
        pytest.param(
            pd.Index([3, None]),
            "times holds a missing value at position 1.",
            id="index-of-numbers",
        ),
        pytest.param(
            pd.DatetimeIndex(["2024-01-01", None]),
            "times holds NaT (a missing time) at position 1.",
            id="datetime-index",
        ),
        pytest.param(
            pd.Series(["2024-01-01", "2024-01-02"]),
            "times must hold integers, not {dtype}. Times are integers or datetimes (read dates "
            "written as text with pandas.to_datetime).",
            id="text",
        ),
        pytest.param(
            pd.Series([datetime.datetime(2024, 1, 1)], dtype=object),
            "times must hold integers, not object. Times are integers or datetimes (convert "
            "Python datetime objects with pandas.to_datetime).",
            id="python-datetimes",
        ),
        pytest.param(
            np.array([1.5]),
            "times must hold integers, not float64. Times are integers or datetimes.",
            id="floats",
        ),
    ],
)
def test_seed_times_that_are_no_times(values, message):
    graph = from_edge_lists({("a", "r", "b"): ([0], [0])}, {"a": 1, "b": 1}, node_time={"a": NANOS})
    message = message.format(dtype=getattr(values, "dtype", None))
    with pytest.raises((ValueError, TypeError), match=f"^{re.escape(message)}$"):
        graph.to_time(values)


def test_a_pandas_index_of_times_without_nulls_is_read():
    graph = from_edge_lists(
        {("a", "r", "b"): ([0, 1], [0, 0])},
        {"a": 2, "b": 1},
        node_time={"a": pd.DatetimeIndex(["1970-01-01 00:00:01", "1970-01-01"]).as_unit("s")},
    )
    assert graph.time_unit == "s" and graph.node_time["a"].tolist() == [1, 0]
    assert graph.to_time(pd.Index([4, 2])).tolist() == [4, 2]
    with pytest.raises(
        ValueError, match=r"^node_time of 'a' holds a missing value at position 0\.$"
    ):
        from_edge_lists(
            {("a", "r", "b"): ([0], [0])}, {"a": 1, "b": 1}, node_time={"a": pd.Index([None, 1.0])}
        )
