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
import datetime
import hashlib
import importlib
import os
import threading
import warnings
from dataclasses import replace
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._arrays import _SECONDS, as_int64, as_time
from ._sampling import EdgeType, Engines, GraphArrays, SampleRequest, Subgraphs, engine_class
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


def _data_structure(data: Any, time_attr: Optional[str]) -> Graph:
    """The graph to sample from a homogeneous `Data`: one node type, one edge type."""
    if "edge_index" not in data:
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
    edges = {EDGE: as_int64(data.edge_index, "data.edge_index", ndim=2)}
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

    Takes the arguments of `torch_geometric.sampler.NeighborSampler` that velmora samples
    with (the others are refused, naming the argument), and, keyword-only:

    - `time_windows`: per edge type, one (start, end) window per hop, as `NeighborLoader`
      takes them.
    - `num_threads`: the threads of one sample call (by default min(4, usable cores)).
    - `seed`: where a request draws at random (fan-outs over untimed neighbours,
      temporal_strategy="uniform"), a call's draws are a function of this seed and the call's
      seed nodes; None draws each call's seed from torch's global generator, as PyG's own
      sampler does. `NeighborLoader` gives every batch a seed of its own instead.

    Every seed gets a subgraph of its own (disjoint sampling). `sample_from_nodes` returns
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
        graph, kind, positions = structure_of(data, time_attr)
        temporal = bool(graph.node_time) if kind == "graph" else time_attr is not None
        if not temporal and not disjoint:
            _refuse(
                "disjoint",
                disjoint,
                "velmora samples a subgraph of its own for every seed. "
                "Pass disjoint=True (temporal sampling, with time_attr, is always disjoint, "
                "as in PyG).",
            )
        self.graph = graph
        self.kind = kind
        self.temporal = temporal
        self.time_attr = time_attr
        self.num_threads = int(num_threads)
        self.seed = None if seed is None else int(seed)
        self.engines = Engines(engine_class(), self.num_threads)
        self.request = _make_request(
            num_neighbors, time_windows, graph, "", temporal, temporal_strategy
        )
        if self.request.temporal_strategy == "uniform" and self.engines.is_module():
            _refuse(
                "temporal_strategy",
                temporal_strategy,
                "it samples with velmora.NeighborSampler (velmora_gnn._sampling.SAMPLER), which "
                "takes the latest neighbours up to the seed's time; pass "
                "temporal_strategy='last', or sample with velmora_gnn's own sampler.",
            )
        self.arrays = GraphArrays(
            list(graph.node_types),
            [tuple(e) for e in graph.edge_types],  # type: ignore[misc]
            dict(graph.colptr),
            dict(graph.row),
            dict(graph.node_time) if temporal else {},
        )
        self.store_positions: Optional[Dict[EdgeType, Optional[np.ndarray]]] = positions
        self._data = data
        self._lock = threading.Lock()
        self._permutation: Any = None
        self._edge_ids: Optional[Dict[EdgeType, Optional[np.ndarray]]] = None
        _register_as_base_sampler()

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
        import torch
        from torch_geometric.sampler import HeteroSamplerOutput, SamplerOutput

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
        node = {t: torch.from_numpy(v) for t, v in out.nodes.items()}
        batch = {t: torch.from_numpy(v) for t, v in out.batch.items()}
        edge_types = [tuple(e) for e in self.graph.edge_types]
        keys = [edge_type_key(e) for e in self.graph.edge_types]
        index = {e: torch.from_numpy(out.edge_index[k]) for e, k in zip(edge_types, keys)}
        edge = (
            None
            if out.edge_pos is None
            else {e: torch.from_numpy(out.edge_pos[k]) for e, k in zip(edge_types, keys)}
        )
        num_nodes = {t: v.tolist() for t, v in out.num_sampled_nodes.items()}
        num_edges = {e: out.num_sampled_edges[k].tolist() for e, k in zip(edge_types, keys)}
        metadata = (inputs.input_id, inputs.time)
        if self._homogeneous():
            return SamplerOutput(
                node=node[NODE],
                row=index[EDGE][0],
                col=index[EDGE][1],
                edge=None if edge is None else edge[EDGE],
                batch=batch[NODE],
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
            num_sampled_nodes=num_nodes,
            num_sampled_edges=num_edges,
            metadata=metadata,
        )

    def sample_from_edges(self, index: Any, neg_sampling: Any = None) -> Any:
        raise NotImplementedError(
            "VelmoraSampler samples from seed nodes only (link prediction loaders are not "
            "available)."
        )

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


def _refuse_modes(replace: bool, directed: bool, subgraph_type: Any, weight_attr: Any) -> None:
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
