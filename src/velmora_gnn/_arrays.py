"""Conversion of the array-likes users hand over (lists, NumPy, pandas, torch) into int64 NumPy.

Everything at the package's boundary goes through `as_int64` or `as_time`, so that an argument of
the wrong kind fails once, early, with its name in the message, instead of deep inside a NumPy
call or the sampler.
"""

from __future__ import annotations

import datetime
import functools
from fractions import Fraction
from typing import Any, Callable, Optional, Tuple

import numpy as np

_INT64_MAX = np.iinfo(np.int64).max
# The smallest int64 is NaT, so the smallest time a datetime64 unit holds is one above it.
_INT64_MIN_TIME = int(np.iinfo(np.int64).min) + 1

# datetime64 units from the coarsest to the finest.
UNITS = ("Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as")

# Length in seconds of each unit of fixed length (years and months vary).
_SECONDS = {
    "W": Fraction(7 * 86_400),
    "D": Fraction(86_400),
    "h": Fraction(3_600),
    "m": Fraction(60),
    "s": Fraction(1),
    "ms": Fraction(1, 10**3),
    "us": Fraction(1, 10**6),
    "ns": Fraction(1, 10**9),
    "ps": Fraction(1, 10**12),
    "fs": Fraction(1, 10**15),
    "as": Fraction(1, 10**18),
}


def _module_of(value: Any) -> str:
    return type(value).__module__.split(".")[0]


def _from_torch(value: Any, name: str) -> np.ndarray:
    if value.device.type != "cpu":
        raise ValueError(f"{name} is a torch tensor on {value.device}; move it to the CPU first.")
    # detach() shares memory; numpy() of a CPU tensor is a view of it, so no copy is made.
    return value.detach().numpy()


def _first_missing(value: Any) -> Optional[int]:
    """The position of the first missing value of a pandas Series or Index, or None. (An Index's
    isna() is a NumPy array, a Series' a Series: np.asarray reads both.)"""
    missing = np.asarray(value.isna(), dtype=bool)
    return int(np.argmax(missing)) if missing.any() else None


def _from_pandas(value: Any, name: str) -> np.ndarray:
    position = _first_missing(value)
    if position is not None:
        raise ValueError(f"{name} holds a missing value at position {position}.")
    dtype = value.dtype
    if getattr(dtype, "kind", None) in ("i", "u") and not isinstance(dtype, np.dtype):
        # A nullable extension type (Int64, UInt32, ...) without missing values.
        return value.to_numpy(dtype=dtype.numpy_dtype)
    return value.to_numpy()


def _to_ndarray(value: Any, name: str) -> np.ndarray:
    """`value` as a NumPy array without a copy where its library allows one."""
    if isinstance(value, np.ndarray):
        return value
    module = _module_of(value)
    if module == "torch" and hasattr(value, "detach"):
        return _from_torch(value, name)
    if module == "pandas" and hasattr(value, "isna") and hasattr(value, "to_numpy"):
        if getattr(value, "ndim", 1) != 1:
            raise TypeError(
                f"{name} must be a one-dimensional array-like, not a pandas {type(value).__name__}."
            )
        return _from_pandas(value, name)
    if isinstance(value, (str, bytes, dict, set)) or value is None or np.isscalar(value):
        raise TypeError(
            f"{name} must be an array-like of integers (a list, NumPy array, pandas "
            f"Series or torch tensor), not {type(value).__name__}."
        )
    try:
        return np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} cannot be read as an array: {error}") from None


def as_int64(value: Any, name: str, ndim: int = 1) -> np.ndarray:
    """`value` as an int64 NumPy array of `ndim` dimensions.

    An int64 NumPy array (or a torch tensor or pandas Series backed by one) comes back as a view,
    without a copy; other integer dtypes are converted once. Floats, booleans and objects are
    refused rather than truncated: a float id column usually means missing values that pandas
    turned into NaN, and those need a decision of their own.
    """
    array = _to_ndarray(value, name)
    if array.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, not of shape {array.shape}.")
    if array.dtype == np.int64:
        return array
    if array.size == 0 and array.dtype.kind in "iuf":
        # np.asarray([]) is float64; an empty list is as good an empty id list as any.
        return np.zeros(array.shape, dtype=np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, not {array.dtype}.")
    if array.dtype == np.uint64 and array.size and int(array.max()) > _INT64_MAX:
        raise ValueError(f"{name} holds the value {int(array.max())}, which does not fit in int64.")
    return array.astype(np.int64)


def as_time(value: Any, name: str) -> Tuple[np.ndarray, Optional[str]]:
    """Times as an int64 array and their unit: datetime64 values become counts of their own unit
    since the epoch ("s", "ms", "us", "ns", "D", ...); integer times come back with unit None.
    """
    if _module_of(value) == "pandas" and hasattr(value, "dtype"):
        dtype = value.dtype
        is_datetime = getattr(dtype, "kind", None) == "M" or getattr(dtype, "tz", None) is not None
        if is_datetime:
            position = _first_missing(value)
            if position is not None:
                raise ValueError(f"{name} holds NaT (a missing time) at position {position}.")
            unit = getattr(dtype, "unit", None) or np.datetime_data(dtype)[0]
            value = value.to_numpy(dtype=f"datetime64[{unit}]")
    if isinstance(value, (list, tuple)):
        value = np.asarray(value)
    if isinstance(value, np.ndarray) and value.dtype.kind == "M":
        if value.ndim != 1:
            raise ValueError(f"{name} must be 1-dimensional, not of shape {value.shape}.")
        unit, count = np.datetime_data(value.dtype)
        if unit == "generic":
            raise ValueError(f"{name} holds datetime64 values without a unit.")
        nat = np.isnat(value)
        if nat.any():
            raise ValueError(
                f"{name} holds NaT (a missing time) at position {int(np.flatnonzero(nat)[0])}."
            )
        if count != 1:
            # datetime64[10s] and the like: rescale to the plain unit, which multiplies.
            return _checked_astype(value, unit, name), unit
        return value.view(np.int64), unit
    array = _to_ndarray(value, name)
    if array.dtype.kind not in "iu" and not (array.size == 0 and array.dtype.kind == "f"):
        raise TypeError(_not_a_time(value, array, name))
    return as_int64(array, name), None


def _not_a_time(value: Any, array: np.ndarray, name: str) -> str:
    """The message for times of a dtype that is neither integer nor datetime64."""
    # A pandas column by its own dtype ("str", "category"); anything else by NumPy's.
    dtype = value.dtype if _module_of(value) == "pandas" else array.dtype
    first = array.flat[0] if array.size else None
    hint = ""
    if array.dtype.kind in "US" or isinstance(first, (str, bytes)):
        hint = " (read dates written as text with pandas.to_datetime)"
    elif isinstance(first, datetime.date):
        hint = " (convert Python datetime objects with pandas.to_datetime)"
    return f"{name} must hold integers, not {dtype}. Times are integers or datetimes{hint}."


def convert_time(
    values: np.ndarray, unit: str, to_unit: str, name: str, hint: str = ""
) -> np.ndarray:
    """int64 counts of datetime64 `unit` as counts of `to_unit`.

    NumPy's astype wraps around past the int64 range without a word (9999-12-31 in seconds
    becomes 1816-03-29 in nanoseconds), so a conversion to a finer unit is checked first: a time
    that `to_unit` cannot hold is a ValueError naming `name`, the value and its position, with
    `hint` appended. A conversion to a coarser unit rounds down, as NumPy's does.
    """
    if unit == to_unit:
        return values
    return _checked_astype(values.view(f"datetime64[{unit}]"), to_unit, name, hint)


def fits_time(values: np.ndarray, unit: str, to_unit: str) -> bool:
    """Whether every one of the int64 counts of `unit` converts to `to_unit` without leaving the
    range of int64."""
    if not values.size or UNITS.index(to_unit) <= UNITS.index(unit):
        return True
    low, high = _bounds(unit, 1, to_unit)
    return low <= int(values.min()) and int(values.max()) <= high


def _checked_astype(values: np.ndarray, to_unit: str, name: str, hint: str = "") -> np.ndarray:
    """datetime64 `values` (no NaT) as int64 counts of `to_unit`, or a ValueError for the first
    time that does not fit."""
    unit, count = np.datetime_data(values.dtype)
    counts = values.view(np.int64)
    finer = UNITS.index(to_unit) > UNITS.index(unit) or (to_unit == unit and count > 1)
    if finer and counts.size:
        low, high = _bounds(unit, count, to_unit)
        if int(counts.min()) < low or int(counts.max()) > high:
            position = int(np.argmax((counts < low) | (counts > high)))
            reach = np.array([_INT64_MIN_TIME, _INT64_MAX], dtype=np.int64)
            smallest, largest = reach.view(f"datetime64[{to_unit}]")
            raise ValueError(
                f"{name} holds {values[position]} at position {position}, which is out of the "
                f"range of datetime64[{to_unit}], from {smallest} to {largest}.{hint}"
            )
    try:
        return values.astype(f"datetime64[{to_unit}]").view(np.int64)
    except OverflowError:
        # NumPy refuses unit pairs whose factor overflows its own arithmetic (days to
        # picoseconds, seconds to attoseconds) even for times that fit; the range checked above
        # makes a plain multiplication safe.
        return _multiplied(values, to_unit)


def _multiplied(values: np.ndarray, to_unit: str) -> np.ndarray:
    """datetime64 `values` as int64 counts of the finer, fixed-length `to_unit`, by one
    multiplication. REQUIRES: every result fits in int64."""
    unit, count = np.datetime_data(values.dtype)
    if unit in ("Y", "M"):
        values = values.astype("datetime64[D]")
        unit, count = "D", 1
    factor = _SECONDS[unit] * count / _SECONDS[to_unit]
    counts = values.view(np.int64)
    if factor > _INT64_MAX:
        return np.zeros_like(counts)  # then only the epoch itself fits
    return counts * np.int64(int(factor))


@functools.lru_cache(maxsize=256)
def _bounds(unit: str, count: int, to_unit: str) -> Tuple[int, int]:
    """The smallest and the largest count of datetime64[`count` `unit`] whose time a count of
    `to_unit` (a unit at least as fine) holds in int64.

    Every conversion between units is monotonic, so the counts that fit are one interval, found
    by bisection over the exact conversion below in Python integers (about 64 steps each).
    """
    convert = _exact_conversion(unit, count, to_unit)

    def fits(value: int) -> bool:
        return _INT64_MIN_TIME <= convert(value) <= _INT64_MAX

    def first(low: int, high: int, accept: Callable[[int], bool]) -> int:
        # The first value in [low, high] that `accept`s, which holds from there on.
        while low < high:
            middle = (low + high) // 2
            if accept(middle):
                high = middle
            else:
                low = middle + 1
        return low

    smallest = first(_INT64_MIN_TIME, 0, fits)
    largest = first(0, int(_INT64_MAX), lambda value: not fits(value + 1) or value == _INT64_MAX)
    if unit in ("Y", "M") and to_unit not in ("Y", "M", "D"):
        # NumPy counts the days of years and months in int64 first, which must fit as well
        # (a count of weeks can hold times whose count of days overflows).
        in_days = _bounds(unit, count, "D")
        smallest, largest = max(smallest, in_days[0]), min(largest, in_days[1])
    return smallest, largest


def _exact_conversion(unit: str, count: int, to_unit: str) -> Callable[[int], int]:
    """Counts of datetime64[`count` `unit`] as counts of `to_unit`, a unit at least as fine,
    exactly, in Python integers that cannot overflow. Years and months go through the calendar
    (proleptic Gregorian, as NumPy's); the other units have fixed lengths."""

    def convert(value: int) -> int:
        value *= count
        current = unit
        if current == "Y":
            if to_unit == "Y":
                return value
            value, current = value * 12, "M"
        if current == "M":
            if to_unit == "M":
                return value
            value, current = _days_from_civil(1970 + value // 12, value % 12 + 1), "D"
        exact = value * _SECONDS[current] / _SECONDS[to_unit]
        return exact.numerator // exact.denominator

    return convert


def _days_from_civil(year: int, month: int) -> int:
    """Days from 1970-01-01 to the first of `month` of `year`, proleptic Gregorian, for any year
    (Python integers: no range limit)."""
    year -= month <= 2
    era = year // 400
    year_of_era = year - era * 400
    day_of_year = (153 * ((month + 9) % 12) + 2) // 5
    day_of_era = year_of_era * 365 + year_of_era // 4 - year_of_era // 100 + day_of_year
    return era * 146_097 + day_of_era - 719_468
