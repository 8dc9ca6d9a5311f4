"""`NeighborLoader`: PyTorch Geometric's temporal `NeighborLoader`, on velmora's sampler.

A PyG training script switches by changing one import::

    from velmora_gnn import NeighborLoader   # was: from torch_geometric.loader import ...

    loader = NeighborLoader(data, num_neighbors=[20, 10], input_nodes=("customer", ids),
                            input_time=times, time_attr="time", temporal_strategy="last",
                            batch_size=512, shuffle=True, num_workers=4)
    for batch in loader:        # a HeteroData, as PyG's loader yields it
        ...

Every batch holds one subgraph per seed (disjoint sampling), with what PyG's loader puts into a
temporal batch: `n_id`, `batch`, every node attribute sliced (`x`, the time attribute, `y`, ...),
`edge_index` per edge type (row 0 the sampled neighbour, row 1 the node it was sampled for),
`e_id` (each sampled edge's position in the data's own edge list) and every edge attribute
sliced, `num_sampled_nodes` and `num_sampled_edges` per hop, and on the seed type `input_id`,
`seed_time` and `batch_size`. See docs/loader.md for every argument.

The module imports only NumPy; torch (and PyG, for `HeteroData` batches) are imported when a
loader is made.
"""

from __future__ import annotations

import copy
import datetime
import importlib
import multiprocessing
import warnings
from dataclasses import dataclass, field
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Generic,
    Iterator,
    List,
    Literal,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
    cast,
    overload,
)

import numpy as np

from ._arrays import as_int64, as_time, convert_time
from ._batches import BatchMaker, EpochBatches, RowJob, take_rows
from ._packing import (
    ArraySlot,
    PackedBatch,
    adopt_moved_arrays,
    move_to_shared_memory,
    numpy_view,
)
from ._sampling import EdgeType, GraphArrays, SampleRequest, module_sampler
from .graph import Graph, edge_type_key

if TYPE_CHECKING:  # pragma: no cover
    import torch
    from torch_geometric.data import HeteroData

# What a loader yields: HeteroData or HeteroBatch, following its `output` argument.
BatchT = TypeVar("BatchT")

__all__ = ["NeighborLoader", "HeteroBatch"]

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


@dataclass(repr=False)
class HeteroBatch:
    """One batch as plain torch tensors, for training loops without PyTorch Geometric.

    The fields are those of the `HeteroData` a batch is otherwise (`batch.n_id[t]` is
    `data[t].n_id`, `batch.edge_index[e]` is `data[e].edge_index`, and so on). Per node type
    `t`, the sampled nodes are numbered 0, 1, ... in the order they were reached; the first
    `batch_size` nodes of `input_type` are the seeds, in batch order.

    - `n_id[t]`: global id of every sampled node (int64, [N_t]);
    - `batch[t]`: the seed (0 .. batch_size - 1) whose subgraph the node belongs to;
    - `x[t]`, `time[t]`: its features and node time, where the graph has them; every other
      node attribute is in `node_attrs[name][t]`;
    - `edge_index[(src, rel, dst)]`: int64 [2, E] in local indices, row 0 a `src` node (the
      sampled neighbour), row 1 the `dst` node it was sampled for: messages flow row 0 -> row 1;
    - `e_id[e]`: each sampled edge's id, its position in the edge list the graph was made from
      (`Graph.edge_id`), so that `edge_attr[e_id]` are its features; every edge attribute of a
      HeteroData, sliced so, is in `edge_attrs[name][e]`;
    - `num_sampled_nodes[t]`: the number of seeds of type t, then of nodes first reached in each
      hop; `num_sampled_edges[e]`: edges sampled in each hop (lists of ints, as PyG has them);
    - `input_id`: each seed's position among the loader's input nodes (its global id when the
      input nodes were a mask or a whole node type); `seed_time`: each seed's reference time
      (None without time).
    """

    input_type: str
    batch_size: int
    input_id: "torch.Tensor"
    seed_time: Optional["torch.Tensor"]
    n_id: Dict[str, "torch.Tensor"]
    batch: Dict[str, "torch.Tensor"]
    num_sampled_nodes: Dict[str, List[int]]
    edge_index: Dict[EdgeType, "torch.Tensor"]
    num_sampled_edges: Dict[EdgeType, List[int]]
    x: Dict[str, "torch.Tensor"] = field(default_factory=dict)
    time: Dict[str, "torch.Tensor"] = field(default_factory=dict)
    node_attrs: Dict[str, Dict[str, "torch.Tensor"]] = field(default_factory=dict)
    e_id: Dict[EdgeType, "torch.Tensor"] = field(default_factory=dict)
    edge_attrs: Dict[str, Dict[EdgeType, "torch.Tensor"]] = field(default_factory=dict)

    def to(self, device: Any, non_blocking: bool = False) -> "HeteroBatch":
        """Moves every tensor of the batch to `device` (a `torch.device`, "cuda:0", ...) and
        returns the batch, as PyG's `HeteroData.to` does; the hop counts stay lists."""

        def move(tensor: "torch.Tensor") -> "torch.Tensor":
            return tensor.to(device, non_blocking=non_blocking)

        self.input_id = move(self.input_id)
        if self.seed_time is not None:
            self.seed_time = move(self.seed_time)
        for name in ("n_id", "batch", "edge_index", "x", "time", "e_id"):
            tensors: Dict[Any, "torch.Tensor"] = getattr(self, name)
            setattr(self, name, {key: move(value) for key, value in tensors.items()})
        for name, of_node_type in self.node_attrs.items():
            self.node_attrs[name] = {t: move(value) for t, value in of_node_type.items()}
        for name, of_edge_type in self.edge_attrs.items():
            self.edge_attrs[name] = {e: move(value) for e, value in of_edge_type.items()}
        return self

    def __repr__(self) -> str:
        nodes = ", ".join(f"{t}={int(v.shape[0])}" for t, v in self.n_id.items())
        edges = ", ".join(
            f"{edge_type_key(e)}={int(v.shape[1])}" for e, v in self.edge_index.items()
        )
        return (
            f"HeteroBatch(input_type={self.input_type!r}, batch_size={self.batch_size}, "
            f"nodes: {nodes}; edges: {edges})"
        )


def _identity(item: Any) -> Any:
    return item


def _to_numpy(value: Any, name: str) -> np.ndarray:
    """NumPy view of a tensor, Series or array-like (used before as_int64 to see masks)."""
    if hasattr(value, "detach") and hasattr(value, "numpy"):  # a torch tensor
        if str(getattr(value, "device", "cpu")) != "cpu":
            raise ValueError(f"{name} must be on the CPU, not on {value.device}.")
        return value.detach().numpy()
    if hasattr(value, "to_numpy"):  # pandas
        return np.asarray(value.to_numpy())
    return np.asarray(value)


class _Source:
    """What the loader reads from `data`: the graph to sample, the node and edge attribute
    tables to slice (an edge table along the axis PyG concatenates it on), and how to make the
    output of one batch.

    A table of a torch dtype NumPy lacks (bfloat16, ...) is read as a same-size integer view,
    and `torch_dtypes[(owner, name)]` holds its dtype, to view the batch's rows as again.
    `slots` are the places in `data` that hold the arrays read (for `move_to_shared_memory`),
    `originals` what they held when the loader was made (for `adopt_moved_arrays`); the other
    places of `slots` are the loader's own graph's, when it made one from a HeteroData.
    """

    def __init__(self, data: Any, time_attr: Optional[str]):
        self.hetero_data: Any = None
        self.template: Any = None
        self.edge_attrs: Dict[EdgeType, Dict[str, np.ndarray]] = {}
        self.edge_attr_axes: Dict[Tuple[EdgeType, str], int] = {}
        self.torch_dtypes: Dict[Tuple[Any, str], Any] = {}
        self.slots: List[ArraySlot] = []
        self.originals: List[Any] = []
        if isinstance(data, Graph):
            self.graph = data
            self.temporal = bool(data.node_time)
            self.time_name = time_attr or "time"
            self.node_attrs: Dict[str, Dict[str, np.ndarray]] = {t: {} for t in data.node_types}
            for t, table in data.x.items():
                self.node_attrs[t]["x"] = self._table(table, t, "x", f"x of {t!r}")
            for t, times in data.node_time.items():
                self.node_attrs[t][self.time_name] = np.asarray(times)
            for tables in (data.colptr, data.row, data.node_time, data.edge_id, data.x):
                self.slots += [ArraySlot(tables, key, public=True) for key in tables]
            self.originals = [slot.get() for slot in self.slots]
            return
        pyg_data = _pyg_data()
        if pyg_data is None or not isinstance(data, pyg_data.HeteroData):
            raise TypeError(
                f"data must be a torch_geometric.data.HeteroData or a velmora_gnn.Graph, not "
                f"{type(data).__name__}."
            )
        self.hetero_data = data
        self.temporal = time_attr is not None
        self.time_name = time_attr or "time"
        stores = [data[t] for t in data.node_types] + [data[e] for e in data.edge_types]
        if time_attr is not None and not any(time_attr in store for store in stores):
            raise ValueError(f"time_attr={time_attr!r} is not an attribute of data.")
        self.graph = _structure_of(data, time_attr)
        self.node_attrs = {}
        for t in data.node_types:
            store = data[t]
            attrs = {}
            for key, value in store.items():
                if key != "num_nodes" and _is_array(value) and store.is_node_attr(key):
                    attrs[key] = self._table(value, t, key, f"data[{t!r}].{key}")
                    self.slots.append(ArraySlot(store, key, public=True))
            self.node_attrs[t] = attrs
        edge_slots = []
        for e in data.edge_types:
            store = data[e]
            for key, value in store.items():
                if key != "edge_index" and _is_array(value) and store.is_edge_attr(key):
                    table = self._table(value, e, key, f"data[{e}].{key}")
                    axis = int(data.__cat_dim__(key, value, store))
                    self.edge_attrs.setdefault(e, {})[key] = table
                    self.edge_attr_axes[(e, key)] = axis % max(table.ndim, 1)
                    edge_slots.append(ArraySlot(store, key, public=True))
        if self.edge_attrs and module_sampler():
            names = ", ".join(f"{key!r} of {e}" for e, key in self.edge_attr_axes)
            warnings.warn(
                f"NeighborLoader leaves out the edge attributes {names}, and its batches have "
                f"no e_id: it samples with velmora.NeighborSampler "
                f"(velmora_gnn._sampling.SAMPLER), which does not return the ids of the edges "
                f"it samples.",
                UserWarning,
                stacklevel=3,
            )
            self.edge_attrs, self.edge_attr_axes, edge_slots = {}, {}, []
        self.slots += edge_slots
        self.originals = [slot.get() for slot in self.slots]
        # The graph made from the data is the loader's own.
        graph = self.graph
        for tables in (graph.colptr, graph.row, graph.node_time, graph.edge_id):
            self.slots += [ArraySlot(tables, key) for key in tables]
        # A template batch: the data's other attributes, shallow-copied, without the node and
        # edge attributes every batch replaces.
        template = copy.copy(data)
        for t in data.node_types:
            for key in self.node_attrs[t]:
                del template[t][key]
        for e in data.edge_types:
            for key, value in list(data[e].items()):
                if key == "edge_index" or (_is_array(value) and data[e].is_edge_attr(key)):
                    del template[e][key]
        self.template = template

    def _table(self, value: Any, owner: Any, name: str, label: str) -> np.ndarray:
        if not (hasattr(value, "detach") and hasattr(value, "numpy")):
            return np.asarray(value)
        if str(getattr(value, "device", "cpu")) != "cpu":
            raise ValueError(f"{label} must be on the CPU, not on {value.device}.")
        try:
            table, dtype = numpy_view(value)
        except TypeError:
            raise TypeError(
                f"{label} has the dtype {value.dtype}, whose rows the loader cannot gather."
            ) from None
        if dtype is not None:
            self.torch_dtypes[(owner, name)] = dtype
        return table


def _structure_of(data: Any, time_attr: Optional[str]) -> Graph:
    """The graph to sample from a HeteroData: its edges and node times. The loader slices the
    node attributes itself, so `x` is left out of it (and may be of any dtype)."""
    from .pyg import from_hetero_data

    structure = copy.copy(data)
    for t in data.node_types:
        if "x" in structure[t]:
            structure[t].num_nodes = data[t].num_nodes
            del structure[t]["x"]
    # An edge-level time attribute is refused by from_hetero_data.
    # Without time_attr the graph gets no node times: no attribute has the empty name.
    # The loader carries every other attribute itself, so nothing is dropped to warn about.
    return from_hetero_data(
        structure, time_attr=time_attr if time_attr is not None else "", warn_dropped=False
    )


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


# Attoseconds per unit of the timedelta64 units of fixed length, to convert between them in
# exact integer arithmetic.
_ATTOSECONDS = {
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
) -> SampleRequest:
    edge_types = list(graph.edge_types)
    windows: Dict[EdgeType, Any] = {}
    for name, table in (time_windows or {}).items():
        edge_type = _edge_type_of(name, edge_types, "time_windows")
        if not temporal:
            raise ValueError(
                "time_windows need temporal sampling: set time_attr to the node time attribute."
            )
        if edge_type[0] not in graph.node_time:
            raise ValueError(
                f"time_windows has a window for {edge_type}, but its source type "
                f"{edge_type[0]!r} has no node times."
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
            f"Every edge type must have the same number of hops in num_neighbors and "
            f"time_windows (got {sorted(hops)})."
        )
    # The strategy tells only where a fan-out edge type has a timed source type; elsewhere
    # every strategy samples alike, and the request says "last".
    if not (temporal and any(e[0] in graph.node_time for e in fan_outs)):
        temporal_strategy = "last"
    return SampleRequest(
        entity_table=input_type,
        num_neighbors={edge_type_key(e): v for e, v in fan_outs.items()},
        time_offsets={edge_type_key(e): v for e, v in windows.items()},
        num_hops=hops.pop() if hops else 0,
        temporal_strategy=temporal_strategy,
    )


def _input_nodes(
    input_nodes: Any, graph: Graph, input_id: Any
) -> Tuple[str, np.ndarray, np.ndarray]:
    """(node type, seed node ids, input ids) as PyG's NodeLoader reads `input_nodes`."""
    if isinstance(input_nodes, str):
        node_type, ids = input_nodes, None
    elif (
        isinstance(input_nodes, (tuple, list))
        and len(input_nodes) == 2
        and isinstance(input_nodes[0], str)
    ):
        node_type, ids = input_nodes
    else:
        raise ValueError(
            "input_nodes must name the seed node type: a node type, or a (node type, node ids "
            "or boolean mask) pair."
        )
    if node_type not in graph.node_types:
        raise ValueError(
            f"input_nodes names the node type {node_type!r}, which the graph does not have "
            f"(its node types: {', '.join(graph.node_types)})."
        )
    num_nodes = int(graph.num_nodes[node_type])
    if ids is None:
        nodes = np.arange(num_nodes, dtype=np.int64)
        default_id = nodes
    else:
        values = _to_numpy(ids, "input_nodes")
        if values.dtype == np.bool_:
            if values.shape != (num_nodes,):
                raise ValueError(
                    f"The mask in input_nodes has shape {values.shape}, but node type "
                    f"{node_type!r} has {num_nodes} nodes."
                )
            nodes = np.flatnonzero(values).astype(np.int64)
            default_id = nodes
        else:
            nodes = as_int64(values, "input_nodes")
            if nodes.size and (int(nodes.min()) < 0 or int(nodes.max()) >= num_nodes):
                raise ValueError(
                    f"input_nodes holds ids outside [0, {num_nodes}), the nodes of type "
                    f"{node_type!r}."
                )
            default_id = np.arange(nodes.shape[0], dtype=np.int64)
    if input_id is None:
        return node_type, nodes, default_id
    ids_given = as_int64(_to_numpy(input_id, "input_id"), "input_id")
    if ids_given.shape != nodes.shape:
        raise ValueError(
            f"input_id has {ids_given.shape[0]} entries, but input_nodes gives {nodes.shape[0]} "
            f"seeds."
        )
    return node_type, nodes, ids_given


def _input_time(input_time: Any, graph: Graph, num_seeds: int) -> np.ndarray:
    """The seeds' times as the graph's int64 counts: datetime64 values (NumPy or pandas) in
    the graph's time unit, integers as they are."""
    times, unit = as_time(input_time, "input_time")
    if unit is not None and unit != graph.time_unit:
        if graph.time_unit is None:
            raise ValueError(
                "input_time holds datetimes, but the graph's node times are plain numbers: give "
                "input_time in the same numbers."
            )
        times = convert_time(times, unit, graph.time_unit, "input_time")
    if times.shape != (num_seeds,):
        raise ValueError(
            f"input_time has {times.shape[0]} entries, but input_nodes gives {num_seeds} seeds."
        )
    return times


def _edge_ids(graph: Graph) -> Dict[str, Optional[np.ndarray]]:
    """Per edge type key, the caller's id of every position of `row` (`Graph.edge_id`), or
    None where it is the position itself, so that batches then use the sampler's positions
    as they are."""
    out: Dict[str, Optional[np.ndarray]] = {}
    for edge_type in graph.edge_types:
        key = edge_type_key(edge_type)
        ids = graph.edge_id.get(key)
        num_edges = int(graph.row[key].shape[0])
        if ids is not None:
            ids = as_int64(ids, f"edge_id of {key!r}")
            if ids.shape != (num_edges,):
                raise ValueError(
                    f"edge_id of edge type {key!r} has shape {ids.shape}, but its row has "
                    f"{num_edges} entries: it needs one edge id per position of row."
                )
            if _is_identity(ids):
                ids = None
        out[key] = ids
    return out


def _is_identity(ids: np.ndarray, chunk: int = 1 << 20) -> bool:
    """ids == arange(len(ids)), a chunk at a time (no temporary the size of the graph)."""
    for start in range(0, ids.shape[0], chunk):
        part = ids[start : start + chunk]
        if not np.array_equal(part, np.arange(start, start + part.shape[0])):
            return False
    return True


def _start_method(context: Any) -> str:
    """The start method of the DataLoader's workers: its `multiprocessing_context` (a name or a
    context), or the default one."""
    if context is None:
        return multiprocessing.get_context().get_start_method()
    if isinstance(context, str):
        return context
    return str(context.get_start_method())


def _refuse(argument: str, value: Any, why: str) -> None:
    raise ValueError(f"NeighborLoader does not support {argument}={value!r}: {why}")


class NeighborLoader(Generic[BatchT]):
    """Mini-batches of temporal subgraphs for GNN training, like PyG's `NeighborLoader`.

    Takes the arguments of `torch_geometric.loader.NeighborLoader` and yields what it yields
    for temporal heterogeneous graphs (see docs/loader.md for each argument: supported, refused
    with a clear error, or added). Added, keyword-only:

    - `time_windows`: per edge type, a list with one (start, end) window per hop: the edge
      type takes every neighbour whose time lies in (seed time + start, seed time + end]; a
      start of None has no lower bound. Such an edge type takes no fan-out in num_neighbors.
    - `seed`: batches are a function of (seed, epoch, batch index) alone, so a seed gives the
      same batches in any worker and with any number of workers. None draws one from torch's
      generator (the `generator` argument, or the global one) when the loader is made.
    - `output`: "hetero_data" (PyG's `HeteroData`), "plain" (`HeteroBatch`, plain torch
      tensors), or "auto": `HeteroData` when torch_geometric is installed.

    `data` is a PyG `HeteroData` or a `velmora_gnn.Graph` (its `x` and node times are sliced;
    a Graph with node times is always sampled by time, and `time_attr` names the batch's time
    attribute, "time" by default). Hops count as in PyG: `num_neighbors[0]` is the first hop,
    the seeds' own neighbours.

    Time windows count in the graph's time unit: integers as they are, timedeltas
    (`numpy.timedelta64`, `datetime.timedelta`, pandas `Timedelta`) converted exactly; one
    that is not a whole number of the unit is an error, not rounded.

    Workers read what this process reads. Where they would not inherit it anew for each epoch
    (the "spawn" and "forkserver" start methods, or `persistent_workers`), the loader moves
    every array it reads that is not a memory-mapped file into shared memory when it is made:
    the data's own entries (`graph.x[t]`, `data[t].x`, ...) are then the moved arrays, and
    what is changed in place through them reaches the workers. An array or tensor taken out
    of the data before the loader was made is the old copy. The seeds (`input_nodes`,
    `input_time`, `input_id`) are copied when the loader is made.

    Iterating yields `HeteroData` (output "hetero_data", or "auto" with PyG) or `HeteroBatch`
    ("plain"); `NeighborLoader[...]` says which to a type checker. A `transform` is taken to
    return the same kind.
    """

    @overload
    def __init__(
        self: "NeighborLoader[HeteroBatch]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        output: Literal["plain"],
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[HeteroData]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        output: Literal["hetero_data"],
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[Union[HeteroData, HeteroBatch]]",
        data: Graph,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        output: Literal["auto"] = ...,
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[HeteroData]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        output: Literal["auto"] = ...,
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[Any]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        output: str = ...,
        **kwargs: Any,
    ) -> None: ...

    def __init__(
        self,
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = None,
        input_time: Any = None,
        replace: bool = False,
        subgraph_type: Any = "directional",
        disjoint: bool = False,
        temporal_strategy: str = "uniform",
        time_attr: Optional[str] = None,
        weight_attr: Optional[str] = None,
        transform: Optional[Callable[[Any], Any]] = None,
        transform_sampler_output: Optional[Callable[[Any], Any]] = None,
        is_sorted: bool = False,
        filter_per_worker: Optional[bool] = None,
        neighbor_sampler: Any = None,
        directed: bool = True,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = None,
        seed: Optional[int] = None,
        output: str = "auto",
        **kwargs: Any,
    ) -> None:
        import torch
        from torch.utils.data import DataLoader

        if input_time is not None and time_attr is None and not isinstance(data, Graph):
            raise ValueError(
                "Received conflicting 'input_time' and 'time_attr' arguments: 'input_time' is "
                "set while 'time_attr' is not set."
            )
        if replace:
            _refuse("replace", replace, "velmora samples without replacement.")
        if not directed:
            _refuse(
                "directed",
                directed,
                "only the sampled edges are returned "
                "(subgraph_type='directional'); induced subgraphs are not available.",
            )
        kind = getattr(subgraph_type, "value", subgraph_type)
        if kind != "directional":
            _refuse(
                "subgraph_type",
                subgraph_type,
                "only the sampled edges are returned (subgraph_type='directional').",
            )
        if weight_attr is not None:
            _refuse("weight_attr", weight_attr, "weighted sampling is not available.")
        if neighbor_sampler is not None:
            _refuse("neighbor_sampler", neighbor_sampler, "the loader samples with velmora.")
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

        source = _Source(data, time_attr)
        graph = source.graph
        temporal = source.temporal
        if not temporal and not disjoint:
            _refuse(
                "disjoint",
                disjoint,
                "velmora samples a subgraph of its own for every seed. "
                "Pass disjoint=True (temporal sampling, with time_attr, is always disjoint, "
                "as in PyG).",
            )
        if input_nodes is None:
            raise ValueError("input_nodes must name the seed node type (and optionally the ids).")
        input_type, nodes, ids = _input_nodes(input_nodes, graph, kwargs.pop("input_id", None))
        times = None
        if input_time is not None:
            if not temporal:
                raise ValueError(
                    f"input_time is set, but {input_type!r} and the graph have no "
                    f"node times to sample by."
                )
            times = _input_time(input_time, graph, nodes.shape[0])
        elif temporal and input_type not in graph.node_time:
            raise ValueError(
                f"The seed type {input_type!r} has no node times: give the seeds' reference "
                f"times in input_time."
            )
        request = _make_request(
            num_neighbors, time_windows, graph, input_type, temporal, temporal_strategy
        )
        if request.temporal_strategy == "uniform" and module_sampler():
            _refuse(
                "temporal_strategy",
                temporal_strategy,
                "it samples with velmora.NeighborSampler (velmora_gnn._sampling.SAMPLER), which "
                "takes the latest neighbours up to the seed's time; pass "
                "temporal_strategy='last', or sample with velmora_gnn's own sampler.",
            )

        if output == "auto":
            output = "hetero_data" if source.hetero_data is not None or _has_pyg() else "plain"
        if output == "hetero_data" and not _has_pyg():
            raise ImportError(
                "output='hetero_data' needs torch_geometric (pip install 'velmora[pyg]')."
            )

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

        if seed is None:
            generator = kwargs.get("generator")
            seed = int(torch.randint(0, 2**62, (), generator=generator))
        elif not _is_int(seed):
            raise TypeError(f"seed must be an integer or None, not {type(seed).__name__}.")

        self.data = data
        self.graph = graph
        self.num_neighbors = num_neighbors
        self.time_windows = time_windows
        self.input_nodes = input_nodes
        self.input_time = input_time
        self.input_type = input_type
        self.time_attr = time_attr
        self.transform = transform
        self.filter_per_worker = True if filter_per_worker is None else bool(filter_per_worker)
        self.is_sorted = is_sorted
        self.batch_size = int(batch_size)
        self.seed = int(seed)
        self.output = output
        self.num_workers = int(kwargs.get("num_workers", 0))
        # As the DataLoader does, pinning is skipped where there is no GPU to copy to.
        self._pin_memory = bool(kwargs.get("pin_memory", False)) and torch.cuda.is_available()
        self._source = source
        self._maker = BatchMaker(
            graph=GraphArrays(
                list(graph.node_types),
                [tuple(e) for e in graph.edge_types],  # type: ignore[misc]
                dict(graph.colptr),
                dict(graph.row),
                dict(graph.node_time) if temporal else {},
            ),
            request=request,
            # The seeds are read here, once: copies (one int64 per seed), never views of the
            # caller's arrays that workers might see other values of than this process.
            input_nodes=nodes.copy(),
            input_time=None if times is None else times.copy(),
            input_id=ids.copy(),
            node_attrs=source.node_attrs,
            base_seed=self.seed,
            gather_in_worker=self.filter_per_worker,
            edge_ids=_edge_ids(graph),
            edge_attrs=source.edge_attrs,
            edge_attr_axes=source.edge_attr_axes,
        )
        # Workers that do not inherit this process's memory anew for each epoch (spawn or
        # forkserver workers, persistent ones) read the arrays from shared memory, where they
        # are moved now, once: this process and its workers then read one memory, and changes
        # made in place between epochs reach both. The data's own entries (graph.x[t],
        # data[t].x, ...) become the moved arrays.
        if self.num_workers > 0 and (
            _start_method(kwargs.get("multiprocessing_context")) != "fork"
            or bool(kwargs.get("persistent_workers", False))
        ):
            # (Nothing is left to adopt, and each original may go as soon as it is moved.)
            source.originals = []
            move_to_shared_memory(self._maker.array_slots() + source.slots)
        self._batches = EpochBatches(
            nodes.shape[0], self.batch_size, shuffle, drop_last, self.seed, order
        )
        self._loader = DataLoader(
            self._maker, batch_size=None, sampler=self._batches, collate_fn=_identity, **kwargs
        )

    def __len__(self) -> int:
        return len(self._batches)

    @property
    def num_inputs(self) -> int:
        """The number of input nodes (seeds) of one epoch, before batching."""
        return int(self._maker.input_nodes.shape[0])

    @property
    def epoch(self) -> int:
        """The epoch of the next pass over the loader."""
        return self._batches.epoch

    def set_epoch(self, epoch: int) -> None:
        """Makes the next pass over the loader epoch `epoch` (and the ones after it epoch + 1,
        ...): its order of the seeds and its batches are those of that epoch, whatever passes
        came before, as a job resumed from a checkpoint needs."""
        if not _is_int(epoch) or epoch < 0:
            raise ValueError(f"epoch must be a non-negative integer, not {epoch!r}.")
        self._batches.epoch = int(epoch)

    def __iter__(self) -> Iterator[BatchT]:
        # Another loader over the same data may have moved its arrays into shared memory
        # since this one was made (see __init__): read the moved ones.
        source = self._source
        source.originals = adopt_moved_arrays(self._maker.array_slots(), source.originals)
        if self.num_workers == 0:
            yield from self._in_process()
            return
        for packed in self._loader:
            yield self._finish(packed)

    def _in_process(self) -> Iterator[BatchT]:
        """The batches made in this process, two at a time: this thread takes the rows of one
        batch while a helper thread samples the next. A `sample` call holds the interpreter
        lock throughout, NumPy's take of the largest table not at all, so the two overlap.
        Nothing runs between two steps: each batch is complete, and the next one sampled,
        before it is handed out."""
        from concurrent.futures import ThreadPoolExecutor

        maker = self._maker
        items = iter(self._batches)
        item = next(items, None)
        if item is None:
            return
        with ThreadPoolExecutor(1, thread_name_prefix="velmora-sample") as sampling:
            current: Optional[Tuple[PackedBatch, List[RowJob]]]
            current = maker.sample_and_pack(item, shared=False, gather=True)
            while current is not None:
                packed, rows = current
                item = next(items, None)
                following = (
                    None
                    if item is None
                    else sampling.submit(maker.sample_and_pack, item, False, True)
                )
                take_rows(rows)
                current = None if following is None else following.result()
                if self._pin_memory:
                    packed = packed.pin_memory()
                yield self._finish(packed)

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}()"

    # -- the main process's part of a batch ------------------------------------------------

    def _finish(self, packed: PackedBatch) -> BatchT:
        tensors = packed.unpack()
        attrs = self._attributes(packed, tensors)
        if self.output == "plain":
            out: Any = self._plain(packed, tensors, attrs)
        else:
            out = self._hetero_data(packed, tensors, attrs)
        return cast(BatchT, out if self.transform is None else self.transform(out))

    def _attributes(
        self, packed: PackedBatch, tensors: Dict[Any, "torch.Tensor"]
    ) -> Dict[Tuple[Any, str], Any]:
        """The batch's node and edge attributes by (node or edge type, name): gathered where
        the batch was made, or here."""
        if packed.gathered:
            attrs = {key[1:]: v for key, v in tensors.items() if key[0] == "attr"}
            return self._as_torch_dtypes(attrs)
        import torch

        maker = self._maker
        nodes = {t: tensors[("n_id", t)].numpy() for t in maker.graph.node_types}
        e_ids = {
            e: tensors[("e_id", e)].numpy()
            for e in maker.graph.edge_types
            if ("e_id", e) in tensors
        }
        counts = {t: n.shape[0] for t, n in nodes.items()}
        out = {
            (owner, name): np.empty(shape, dtype)
            for owner, name, dtype, shape in maker.attribute_shapes(
                counts, {e: ids.shape[0] for e, ids in e_ids.items()}
            )
        }
        take_rows(maker.attribute_jobs(nodes, e_ids, out))
        return self._as_torch_dtypes({key: torch.from_numpy(v) for key, v in out.items()})

    def _as_torch_dtypes(self, attrs: Dict[Tuple[Any, str], Any]) -> Dict[Tuple[Any, str], Any]:
        """The rows of tables of a torch dtype NumPy lacks, gathered as same-size integers,
        viewed as that dtype again."""
        for key, dtype in self._source.torch_dtypes.items():
            if key in attrs:
                attrs[key] = attrs[key].view(dtype)
        return attrs

    def _hetero_data(
        self,
        packed: PackedBatch,
        tensors: Dict[Any, "torch.Tensor"],
        attrs: Dict[Tuple[Any, str], Any],
    ) -> Any:
        source = self._source
        graph = self.graph
        if source.template is None:  # a Graph: a HeteroData of its types, made once
            source.template = _pyg_data().HeteroData()
            for key in [*graph.node_types, *graph.edge_types]:
                source.template[key]  # noqa: B018 (makes the store)
        out = copy.copy(source.template)
        for t in graph.node_types:
            store = out[t]
            n_id = tensors[("n_id", t)]
            if source.hetero_data is None or "num_nodes" in source.hetero_data[t]:
                store.num_nodes = int(n_id.shape[0])
            for name in self._maker.node_attrs.get(t, {}):
                store[name] = attrs[(t, name)]
            store.n_id = n_id
            store.batch = tensors[("batch", t)]
            store.num_sampled_nodes = packed.num_sampled_nodes[t]
        for edge_type in graph.edge_types:
            store = out[edge_type]
            store.edge_index = tensors[("edge_index", edge_type)]
            for name in self._maker.edge_attrs.get(edge_type, {}):
                if (edge_type, name) in attrs:  # (not without edge ids)
                    store[name] = attrs[(edge_type, name)]
            if ("e_id", edge_type) in tensors:
                store.e_id = tensors[("e_id", edge_type)]
            store.num_sampled_edges = packed.num_sampled_edges[edge_type]
        seeds = out[self.input_type]
        seeds.input_id = tensors[("input_id",)]
        if ("seed_time",) in tensors:
            seeds.seed_time = tensors[("seed_time",)]
        seeds.batch_size = int(tensors[("input_id",)].shape[0])
        return out

    def _plain(
        self,
        packed: PackedBatch,
        tensors: Dict[Any, "torch.Tensor"],
        attrs: Dict[Tuple[Any, str], Any],
    ) -> HeteroBatch:
        graph = self.graph
        time_name = self._source.time_name
        batch = HeteroBatch(
            input_type=self.input_type,
            batch_size=int(tensors[("input_id",)].shape[0]),
            input_id=tensors[("input_id",)],
            seed_time=tensors.get(("seed_time",)),
            n_id={t: tensors[("n_id", t)] for t in graph.node_types},
            batch={t: tensors[("batch", t)] for t in graph.node_types},
            num_sampled_nodes=packed.num_sampled_nodes,
            edge_index={e: tensors[("edge_index", e)] for e in graph.edge_types},
            num_sampled_edges=packed.num_sampled_edges,
            e_id={e: tensors[("e_id", e)] for e in graph.edge_types if ("e_id", e) in tensors},
        )
        for (t, name), value in attrs.items():
            if isinstance(t, tuple):
                batch.edge_attrs.setdefault(name, {})[t] = value
            elif name == "x":
                batch.x[t] = value
            elif name == time_name:
                batch.time[t] = value
            else:
                batch.node_attrs.setdefault(name, {})[t] = value
        return batch


def _pyg_data() -> Any:
    """torch_geometric.data, or None without PyG (imported by name: PyG is optional and has no
    type information)."""
    try:
        with warnings.catch_warnings():
            # PyG's own import warns about torch APIs it uses (torch.jit.script); that is not
            # the caller's to fix, and would be an error under -W error.
            warnings.simplefilter("ignore", DeprecationWarning)
            return importlib.import_module("torch_geometric.data")
    except ImportError:
        return None


def _has_pyg() -> bool:
    return _pyg_data() is not None
