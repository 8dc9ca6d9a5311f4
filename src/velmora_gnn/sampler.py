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

import dataclasses
import hashlib
import importlib
import os
import threading
import warnings
from dataclasses import replace
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _link_sampling
from ._arguments import _is_int, _make_request, _refuse, _refuse_modes, _to_numpy, subgraph_kind
from ._arrays import as_int64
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
from ._structure import EDGE, NODE, _edge_ids_of, _is_edge_level_time, structure_of
from .graph import Graph, edge_type_key

__all__ = ["VelmoraSampler"]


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


def _checked_arguments(
    replace: bool,
    directed: bool,
    subgraph_type: Any,
    weight_attr: Any,
    temporal_strategy: str,
    num_threads: Optional[int],
    seed: Optional[int],
) -> int:
    """Refuses a sampler's arguments that no data could make right; returns its thread count
    (the default one for None)."""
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
    return int(num_threads)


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
        num_threads = _checked_arguments(
            replace, directed, subgraph_type, weight_attr, temporal_strategy, num_threads, seed
        )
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
        edge_time, edge_weight = self._edge_extras(data, row, edge_level, time_attr, weight_attr)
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
        self._refuse_for_module(
            temporal_strategy, disjoint, replace, subgraph_type, bool(edge_weight), bool(edge_time)
        )
        if temporal and self.request.temporal_strategy == "last":
            self._refuse_weights_with_last(edge_time, edge_weight)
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

    def _edge_extras(
        self,
        data: Any,
        row: Dict[str, np.ndarray],
        edge_level: bool,
        time_attr: Optional[str],
        weight_attr: Optional[str],
    ) -> Tuple[Dict[str, np.ndarray], Dict[str, np.ndarray]]:
        """(edge times, edge weights) per edge type key, at the positions of `row`, which is
        reordered where edge times order each column."""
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
        return edge_time, edge_weight

    def _refuse_for_module(
        self,
        temporal_strategy: str,
        disjoint: bool,
        replace: bool,
        subgraph_type: Any,
        weighted: bool,
        edge_timed: bool,
    ) -> None:
        """Refuses what velmora.NeighborSampler, when it is the engine, cannot sample."""
        if not self.engines.is_module():
            return
        if self.request.temporal_strategy == "uniform":
            _refuse(
                "temporal_strategy",
                temporal_strategy,
                "it samples with velmora.NeighborSampler (velmora_gnn._sampling.SAMPLER), which "
                "takes the latest neighbours up to the seed's time; pass "
                "temporal_strategy='last', or sample with velmora_gnn's own sampler.",
            )
        for argument, value, used in (
            ("disjoint", disjoint, not self.disjoint),
            ("replace", replace, self.replace),
            ("weight_attr", self.weight_attr, weighted),
            ("time_attr", self.time_attr, edge_timed),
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

    def _refuse_weights_with_last(
        self, edge_time: Dict[str, np.ndarray], edge_weight: Dict[str, np.ndarray]
    ) -> None:
        """Refuses weights on an edge type whose latest neighbours are taken by time."""
        graph = self.graph
        # The latest k neighbours leave the weights nothing to choose among; said here, not
        # at the first batch (PyG refuses weighted sampling with time altogether).
        for e in graph.edge_types:
            key = edge_type_key(e)
            timed = e[0] in graph.node_time or key in edge_time
            fan_out = self.request.num_neighbors.get(key)
            if key in edge_weight and timed and fan_out is not None and np.any(fan_out != 0):
                _refuse(
                    "weight_attr",
                    self.weight_attr,
                    f"the edge type {tuple(e)} has weights and times, and "
                    f"temporal_strategy='last' takes its latest neighbours, which weights "
                    f"cannot choose among; pass temporal_strategy='uniform' (weighted draws "
                    f"among the neighbours not later than the seed's time).",
                )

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
        return _link_sampling.sample_from_edges(self, inputs, neg_sampling)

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
