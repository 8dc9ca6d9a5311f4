"""The one place where the loader asks a sampler for subgraphs.

A loader batch needs the six result dictionaries of one `sample` call over its seeds. Everything
the loader knows about the sampler is in `sample_subgraphs`, so that a second backend (a sampler
that runs one call over many threads) plugs in here without touching the rest of the loader.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Tuple

import numpy as np

import velmora

EdgeType = Tuple[str, str, str]


# The sampler class of every batch: velmora_gnn's native sampler where it is built (the same
# results bit for bit, and it lets go of the interpreter lock while it samples, so the loader's
# helper thread samples while the main thread gathers), else velmora.NeighborSampler. Set it to
# velmora.NeighborSampler to sample with the module itself.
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
    """

    entity_table: str
    num_neighbors: Dict[str, np.ndarray]
    time_offsets: Dict[str, Any]
    num_hops: int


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
    """One disjoint subgraph per seed, from a sampler of its own seeded with `seed`.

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
