"""`NeighborLoader`: PyTorch Geometric's temporal `NeighborLoader`, on velmora's sampler.

A PyG training script switches by changing one import::

    from velmora_gnn import NeighborLoader   # was: from torch_geometric.loader import ...

    loader = NeighborLoader(data, num_neighbors=[20, 10], input_nodes=("customer", ids),
                            input_time=times, time_attr="time", temporal_strategy="last",
                            batch_size=512, shuffle=True, num_workers=4)
    for batch in loader:        # a HeteroData, as PyG's loader yields it
        ...

A temporal batch holds one subgraph per seed (disjoint sampling; without time, one subgraph
shared by the batch's seeds unless `disjoint=True`, as in PyG), with what PyG's loader puts into a
batch: `n_id`, `batch`, every node attribute sliced (`x`, the time attribute, `y`, ...),
`edge_index` per edge type (row 0 the sampled neighbour, row 1 the node it was sampled for),
`e_id` (each sampled edge's position in the data's own edge list) and every edge attribute
sliced, `num_sampled_nodes` and `num_sampled_edges` per hop, and on the seed type `input_id`,
`seed_time` and `batch_size`. See docs/loader.md for every argument.

The loader is a `torch.utils.data.DataLoader`, as PyG's is: `loader(index)` gives the batch of
those input positions, `loader.dataset` is the range of them, `collate_fn` and `filter_fn` are
PyG's, and PyG's `ZipLoader`, `CachedLoader` and `PrefetchLoader` take it. It samples with a
`VelmoraSampler` (the `neighbor_sampler` argument, or one it makes). The module imports torch;
PyG is imported when a loader is made over PyG data or yields `HeteroData`.
"""

from __future__ import annotations

import copy
import multiprocessing
import warnings
import weakref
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
    Set,
    Tuple,
    TypeVar,
    Union,
    cast,
    overload,
)

import numpy as np
from torch.utils.data import DataLoader

from ._arguments import _is_array, _is_int, _refuse, _refuse_modes, _to_numpy
from ._arrays import as_int64, as_time, convert_time
from ._batches import BatchItem, BatchMaker, EpochBatches, RowJob, take_rows
from ._packing import PackedBatch, forget_kept_buffers
from ._sampling import EdgeType
from ._shared_arrays import ArraySlot, adopt_moved_arrays, move_to_shared_memory, numpy_view
from ._structure import EDGE, NODE, _has_pyg, _pyg_data
from .graph import Graph, edge_type_key
from .sampler import VelmoraSampler, content_seed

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


def torch_cuda_available() -> bool:
    import torch

    return bool(torch.cuda.is_available())


# Per storage class, the field names it sets through a property of its own (PyG's
# `num_nodes`, `edge_index`, ...), which `_write_fields` leaves to the class.
_PROPERTY_FIELDS: Dict[Tuple[type, str], bool] = {}


def _write_fields(store: Any, fields: Dict[str, Any]) -> None:
    """`store[key] = value` for every field, as PyG's storage does it (None removes the key),
    but into its mapping at once where nothing else would happen: the store caches no
    attribute kinds yet (a fresh copy has none) and the name is no property of its class.
    Anything else goes through `setattr`."""
    mapping = store.__dict__.get("_mapping")
    plain = isinstance(mapping, dict) and "_cached_attr" not in store.__dict__
    cls = type(store)
    for key, value in fields.items():
        if plain and key[:1] != "_":
            special = _PROPERTY_FIELDS.get((cls, key))
            if special is None:
                special = _PROPERTY_FIELDS[(cls, key)] = isinstance(
                    getattr(cls, key, None), property
                )
            if not special:
                if value is None:
                    mapping.pop(key, None)
                else:
                    mapping[key] = value
                continue
        setattr(store, key, value)


class _BatchDataset:
    """The dataset of the DataLoader that runs a loader's workers: its items are whole
    batches, (epoch, index, seed positions, sampler seed), handed out by `EpochBatches`."""

    def __init__(self, maker: BatchMaker):
        self.maker = maker

    def __getitem__(self, item: BatchItem) -> PackedBatch:
        return self.maker[item]

    def __len__(self) -> int:
        return int(self.maker.input_nodes.shape[0])


class _WorkerCollate:
    """What a NeighborLoader is in another process it was pickled into: its `collate_fn`,
    which samples the batch of some input positions and returns it packed, for `filter_fn`
    in the loader's own process."""

    def __init__(
        self,
        maker: BatchMaker,
        draws: bool,
        seed: Optional[int],
        num_inputs: int,
        filter_per_worker: bool = False,
    ):
        self.maker = maker
        self.draws = draws
        self.seed = seed
        self.num_inputs = num_inputs
        self.filter_per_worker = filter_per_worker

    def collate_fn(self, index: Any) -> PackedBatch:
        from torch.utils.data import get_worker_info

        if self.filter_per_worker:
            # (The wrapper, PyG's ZipLoader say, would hand the packed batch on unfinished.)
            raise RuntimeError(
                "A NeighborLoader's batches are finished in the process the loader was made "
                "in, not in a worker: give the loader that wraps it filter_per_worker=False."
            )

        positions = as_int64(_to_numpy(index, "index"), "index").reshape(-1)
        if positions.size and (int(positions.min()) < 0 or int(positions.max()) >= self.num_inputs):
            raise IndexError(
                f"index holds positions outside [0, {self.num_inputs}), the loader's input nodes."
            )
        seed = 0
        if self.draws:
            if self.seed is None:
                raise RuntimeError(
                    "A NeighborLoader without a seed samples at random only in the process it "
                    "was made in; give it seed= to sample in another process."
                )
            seed = content_seed(self.seed, positions)
        in_worker = get_worker_info() is not None
        return self.maker.make((0, 0, positions, seed), shared=in_worker, gather=True)

    def filter_fn(self, out: Any) -> Any:
        raise RuntimeError(
            "A NeighborLoader's batches are finished in the process the loader was made in: "
            "run its filter_fn there (filter_per_worker=False)."
        )


class _Collate:
    """The loader's `collate_fn` as the DataLoader keeps it: the loader's bound method would
    make the loader refer to itself, and a loader that is let go of would then keep its
    sampler's threads and buffers until the garbage collector runs."""

    def __init__(self, loader: Any):
        self._loader = weakref.ref(loader)

    def __call__(self, index: Any) -> Any:
        loader = self._loader()
        if loader is None:
            raise RuntimeError("The NeighborLoader of this collate_fn is gone.")
        return type(loader).collate_fn(loader, index)

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # Into another process as the loader's own collate_fn (see NeighborLoader.__reduce__).
        return getattr, (self._loader(), "collate_fn")


class _Source:
    """What the loader reads from `data`: the node and edge attribute tables to slice (an edge
    table along the axis PyG concatenates it on), and how to make the output of one batch.

    A table of a torch dtype NumPy lacks (bfloat16, ...) is read as a same-size integer view,
    and `torch_dtypes[(owner, name)]` holds its dtype, to view the batch's rows as again.
    Attributes that are no arrays but that PyG slices by indexing (a torch_frame
    `TensorFrame`) are in `indexed[(owner, name)]`, sliced in the main process by the batch's
    node or edge ids. `slots` are the places in `data` that hold the arrays read (for
    `move_to_shared_memory`), `originals` what they held when the loader was made (for
    `adopt_moved_arrays`); the other places of `slots` are the sampler's graph's, when it made
    one from the data.
    """

    def __init__(self, data: Any, sampler: VelmoraSampler):
        self.kind = sampler.kind
        self.graph = graph = sampler.graph
        self.temporal = sampler.temporal
        self.time_name = sampler.time_attr or "time"
        self.pyg_data: Any = None
        self.stores: Any = None
        self.template: Any = None
        self.node_attrs: Dict[str, Dict[str, np.ndarray]] = {t: {} for t in graph.node_types}
        self.edge_attrs: Dict[EdgeType, Dict[str, np.ndarray]] = {}
        self.edge_attr_axes: Dict[Tuple[EdgeType, str], int] = {}
        self.indexed: Dict[Tuple[Any, str], Any] = {}
        self.torch_dtypes: Dict[Tuple[Any, str], Any] = {}
        self.slots: List[ArraySlot] = []
        self.originals: List[Any] = []
        if self.kind == "graph":
            for t, table in graph.x.items():
                self.node_attrs[t]["x"] = self._table(table, t, "x", f"x of {t!r}")
            for t, times in graph.node_time.items():
                self.node_attrs[t][self.time_name] = np.asarray(times)
            for tables in (graph.colptr, graph.row, graph.node_time, graph.edge_id, graph.x):
                self.slots += [ArraySlot(tables, key, public=True) for key in tables]
            self.originals = [slot.get() for slot in self.slots]
            return
        if self.kind in ("stores", "homo_stores"):
            # The features stay in the feature store, which gives each batch its rows.
            self.stores = tuple(data)
            self._own_graph_slots()
            return
        self.pyg_data = data
        homogeneous = self.kind == "homo"
        node_stores = {NODE: data._store} if homogeneous else {t: data[t] for t in data.node_types}
        edge_stores = {EDGE: data._store} if homogeneous else {e: data[e] for e in data.edge_types}
        for t, store in node_stores.items():
            for key, value in store.items():
                if key in ("num_nodes", "edge_index") or not store.is_node_attr(key):
                    continue
                label = f"data.{key}" if homogeneous else f"data[{t!r}].{key}"
                if self._sliced_by_index(t, key, value, label):
                    continue
                self.node_attrs[t][key] = self._table(value, t, key, label)
                self.slots.append(ArraySlot(store, key, public=True))
        edge_slots = []
        for e, store in edge_stores.items():
            for key, value in store.items():
                if key == "edge_index" or not store.is_edge_attr(key):
                    continue
                if homogeneous and (key in self.node_attrs[NODE] or (NODE, key) in self.indexed):
                    continue
                label = f"data.{key}" if homogeneous else f"data[{e}].{key}"
                if self._sliced_by_index(e, key, value, label):
                    continue
                table = self._table(value, e, key, label)
                axis = int(data.__cat_dim__(key, value, store))
                self.edge_attrs.setdefault(e, {})[key] = table
                self.edge_attr_axes[(e, key)] = axis % max(table.ndim, 1)
                edge_slots.append(ArraySlot(store, key, public=True))
        # Every node and edge attribute of the data is replaced in each batch (those left out
        # below, too: a batch never carries an attribute whole).
        replaced = set(self.indexed)
        for t, attrs in self.node_attrs.items():
            replaced |= {(t, key) for key in attrs}
        for e, attrs in self.edge_attrs.items():
            replaced |= {(e, key) for key in attrs}
        if (self.edge_attrs or any(isinstance(k[0], tuple) for k in self.indexed)) and (
            sampler.engines.is_module()
        ):
            names = ", ".join(
                f"{key!r} of {e}"
                for e, key in [
                    *self.edge_attr_axes,
                    *(k for k in self.indexed if isinstance(k[0], tuple)),
                ]
            )
            warnings.warn(
                f"NeighborLoader leaves out the edge attributes {names}, and its batches have "
                f"no e_id: it samples with velmora.NeighborSampler "
                f"(velmora_gnn._sampling.SAMPLER), which does not return the ids of the edges "
                f"it samples.",
                UserWarning,
                stacklevel=4,
            )
            self.edge_attrs, self.edge_attr_axes, edge_slots = {}, {}, []
            self.indexed = {k: v for k, v in self.indexed.items() if not isinstance(k[0], tuple)}
        self.slots += edge_slots
        self.originals = [slot.get() for slot in self.slots]
        self._own_graph_slots()
        # A template batch: the data's other attributes, shallow-copied, without the node and
        # edge attributes every batch replaces.
        template = copy.copy(data)
        for owner, key in replaced:
            store = template._store if homogeneous else template[owner]
            if key in store:
                del store[key]
        for e in edge_stores:
            store = template._store if homogeneous else template[e]
            if "edge_index" in store:
                del store["edge_index"]
        self.template = template

    def _own_graph_slots(self) -> None:
        # The graph the sampler made from the data is the loader's own.
        graph = self.graph
        for tables in (graph.colptr, graph.row, graph.node_time, graph.edge_id):
            self.slots += [ArraySlot(tables, key) for key in tables]

    def _sliced_by_index(self, owner: Any, name: str, value: Any, label: str) -> bool:
        """Whether `value` is an attribute that PyG slices by indexing rather than as an array
        (a TensorFrame), kept in `indexed`; refuses what PyG cannot slice (a list, ...)."""
        if _is_array(value):
            return False
        if type(value).__name__ == "TensorFrame":
            self.indexed[(owner, name)] = value
            return True
        raise TypeError(
            f"{label} is a {type(value).__name__} with one entry per "
            f"{'edge' if isinstance(owner, tuple) else 'node'}, which a batch cannot slice "
            f"(PyG refuses it too): store it as a tensor or a NumPy array, or keep it "
            f"outside the data."
        )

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


def _edge_ids(sampler: VelmoraSampler) -> Dict[str, Optional[np.ndarray]]:
    """Per edge type key, the caller's id of every position of `row` (None where it is the
    position itself, so that batches then use the sampler's positions as they are)."""
    return {edge_type_key(e): ids for e, ids in sampler.edge_ids().items()}


def _start_method(context: Any) -> str:
    """The start method of the DataLoader's workers: its `multiprocessing_context` (a name or a
    context), or the default one."""
    if context is None:
        return multiprocessing.get_context().get_start_method()
    if isinstance(context, str):
        return context
    return str(context.get_start_method())


if TYPE_CHECKING:  # pragma: no cover

    class _DataLoader(Generic[BatchT]):
        """What the loader uses of torch's DataLoader to a type checker that does not analyse
        torch (see pyproject.toml): a class with an unknown base would have every attribute,
        and what iterating it yields would be unknown too."""

        num_workers: int

        def __init__(self, *args: Any, **kwargs: Any) -> None: ...

else:
    _DataLoader = DataLoader


class NeighborLoader(_DataLoader[BatchT]):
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
        num_threads: Optional[int] = ...,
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
        num_threads: Optional[int] = ...,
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
        num_threads: Optional[int] = ...,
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
        num_threads: Optional[int] = ...,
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
        num_threads: Optional[int] = ...,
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
        num_threads: Optional[int] = None,
        output: str = "auto",
        **kwargs: Any,
    ) -> None:
        if input_time is not None and time_attr is None and not isinstance(data, Graph):
            raise ValueError(
                "Received conflicting 'input_time' and 'time_attr' arguments: 'input_time' is "
                "set while 'time_attr' is not set."
            )
        if neighbor_sampler is None:
            _refuse_modes(replace, directed, subgraph_type, weight_attr)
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
        num_workers = kwargs.get("num_workers", 0)
        if num_threads is None:
            # Each worker samples on one thread: the workers are the parallelism.
            num_threads = 1 if _is_int(num_workers) and num_workers > 0 else None

        if neighbor_sampler is None:
            sampler = VelmoraSampler(
                data,
                num_neighbors,
                replace=replace,
                subgraph_type=subgraph_type,
                disjoint=disjoint,
                temporal_strategy=temporal_strategy,
                time_attr=time_attr,
                weight_attr=weight_attr,
                is_sorted=is_sorted,
                directed=directed,
                time_windows=time_windows,
                num_threads=num_threads,
                seed=seed,
            )
        else:
            sampler = neighbor_sampler
        source = _Source(data, sampler)
        graph = sampler.graph
        temporal = sampler.temporal
        if input_nodes is None and source.kind in ("homo", "homo_stores"):
            input_nodes = NODE
        elif source.kind in ("homo", "homo_stores") and not isinstance(input_nodes, str):
            input_nodes = (NODE, input_nodes)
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
        request = sampler.request_for(input_type)

        if output == "auto":
            output = "hetero_data" if source.kind != "graph" or _has_pyg() else "plain"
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

        # As PyG's loader, a DataLoader over the positions of the input nodes, whose
        # collate_fn samples the batch of the positions it is given (ZipLoader and
        # `loader(index)` use it). Iterating does not go through it: see __iter__.
        super().__init__(
            range(int(nodes.shape[0])),
            batch_size=int(batch_size),
            shuffle=shuffle,
            sampler=order,
            drop_last=drop_last,
            collate_fn=_Collate(self),
            **kwargs,
        )
        self.data = data
        self.neighbor_sampler = sampler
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
        self.seed = seed
        self.output = output
        self.num_threads = sampler.num_threads
        # As the DataLoader does, pinning is skipped where there is no GPU to copy to.
        self._pin_memory = bool(kwargs.get("pin_memory", False)) and torch_cuda_available()
        self._source = source
        self._maker = BatchMaker(
            graph=sampler.arrays,
            request=request,
            engines=sampler.engines,
            # The seeds are read here, once: copies (one int64 per seed), never views of the
            # caller's arrays that workers might see other values of than this process.
            input_nodes=nodes.copy(),
            input_time=None if times is None else times.copy(),
            input_id=ids.copy(),
            node_attrs=source.node_attrs,
            gather_in_worker=self.filter_per_worker,
            edge_ids=_edge_ids(sampler),
            edge_attrs=source.edge_attrs,
            edge_attr_axes=source.edge_attr_axes,
            bidirectional=sampler.subgraph_type == "bidirectional",
            homogeneous=source.kind in ("homo", "homo_stores"),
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
            nodes.shape[0],
            int(batch_size),
            shuffle,
            drop_last,
            seed,
            order,
            draws=sampler.draws_at_random(),
            generator=kwargs.get("generator"),
        )
        # The workers whose buffers this process keeps mapped; persistent ones live as long as
        # the loader, and their mappings go with it.
        self._worker_pids: Set[int] = set()
        weakref.finalize(self, forget_kept_buffers, self._worker_pids)
        self._loader = DataLoader(
            _BatchDataset(self._maker),
            batch_size=None,
            sampler=self._batches,
            collate_fn=_identity,
            **kwargs,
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

    def __call__(self, index: Any) -> BatchT:
        """The batch of the input nodes at positions `index` (a list or tensor of positions
        among the loader's input nodes), as PyG's loaders give it."""
        out = self.collate_fn(index)
        if not self.filter_per_worker:
            out = self.filter_fn(out)
        return cast(BatchT, out)

    def collate_fn(self, index: Any) -> Any:
        """Samples the batch of the input positions `index`, as PyG's `NodeLoader.collate_fn`:
        the finished batch where `filter_per_worker` is True, else what `filter_fn` finishes.

        Its random draws, where the request draws, follow from the loader's seed and the
        positions themselves (not from a batch index, which an index list does not have).
        """
        from torch.utils.data import get_worker_info

        positions = as_int64(_to_numpy(index, "index"), "index").reshape(-1)
        count = self.num_inputs
        if positions.size and (int(positions.min()) < 0 or int(positions.max()) >= count):
            raise IndexError(
                f"index holds positions outside [0, {count}), the loader's input nodes."
            )
        seed = 0
        if self.neighbor_sampler.draws_at_random():
            base = self.seed if self.seed is not None else self._draw_seed()
            seed = content_seed(base, positions)
        in_worker = get_worker_info() is not None
        packed = self._maker.make((0, 0, positions, seed), shared=in_worker, gather=True)
        return self.filter_fn(packed) if self.filter_per_worker else packed

    def filter_fn(self, out: Any) -> Any:
        """A batch from what `collate_fn` returned (a finished batch is returned as it is)."""
        return self._finish(out) if isinstance(out, PackedBatch) else out

    def _draw_seed(self) -> int:
        import torch

        generator = self._batches.generator
        return int(torch.empty((), dtype=torch.int64).random_(generator=generator))

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # A loader that crosses into another process (PyG's ZipLoader with spawn workers
        # sends its loaders' collate_fn) goes as what its collate_fn needs there: pickling
        # the caller's data would move its tensors' storage into shared memory under the
        # NumPy views the loader reads.
        return _WorkerCollate, (
            self._maker,
            self.neighbor_sampler.draws_at_random(),
            self.seed,
            self.num_inputs,
            self.filter_per_worker,
        )

    def __iter__(self) -> Iterator[BatchT]:
        # Another loader over the same data may have moved its arrays into shared memory
        # since this one was made (see __init__): read the moved ones.
        source = self._source
        source.originals = adopt_moved_arrays(self._maker.array_slots(), source.originals)
        self._batches.begin_pass()
        if self.num_workers == 0:
            yield from self._in_process()
            return
        workers = self._worker_pids
        try:
            for packed in self._loader:
                if packed.token is not None:
                    workers.add(packed.token[0])
                yield self._finish(packed)
        finally:
            if not self._loader.persistent_workers:
                # Those workers are gone; their buffers' mappings are kept no longer.
                forget_kept_buffers(workers)
                workers.clear()

    def _in_process(self) -> Iterator[BatchT]:
        """The batches made in this process, two at a time: this thread and num_threads - 1
        helpers take the rows of one batch while another helper samples the next and builds
        its batch around the buffer its rows will fill. velmora_gnn's sampler and NumPy's take
        both let go of the interpreter lock, so the two overlap. Nothing runs between two
        steps: each batch is complete, and the next one sampled, before it is handed out."""
        from concurrent.futures import ThreadPoolExecutor

        items = iter(self._batches)
        item = next(items, None)
        if item is None:
            return
        # The gather takes its rows on the loader's threads too: this one and num_threads - 1
        # helpers (the sampler's own threads are busy only while it samples).
        parts = self.num_threads
        with (
            ThreadPoolExecutor(1, thread_name_prefix="velmora-sample") as sampling,
            ThreadPoolExecutor(max(parts - 1, 1), thread_name_prefix="velmora-gather") as gathering,
        ):
            current: Optional[Tuple[Any, List[RowJob]]] = self._prepare(item)
            while current is not None:
                batch, rows = current
                item = next(items, None)
                following = None if item is None else sampling.submit(self._prepare, item)
                take_rows(rows, gathering, parts)
                if isinstance(batch, PackedBatch):  # (pinned: built once its rows are in)
                    batch = self._assemble(batch.pin_memory())
                current = None if following is None else following.result()
                yield cast(BatchT, batch if self.transform is None else self.transform(batch))

    def _prepare(self, item: BatchItem) -> Tuple[Any, List[RowJob]]:
        """Samples and packs the batch `item`, and builds the batch over its buffer (whose
        attribute rows the returned jobs fill in); a batch to pin stays packed."""
        packed, rows = self._maker.sample_and_pack(item, shared=False, gather=True)
        return (packed if self._pin_memory else self._assemble(packed)), rows

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}()"

    # -- the main process's part of a batch ------------------------------------------------

    def _finish(self, packed: PackedBatch) -> BatchT:
        out = self._assemble(packed)
        return cast(BatchT, out if self.transform is None else self.transform(out))

    def _assemble(self, packed: PackedBatch) -> Any:
        """The batch (a HeteroData, Data or HeteroBatch) over the arrays of `packed`."""
        tensors = packed.unpack()
        attrs = self._attributes(packed, tensors)
        if self.output == "plain":
            return self._plain(packed, tensors, attrs)
        return self._hetero_data(packed, tensors, attrs)

    def _attributes(
        self, packed: PackedBatch, tensors: Dict[Any, "torch.Tensor"]
    ) -> Dict[Tuple[Any, str], Any]:
        """The batch's node and edge attributes by (node or edge type, name): gathered where
        the batch was made, or here."""
        attrs = self._gathered(packed, tensors)
        for (owner, name), value in self._source.indexed.items():
            key = ("e_id", owner) if isinstance(owner, tuple) else ("n_id", owner)
            if key in tensors:
                attrs[(owner, name)] = value[tensors[key]]
        return attrs

    def _gathered(
        self, packed: PackedBatch, tensors: Dict[Any, "torch.Tensor"]
    ) -> Dict[Tuple[Any, str], Any]:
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
        """The batch as PyG's loader gives it: a HeteroData, or a Data for a homogeneous
        graph (a Data, or stores without node types)."""
        source = self._source
        graph = self.graph
        homogeneous = source.kind in ("homo", "homo_stores")
        if source.template is None:  # a Graph or stores: a batch of its types, made once
            pyg = _pyg_data()
            source.template = pyg.Data() if homogeneous else pyg.HeteroData()
            for key in [] if homogeneous else [*graph.node_types, *graph.edge_types]:
                source.template[key]  # noqa: B018 (makes the store)
        out = copy.copy(source.template)
        if source.stores is not None:
            attrs = {**attrs, **self._store_rows(tensors)}
        data = source.pyg_data
        # Every field of a store collected first, in the order the fields are set, and written
        # in one go (`_write_fields`): PyG's attribute assignment costs microseconds a field,
        # and a batch has dozens.
        fields: Dict[Any, Dict[str, Any]] = {}

        def field_of(owner: Any) -> Dict[str, Any]:
            key = NODE if homogeneous else owner
            found = fields.get(key)
            if found is None:
                found = fields[key] = {}
            return found

        for t in graph.node_types:
            n_id = tensors[("n_id", t)]
            if data is None or "num_nodes" in (data._store if homogeneous else data[t]):
                field_of(t)["num_nodes"] = int(n_id.shape[0])
        for edge_type in graph.edge_types:
            field_of(edge_type)["edge_index"] = tensors[("edge_index", edge_type)]
        for (owner, name), value in attrs.items():
            field_of(owner)[name] = value
        for t in graph.node_types:
            node = field_of(t)
            node["n_id"] = tensors[("n_id", t)]
            if ("batch", t) in tensors:
                node["batch"] = tensors[("batch", t)]
            node["num_sampled_nodes"] = packed.num_sampled_nodes.get(t)
        for edge_type in graph.edge_types:
            edge = field_of(edge_type)
            if ("e_id", edge_type) in tensors:
                edge["e_id"] = tensors[("e_id", edge_type)]
            edge["num_sampled_edges"] = packed.num_sampled_edges.get(edge_type)
        seeds = field_of(self.input_type)
        seeds["input_id"] = tensors[("input_id",)]
        if ("seed_time",) in tensors:
            seeds["seed_time"] = tensors[("seed_time",)]
        seeds["batch_size"] = int(tensors[("input_id",)].shape[0])
        if homogeneous:
            _write_fields(out._store, fields[NODE])
            return out
        node_stores = out.__dict__.get("_node_store_dict", {})
        edge_stores = out.__dict__.get("_edge_store_dict", {})
        for owner, owned in fields.items():
            store = (edge_stores if isinstance(owner, tuple) else node_stores).get(owner)
            _write_fields(store if store is not None else out[owner], owned)
        return out

    def _store_rows(self, tensors: Dict[Any, "torch.Tensor"]) -> Dict[Tuple[Any, str], Any]:
        """Every feature of a feature store, at the batch's nodes, in one multi_get_tensor
        call (a remote store answers the batch's lookups together)."""
        feature_store = self._source.stores[0]
        wanted = []
        for attr in feature_store.get_all_tensor_attrs():
            t = NODE if attr.group_name is None else attr.group_name
            if ("n_id", t) in tensors:
                attr.index = tensors[("n_id", t)]
                wanted.append((t, attr))
        values = feature_store.multi_get_tensor([attr for _, attr in wanted])
        return {(t, attr.attr_name): value for (t, attr), value in zip(wanted, values)}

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
            batch={t: tensors[("batch", t)] for t in graph.node_types if ("batch", t) in tensors},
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
