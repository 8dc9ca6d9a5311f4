"""A sampler's and a loader's arguments read and checked: values of any array kind (tensors,
pandas, lists), fan-outs and time windows per edge type, and the request of a sampler's batches
made from them. What cannot be sampled is refused, naming the argument."""

from __future__ import annotations

import datetime
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Set, Tuple

import numpy as np

from ._arrays import _SECONDS
from ._sampling import EdgeType, SampleRequest
from ._structure import _has_pyg
from .graph import Graph, edge_type_key

if TYPE_CHECKING:  # pragma: no cover
    from .sampler import VelmoraSampler


def _to_numpy(value: Any, name: str) -> np.ndarray:
    """NumPy view of a tensor, Series or array-like (used before as_int64 to see masks)."""
    if hasattr(value, "detach") and hasattr(value, "numpy"):  # a torch tensor
        if str(getattr(value, "device", "cpu")) != "cpu":
            raise ValueError(f"{name} must be on the CPU, not on {value.device}.")
        return value.detach().numpy()
    if hasattr(value, "to_numpy"):  # pandas
        return np.asarray(value.to_numpy())
    return np.asarray(value)


def _is_array(value: Any) -> bool:
    return isinstance(value, np.ndarray) or (hasattr(value, "detach") and hasattr(value, "numpy"))


def _edge_type_of(name: Any, edge_types: Sequence[EdgeType], argument: str) -> EdgeType:
    if isinstance(name, str):
        for e in edge_types:
            if edge_type_key(e) == name:
                return e
    elif isinstance(name, (tuple, list)) and len(name) == 3:
        if tuple(name) in edge_types:
            return (name[0], name[1], name[2])
    raise ValueError(
        f"{argument} names the edge type {name!r}, which the graph does not have (its edge "
        f"types: {', '.join(map(str, edge_types))})."
    )


def _fan_out(value: Any, edge_type: EdgeType) -> np.ndarray:
    values = _to_numpy(value, "num_neighbors")
    if values.ndim != 1 or (values.size and values.dtype.kind not in "iu"):
        raise ValueError(
            f"num_neighbors of {edge_type} must be a list of integers, one per hop (-1 takes "
            f"every neighbour), not {value!r}."
        )
    return values.astype(np.int64)


def _window_table(value: Any, edge_type: EdgeType, time_unit: Optional[str]) -> np.ndarray:
    message = (
        f"time_windows of {edge_type} must be a list of (start, end) offsets from the seed's "
        f"time, one pair per hop, with integer ends and an integer or None start (or "
        f"timedeltas, counted in the graph's time unit), not {value!r}."
    )
    try:
        rows = [tuple(pair) for pair in value]
    except TypeError:
        raise TypeError(message) from None
    table: List[List[Optional[int]]] = []
    for row in rows:
        if len(row) != 2 or row[1] is None:
            raise TypeError(message)
        table.append([_offset(v, edge_type, time_unit, message) for v in row])
    if any(start is None for start, _ in table):
        return np.array(table, dtype=object).reshape(len(table), 2)
    return np.array(table, dtype=np.int64).reshape(len(table), 2)


# Attoseconds per unit of the timedelta64 units of fixed length (the units of the graph's
# times), to convert between them in exact integer arithmetic.
_ATTOSECONDS = {unit: int(seconds * 10**18) for unit, seconds in _SECONDS.items()}
_UNIT_NAMES = {
    "W": "weeks",
    "D": "days",
    "h": "hours",
    "m": "minutes",
    "s": "seconds",
    "ms": "milliseconds",
    "us": "microseconds",
    "ns": "nanoseconds",
    "ps": "picoseconds",
    "fs": "femtoseconds",
    "as": "attoseconds",
}
_INT64 = np.iinfo(np.int64)


def _offset(
    value: Any, edge_type: EdgeType, time_unit: Optional[str], message: str
) -> Optional[int]:
    """One window bound as a count of the graph's time unit: an integer as it is, a
    timedelta (NumPy, datetime or pandas) converted exactly into `time_unit`.

    A timedelta that is not a whole number of the unit is refused rather than rounded: a
    window bound moved by rounding admits or leaves out neighbours without a word.
    """
    if value is None:
        return None
    where = f"time_windows of {edge_type}"
    if type(value).__name__ == "NaTType":  # pandas' NaT, which is no Timedelta
        raise ValueError(f"{where} holds NaT (a missing timedelta).")
    if hasattr(value, "to_timedelta64"):  # pandas' Timedelta, to nanoseconds or finer
        value = value.to_timedelta64()
    if isinstance(value, np.timedelta64):  # (before the integers: it is one to NumPy)
        count, unit = _timedelta_count(value, where)
    elif isinstance(value, datetime.timedelta):
        count, unit = (value.days * 86_400 + value.seconds) * 10**6 + value.microseconds, "us"
    elif _is_int(value):
        count, unit = int(value), None
    else:
        raise TypeError(message)
    if unit is not None:
        shown = f"{count} {_UNIT_NAMES[unit]}"
        if time_unit is None:
            raise ValueError(
                f"{where} holds the timedelta {shown}, but the graph's node times are plain "
                f"numbers (its time_unit is None): give the offsets as integers of those "
                f"numbers."
            )
        if time_unit not in _ATTOSECONDS:
            raise ValueError(
                f"{where} holds the timedelta {shown}, but the graph's time unit "
                f"{time_unit!r} has no fixed length: give the offsets as integers."
            )
        whole, rest = divmod(count * _ATTOSECONDS[unit], _ATTOSECONDS[time_unit])
        if rest:
            raise ValueError(
                f"{where} holds the timedelta {shown}, which is not a whole number of the "
                f"graph's time unit {time_unit!r}."
            )
        count = whole
    if not _INT64.min <= count <= _INT64.max:
        raise ValueError(
            f"{where} holds the offset {value!r}, which does not fit in the int64 counts of "
            f"the graph's time unit {time_unit!r}."
        )
    return count


def _timedelta_count(value: np.timedelta64, where: str) -> Tuple[int, str]:
    """(count, unit) of a timedelta64, its unit one of _ATTOSECONDS (a multiple such as
    [10s] folded into the count)."""
    unit, multiple = np.datetime_data(value.dtype)
    if np.isnat(value):
        raise ValueError(f"{where} holds NaT (a missing timedelta).")
    if unit == "generic":
        raise ValueError(
            f"{where} holds a timedelta64 without a unit ({value!r}): give it one, as in "
            f"numpy.timedelta64(5, 's'), or give the offset as an integer."
        )
    if unit not in _ATTOSECONDS:
        raise ValueError(
            f"{where} holds the timedelta {value!r}: months and years have no fixed length; "
            f"give it in days or a finer unit."
        )
    return int(value.astype(np.int64)) * int(multiple), unit


def _is_int(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def _make_request(
    num_neighbors: Any,
    time_windows: Optional[Dict[Any, Any]],
    graph: Graph,
    input_type: str,
    temporal: bool,
    temporal_strategy: str,
    timed_edges: Optional[Set[Any]] = None,
) -> SampleRequest:
    """The request of a sampler's batches; `timed_edges` are the edge types with edge times
    (which take the place of their source type's node times)."""
    timed_edges = timed_edges or set()
    edge_types = list(graph.edge_types)
    windows: Dict[EdgeType, Any] = {}
    for name, table in (time_windows or {}).items():
        edge_type = _edge_type_of(name, edge_types, "time_windows")
        if not temporal:
            raise ValueError(
                "time_windows need temporal sampling: set time_attr to the node time attribute."
            )
        if edge_type[0] not in graph.node_time and edge_type not in timed_edges:
            raise ValueError(
                f"time_windows has a window for {edge_type}, but its source type "
                f"{edge_type[0]!r} has no node times (and the edge type no edge times)."
            )
        windows[edge_type] = _window_table(table, edge_type, graph.time_unit)

    fan_outs: Dict[EdgeType, np.ndarray] = {}
    if isinstance(num_neighbors, dict):
        for name, value in num_neighbors.items():
            edge_type = _edge_type_of(name, edge_types, "num_neighbors")
            if edge_type in windows:
                raise ValueError(
                    f"{edge_type} is in both num_neighbors and time_windows: an edge type takes "
                    f"either a fan-out or a time window per hop."
                )
            fan_outs[edge_type] = _fan_out(value, edge_type)
        missing = [e for e in edge_types if e not in fan_outs and e not in windows]
        if missing:
            raise ValueError(
                f"num_neighbors has no fan-outs for the edge type {missing[0]}; give every edge "
                f"type a list (0 leaves it out) or a time window."
            )
    elif isinstance(num_neighbors, (list, tuple)) or _is_array(num_neighbors):
        for edge_type in edge_types:
            if edge_type not in windows:
                fan_outs[edge_type] = _fan_out(num_neighbors, edge_type)
    else:
        raise TypeError(
            f"num_neighbors must be a list of fan-outs per hop, or a dict of them per edge "
            f"type, not {type(num_neighbors).__name__}."
        )

    hops = {len(v) for v in fan_outs.values()} | {len(v) for v in windows.values()}
    if len(hops) > 1:
        raise ValueError(
            f"The number of hops must be the same across all edge types in num_neighbors "
            f"and time_windows (got {sorted(hops)})."
        )
    # The strategy tells only where a fan-out edge type has a timed source type (or edge
    # times); elsewhere every strategy samples alike, and the request says "last".
    if not (temporal and any(e[0] in graph.node_time or e in timed_edges for e in fan_outs)):
        temporal_strategy = "last"
    return SampleRequest(
        entity_table=input_type,
        num_neighbors={edge_type_key(e): v for e, v in fan_outs.items()},
        time_offsets={edge_type_key(e): v for e, v in windows.items()},
        num_hops=hops.pop() if hops else 0,
        temporal_strategy=temporal_strategy,
    )


def _refuse(argument: str, value: Any, why: str) -> None:
    raise ValueError(f"NeighborLoader does not support {argument}={value!r}: {why}")


def subgraph_kind(subgraph_type: Any) -> Any:
    """The name of a subgraph type, a string or PyG's `SubgraphType`."""
    return getattr(subgraph_type, "value", subgraph_type)


def _refuse_modes(replace: bool, directed: bool, subgraph_type: Any, weight_attr: Any) -> None:
    kind = subgraph_kind(subgraph_type)
    if kind not in ("directional", "bidirectional", "induced"):
        _refuse(
            "subgraph_type",
            subgraph_type,
            "it is 'directional' (the sampled edges), 'bidirectional' (those and their "
            "reversals) or 'induced' (every edge between the sampled nodes).",
        )


# DataLoader arguments that pass through unchanged.
_DATALOADER_ARGS = (
    "num_workers",
    "persistent_workers",
    "pin_memory",
    "pin_memory_device",
    "timeout",
    "worker_init_fn",
    "multiprocessing_context",
    "generator",
    "prefetch_factor",
    "in_order",
)


def _check_sampling_arguments(
    data: Any,
    input_time: Any,
    time_attr: Optional[str],
    neighbor_sampler: Optional[VelmoraSampler],
    modes: Tuple[bool, bool, Any, Any],
) -> None:
    """Refuses a NeighborLoader's time and sampler arguments that do not go together:
    `input_time` without `time_attr`, a `neighbor_sampler` that is no VelmoraSampler or was
    made over other data, and (without one) `modes`: (replace, directed, subgraph_type,
    weight_attr) that no sampler takes."""
    from .sampler import VelmoraSampler

    if input_time is not None and time_attr is None and not isinstance(data, Graph):
        raise ValueError(
            "Received conflicting 'input_time' and 'time_attr' arguments: 'input_time' is "
            "set while 'time_attr' is not set."
        )
    if neighbor_sampler is None:
        _refuse_modes(*modes)
    elif not isinstance(neighbor_sampler, VelmoraSampler):
        _refuse(
            "neighbor_sampler",
            neighbor_sampler,
            "it samples with a velmora_gnn.VelmoraSampler; give another sampler to PyG's "
            "own NodeLoader.",
        )
    elif not neighbor_sampler.is_over(data):
        raise ValueError(
            "neighbor_sampler was made over other data than this loader's: give the loader "
            "the data the sampler was made with."
        )


def _check_batch_arguments(
    transform_sampler_output: Any,
    kwargs: Dict[str, Any],
    temporal_strategy: str,
    output: str,
    seed: Optional[int],
) -> None:
    """Refuses a NeighborLoader's arguments of what its batches are made from and how."""
    if transform_sampler_output is not None:
        _refuse(
            "transform_sampler_output",
            transform_sampler_output,
            "batches are not made from a PyG SamplerOutput; use transform on the batch.",
        )
    for name in ("batch_sampler", "custom_cls"):
        if kwargs.get(name) is not None:
            _refuse(
                name,
                kwargs[name],
                "batches are made from batch_size and the order "
                "of input_nodes (shuffle, or a sampler over their positions).",
            )
    if temporal_strategy not in ("uniform", "last"):
        raise ValueError(
            f"temporal_strategy must be 'uniform' or 'last', not {temporal_strategy!r}."
        )
    if output not in ("auto", "hetero_data", "plain"):
        raise ValueError(f"output must be 'auto', 'hetero_data' or 'plain', not {output!r}.")
    if seed is not None and not _is_int(seed):
        raise TypeError(f"seed must be an integer or None, not {type(seed).__name__}.")


def _output_kind(output: str, data_kind: str) -> str:
    """What a loader yields, "hetero_data" or "plain", for its `output` argument (PyG is
    imported only where the answer depends on it)."""
    if output == "auto":
        output = "hetero_data" if data_kind != "graph" or _has_pyg() else "plain"
    if output == "hetero_data" and not _has_pyg():
        raise ImportError(
            "output='hetero_data' needs torch_geometric (pip install 'velmora[pyg]')."
        )
    return output


def _batching_arguments(kwargs: Dict[str, Any]) -> Tuple[int, bool, bool, Any]:
    """(batch_size, shuffle, drop_last, sampler) taken out of a NeighborLoader's DataLoader
    arguments, which are left holding those that pass through unchanged (any other is
    refused)."""
    batch_size = kwargs.pop("batch_size", 1)
    if not _is_int(batch_size) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive integer, not {batch_size!r}.")
    shuffle = bool(kwargs.pop("shuffle", False))
    drop_last = bool(kwargs.pop("drop_last", False))
    order = kwargs.pop("sampler", None)
    if order is not None and shuffle:
        raise ValueError("sampler option is mutually exclusive with shuffle")
    kwargs.pop("dataset", None)
    kwargs.pop("collate_fn", None)
    unknown = sorted(set(kwargs) - set(_DATALOADER_ARGS))
    if unknown:
        raise TypeError(f"NeighborLoader got an unexpected keyword argument {unknown[0]!r}")
    return int(batch_size), shuffle, drop_last, order
