"""What a loader reads: the attribute tables of its data (`_Source`), and its seeds, from
`input_nodes`, `input_id` and `input_time`."""

from __future__ import annotations

import copy
import warnings
from typing import Any, Dict, List, Optional, Set, Tuple

import numpy as np

from ._arguments import _is_array, _to_numpy
from ._arrays import as_int64, as_time, convert_time
from ._batches import BatchMaker
from ._sampling import EdgeType, SampleRequest
from ._shared_arrays import ArraySlot, numpy_view
from ._structure import EDGE, NODE
from .graph import Graph, edge_type_key
from .sampler import VelmoraSampler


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
            self._read_graph()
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
        self._read_node_attrs(node_stores, homogeneous)
        edge_slots = self._read_edge_attrs(data, edge_stores, homogeneous)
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
        self.template = self._template(data, replaced, edge_stores, homogeneous)

    def _read_graph(self) -> None:
        """The tables of a velmora_gnn.Graph: its features and node times, in its own arrays."""
        graph = self.graph
        for t, table in graph.x.items():
            self.node_attrs[t]["x"] = self._table(table, t, "x", f"x of {t!r}")
        for t, times in graph.node_time.items():
            self.node_attrs[t][self.time_name] = np.asarray(times)
        for tables in (graph.colptr, graph.row, graph.node_time, graph.edge_id, graph.x):
            self.slots += [ArraySlot(tables, key, public=True) for key in tables]
        self.originals = [slot.get() for slot in self.slots]

    def _read_node_attrs(self, node_stores: Dict[str, Any], homogeneous: bool) -> None:
        """Every node attribute of PyG data, by node type."""
        for t, store in node_stores.items():
            for key, value in store.items():
                if key in ("num_nodes", "edge_index") or not store.is_node_attr(key):
                    continue
                label = f"data.{key}" if homogeneous else f"data[{t!r}].{key}"
                if self._sliced_by_index(t, key, value, label):
                    continue
                self.node_attrs[t][key] = self._table(value, t, key, label)
                self.slots.append(ArraySlot(store, key, public=True))

    def _read_edge_attrs(
        self, data: Any, edge_stores: Dict[EdgeType, Any], homogeneous: bool
    ) -> List[ArraySlot]:
        """Every edge attribute of PyG data, by edge type, with the axis PyG concatenates it
        on; returns the places that hold them."""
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
        return edge_slots

    def _template(
        self,
        data: Any,
        replaced: Set[Tuple[Any, str]],
        edge_stores: Dict[EdgeType, Any],
        homogeneous: bool,
    ) -> Any:
        """A template batch: the data's other attributes, shallow-copied, without the node and
        edge attributes every batch replaces."""
        template = copy.copy(data)
        for owner, key in replaced:
            store = template._store if homogeneous else template[owner]
            if key in store:
                del store[key]
        for e in edge_stores:
            store = template._store if homogeneous else template[e]
            if "edge_index" in store:
                del store["edge_index"]
        return template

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


def _seeds(
    source: _Source, sampler: VelmoraSampler, input_nodes: Any, input_time: Any, input_id: Any
) -> Tuple[Any, str, np.ndarray, np.ndarray, Optional[np.ndarray]]:
    """(input_nodes, with the node type of a homogeneous graph filled in; the seed node type;
    the seed node ids; the input ids; the seed times, None without time)."""
    graph = sampler.graph
    temporal = sampler.temporal
    if input_nodes is None and source.kind in ("homo", "homo_stores"):
        input_nodes = NODE
    elif source.kind in ("homo", "homo_stores") and not isinstance(input_nodes, str):
        input_nodes = (NODE, input_nodes)
    if input_nodes is None:
        raise ValueError("input_nodes must name the seed node type (and optionally the ids).")
    input_type, nodes, ids = _input_nodes(input_nodes, graph, input_id)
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
    return input_nodes, input_type, nodes, ids, times


def _batch_maker(
    sampler: VelmoraSampler,
    request: SampleRequest,
    source: _Source,
    seeds: Tuple[np.ndarray, Optional[np.ndarray], np.ndarray],
    gather_in_worker: bool,
) -> BatchMaker:
    """The maker of a loader's batches, over the sampler's graph and what `source` read, for
    the seeds (node ids, times, input ids)."""
    nodes, times, ids = seeds
    return BatchMaker(
        graph=sampler.arrays,
        request=request,
        engines=sampler.engines,
        # The seeds are read here, once: copies (one int64 per seed), never views of the
        # caller's arrays that workers might see other values of than this process.
        input_nodes=nodes.copy(),
        input_time=None if times is None else times.copy(),
        input_id=ids.copy(),
        node_attrs=source.node_attrs,
        gather_in_worker=gather_in_worker,
        edge_ids=_edge_ids(sampler),
        edge_attrs=source.edge_attrs,
        edge_attr_axes=source.edge_attr_axes,
        bidirectional=sampler.subgraph_type == "bidirectional",
        homogeneous=source.kind in ("homo", "homo_stores"),
    )
