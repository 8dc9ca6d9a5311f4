"""Builders of a `Graph` from the user's data: edge lists and relational tables.

Every builder ends in `to_csc`, which orders one edge type's edges with a single stable argsort
of one int64 key per edge (destination, then source time) and counts the destinations for
`colptr`; nothing loops in Python over edges or nodes.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from ._arrays import UNITS, as_int64, as_time, convert_time, fits_time
from ._columns import _column, _features, _foreign_key_rows
from .graph import EdgeType, Graph, edge_type_key

_INT64_MAX = np.iinfo(np.int64).max


def _is_sorted(values: np.ndarray) -> bool:
    return bool(values.size < 2 or np.all(values[1:] >= values[:-1]))


def _in_order(dst: np.ndarray, edge_time: np.ndarray) -> bool:
    """Whether the edges are sorted by destination and, within one, by time already: one pass
    that saves the sorts for the many edge types with one edge per destination."""
    later_dst = dst[1:] > dst[:-1]
    same_dst = dst[1:] == dst[:-1]
    return bool(np.all(later_dst | (same_dst & (edge_time[1:] >= edge_time[:-1]))))


def _check_ids(ids: np.ndarray, name: str, bound: int, bound_text: str) -> None:
    """Every id in [0, bound), or a ValueError naming the first one that is not."""
    if ids.size == 0:
        return
    if int(ids.min()) < 0 or int(ids.max()) >= bound:
        position = int(np.argmax((ids < 0) | (ids >= bound)))
        raise ValueError(
            f"{name} hold the id {int(ids[position])} at position {position}, but {bound_text}."
        )


def _stable_order(values: np.ndarray, max_value: int) -> Optional[np.ndarray]:
    """The stable argsort of non-negative int64 `values`, none above `max_value`; None when
    they are in order already (one edge per destination, or a table sorted by it).

    NumPy's stable argsort of int64 is a merge sort several times slower than its plain sort of
    values (which is vectorised). When a value and its position fit in one int64 together,
    sorting `value << bits | position` orders by value and, among equal values, by position:
    the keys are distinct, so any sort is stable, and the low bits are the order.
    """
    if _is_sorted(values):
        return None
    position_bits = max(1, int(values.size - 1).bit_length())
    if int(max_value).bit_length() + position_bits > 63:
        return np.argsort(values, kind="stable").astype(np.int64, copy=False)
    packed = values << position_bits
    packed |= np.arange(values.size, dtype=np.int64)
    packed.sort()
    packed &= (1 << position_bits) - 1
    return packed


def _order(dst: np.ndarray, num_dst: int, edge_time: Optional[np.ndarray]) -> Optional[np.ndarray]:
    """The stable order of the edges by (destination, source time); None if they are in it."""
    order: Optional[np.ndarray]
    if edge_time is None or edge_time.size == 0:
        order = _stable_order(dst, num_dst - 1)
    elif _in_order(dst, edge_time):
        order = None
    else:
        low = int(edge_time.min())
        span = int(edge_time.max()) - low + 1
        position_bits = max(1, int(dst.size - 1).bit_length())
        if (num_dst * span - 1).bit_length() + position_bits <= 63:
            # 1. Destination and time share one key: a single sort.
            key = dst * span
            key += edge_time
            key -= low
            order = _stable_order(key, num_dst * span - 1)
        else:
            # 2. Least significant first: a stable order by time, then a stable order by
            # destination of that sequence. Times in order already (a table sorted by time)
            # cost no sort.
            if span - 1 <= _INT64_MAX:
                by_time = _stable_order(edge_time - low, span - 1)
            else:
                # Times spread wider than int64 can subtract: sort them as they are.
                by_time = np.argsort(edge_time, kind="stable")
            if by_time is None:
                order = _stable_order(dst, num_dst - 1)
            else:
                by_both = _stable_order(dst[by_time], num_dst - 1)
                order = by_time if by_both is None else by_time[by_both]
    return order


def to_csc(
    src: Any,
    dst: Any,
    num_dst: int,
    src_time: Optional[Any] = None,
    *,
    name: str = "edges",
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The CSC arrays of one relation given as an edge list.

    Args:
        src: source node id of every edge (the neighbour sampling reaches).
        dst: destination node id of every edge (whose neighbourhood it joins), same length.
        num_dst: number of destination nodes; destination ids must lie in [0, num_dst).
        src_time: one int64 time per source node, indexed by source id, or None.
        name: how error messages name this relation.

    Returns:
        (colptr, row, edge_id): colptr of num_dst + 1 entries, row of the source ids and, for
        every position of row, the index of its edge in the input. Each neighbourhood is sorted
        by source time, stable: edges of equal time (or all of them without times) keep their
        input order. Repeated edges are kept.
    """
    src_ids = as_int64(src, f"source ids of {name}")
    dst_ids = as_int64(dst, f"destination ids of {name}")
    if src_ids.shape != dst_ids.shape:
        raise ValueError(
            f"The source and destination ids of {name} differ in length: "
            f"{src_ids.size} and {dst_ids.size}."
        )
    num_dst = int(num_dst)
    if num_dst < 0:
        raise ValueError(f"num_dst of {name} must not be negative, not {num_dst}.")
    _check_ids(
        dst_ids, f"The destination ids of {name}", num_dst, f"there are {num_dst} destination nodes"
    )
    times = None
    if src_time is not None:
        times = as_int64(src_time, f"src_time of {name}")
        _check_ids(
            src_ids, f"The source ids of {name}", times.size, f"src_time has {times.size} entries"
        )
    elif src_ids.size and int(src_ids.min()) < 0:
        _check_ids(src_ids, f"The source ids of {name}", _INT64_MAX, "ids must not be negative")

    if dst_ids.size < 2 or bool(np.all(dst_ids[1:] > dst_ids[:-1])):
        # One edge per destination, in order (a foreign key's reverse): nothing to sort, and
        # no times to gather.
        order = None
    else:
        order = _order(dst_ids, num_dst, None if times is None else times[src_ids])
    if order is None:
        order = np.arange(src_ids.size, dtype=np.int64)
        row = src_ids.copy()  # the graph owns its arrays: later edits of the input change nothing
    else:
        row = src_ids[order]
    colptr = np.zeros(num_dst + 1, dtype=np.int64)
    np.cumsum(np.bincount(dst_ids, minlength=num_dst), out=colptr[1:])
    return colptr, row, order


def _edge_pair(value: Any, name: str) -> Tuple[np.ndarray, np.ndarray]:
    """(source ids, destination ids) of an edge type given as a pair or as a (2, E) array."""
    if isinstance(value, (tuple, list)) and len(value) == 2:
        return as_int64(value[0], f"source ids of {name}"), as_int64(
            value[1], f"destination ids of {name}"
        )
    edge_index = as_int64(value, f"edges of {name}", ndim=2)
    if edge_index.shape[0] != 2:
        raise ValueError(
            f"edges of {name} must be a pair (source ids, destination ids) or an "
            f"array of shape (2, E), not of shape {edge_index.shape}."
        )
    return edge_index[0], edge_index[1]


def _common_times(
    node_time: Mapping[str, Any], time_unit: Optional[str], names: Mapping[str, str]
) -> Tuple[Dict[str, np.ndarray], Optional[str]]:
    """Every node type's times as int64 in one unit, and that unit (None for plain integers).

    Times of several node types share the finest unit among them, so that no time loses
    precision, unless `time_unit` says otherwise. `names` says how a message names the times
    of each node type.
    """
    converted = {t: as_time(v, names[t]) for t, v in node_time.items()}
    units = {unit for _, unit in converted.values() if unit is not None}
    if time_unit is None and units:
        plain = [t for t, (_, unit) in converted.items() if unit is None]
        if plain:
            raise ValueError(
                f"{names[plain[0]]} holds integers, but other node types "
                f"have datetime64 times; pass time_unit to say what the integers "
                f"count."
            )
        time_unit = max(units, key=UNITS.index)
    if time_unit is not None and time_unit not in UNITS:
        raise ValueError(f"time_unit must be one of {', '.join(UNITS)}, not {time_unit!r}.")
    times = {}
    for node_type, (values, unit) in converted.items():
        if unit is not None and time_unit is not None:
            try:
                values = convert_time(values, unit, time_unit, names[node_type])
            except ValueError as error:
                raise ValueError(f"{error}{_coarser_unit_hint(converted, time_unit)}") from None
        times[node_type] = values
    return times, time_unit


def _coarser_unit_hint(
    converted: Mapping[str, Tuple[np.ndarray, Optional[str]]], time_unit: str
) -> str:
    """For the message on a time that `time_unit` cannot hold: the finest coarser unit that
    holds every time, found only once a conversion has failed."""
    for unit in reversed(UNITS[: UNITS.index(time_unit)]):
        if all(
            fits_time(values, own_unit, unit)
            for values, own_unit in converted.values()
            if own_unit is not None
        ):
            return f" Pass time_unit={unit!r}, which holds every time, or a coarser unit."
    return ""


def from_edge_lists(
    edges: Mapping[EdgeType, Any],
    num_nodes: Mapping[str, int],
    node_time: Optional[Mapping[str, Any]] = None,
    x: Optional[Mapping[str, Any]] = None,
    *,
    time_unit: Optional[str] = None,
) -> Graph:
    """A `Graph` from one edge list per edge type.

    Args:
        edges: per edge type (source type, relation, destination type), the edges as a pair
            (source ids, destination ids) or as an array of shape (2, E) (PyG's `edge_index`).
            Ids may be lists, NumPy arrays, pandas Series or torch tensors of any integer type.
            The keys, in order, become `edge_types`. Sampling walks an edge from its
            destination to its source; give the reverse relation too to walk both ways.
        num_nodes: number of nodes per node type; its keys, in order, become `node_types`.
        node_time: optional times per node type, one per node: integers, or datetime64 values
            (NumPy or pandas), which become int64 counts of their unit.
        x: optional node features per node type, one row per node; kept as given (a NumPy view
            of a torch tensor).
        time_unit: the unit of all times ("s", "ms", ...). By default the finest unit among
            the datetime64 inputs; needed when integer times stand beside datetime64 times.

    Returns:
        A Graph whose neighbourhoods are sorted by source time, stable.

    Raises:
        ValueError: a datetime64 time that the graph's unit cannot hold in int64 (9999-12-31
            in nanoseconds), named with its node type and position; the message names the
            finest unit that holds every time.
    """
    if node_time is not None and not isinstance(node_time, Mapping):
        raise TypeError(
            f"node_time must be a dict from node type to times, not {type(node_time).__name__}."
        )
    names = {node_type: f"node_time of {node_type!r}" for node_type in node_time or {}}
    return _from_edge_lists(edges, num_nodes, node_time, x, time_unit, names)


def _from_edge_lists(
    edges: Mapping[EdgeType, Any],
    num_nodes: Mapping[str, int],
    node_time: Optional[Mapping[str, Any]],
    x: Optional[Mapping[str, Any]],
    time_unit: Optional[str],
    time_names: Mapping[str, str],
) -> Graph:
    """`from_edge_lists`, with `time_names` saying how messages name each node type's times."""
    if not isinstance(edges, Mapping):
        raise TypeError(
            f"edges must be a dict from edge type to edge list, not {type(edges).__name__}."
        )
    if not isinstance(num_nodes, Mapping):
        raise TypeError(
            f"num_nodes must be a dict from node type to count, not {type(num_nodes).__name__}."
        )
    counts: Dict[str, int] = {}
    for node_type, count in num_nodes.items():
        if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 0:
            raise ValueError(f"num_nodes of {node_type!r} must be a count, not {count!r}.")
        counts[str(node_type)] = int(count)

    times, unit = _common_times(node_time or {}, time_unit, time_names)
    for node_type, values in times.items():
        if node_type not in counts:
            raise ValueError(
                f"node_time names the node type {node_type!r}, which is not in num_nodes."
            )
        if values.shape != (counts[node_type],):
            raise ValueError(
                f"node_time of {node_type!r} has {values.size} entries, but the "
                f"type has {counts[node_type]} nodes."
            )

    features = {}
    for node_type, value in (x or {}).items():
        if node_type not in counts:
            raise ValueError(f"x names the node type {node_type!r}, which is not in num_nodes.")
        array = value.detach().numpy() if hasattr(value, "detach") else np.asarray(value)
        if array.ndim == 0 or array.shape[0] != counts[node_type]:
            raise ValueError(
                f"x of {node_type!r} has shape {array.shape}, but the type has "
                f"{counts[node_type]} nodes."
            )
        features[node_type] = array

    edge_types: List[EdgeType] = []
    colptr, row, edge_id = {}, {}, {}
    for edge_type, value in edges.items():
        key = edge_type_key(edge_type)
        for node_type in (edge_type[0], edge_type[2]):
            if node_type not in counts:
                raise ValueError(
                    f"Edge type {edge_type} names the node type {node_type!r}, "
                    f"which is not in num_nodes."
                )
        if key in colptr:
            # ("a__b", "c", "d") and ("a", "b__c", "d") both give "a__b__c__d"; the sampler
            # would make them share one adjacency.
            raise ValueError(f"Edge type {edge_type} has the key {key!r} of another edge type.")
        src_type, _, dst_type = edge_type
        src, dst = _edge_pair(value, str(edge_type))
        _check_ids(
            src,
            f"The source ids of {edge_type}",
            counts[src_type],
            f"node type {src_type!r} has {counts[src_type]} nodes",
        )
        _check_ids(
            dst,
            f"The destination ids of {edge_type}",
            counts[dst_type],
            f"node type {dst_type!r} has {counts[dst_type]} nodes",
        )
        colptr[key], row[key], edge_id[key] = to_csc(
            src, dst, counts[dst_type], times.get(src_type), name=str(edge_type)
        )
        edge_types.append(edge_type)

    return Graph(
        node_types=list(counts),
        edge_types=edge_types,
        num_nodes=counts,
        colptr=colptr,
        row=row,
        node_time=times,
        edge_id=edge_id,
        x=features,
        time_unit=unit,
    )


def from_tables(
    tables: Mapping[str, Any],
    primary_keys: Optional[Mapping[str, str]] = None,
    foreign_keys: Optional[Mapping[str, Mapping[str, str]]] = None,
    time_columns: Optional[Mapping[str, str]] = None,
    *,
    feature_columns: Optional[Mapping[str, Union[str, Sequence[str]]]] = None,
    time_unit: Optional[str] = None,
) -> Graph:
    """A `Graph` from relational tables (pandas DataFrames): one node type per table, two edge
    types per foreign key.

    Args:
        tables: per table name, a DataFrame. Node id i of a table's node type is its row at
            position i (not its index label).
        primary_keys: per table, the column holding its primary key (unique). A table without
            one is referred to by row position.
        foreign_keys: per table, {column: referenced table}. Each foreign key column of table
            "child" referring to table "parent" gives two edge types:
            ("child", column, "parent"): a parent's neighbourhood holds the child rows that
            refer to it, and ("parent", "rev_" + column, "child"): a child row's neighbourhood
            holds the parent it refers to. A null foreign key (NaN, None, NA) gives no edge,
            in a column of any dtype (integers and None in an object column, as JSON and
            database drivers give them, are read as a nullable integer column is). A reverse
            that would be the edge type of a real foreign key (a column "rev_" + column of
            parent that refers back to child) is refused: rename that column.
        time_columns: per table, the column holding each row's time (integers or datetime64;
            time-zone aware columns are read as UTC).
        feature_columns: per table, the columns gathered into the features `x` (float32), as a
            list, or one column's name. Numbers only (nulls become NaN): text, dates and
            categories are refused, to be encoded as the caller sees fit.
        time_unit: as in `from_edge_lists`.

    Every column is named exactly once in its table; a missing or repeated name is refused.
    """
    primary_keys = dict(primary_keys or {})
    foreign_keys = dict(foreign_keys or {})
    time_columns = dict(time_columns or {})
    feature_columns = dict(feature_columns or {})
    _check_tables(
        tables,
        {
            "primary_keys": primary_keys,
            "foreign_keys": foreign_keys,
            "time_columns": time_columns,
            "feature_columns": feature_columns,
        },
    )

    num_nodes = {table: len(frame) for table, frame in tables.items()}
    node_time = {
        table: _column(tables[table], table, name, "time_columns")
        for table, name in time_columns.items()
    }
    time_names = {table: f"The time column {table}.{name}" for table, name in time_columns.items()}
    x = {table: _features(tables[table], table, names) for table, names in feature_columns.items()}
    edges, partial = _foreign_key_edges(tables, primary_keys, foreign_keys, num_nodes)
    graph = _from_edge_lists(edges, num_nodes, node_time, x, time_unit, time_names)
    # An edge's id is its child row, also where rows with a null key made no edge.
    for edge_type, rows in partial.items():
        key = edge_type_key(edge_type)
        graph.edge_id[key] = rows[graph.edge_id[key]]
    return graph


def _check_tables(tables: Mapping[str, Any], arguments: Dict[str, Dict[str, Any]]) -> None:
    """Refuses an argument that names a table not in `tables`, and a table that is no
    DataFrame."""
    for argument, mapping in arguments.items():
        for table in mapping:
            if table not in tables:
                raise ValueError(f"{argument} names the table {table!r}, which is not in tables.")

    for table, frame in tables.items():
        if not hasattr(frame, "columns"):
            raise TypeError(
                f"The table {table!r} must be a pandas DataFrame, not {type(frame).__name__}."
            )


def _foreign_key_edges(
    tables: Mapping[str, Any],
    primary_keys: Dict[str, str],
    foreign_keys: Dict[str, Mapping[str, str]],
    num_nodes: Dict[str, int],
) -> Tuple[Dict[EdgeType, Tuple[np.ndarray, np.ndarray]], Dict[EdgeType, np.ndarray]]:
    """The two edge types of every foreign key, as (source, destination) rows, and per edge
    type of a key column with nulls the child rows that hold a key (those that made an edge)."""

    def column(table: str, name: Any, argument: str) -> Any:
        return _column(tables[table], table, name, argument)

    edges: Dict[EdgeType, Tuple[np.ndarray, np.ndarray]] = {}
    # Where each edge type came from, for the message when two relations would share one.
    origins: Dict[EdgeType, str] = {}
    partial: Dict[EdgeType, np.ndarray] = {}
    for child, references in foreign_keys.items():
        for fk_column, parent in references.items():
            if parent not in tables:
                raise ValueError(
                    f"The foreign key {fk_column!r} of table {child!r} refers to "
                    f"the table {parent!r}, which is not in tables."
                )
            values = column(child, fk_column, "foreign_keys")
            keys = (
                column(parent, primary_keys[parent], "primary_keys")
                if parent in primary_keys
                else np.arange(num_nodes[parent])
            )
            forward: EdgeType = (child, fk_column, parent)
            reverse: EdgeType = (parent, f"rev_{fk_column}", child)
            origin = f"the foreign key {child}.{fk_column} -> {parent}"
            _claim(origins, forward, origin)
            _claim(origins, reverse, f"the reverse of {origin}")
            parents, child_rows = _foreign_key_rows(
                keys,
                values,
                f"The foreign key {child}.{fk_column} -> {parent}",
                f"The primary key {parent}.{primary_keys.get(parent)}",
            )
            children = (
                np.arange(num_nodes[child], dtype=np.int64) if child_rows is None else child_rows
            )
            edges[forward] = (children, parents)
            edges[reverse] = (parents, children)
            if child_rows is not None:
                partial[forward] = child_rows
                partial[reverse] = child_rows
    return edges, partial


def _claim(origins: Dict[EdgeType, str], edge_type: EdgeType, origin: str) -> None:
    """Records that `origin` makes `edge_type`, or a ValueError if another relation made it.

    Only a reverse can meet a foreign key: ("parent", "rev_" + fk, "child") is also the edge
    type of a real column "rev_" + fk of parent that refers back to child. Naming one of them
    apart would give a name nobody chose; the column is the caller's to rename.
    """
    other = origins.get(edge_type)
    if other is not None:
        first, second = sorted([origin, other], key=lambda text: text.startswith("the reverse"))
        src_type, relation, _ = edge_type
        raise ValueError(
            f"{first[0].upper()}{first[1:]} and {second} would both be the edge type "
            f"{edge_type}; rename the column {relation} of table {src_type!r}."
        )
    origins[edge_type] = origin
