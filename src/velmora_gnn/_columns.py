"""The columns of the tables `from_tables` reads: row numbering, foreign keys as parent rows,
single named columns and feature matrices, each refused with the table and column it names."""

from __future__ import annotations

from collections.abc import Hashable, Iterable
from typing import Any, Optional, Tuple

import numpy as np

from ._arrays import as_int64


def _is_row_numbering(keys: np.ndarray) -> bool:
    """Whether the keys are 0, 1, ..., n - 1 in order."""
    if keys.dtype.kind not in "iu" or keys.size == 0:
        return keys.size == 0
    if keys[0] != 0 or keys[-1] != keys.size - 1:
        return False
    return bool(np.all(np.diff(keys) == 1))


def _integer_values(values: Any, name: str) -> np.ndarray:
    """Foreign key values as int64; a float column (what pandas makes of an integer column with
    nulls) is accepted when every value is a whole number."""
    array = np.asarray(values)
    if array.dtype.kind == "f":
        whole = np.isfinite(array) & (array == np.floor(array))
        if not whole.all():
            position = int(np.argmax(~whole))
            raise ValueError(f"{name} holds {array[position].item()!r}, which is no integer key.")
        return array.astype(np.int64)
    return as_int64(array, name)


def _foreign_key_rows(
    keys: Any, values: Any, name: str, key_name: str
) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The parent row of every non-null foreign key value, and the child rows that hold one
    (None when every row does)."""
    import pandas as pd

    missing = np.asarray(pd.isna(values), dtype=bool)
    child_rows = None
    if missing.any():
        child_rows = np.flatnonzero(~missing).astype(np.int64)
        values = values[~missing]
    key_array = np.asarray(keys)
    if _is_row_numbering(key_array) and np.asarray(values).dtype != object:
        # Keys 0, 1, ..., n - 1 in order: a key is its own row position, no lookup needed.
        # Python objects (integers and None as JSON or a database driver gives them) are
        # looked up as keys instead, as for any other parent, so that which values are keys
        # never depends on what the parent's keys happen to be.
        parents = _integer_values(values, name)
        unknown = (parents < 0) | (parents >= key_array.size)
    else:
        index = pd.Index(keys)
        if index.hasnans or not index.is_unique:
            bad = index[index.isna()][0] if index.hasnans else index[index.duplicated()][0]
            bad = bad.item() if isinstance(bad, np.generic) else bad
            raise ValueError(
                f"{key_name} must be unique and not null, but holds {bad!r}"
                f"{'' if index.hasnans else ' more than once'}."
            )
        parents = index.get_indexer(values).astype(np.int64, copy=False)
        unknown = parents < 0
    if unknown.any():
        position = int(np.argmax(unknown))
        row = position if child_rows is None else int(child_rows[position])
        value = np.asarray(values)[position]
        value = value.item() if isinstance(value, np.generic) else value
        if isinstance(value, float) and value.is_integer():
            value = int(value)  # a whole number in a float column with nulls
        raise ValueError(
            f"{name} holds {value!r} at row {row}, which is not a primary key of "
            f"the table it refers to."
        )
    return parents, child_rows


def _column(frame: Any, table: str, name: Any, argument: str) -> Any:
    """The one column `name` of `frame`, or a ValueError naming the argument that named it."""
    if not isinstance(name, Hashable):
        raise TypeError(f"{argument} of table {table!r} must name one column, not {name!r}.")
    positions = frame.columns.get_indexer_for([name])
    if positions.size == 0 or positions[0] < 0:
        raise ValueError(
            f"{argument} of table {table!r} names the column {name!r}, which it does not have."
        )
    if positions.size > 1:
        # frame[name] would be a DataFrame of all of them.
        raise ValueError(
            f"{argument} of table {table!r} names the column {name!r}, which the table has "
            f"{positions.size} of."
        )
    return frame.iloc[:, int(positions[0])]


# What pandas infers for an object column whose values all convert to float32.
_NUMBER_KINDS = ("integer", "floating", "mixed-integer-float", "boolean", "decimal", "empty")


def _check_feature_column(column: Any, name: str) -> None:
    """A TypeError unless every value of the pandas column converts to a float32 feature as the
    number it is: text, dates and categories need an encoding the caller chooses. Text is refused
    whatever it spells, so that "12" fails like "pen" instead of turning into a number."""
    import pandas as pd

    dtype = column.dtype
    if getattr(dtype, "kind", None) in ("b", "i", "u", "f"):
        return  # NumPy numbers, and pandas' nullable ones (nulls become NaN)
    is_object = isinstance(dtype, np.dtype) and dtype.kind == "O"
    if is_object and pd.api.types.infer_dtype(column, skipna=True) in _NUMBER_KINDS:
        return  # numbers and None, as a database driver gives them
    if isinstance(dtype, pd.CategoricalDtype):
        raise TypeError(_not_numbers(name, "category values"))
    text = None
    if is_object or isinstance(dtype, pd.StringDtype):
        values = enumerate(column.to_numpy())
        text = next(((row, value) for row, value in values if isinstance(value, str)), None)
    what = f"{dtype} values" if text is None else f"text ({text[1]!r} at row {text[0]})"
    raise TypeError(_not_numbers(name, what))


def _not_numbers(name: str, what: str) -> str:
    return f"{name} holds {what}, not numbers; features are numbers, so encode it first."


def _features(frame: Any, table: str, names: Any) -> np.ndarray:
    """The feature matrix (float32) of the columns `names` of `frame`; a lone name is one
    column."""
    if isinstance(names, str) or not isinstance(names, Iterable):
        names = [names]
    names = list(names)
    for name in names:
        column = _column(frame, table, name, "feature_columns")
        _check_feature_column(column, f"The feature column {table}.{name}")
    # One conversion of all columns together: a single float32 column comes back as a view.
    return np.asarray(frame[names].to_numpy(dtype=np.float32))
