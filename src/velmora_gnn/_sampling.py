"""The one place where the loader asks a sampler for subgraphs.

A loader batch needs what one `sample` call over its seeds returns: the sampled nodes, the edges
as (2, E) arrays, and which edges of the graph they are. Everything the loader knows about the
engine is in `Engines.sample` (which sampler serves a batch, kept or fresh), so that another
backend plugs in here without touching the rest of the loader.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field, replace
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

import velmora

EdgeType = Tuple[str, str, str]


# The sampler class a loader samples with: velmora_gnn's native sampler where it is built (the
# same results bit for bit, on several threads, and it lets go of the interpreter lock while it
# samples, so the loader samples the next batch while it gathers), else
# velmora.NeighborSampler. A private hook for tests, read when a VelmoraSampler is made: set to
# velmora.NeighborSampler, batches have no e_id (the module does not say which edges it
# sampled), and temporal_strategy='uniform' is refused.
def _default_sampler() -> Any:
    try:
        from velmora_gnn._native import Sampler
    except ImportError:  # a build without velmora_gnn's own extension
        return velmora.NeighborSampler
    return Sampler


SAMPLER: Any = _default_sampler()


# The six dictionaries of `velmora.NeighborSampler.sample`, in its order: rows, cols, nodes,
# batch, num_sampled_nodes, num_sampled_edges.
SampleResult = Tuple[
    Dict[str, np.ndarray],
    Dict[str, np.ndarray],
    Dict[str, np.ndarray],
    Dict[str, np.ndarray],
    Dict[str, np.ndarray],
    Dict[str, np.ndarray],
]


@dataclass(frozen=True)
class GraphArrays:
    """The arrays a sampler is built over; `node_time` is empty for sampling without time.
    `edge_time` and `edge_weight`, by edge type key, are aligned with that key's `row` (each
    column's edges sorted by edge time where there are edge times)."""

    node_types: List[str]
    edge_types: List[EdgeType]
    colptr: Dict[str, np.ndarray]
    row: Dict[str, np.ndarray]
    node_time: Dict[str, np.ndarray]
    edge_time: Dict[str, np.ndarray] = field(default_factory=dict)
    edge_weight: Dict[str, np.ndarray] = field(default_factory=dict)

    def tables(self) -> List[Dict[str, np.ndarray]]:
        """Every dictionary of arrays a sampler reads."""
        return [self.colptr, self.row, self.node_time, self.edge_time, self.edge_weight]


@dataclass(frozen=True)
class SampleRequest:
    """What every batch of one loader asks for; only the seeds change from batch to batch.

    Each edge type key is in exactly one of `num_neighbors` (a fan-out per hop) and
    `time_offsets` (a window per hop, rows of (start, end) offsets from the seed's time).
    `temporal_strategy` says how a fan-out picks among the neighbours not later than the
    seed's time: "last" the latest ones, "uniform" a uniform draw. `disjoint` False samples
    one subgraph shared by the batch's seeds; `replace` draws with replacement; `induced`
    (with a shared subgraph) returns every edge between its nodes.
    """

    entity_table: str
    num_neighbors: Dict[str, np.ndarray]
    time_offsets: Dict[str, Any]
    num_hops: int
    temporal_strategy: str = "last"
    disjoint: bool = True
    replace: bool = False
    induced: bool = False


@dataclass(frozen=True)
class Subgraphs:
    """One batch's sample, by node type or edge type key.

    `edge_index[key]` is a (2, E) int64 array, row 0 the sampled neighbours' local indices,
    row 1 those of the nodes they were sampled for; `edge_pos[key]` the position in the
    graph's `row[key]` of every sampled edge (None from velmora.NeighborSampler, which does not
    return them; a key missing from it where the edges are no longer the graph's own, as
    after `to_bidirectional`). `hop_counts` says whether the counts per hop still describe
    the edges (they do not once reversed edges are added).
    """

    edge_index: Dict[str, np.ndarray]
    nodes: Dict[str, np.ndarray]
    batch: Dict[str, np.ndarray]
    num_sampled_nodes: Dict[str, np.ndarray]
    num_sampled_edges: Dict[str, np.ndarray]
    edge_pos: Optional[Dict[str, np.ndarray]]
    hop_counts: bool = True


def _both_ways(
    edge_index: np.ndarray, reverse: np.ndarray, pos: Optional[np.ndarray] = None
) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The edges of `edge_index` and those of `reverse` turned around, each pair once, sorted
    by (destination, source); with `pos`, the edge position of each pair.

    A pair met more than once (an edge and the reversal of the edge the other way) keeps
    the position PyG keeps: the last of its copies in the order torch's (unstable) sort puts
    them in, so the sort is torch's too.
    """
    import torch

    rows = np.concatenate([edge_index[0], reverse[1]])
    cols = np.concatenate([edge_index[1], reverse[0]])
    if rows.shape[0] == 0:
        return np.empty((2, 0), dtype=np.int64), None if pos is None else pos[:0]
    span = int(max(rows.max(), cols.max())) + 1
    order = torch.from_numpy(cols * span + rows).sort(stable=False).indices.numpy()
    key = (cols * span + rows)[order]
    last = np.ones(key.shape[0], dtype=bool)
    last[:-1] = key[1:] != key[:-1]
    keep = order[last]
    out = np.stack([rows[keep], cols[keep]])
    return out, None if pos is None else np.concatenate([pos, pos])[keep]


def to_bidirectional(sample: Subgraphs, edge_types: List[EdgeType], homogeneous: bool) -> Subgraphs:
    """The sample with every sampled edge present in both directions, as PyG's sampler
    output's `to_bidirectional` makes it (local indices, so each seed's subgraph stays its
    own): a homogeneous graph's edges joined with their reversal, keeping edge positions;
    on a heterogeneous graph an edge type joined with its reverse type (`rev_` + its
    relation, or else the one edge type between the same node types the other way round),
    or with itself when its ends are of one type; joined edge types lose their positions.
    An edge type without a reverse is left as it was (warned of when the sampler is made).
    The counts per hop no longer hold."""
    index = dict(sample.edge_index)
    pos = None if sample.edge_pos is None else dict(sample.edge_pos)
    if homogeneous:
        (key,) = index
        index[key], moved = _both_ways(index[key], index[key], None if pos is None else pos[key])
        if pos is not None and moved is not None:
            pos[key] = moved
        return replace(sample, edge_index=index, edge_pos=pos, hop_counts=False)
    original = sample.edge_index
    keys = {tuple(e): edge_type_key(e) for e in edge_types}
    for src, rel, dst in [e for e in edge_types if not e[1].startswith("rev_")]:
        key = keys[(src, rel, dst)]
        rev_key = keys.get((dst, f"rev_{rel}", src))
        if src == dst and rev_key is None:
            index[key] = _both_ways(original[key], original[key])[0]
            joined = [key]
        elif rev_key is not None:
            index[key] = _both_ways(original[key], original[rev_key])[0]
            index[rev_key] = np.ascontiguousarray(index[key][::-1])
            joined = [key, rev_key]
        else:
            other = reverse_edge_type((src, rel, dst), edge_types)
            if other is None:
                continue
            index[key] = _both_ways(original[key], original[keys[other]])[0]
            joined = [key]
        if pos is not None:
            for k in joined:
                pos.pop(k, None)
    return replace(sample, edge_index=index, edge_pos=pos, hop_counts=False)


def reverse_edge_type(edge_type: EdgeType, edge_types: List[EdgeType]) -> Optional[EdgeType]:
    """The one edge type from `edge_type`'s destination type to its source type, or None
    where there is none or more than one."""
    src, _, dst = edge_type
    found = [tuple(e) for e in edge_types if e[0] == dst and e[2] == src]
    return (found[0][0], found[0][1], found[0][2]) if len(found) == 1 else None


def unjoined_edge_types(edge_types: List[EdgeType]) -> List[EdgeType]:
    """The edge types `to_bidirectional` leaves directed: those without a reverse type."""
    names = {tuple(e) for e in edge_types}
    out = []
    for src, rel, dst in edge_types:
        if rel.startswith("rev_") or src == dst or (dst, f"rev_{rel}", src) in names:
            continue
        if reverse_edge_type((src, rel, dst), edge_types) is None:
            out.append((src, rel, dst))
    return out


def edge_type_key(edge_type: EdgeType) -> str:
    """The sampler's dictionary key of an edge type, "src__rel__dst"."""
    return "__".join(edge_type)


def batch_seed(base_seed: int, epoch: int, index: int) -> int:
    """The random seed of one batch's sampler, from the loader's seed and the batch's place.

    Deriving it from (seed, epoch, batch index) instead of carrying one generator along makes a
    batch the same whichever process samples it and whatever was sampled before it. The
    sampler takes a signed 32-bit seed.
    """
    entropy = [base_seed % 2**64, epoch, index]
    state = int(np.random.SeedSequence(entropy).generate_state(1, dtype=np.uint32)[0])
    return state - 2**31


def sample_subgraphs(
    graph: GraphArrays,
    request: SampleRequest,
    seed_node: np.ndarray,
    seed_time: np.ndarray,
    seed: int,
) -> SampleResult:
    """One disjoint subgraph per seed, from a sampler of its own seeded with `seed`, as the six
    dictionaries of `velmora.NeighborSampler.sample` (the latest neighbours; the loader itself
    uses `Engines.sample`).

    A fresh sampler per batch costs microseconds (it reads the arrays in place) and leaves no
    generator state behind that a later batch could depend on. `seed_time` is empty for
    sampling without time.
    """
    sampler = SAMPLER(
        graph.node_types, graph.edge_types, graph.colptr, graph.row, graph.node_time, seed
    )
    return sampler.sample(
        request.num_neighbors, request.time_offsets, request.entity_table, seed_node, seed_time
    )


def draws_at_random(graph: GraphArrays, request: SampleRequest) -> bool:
    """Whether a sample of `request` may use the sampler's random generator.

    A fan-out over an edge type whose source type has node times (or that has edge times)
    takes the latest neighbours, and a time window takes all of them: neither draws. A
    fan-out over untimed or weighted neighbours, with temporal_strategy "uniform", or with
    replacement, draws where it is smaller than the neighbourhood. Where nothing draws, the sampler's seed changes nothing, so one sampler
    serves every batch.
    """
    drawn = [key for key, fan_out in request.num_neighbors.items() if np.any(fan_out > 0)]
    if not drawn:
        return False
    if request.temporal_strategy != "last" or request.replace:
        return True
    sources = {edge_type_key(e): e[0] for e in graph.edge_types}
    return any(
        key in graph.edge_weight
        or (sources[key] not in graph.node_time and key not in graph.edge_time)
        for key in drawn
    )


def engine_class() -> Any:
    """The sampler class a new `Engines` builds with: `SAMPLER`, read when it is made (tests
    set SAMPLER to another class; the loader's own choice is `Engines.engine_class`)."""
    return SAMPLER


class Engines:
    """The samplers one process builds for a loader's batches.

    A request that draws no random numbers is served by one sampler, built at its first batch
    in each process and kept: its threads, scratch lists and result arrays are reused from
    batch to batch. A request that draws gets a sampler of its own per batch, seeded with the
    batch's seed, so that a batch does not depend on the batches sampled before it in the same
    process. A sampler is rebuilt when the graph's arrays are other objects than it was built
    over (the loader moved them into shared memory) and in a process other than the one that
    built it (a forked worker inherits no threads).

    Not safe for concurrent use: the loader samples one batch at a time per process.
    """

    def __init__(self, engine: Any, num_threads: int):
        self.engine_class = engine
        self.num_threads = num_threads
        self._kept: Optional[Tuple[int, Tuple[int, ...], Any]] = None

    def __getstate__(self) -> Dict[str, Any]:
        return {"engine_class": self.engine_class, "num_threads": self.num_threads}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._kept = None

    def is_module(self) -> bool:
        """Whether the samplers are velmora.NeighborSampler, which takes the latest neighbours
        only and does not say which edges it sampled."""
        return self.engine_class is velmora.NeighborSampler

    def build(self, graph: GraphArrays, seed: int) -> Any:
        arguments = (graph.node_types, graph.edge_types, graph.colptr, graph.row, graph.node_time)
        # (Only what a graph has is passed: velmora.NeighborSampler, and the samplers tests
        # put in its place, take the five arrays and a seed.)
        extra: Dict[str, Any] = {}
        if graph.edge_time:
            extra["edge_time"] = graph.edge_time
        if graph.edge_weight:
            extra["edge_weight"] = graph.edge_weight
        if not (self.is_module() or self.num_threads == 1):
            extra["num_threads"] = self.num_threads
        return self.engine_class(*arguments, seed, **extra)

    def for_batch(self, graph: GraphArrays, request: SampleRequest, seed: int) -> Any:
        if draws_at_random(graph, request):
            return self.build(graph, seed)
        arrays = tuple(id(a) for tables in graph.tables() for a in tables.values())
        kept = self._kept
        if kept is None or kept[0] != os.getpid() or kept[1] != arrays:
            kept = self._kept = (os.getpid(), arrays, self.build(graph, 0))
        return kept[2]

    def sample(
        self,
        graph: GraphArrays,
        request: SampleRequest,
        seed_node: np.ndarray,
        seed_time: np.ndarray,
        seed: int,
        more_seeds: Optional[Dict[str, np.ndarray]] = None,
    ) -> Subgraphs:
        """One subgraph per seed (one for all of them where the request is not disjoint,
        with an empty `batch` then): the edges as (2, E) arrays and their positions in
        `row`, from a sampler seeded with `seed` where the request draws. `more_seeds`, for a
        shared sample only, gives seeds of further node types, expanded with `seed_node`'s
        from the first hop on.

        velmora_gnn's sampler makes each (2, E) array itself, so that `torch.from_numpy` of it
        is the batch's edge_index without a copy. velmora.NeighborSampler returns rows and
        cols apart, which are stacked here, and no edge positions.
        """
        sampler = self.for_batch(graph, request, seed)
        arguments = (
            request.num_neighbors,
            request.time_offsets,
            request.entity_table,
            seed_node,
            seed_time,
        )
        if not self.is_module():
            modes: Dict[str, Any] = {}
            if not request.disjoint:
                modes["disjoint"] = False
            if request.replace:
                modes["replace"] = True
            if request.induced:
                modes["induced"] = True
            if more_seeds:
                modes["more_seeds"] = more_seeds
            edge_index, nodes, batch, num_nodes, num_edges, edge_pos = sampler.sample(
                *arguments,
                return_edge_ids=True,
                edge_index=True,
                temporal_strategy=request.temporal_strategy,
                **modes,
            )
            if not request.disjoint:
                # One subgraph for the batch: no seed a node belongs to, as in PyG.
                batch = {}
            # (PyG's induced subgraphs come without counts per hop.)
            return Subgraphs(
                edge_index,
                nodes,
                batch,
                num_nodes,
                num_edges,
                edge_pos,
                hop_counts=not request.induced,
            )
        if request.temporal_strategy != "last":
            raise RuntimeError(
                f"velmora.NeighborSampler takes the latest neighbours only, not "
                f"temporal_strategy={request.temporal_strategy!r}; sample with velmora_gnn's "
                f"own sampler for uniform draws."
            )
        rows, cols, nodes, batch, num_nodes, num_edges = sampler.sample(*arguments)
        edge_index = {key: np.stack([rows[key], cols[key]]) for key in rows}
        return Subgraphs(edge_index, nodes, batch, num_nodes, num_edges, None)


def sample_batch(
    graph: GraphArrays,
    request: SampleRequest,
    seed_node: np.ndarray,
    seed_time: np.ndarray,
    seed: int,
) -> Subgraphs:
    """`Engines.sample` with a sampler of `SAMPLER` of its own, on one thread."""
    return Engines(SAMPLER, 1).sample(graph, request, seed_node, seed_time, seed)
