"""The one place where the loader asks a sampler for subgraphs.

A loader batch needs what one `sample` call over its seeds returns: the sampled nodes, the edges
as (2, E) arrays, and which edges of the graph they are. Everything the loader knows about the
sampler is in `sample_batch`, so that another backend plugs in here without touching the rest of
the loader.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

import velmora

EdgeType = Tuple[str, str, str]


# The sampler class of every batch: velmora_gnn's native sampler where it is built (the same
# results bit for bit, and it lets go of the interpreter lock while it samples, so the loader's
# helper thread samples while the main thread gathers), else velmora.NeighborSampler. Set it to
# velmora.NeighborSampler to sample with the module itself: its batches then have no e_id (the
# module does not say which edges it sampled), and loaders refuse temporal_strategy='uniform'.
def _default_sampler() -> Any:
    try:
        from velmora_gnn._native import Sampler
    except ImportError:  # a build without velmora_gnn's own extension
        return velmora.NeighborSampler
    return Sampler


SAMPLER: Any = _default_sampler()


def module_sampler() -> bool:
    """Whether the loader samples with velmora.NeighborSampler, which takes the latest
    neighbours only and does not say which edges it sampled."""
    return SAMPLER is velmora.NeighborSampler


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
    """The arrays a sampler is built over; `node_time` is empty for sampling without time."""

    node_types: List[str]
    edge_types: List[EdgeType]
    colptr: Dict[str, np.ndarray]
    row: Dict[str, np.ndarray]
    node_time: Dict[str, np.ndarray]


@dataclass(frozen=True)
class SampleRequest:
    """What every batch of one loader asks for; only the seeds change from batch to batch.

    Each edge type key is in exactly one of `num_neighbors` (a fan-out per hop) and
    `time_offsets` (a window per hop, rows of (start, end) offsets from the seed's time).
    `temporal_strategy` says how a fan-out picks among the neighbours not later than the
    seed's time: "last" the latest ones, "uniform" a uniform draw.
    """

    entity_table: str
    num_neighbors: Dict[str, np.ndarray]
    time_offsets: Dict[str, Any]
    num_hops: int
    temporal_strategy: str = "last"


@dataclass(frozen=True)
class Subgraphs:
    """One batch's sample, by node type or edge type key.

    `edge_index[key]` is a (2, E) int64 array, row 0 the sampled neighbours' local indices,
    row 1 those of the nodes they were sampled for; `edge_pos[key]` the position in the
    graph's `row[key]` of every sampled edge (None from velmora.NeighborSampler, which does not
    return them).
    """

    edge_index: Dict[str, np.ndarray]
    nodes: Dict[str, np.ndarray]
    batch: Dict[str, np.ndarray]
    num_sampled_nodes: Dict[str, np.ndarray]
    num_sampled_edges: Dict[str, np.ndarray]
    edge_pos: Optional[Dict[str, np.ndarray]]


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
    uses `sample_batch`).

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


def sample_batch(
    graph: GraphArrays,
    request: SampleRequest,
    seed_node: np.ndarray,
    seed_time: np.ndarray,
    seed: int,
) -> Subgraphs:
    """`sample_subgraphs`, with the edges as (2, E) arrays and their positions in `row`.

    velmora_gnn's sampler makes each (2, E) array itself, so that `torch.from_numpy` of it is
    the batch's edge_index without a copy. velmora.NeighborSampler returns rows and cols
    apart, which are stacked here, and no edge positions.
    """
    sampler = SAMPLER(
        graph.node_types, graph.edge_types, graph.colptr, graph.row, graph.node_time, seed
    )
    arguments = (
        request.num_neighbors,
        request.time_offsets,
        request.entity_table,
        seed_node,
        seed_time,
    )
    if not module_sampler():
        edge_index, nodes, batch, num_nodes, num_edges, edge_pos = sampler.sample(
            *arguments,
            return_edge_ids=True,
            edge_index=True,
            temporal_strategy=request.temporal_strategy,
        )
        return Subgraphs(edge_index, nodes, batch, num_nodes, num_edges, edge_pos)
    if request.temporal_strategy != "last":
        raise RuntimeError(
            f"velmora.NeighborSampler takes the latest neighbours only, not "
            f"temporal_strategy={request.temporal_strategy!r}; sample with velmora_gnn's own "
            f"sampler (velmora_gnn._sampling.SAMPLER) for uniform draws."
        )
    rows, cols, nodes, batch, num_nodes, num_edges = sampler.sample(*arguments)
    edge_index = {key: np.stack([rows[key], cols[key]]) for key in rows}
    return Subgraphs(edge_index, nodes, batch, num_nodes, num_edges, None)
