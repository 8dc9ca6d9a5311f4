"""`VelmoraSampler`: velmora's sampler behind PyTorch Geometric's `BaseSampler` interface.

One sampler holds the graph to sample (the edges and node times of a PyG `HeteroData` or
`Data`, of a `(FeatureStore, GraphStore)` pair, or a `velmora_gnn.Graph`) and what every batch
asks for (fan-outs or time windows per hop, the temporal strategy). `velmora_gnn.NeighborLoader`
takes it as `neighbor_sampler` (and makes one when it is not given); PyG's own loaders take it
as well::

    sampler = VelmoraSampler(data, [10, 5], time_attr="time", temporal_strategy="last")
    loader = torch_geometric.loader.NodeLoader(data, node_sampler=sampler,
                                               input_nodes=("user", ids), batch_size=128)

`sample_from_nodes` returns PyG's `HeteroSamplerOutput` (`SamplerOutput` for a `Data`); PyG
then slices the data's attributes itself. The module imports only NumPy; torch and PyG are
imported when a sampler is made.
"""

from __future__ import annotations

import copy
import dataclasses
import datetime
import hashlib
import importlib
import math
import os
import threading
import warnings
from dataclasses import replace
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

import numpy as np

from ._arrays import _SECONDS, as_int64, as_time
from ._sampling import (
    EdgeType,
    Engines,
    GraphArrays,
    SampleRequest,
    Subgraphs,
    engine_class,
    to_bidirectional,
    unjoined_edge_types,
)
from .build import from_edge_lists
from .graph import Graph, edge_type_key

__all__ = ["VelmoraSampler"]

# The one node type and edge type a homogeneous `Data` is sampled as.
NODE = "node"
EDGE: EdgeType = (NODE, "to", NODE)


def _to_numpy(value: Any, name: str) -> np.ndarray:
    """NumPy view of a tensor, Series or array-like (used before as_int64 to see masks)."""
    if hasattr(value, "detach") and hasattr(value, "numpy"):  # a torch tensor
        if str(getattr(value, "device", "cpu")) != "cpu":
            raise ValueError(f"{name} must be on the CPU, not on {value.device}.")
        return value.detach().numpy()
    if hasattr(value, "to_numpy"):  # pandas
        return np.asarray(value.to_numpy())
    return np.asarray(value)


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


def _is_edge_level_time(data: Any, time_attr: Optional[str]) -> bool:
    """Whether `time_attr` names edge times of a HeteroData or Data (as PyG tells them)."""
    pyg = _pyg_data()
    if time_attr is None or pyg is None:
        return False
    if isinstance(data, pyg.HeteroData):
        on_nodes = any(time_attr in data[t] for t in data.node_types)
        on_edges = any(time_attr in data[e] for e in data.edge_types)
        if on_nodes and on_edges:
            raise ValueError(
                f"The time attribute {time_attr!r} holds both node-level and edge-level times; "
                f"give it to the nodes or to the edges."
            )
        return on_edges
    if isinstance(data, pyg.Data):
        return (
            time_attr in data and not data.is_node_attr(time_attr) and data.is_edge_attr(time_attr)
        )
    return False


def _data_structure(data: Any, time_attr: Optional[str]) -> Graph:
    """The graph to sample from a homogeneous `Data`: one node type, one edge type."""
    if "edge_index" not in data and ("adj_t" in data or "adj" in data):
        raise ValueError("data has no edge_index (a sparse adj_t is not read); store the edges.")
    num_nodes = data.num_nodes
    if num_nodes is None:
        raise ValueError("data has no number of nodes: give it x or num_nodes.")
    node_time: Dict[str, Any] = {}
    if time_attr is not None:
        if time_attr not in data:
            raise ValueError(f"time_attr={time_attr!r} is not an attribute of data.")
        if not data.is_node_attr(time_attr):
            raise ValueError(
                f"data.{time_attr} is an edge-level time; velmora samples by node times only. "
                f"Give the times to the source nodes instead."
            )
        values, unit = as_time(data[time_attr], f"data.{time_attr}")
        node_time[NODE] = values if unit is None else values.view(f"datetime64[{unit}]")
    # (A Data without edge_index has no edges, as PyG reads it.)
    edge_index = data.edge_index if "edge_index" in data else np.empty((2, 0), dtype=np.int64)
    edges = {EDGE: as_int64(edge_index, "data.edge_index", ndim=2)}
    return from_edge_lists(edges, {NODE: int(num_nodes)}, node_time)


def _stores_structure(
    feature_store: Any, graph_store: Any, time_attr: Optional[str]
) -> Tuple[Graph, Dict[EdgeType, Optional[np.ndarray]]]:
    """The graph to sample from a (FeatureStore, GraphStore) pair, and per edge type the
    graph store's position of every edge of the COO list it was read as (None where it is
    the position itself). A store without node or edge types is one of NODE and EDGE."""
    from torch_geometric.data import remote_backend_utils

    row, col, perm = graph_store.coo()
    if not isinstance(row, dict):  # a store without edge types answers with tensors
        row, col, perm = {None: row}, {None: col}, {None: perm}
    edges: Dict[EdgeType, Any] = {}
    positions: Dict[EdgeType, Optional[np.ndarray]] = {}
    for key in row:
        edge_type = EDGE if key is None else (key[0], key[1], key[2])
        edges[edge_type] = (as_int64(row[key], "row"), as_int64(col[key], "col"))
        order = None if perm is None else perm.get(key)
        positions[edge_type] = None if order is None else as_int64(order, "perm")
    homogeneous = list(row) == [None]
    attrs = feature_store.get_all_tensor_attrs()
    node_types: List[Any] = [None] if homogeneous else []
    for attr in attrs:
        if not homogeneous and attr.group_name not in node_types:
            node_types.append(attr.group_name)
    for key in [] if homogeneous else list(row):
        for t in (key[0], key[2]):
            if t not in node_types:
                node_types.append(t)
    num_nodes: Dict[str, int] = {}
    node_time: Dict[str, Any] = {}
    for t in node_types:
        name = NODE if t is None else t
        if t is None:
            num_nodes[name] = _homogeneous_num_nodes(feature_store, graph_store, attrs)
        else:
            num_nodes[name] = int(remote_backend_utils.num_nodes(feature_store, graph_store, t))
        if time_attr is not None and any(
            a.group_name == t and a.attr_name == time_attr for a in attrs
        ):
            times = feature_store.get_tensor(group_name=t, attr_name=time_attr, index=None)
            values, unit = as_time(times, f"the {time_attr!r} of {name!r} in the feature store")
            node_time[name] = values if unit is None else values.view(f"datetime64[{unit}]")
    if time_attr is not None and not node_time:
        raise ValueError(f"time_attr={time_attr!r} is not an attribute of the feature store.")
    return from_edge_lists(edges, num_nodes, node_time), positions


def _homogeneous_num_nodes(feature_store: Any, graph_store: Any, attrs: List[Any]) -> int:
    """The number of nodes of stores without node types: the size of an edge list, else the
    rows of a feature (PyG's remote_backend_utils reads node types only)."""
    for edge_attr in graph_store.get_all_edge_attrs():
        if edge_attr.size is not None:
            return int(edge_attr.size[0])
    for attr in attrs:
        size = feature_store.get_tensor_size(attr)
        if size is not None:
            return int(size[0])
    raise ValueError(
        "The number of nodes of the stores is unknown: give the edge index a size, or put a "
        "feature tensor of every node into the feature store."
    )


def structure_of(data: Any, time_attr: Optional[str]) -> Tuple[Graph, str, Any]:
    """(the graph to sample, the kind of `data`, the graph store's edge positions of a pair
    of stores). The kinds: "graph" (a velmora_gnn.Graph), "hetero" (HeteroData), "homo"
    (Data), "stores" and "homo_stores" (a (FeatureStore, GraphStore) pair, with node types or
    without)."""
    if isinstance(data, Graph):
        return data, "graph", None
    pyg = _pyg_data()
    if pyg is not None and isinstance(data, (tuple, list)) and len(data) == 2:
        feature_store, graph_store = data
        if isinstance(feature_store, pyg.FeatureStore) and isinstance(graph_store, pyg.GraphStore):
            graph, positions = _stores_structure(feature_store, graph_store, time_attr)
            kind = (
                "homo_stores"
                if list(positions) == [EDGE] and graph.node_types == [NODE]
                else "stores"
            )
            return graph, kind, positions
    if pyg is not None and isinstance(data, pyg.HeteroData):
        stores = [data[t] for t in data.node_types] + [data[e] for e in data.edge_types]
        if time_attr is not None and not any(time_attr in store for store in stores):
            raise ValueError(f"time_attr={time_attr!r} is not an attribute of data.")
        return _structure_of(data, time_attr), "hetero", None
    if pyg is not None and isinstance(data, pyg.Data):
        return _data_structure(data, time_attr), "homo", None
    raise TypeError(
        f"data must be a torch_geometric.data.HeteroData or Data, a (FeatureStore, "
        f"GraphStore) pair, or a velmora_gnn.Graph, not {type(data).__name__}."
    )


def default_num_threads() -> int:
    """min(4, the cores this process may run on): enough to keep a GPU's input fed, while
    leaving cores to the training loop and to other jobs on a shared machine."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # (macOS, Windows)
        cores = os.cpu_count() or 1
    return max(1, min(4, cores))


def content_seed(base_seed: int, nodes: np.ndarray) -> int:
    """A signed 32-bit sampler seed from a seed and the seed nodes of one call: the same call
    samples the same subgraphs in any process and after any other call."""
    digest = hashlib.blake2b(np.ascontiguousarray(nodes).tobytes(), digest_size=8)
    digest.update(int(base_seed % 2**64).to_bytes(8, "little"))
    return int.from_bytes(digest.digest()[:4], "little") - 2**31


class VelmoraSampler:
    """velmora's neighbour sampler over one graph, a PyG `BaseSampler`.

    Takes the arguments of `torch_geometric.sampler.NeighborSampler` (what it cannot sample
    is refused, naming the argument), and, keyword-only:

    - `time_windows`: per edge type, one (start, end) window per hop, as `NeighborLoader`
      takes them.
    - `num_threads`: the threads of one sample call (by default min(4, usable cores)).
    - `seed`: where a request draws at random (fan-outs over untimed neighbours,
      temporal_strategy="uniform"), a call's draws are a function of this seed and the call's
      seed nodes; None draws each call's seed from torch's global generator, as PyG's own
      sampler does. `NeighborLoader` gives every batch a seed of its own instead.

    Sampling is PyG's: a subgraph per seed with `disjoint` or with time (always disjoint),
    else one subgraph shared by a call's seeds (no batch vector); `replace`, `weight_attr`
    (an edge attribute of weights), a `time_attr` naming node or edge times, and the
    subgraph types 'directional', 'bidirectional' and 'induced' (a shared subgraph without
    time) are PyG's too. `sample_from_nodes` returns
    PyG's `HeteroSamplerOutput`, or `SamplerOutput` for a `Data` (or a pair of stores without
    node types), whose `edge` are positions in the sampler's own edge order and whose
    `edge_permutation` maps them to the data's edge ids, as PyG's loaders expect.
    """

    def __init__(
        self,
        data: Any,
        num_neighbors: Any,
        replace: bool = False,
        subgraph_type: Any = "directional",
        disjoint: bool = False,
        temporal_strategy: str = "uniform",
        time_attr: Optional[str] = None,
        weight_attr: Optional[str] = None,
        is_sorted: bool = False,
        share_memory: bool = False,
        directed: bool = True,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = None,
        num_threads: Optional[int] = None,
        seed: Optional[int] = None,
    ) -> None:
        _refuse_modes(replace, directed, subgraph_type, weight_attr)
        if temporal_strategy not in ("uniform", "last"):
            raise ValueError(
                f"temporal_strategy must be 'uniform' or 'last', not {temporal_strategy!r}."
            )
        if num_threads is None:
            num_threads = default_num_threads()
        if not _is_int(num_threads) or num_threads < 1:
            raise ValueError(f"num_threads must be a positive integer, not {num_threads!r}.")
        if seed is not None and not _is_int(seed):
            raise TypeError(f"seed must be an integer or None, not {type(seed).__name__}.")
        edge_level = _is_edge_level_time(data, time_attr)
        graph, kind, positions = structure_of(data, None if edge_level else time_attr)
        temporal = bool(graph.node_time) if kind == "graph" else time_attr is not None
        self.graph = graph
        self.kind = kind
        # directed=False is PyG's older name for induced subgraphs.
        self.subgraph_type = "induced" if not directed else subgraph_kind(subgraph_type)
        if self.subgraph_type == "induced" and (disjoint or temporal):
            _refuse(
                "subgraph_type",
                subgraph_type if directed else "induced",
                "an induced subgraph is one shared subgraph of the batch's seeds, sampled "
                "without time (as PyG samples it): pass disjoint=False and no time_attr.",
            )
        if self.subgraph_type == "bidirectional":
            warn_unjoined(graph, kind in ("homo", "homo_stores"))
        self.temporal = temporal
        self.time_attr = time_attr
        self.num_threads = int(num_threads)
        self.seed = None if seed is None else int(seed)
        self.engines = Engines(engine_class(), self.num_threads)
        self.store_positions: Optional[Dict[EdgeType, Optional[np.ndarray]]] = positions
        self._row_order: Dict[EdgeType, np.ndarray] = {}
        self._edge_ids: Optional[Dict[EdgeType, Optional[np.ndarray]]] = None
        # Temporal sampling is always disjoint, as in PyG.
        self.disjoint = bool(disjoint) or temporal
        self.replace = bool(replace)
        self.weight_attr = weight_attr
        row = dict(graph.row)
        edge_time = (
            self._edge_values(data, time_attr, "time_attr")
            if edge_level and time_attr is not None
            else {}
        )
        if edge_time:
            # Each column's edges in the order of their times, as the engine reads them (ties
            # in the data's order, as PyG sorts them).
            edge_time = self._sort_by_edge_time(edge_time, row)
        weights = self._edge_values(data, weight_attr, "weight_attr") if weight_attr else {}
        edge_weight = {key: v.astype(np.float64) for key, v in weights.items()}
        self.request = dataclasses.replace(
            _make_request(
                num_neighbors,
                time_windows,
                graph,
                "",
                temporal,
                temporal_strategy,
                timed_edges={
                    (e[0], e[1], e[2]) for e in graph.edge_types if edge_type_key(e) in edge_time
                },
            ),
            disjoint=self.disjoint,
            replace=self.replace,
            induced=self.subgraph_type == "induced",
        )
        if self.request.temporal_strategy == "uniform" and self.engines.is_module():
            _refuse(
                "temporal_strategy",
                temporal_strategy,
                "it samples with velmora.NeighborSampler (velmora_gnn._sampling.SAMPLER), which "
                "takes the latest neighbours up to the seed's time; pass "
                "temporal_strategy='last', or sample with velmora_gnn's own sampler.",
            )
        if self.engines.is_module():
            for argument, value, used in (
                ("disjoint", disjoint, not self.disjoint),
                ("replace", replace, self.replace),
                ("weight_attr", weight_attr, bool(edge_weight)),
                ("time_attr", time_attr, bool(edge_time)),
                ("subgraph_type", subgraph_type, self.subgraph_type == "induced"),
            ):
                if used:
                    _refuse(
                        argument,
                        value,
                        "it samples with velmora.NeighborSampler "
                        "(velmora_gnn._sampling.SAMPLER), which samples a subgraph per seed, "
                        "without replacement, weights or edge times; sample with "
                        "velmora_gnn's own sampler.",
                    )
        if temporal and self.request.temporal_strategy == "last":
            # The latest k neighbours leave the weights nothing to choose among; said here, not
            # at the first batch (PyG refuses weighted sampling with time altogether).
            for e in graph.edge_types:
                key = edge_type_key(e)
                timed = e[0] in graph.node_time or key in edge_time
                fan_out = self.request.num_neighbors.get(key)
                if key in edge_weight and timed and fan_out is not None and np.any(fan_out != 0):
                    _refuse(
                        "weight_attr",
                        weight_attr,
                        f"the edge type {tuple(e)} has weights and times, and "
                        f"temporal_strategy='last' takes its latest neighbours, which weights "
                        f"cannot choose among; pass temporal_strategy='uniform' (weighted draws "
                        f"among the neighbours not later than the seed's time).",
                    )
        self.arrays = GraphArrays(
            list(graph.node_types),
            [tuple(e) for e in graph.edge_types],  # type: ignore[misc]
            dict(graph.colptr),
            row,
            dict(graph.node_time) if temporal else {},
            edge_time,
            edge_weight,
        )
        self._data = data
        self._lock = threading.Lock()
        self._permutation: Any = None
        _register_as_base_sampler()

    def _edge_values(self, data: Any, name: str, argument: str) -> Dict[str, np.ndarray]:
        """Per edge type key, the edge attribute `name` of the data at every position of the
        graph's `row` (edge types without it left out)."""
        if self.kind == "graph":
            raise ValueError(
                f"{argument}={name!r} names an edge attribute, but a velmora_gnn.Graph holds "
                f"none: give the data as a PyG HeteroData or Data."
            )
        if self.kind in ("stores", "homo_stores"):
            raise ValueError(
                f"{argument}={name!r}: edge attributes of a (FeatureStore, GraphStore) pair are "
                f"not read (PyG reads none either); give the data as a HeteroData or Data."
            )
        homogeneous = self.kind == "homo"
        ids = _edge_ids_of(self)
        out: Dict[str, np.ndarray] = {}
        for e in self.graph.edge_types:
            edge_type = (e[0], e[1], e[2])
            store = data._store if homogeneous else data[edge_type]
            if name not in store or (homogeneous and not data.is_edge_attr(name)):
                continue
            label = f"data.{name}" if homogeneous else f"data[{edge_type}].{name}"
            values = _to_numpy(store[name], label)
            key = edge_type_key(edge_type)
            if values.ndim != 1 or values.shape[0] != int(self.graph.row[key].shape[0]):
                raise ValueError(
                    f"{label} must hold one value per edge ({int(self.graph.row[key].shape[0])}), "
                    f"not an array of shape {values.shape}."
                )
            if argument == "time_attr":
                values = as_int64(values, label)
            elif values.dtype.kind not in "iuf":
                raise TypeError(f"{label} must hold numbers, not {values.dtype}.")
            at = ids[edge_type]
            out[key] = values if at is None else values[at]
        if not out:
            where = "data" if homogeneous else "any edge type of data"
            raise ValueError(f"{argument}={name!r} is not an edge attribute of {where}.")
        return out

    def _sort_by_edge_time(
        self, edge_time: Dict[str, np.ndarray], row: Dict[str, np.ndarray]
    ) -> Dict[str, np.ndarray]:
        """Reorders each timed edge type's columns by edge time (in `row`, and in the edge ids
        the sampler reports); returns the times in that order."""
        base = _edge_ids_of(self)
        out: Dict[str, np.ndarray] = {}
        for e in self.graph.edge_types:
            edge_type = (e[0], e[1], e[2])
            key = edge_type_key(edge_type)
            if key not in edge_time:
                continue
            colptr = np.asarray(self.graph.colptr[key])
            column = np.repeat(np.arange(colptr.shape[0] - 1), np.diff(colptr))
            ids = base[edge_type]
            order = np.arange(column.shape[0]) if ids is None else ids
            sort = np.lexsort((order, edge_time[key], column))
            row[key] = np.asarray(self.graph.row[key])[sort]
            out[key] = edge_time[key][sort]
            self._row_order[edge_type] = sort
        self._edge_ids = None
        return out

    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        state["_data"] = None  # the caller's data stays in its process
        del state["_lock"]
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()

    def is_over(self, data: Any) -> bool:
        """Whether the sampler was made over `data` (the same object)."""
        if isinstance(data, (tuple, list)) and isinstance(self._data, (tuple, list)):
            return len(data) == len(self._data) and all(a is b for a, b in zip(data, self._data))
        return data is self._data

    def request_for(self, input_type: str) -> SampleRequest:
        """What a batch of seeds of `input_type` asks the engine for."""
        if input_type not in self.graph.node_types:
            raise ValueError(
                f"input_type {input_type!r} is not a node type of the graph (its node types: "
                f"{', '.join(self.graph.node_types)})."
            )
        return replace(self.request, entity_table=input_type)

    def draws_at_random(self) -> bool:
        from ._sampling import draws_at_random

        return draws_at_random(self.arrays, self.request)

    def sample(
        self, input_type: str, seed_node: np.ndarray, seed_time: np.ndarray, seed: int
    ) -> Subgraphs:
        """One subgraph per seed node of `input_type` (at `seed_time`, empty without time),
        drawn with the 32-bit `seed` where the request draws at random."""
        request = self.request_for(input_type)
        with self._lock:
            return self.engines.sample(self.arrays, request, seed_node, seed_time, seed)

    def _sample_shared(self, seeds: Dict[str, np.ndarray]) -> Subgraphs:
        """One subgraph shared by the seeds of several node types (a dict of node type to
        seed ids, without times), expanded together from the first hop on, as PyG's kernel
        samples a dict of seeds; the draws' seed comes from every seed, in the dict's order,
        and from each type's count (so that moving a node id from one type to the other is
        another call)."""
        (first, first_seeds), *others = seeds.items()
        request = self.request_for(first)
        counts = np.array([len(v) for v in seeds.values()], dtype=np.int64)
        seed = self._call_seed(np.concatenate([counts, *seeds.values()]))
        with self._lock:
            return self.engines.sample(
                self.arrays,
                request,
                first_seeds,
                np.empty(0, dtype=np.int64),
                seed,
                more_seeds=dict(others),
            )

    # -- PyG's BaseSampler ---------------------------------------------------------------------

    def edge_ids(self) -> Dict[EdgeType, Optional[np.ndarray]]:
        """Per edge type, the data's id of every position of the graph's `row` (None where
        it is the position itself)."""
        if self._edge_ids is None:
            self._edge_ids = _edge_ids_of(self)
        return self._edge_ids

    @property
    def edge_permutation(self) -> Any:
        """Per edge type, the data's id of every edge position the sampler reports (None
        where it is the position itself); one tensor or None for a homogeneous graph."""
        import torch

        if self._permutation is None:
            ids = self.edge_ids()
            tensors = {e: None if ids[e] is None else torch.from_numpy(ids[e]) for e in ids}
            self._permutation = tensors[EDGE] if self._homogeneous() else tensors
        return self._permutation

    def _homogeneous(self) -> bool:
        return self.kind in ("homo", "homo_stores")

    def sample_from_nodes(self, inputs: Any, **kwargs: Any) -> Any:
        """PyG's `sample_from_nodes`: the subgraphs of a `NodeSamplerInput`'s seeds, as a
        `HeteroSamplerOutput` (a `SamplerOutput` for a homogeneous graph)."""
        input_type = NODE if self._homogeneous() else inputs.input_type
        nodes = as_int64(inputs.node, "the seed nodes")
        if inputs.time is not None:
            if not self.temporal:
                raise ValueError("The seeds have times, but the sampler samples without time.")
            times = as_int64(inputs.time, "the seed times")
        elif self.temporal:
            node_time = self.arrays.node_time.get(input_type)
            if node_time is None:
                raise ValueError(
                    f"The seed type {input_type!r} has no node times: give the seeds' times."
                )
            times = np.asarray(node_time)[nodes]
        else:
            times = np.empty(0, dtype=np.int64)
        out = self.sample(input_type, nodes, times, self._call_seed(nodes))
        return self._output(out, (inputs.input_id, inputs.time))

    def _output(self, out: Subgraphs, metadata: Any) -> Any:
        """PyG's `HeteroSamplerOutput` (a `SamplerOutput` for a homogeneous graph) of a
        sample, with `metadata` as PyG's loader reads it, made bidirectional where the
        sampler's subgraph type asks for it (as PyG's sampler hands its output on)."""
        import torch
        from torch_geometric.sampler import HeteroSamplerOutput, SamplerOutput

        if self.subgraph_type == "bidirectional":
            out = to_bidirectional(out, list(self.arrays.edge_types), self._homogeneous())

        node = {t: torch.from_numpy(v) for t, v in out.nodes.items()}
        # (A shared subgraph has no batch vector: PyG's output has None.)
        batch: Any = {t: torch.from_numpy(v) for t, v in out.batch.items()} or None
        edge_types = [tuple(e) for e in self.graph.edge_types]
        keys = [edge_type_key(e) for e in self.graph.edge_types]
        index = {e: torch.from_numpy(out.edge_index[k]) for e, k in zip(edge_types, keys)}
        positions = out.edge_pos
        edge = (
            None
            if positions is None
            else {
                e: torch.from_numpy(positions[k]) if k in positions else None
                for e, k in zip(edge_types, keys)
            }
        )
        num_nodes: Any = {t: v.tolist() for t, v in out.num_sampled_nodes.items()}
        num_edges: Any = {e: out.num_sampled_edges[k].tolist() for e, k in zip(edge_types, keys)}
        if not out.hop_counts:
            num_nodes = num_edges = {NODE: None, EDGE: None}
        if self._homogeneous():
            return SamplerOutput(
                node=node[NODE],
                row=index[EDGE][0],
                col=index[EDGE][1],
                edge=None if edge is None else edge[EDGE],
                batch=None if batch is None else batch[NODE],
                num_sampled_nodes=num_nodes[NODE],
                num_sampled_edges=num_edges[EDGE],
                metadata=metadata,
            )
        return HeteroSamplerOutput(
            node=node,
            row={e: v[0] for e, v in index.items()},
            col={e: v[1] for e, v in index.items()},
            edge=edge,
            batch=batch,
            num_sampled_nodes=num_nodes if out.hop_counts else None,
            num_sampled_edges=num_edges if out.hop_counts else None,
            metadata=metadata,
        )

    def sample_from_edges(self, inputs: Any, neg_sampling: Any = None) -> Any:
        """PyG's `sample_from_edges`: the subgraphs around both ends of an
        `EdgeSamplerInput`'s pairs, and of the negatives `neg_sampling` draws for them.

        As PyG samples pairs disjointly: every end of every pair (and of every negative) is a
        seed of its own, at its pair's time, ends of a same node type in one list (sources,
        then destinations) without merging repeated nodes; a negative takes the time of the
        positive pair it was drawn for. Without disjoint sampling, the ends of all pairs are
        one shared subgraph's seeds, each node once (see `_shared_pairs`). The metadata is
        PyG's: (input_id, edge_label_index,
        edge_label, edge_label_time), or for 'triplet' (input_id, src_index, dst_pos_index,
        dst_neg_index, seed_time), in the batch's local indices.
        """
        import torch

        input_id = inputs.input_id
        src = torch.as_tensor(inputs.row, dtype=torch.int64)
        dst = torch.as_tensor(inputs.col, dtype=torch.int64)
        label = inputs.label
        label_time = inputs.time
        if self._homogeneous():
            src_type = dst_type = NODE
        else:
            if inputs.input_type is None:
                raise ValueError(
                    "edge_label_index must name its edge type on a heterogeneous graph."
                )
            src_type, dst_type = inputs.input_type[0], inputs.input_type[-1]
        for name, t in (("source", src_type), ("destination", dst_type)):
            if t not in self.graph.node_types:
                raise ValueError(
                    f"The pairs' {name} type {t!r} is not a node type of the graph (its node "
                    f"types: {', '.join(self.graph.node_types)})."
                )
        if label_time is not None and not self.temporal:
            raise ValueError("edge_label_time is given, but the sampler samples without time.")
        if label_time is None and self.temporal:
            raise ValueError(
                "The sampler samples by time: give every pair its time (edge_label_time)."
            )
        if label_time is not None:
            label_time = torch.as_tensor(as_int64(label_time, "edge_label_time"))
        num_pos = int(src.numel())
        src_time = dst_time = label_time
        mode = None if neg_sampling is None else neg_sampling.mode.value
        generator = self._negative_generator(input_id)
        if mode == "binary":
            num_neg = math.ceil(num_pos * neg_sampling.amount)
            src = torch.cat(
                [src, self._negatives(src, src_time, src_type, "src", neg_sampling, generator)]
            )
            dst = torch.cat(
                [dst, self._negatives(dst, dst_time, dst_type, "dst", neg_sampling, generator)]
            )
            if label is None:
                label = torch.ones(num_pos)
            label = torch.cat([label, label.new_zeros((num_neg,) + tuple(label.shape[1:]))])
            if label_time is not None:
                repeats = 1 + math.ceil(neg_sampling.amount)
                src_time = dst_time = label_time.repeat(repeats)[: num_pos + num_neg]
        elif mode == "triplet":
            if label is not None:
                raise ValueError("edge_label must be None with 'triplet' negative sampling.")
            dst = torch.cat(
                [dst, self._negatives(dst, dst_time, dst_type, "dst", neg_sampling, generator)]
            )
            if label_time is not None:
                dst_time = label_time.repeat(1 + int(neg_sampling.amount))
        elif mode is not None:
            raise ValueError(f"neg_sampling has the unknown mode {mode!r}.")

        def ends(nodes: Any, times: Any) -> Tuple[np.ndarray, np.ndarray]:
            empty = np.empty(0, dtype=np.int64)
            return nodes.numpy(), empty if times is None else times.numpy()

        if not self.disjoint:
            return self._shared_pairs(
                src, dst, src_type, dst_type, num_pos, mode, metadata_of=(input_id, label, src_time)
            )
        if src_type == dst_type:
            nodes, times = ends(
                torch.cat([src, dst]), None if src_time is None else torch.cat([src_time, dst_time])
            )
            out = self.sample(src_type, nodes, times, self._call_seed(nodes))
            src_offset, dst_offset = 0, num_pos if mode == "triplet" else int(src.numel())
        else:
            src_nodes, src_times = ends(src, src_time)
            dst_nodes, dst_times = ends(dst, dst_time)
            out = _merge_subgraphs(
                self.sample(src_type, src_nodes, src_times, self._call_seed(src_nodes)),
                self.sample(dst_type, dst_nodes, dst_times, self._call_seed(dst_nodes)),
            )
            src_offset = dst_offset = 0
        # Both ends of a pair (and the negatives drawn alongside it) share one batch index.
        out = replace(out, batch={t: v % max(num_pos, 1) for t, v in out.batch.items()})
        metadata: Tuple[Any, ...]
        if mode == "triplet":
            src_index = torch.arange(num_pos)
            dst_pos_index = torch.arange(dst_offset, dst_offset + num_pos)
            dst_neg_index = torch.arange(dst_offset + num_pos, dst_offset + int(dst.numel()))
            dst_neg_index = dst_neg_index.view(-1, num_pos).t().reshape(num_pos, -1).squeeze(-1)
            metadata = (input_id, src_index, dst_pos_index, dst_neg_index, src_time)
        else:
            count = int(src.numel())
            edge_label_index = torch.stack(
                [
                    torch.arange(src_offset, src_offset + count),
                    torch.arange(dst_offset, dst_offset + count),
                ]
            )
            metadata = (input_id, edge_label_index, label, src_time)
        return self._output(out, metadata)

    def _shared_pairs(
        self,
        src: Any,
        dst: Any,
        src_type: str,
        dst_type: str,
        num_pos: int,
        mode: Optional[str],
        metadata_of: Tuple[Any, Any, Any],
    ) -> Any:
        """The pairs' ends (and negatives) sampled in one shared subgraph, as PyG samples
        them without disjoint: the ends once each (sorted; per node type when the pairs join
        two), and the pairs' indices into them."""
        import torch

        input_id, label, src_time = metadata_of
        metadata: Tuple[Any, ...]
        if src_type != dst_type:
            # Each type's ends once, sorted, all expanded in the same hops of one sample.
            src_seed, src_inverse = src.unique(return_inverse=True)
            dst_seed, dst_inverse = dst.unique(return_inverse=True)
            out = self._sample_shared({src_type: src_seed.numpy(), dst_type: dst_seed.numpy()})
            if mode == "triplet":
                dst_neg_index = dst_inverse[num_pos:].view(num_pos, -1).squeeze(-1)
                metadata = (input_id, src_inverse, dst_inverse[:num_pos], dst_neg_index, src_time)
            else:
                metadata = (input_id, torch.stack([src_inverse, dst_inverse]), label, src_time)
            return self._output(out, metadata)
        seed, inverse = torch.cat([src, dst]).unique(return_inverse=True)
        nodes = seed.numpy()
        out = self.sample(src_type, nodes, np.empty(0, dtype=np.int64), self._call_seed(nodes))
        if mode == "triplet":
            dst_neg_index = inverse[2 * num_pos :].view(num_pos, -1).squeeze(-1)
            metadata = (
                input_id,
                inverse[:num_pos],
                inverse[num_pos : 2 * num_pos],
                dst_neg_index,
                src_time,
            )
        else:
            metadata = (input_id, inverse.view(2, -1), label, src_time)
        return self._output(out, metadata)

    def _negative_generator(self, input_id: Any) -> Any:
        """The generator negatives are drawn from: one seeded by the sampler's seed and the
        pairs' input ids (the same negatives in any process), or None, torch's global one, as
        PyG draws them, when the sampler has no seed."""
        if self.seed is None:
            return None
        import torch

        ids = np.empty(0, dtype=np.int64) if input_id is None else as_int64(input_id, "input_id")
        generator = torch.Generator()
        generator.manual_seed(content_seed(self.seed ^ _NEGATIVE_STREAM, ids) % 2**32)
        return generator

    def _negatives(
        self,
        ends: Any,
        end_time: Any,
        node_type: str,
        endpoint: str,
        neg_sampling: Any,
        generator: Any,
    ) -> Any:
        """PyG's negatives for one end of the pairs: ceil(len(ends) * amount) nodes drawn
        uniformly (or by the end's weight) with replacement. With times, the k-th negative
        belongs to the positive pair k % len(ends), and a draw later than that pair's time is
        drawn again (five rounds; a node still later then is replaced by the earliest node)."""
        import torch

        num_nodes = int(self.graph.num_nodes[node_type])
        weight = neg_sampling.src_weight if endpoint == "src" else neg_sampling.dst_weight
        if weight is not None and int(weight.numel()) != num_nodes:
            raise ValueError(
                f"neg_sampling's {endpoint}_weight has {int(weight.numel())} entries, but the "
                f"node type {node_type!r} has {num_nodes} nodes."
            )
        if num_nodes == 0:
            raise ValueError(
                f"Negatives of the node type {node_type!r} cannot be drawn: it has no nodes."
            )

        def draw(count: int) -> Any:
            if weight is None:
                return torch.randint(num_nodes, (count,), generator=generator)
            return torch.multinomial(weight, count, replacement=True, generator=generator)

        count = math.ceil(int(ends.numel()) * neg_sampling.amount)
        node_time = self.arrays.node_time.get(node_type) if self.temporal else None
        if node_time is None or end_time is None:
            return draw(count)
        times = torch.from_numpy(_int64_times(node_time))
        rounds = math.ceil(neg_sampling.amount)
        pair_time = end_time.view(1, -1).expand(rounds, -1)
        out = draw(rounds * int(ends.numel())).view(rounds, -1)
        later = times[out] > pair_time
        for _ in range(5):
            missing = int(later.sum())
            if missing == 0:
                break
            out[later] = again = draw(missing)
            # (PyG keeps a redrawn node at exactly the pair's time out too.)
            later[later.clone()] = times[again] >= pair_time[later]
        else:
            if int(later.sum()):
                out[later] = times.argmin()
        return out.reshape(-1)[:count]

    def _call_seed(self, nodes: np.ndarray) -> int:
        if not self.draws_at_random():
            return 0
        if self.seed is not None:
            return content_seed(self.seed, nodes)
        import torch

        # As PyG's own sampler, from torch's global generator: one draw per call.
        return int(torch.empty((), dtype=torch.int64).random_()) % 2**32 - 2**31

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}(num_threads={self.num_threads})"


# Mixed into the sampler's seed for the negatives' generator, so that its stream is not the
# neighbour draws' one.
_NEGATIVE_STREAM = 0x6E656773


def _int64_times(node_time: Any) -> np.ndarray:
    times = np.asarray(node_time)
    return times.view(np.int64) if times.dtype.kind == "M" else times.astype(np.int64, copy=False)


def _merge_subgraphs(a: Subgraphs, b: Subgraphs) -> Subgraphs:
    """One sample of the seeds of `a` and then those of `b`, hop by hop: per node type the
    nodes `a` first reached in a hop, then those `b` did, and likewise the edges; the local
    indices of each renumbered so."""
    node_types = list(dict.fromkeys([*a.nodes, *b.nodes]))
    empty = np.empty(0, dtype=np.int64)
    nodes: Dict[str, np.ndarray] = {}
    batch: Dict[str, np.ndarray] = {}
    counts: Dict[str, np.ndarray] = {}
    where_a: Dict[str, np.ndarray] = {}
    where_b: Dict[str, np.ndarray] = {}
    for t in node_types:
        order, counts[t] = _interleave(a.num_sampled_nodes.get(t), b.num_sampled_nodes.get(t))
        na = int(a.nodes.get(t, empty).shape[0])
        position = np.empty(order.shape[0], dtype=np.int64)
        position[order] = np.arange(order.shape[0])
        where_a[t], where_b[t] = position[:na], position[na:]
        nodes[t] = np.concatenate([a.nodes.get(t, empty), b.nodes.get(t, empty)])[order]
        batch[t] = np.concatenate([a.batch.get(t, empty), b.batch.get(t, empty)])[order]
    edge_index: Dict[str, np.ndarray] = {}
    edge_counts: Dict[str, np.ndarray] = {}
    edge_pos: Optional[Dict[str, np.ndarray]] = None if a.edge_pos is None else {}
    for key in dict.fromkeys([*a.edge_index, *b.edge_index]):
        src_type, _, dst_type = key.split("__")
        order, edge_counts[key] = _interleave(
            a.num_sampled_edges.get(key), b.num_sampled_edges.get(key)
        )
        ia = a.edge_index.get(key, np.empty((2, 0), dtype=np.int64))
        ib = b.edge_index.get(key, np.empty((2, 0), dtype=np.int64))
        rows = np.concatenate([where_a[src_type][ia[0]], where_b[src_type][ib[0]]])
        cols = np.concatenate([where_a[dst_type][ia[1]], where_b[dst_type][ib[1]]])
        edge_index[key] = np.ascontiguousarray(np.stack([rows[order], cols[order]]))
        if edge_pos is not None and b.edge_pos is not None and a.edge_pos is not None:
            edge_pos[key] = np.concatenate(
                [a.edge_pos.get(key, empty), b.edge_pos.get(key, empty)]
            )[order]
    return Subgraphs(edge_index, nodes, batch, counts, edge_counts, edge_pos)


def _interleave(
    counts_a: Optional[np.ndarray], counts_b: Optional[np.ndarray]
) -> Tuple[np.ndarray, np.ndarray]:
    """The order that takes the items of a's and b's concatenation hop by hop (a's items of
    a hop, then b's), and the merged counts per hop."""
    ca = np.zeros(0, dtype=np.int64) if counts_a is None else np.asarray(counts_a, np.int64)
    cb = np.zeros(0, dtype=np.int64) if counts_b is None else np.asarray(counts_b, np.int64)
    hops = max(ca.shape[0], cb.shape[0])
    ca = np.pad(ca, (0, hops - ca.shape[0]))
    cb = np.pad(cb, (0, hops - cb.shape[0]))
    start_a = np.concatenate([[0], np.cumsum(ca)])
    start_b = np.concatenate([[0], np.cumsum(cb)]) + start_a[-1]
    parts = []
    for h in range(hops):
        parts.append(np.arange(start_a[h], start_a[h + 1]))
        parts.append(np.arange(start_b[h], start_b[h + 1]))
    order = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    return order.astype(np.int64), ca + cb


def _edge_ids_of(sampler: VelmoraSampler) -> Dict[EdgeType, Optional[np.ndarray]]:
    """Per edge type, the data's id of every position of the sampler's `row` (None where it
    is the position itself): `Graph.edge_id`, through the graph store's own order for a pair
    of stores."""
    graph = sampler.graph
    out: Dict[EdgeType, Optional[np.ndarray]] = {}
    for edge_type in graph.edge_types:
        e = (edge_type[0], edge_type[1], edge_type[2])
        key = edge_type_key(e)
        ids = graph.edge_id.get(key)
        num_edges = int(graph.row[key].shape[0])
        if ids is not None:
            ids = as_int64(ids, f"edge_id of {key!r}")
            if ids.shape != (num_edges,):
                raise ValueError(
                    f"edge_id of edge type {key!r} has shape {ids.shape}, but its row has "
                    f"{num_edges} entries: it needs one edge id per position of row."
                )
        order = (sampler.store_positions or {}).get(e)
        if order is not None:
            ids = order if ids is None else order[ids]
        moved = sampler._row_order.get(e)
        if moved is not None:  # the sampler's row reordered (by edge time)
            ids = moved if ids is None else ids[moved]
        if ids is not None and _is_identity(ids):
            ids = None
        out[e] = ids
    return out


def _is_identity(ids: np.ndarray, chunk: int = 1 << 20) -> bool:
    """ids == arange(len(ids)), a chunk at a time (no temporary the size of the graph)."""
    for start in range(0, ids.shape[0], chunk):
        part = ids[start : start + chunk]
        if not np.array_equal(part, np.arange(start, start + part.shape[0])):
            return False
    return True


def subgraph_kind(subgraph_type: Any) -> Any:
    """The name of a subgraph type, a string or PyG's `SubgraphType`."""
    return getattr(subgraph_type, "value", subgraph_type)


def warn_unjoined(graph: Graph, homogeneous: bool) -> None:
    """Warns of the edge types a bidirectional sample leaves directed, as PyG does."""
    if homogeneous:
        return
    edge_types = [(e[0], e[1], e[2]) for e in graph.edge_types]
    for edge_type in unjoined_edge_types(edge_types):
        warnings.warn(
            f"subgraph_type='bidirectional' leaves the edge type {edge_type} directed: it has "
            f"no reverse edge type (one named 'rev_{edge_type[1]}', or the only edge type "
            f"from {edge_type[2]!r} to {edge_type[0]!r}).",
            UserWarning,
            stacklevel=3,
        )


def _refuse_modes(replace: bool, directed: bool, subgraph_type: Any, weight_attr: Any) -> None:
    kind = subgraph_kind(subgraph_type)
    if kind not in ("directional", "bidirectional", "induced"):
        _refuse(
            "subgraph_type",
            subgraph_type,
            "it is 'directional' (the sampled edges), 'bidirectional' (those and their "
            "reversals) or 'induced' (every edge between the sampled nodes).",
        )


_REGISTERED: List[bool] = []


def _register_as_base_sampler() -> None:
    """Makes VelmoraSampler a virtual subclass of PyG's BaseSampler, once PyG is imported
    (velmora_gnn itself imports without PyG)."""
    if _REGISTERED:
        return
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            base = importlib.import_module("torch_geometric.sampler").BaseSampler
    except ImportError:
        return
    base.register(VelmoraSampler)
    _REGISTERED.append(True)
