"""Conversion of the array-likes users hand over (lists, NumPy, pandas, torch) into int64 NumPy.

Everything at the package's boundary goes through `as_int64` or `as_time`, so that an argument of
the wrong kind fails once, early, with its name in the message, instead of deep inside a NumPy
call or the sampler.
"""

from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np

_INT64_MAX = np.iinfo(np.int64).max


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
            # datetime64[10s] and the like: rescale to the plain unit.
            value = value.astype(f"datetime64[{unit}]")
        return value.view(np.int64), unit
    return as_int64(value, name), None
