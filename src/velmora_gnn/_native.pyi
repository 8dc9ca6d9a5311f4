# The threaded sampler (src/binding/native_module.cpp): velmora.NeighborSampler's results, bit for
# bit, with one call spread over `num_threads` threads; and sampling modes that velmora lacks.
#
# Modes. A call with any of disjoint=False, replace=True, induced=True, or on a sampler built
# with edge_time or edge_weight runs the loop of the sampling modes (src/modes). Its results
# are the same at every num_threads, errors included. A call of that loop that gets past its
# argument and seed checks takes two outputs of the sampler's generator (one 64-bit key),
# whatever it samples or how it fails later; every frontier node draws from its own stream
# keyed by (key, hop, edge type, frontier position). The other calls are velmora's, bit for
# bit, as before.
#
# Constructor (keyword-only):
# - edge_time: None, or a dict keyed as `row` is, each value an int64 array aligned with that
#   edge type's row (one time per edge). Such an edge type samples by edge time in a call with
#   seed times: an edge is admissible when its time is at most the seed's time; 'last' takes the
#   latest k admissible, 'uniform' draws among every admissible edge; a time window
#   (sampling_time_offsets) selects by edge time. Edge times take the place of the source
#   type's node times for that edge type. Each column's edges must be sorted by edge time
#   (ascending); as for node times, a call checks only the two ends of each stretch it cuts
#   ("Found invalid non-sorted temporal neighborhood") and trusts the rest
#   (velmora_gnn.check_graph checks node-time order in full; a check of edge-time order
#   belongs beside it wherever a graph carries edge times). Seed times come from seed_time, or
#   from the entity type's node_time when seed_time is empty; without either, the call samples
#   without times.
# - edge_weight: None, or a dict keyed as `row` is, each value a float64 array aligned with that
#   edge type's row, every weight finite and >= 0 (checked here: ValueError naming the edge
#   type, the position and the value). The draws follow the ratios of a neighbourhood's
#   weights, not their scale: equal weights draw alike from the smallest subnormal to the
#   largest double (a weight below 2^-1022 of its neighbourhood's largest comes after every
#   other). Such an edge type draws weighted: without replacement, k draws one after another, each among the neighbours not yet drawn with probability in
#   proportion to its weight (exponential keys), in the order drawn; neighbours of weight 0
#   are never drawn, so fewer than k may be taken; with replace=True, k independent draws in
#   proportion to weight (none from a stretch of total weight 0). A fan-out of -1, or (without
#   replacement) one at least the stretch's length, takes every neighbour in CSC order, as
#   PyG's kernels do, whatever the weights. A weighted edge type with times (its own or its
#   source type's) cannot be sampled by its latest neighbours: a call with seed times and
#   temporal_strategy='last' that samples it by fan-out is refused before it draws
#   (ValueError naming the edge type; PyG refuses weighted temporal sampling altogether);
#   'uniform' draws by weight among the admissible neighbours, and a time window takes all
#   of them.
# Unknown keys, other dtypes, other lengths or shapes: ValueError or TypeError naming the
# argument and the edge type. A key that several edge_types entries share samples from its
# last entry's arrays, so its edge times and weights are as long as that entry's row. The
# arrays are the caller's, not copied: every call reads them as they are then (edge times
# written in place show in the next call). A sampler with edge_time runs every call in the
# loop of the modes, also where its edge times equal the source nodes' times; its draws are
# then the modes' draws, not velmora's.
#
# sample (keyword-only):
# - disjoint=True: a subgraph per seed, as velmora samples. disjoint=False: one subgraph shared
#   by all seeds, each node once per call, numbered in the order first reached; the seeds come
#   first, one node per position of seed_node, repeated ids included (as PyG's kernel keeps
#   them; a neighbour whose id repeats a seed is that seed's first position), and every seed
#   position is expanded. With disjoint=False, the `batch` dictionary holds no batch vector:
#   for every node, the position in seed_node of the seed through which it was first reached.
#   A call with seed times (seed_time, or node times of the entity type) and disjoint=False
#   raises ValueError: temporal sampling is disjoint, as in PyG.
# - more_seeds: None, or a dict of further node types (each named by node_types, none the
#   entity table) to int64 arrays of seed ids, sampled in the same shared subgraph as seed_node
#   (needs disjoint=False and an empty seed_time, and none of these types may have node times:
#   ValueError otherwise; TypeError or ValueError naming the key for a bad key or array). Each
#   type's seeds come first in that type, in array order, repeated ids included as for
#   seed_node, and every seed of every type is expanded from hop 0 on (PyG's kernel with a dict
#   of seeds). `batch` counts seed positions across the types: seed_node's are 0..n-1, then
#   each more_seeds array's in dict order, and every other node has the position of the seed
#   through which it was first reached. The draws do not depend on which type is seed_node:
#   only `batch` changes with the order of the types.
# - replace=True: k independent draws per frontier node (repeats allowed; in a shared
#   subgraph a neighbour drawn twice is one node with two edges, in a disjoint one the same).
#   With temporal_strategy='last', the k draws are among the latest k admissible neighbours,
#   as in PyG's kernel. A fan-out of -1 takes every neighbour once. A hop whose draws could
#   never fit (32 bytes a draw, for each frontier node with any neighbour, beyond the
#   machine's memory and swap) is refused before it draws, with MemoryError naming the edge
#   type, the fan-out and the hop, as a call of too many hops is refused (the call has taken
#   its two generator outputs by then, as every call that fails in its hops has).
# - induced=True (needs disjoint=False, else ValueError): the nodes are sampled as with
#   disjoint=False, and the edges returned are every edge of the graph between two sampled
#   nodes (PyG's subgraph_type='induced'), per edge type by destination node in local-index
#   order and then in CSC order, with their edge ids when asked for. num_sampled_edges then
#   counts them per layer of destination nodes: the seeds, then the nodes first reached in
#   each hop (num_hops + 1 counts per edge type).
# - temporal_strategy: 'last' or 'uniform', in both loops.
from typing import Any, Dict, Tuple

import numpy as np

class Sampler:
    def __init__(
        self,
        node_types: list[str],
        edge_types: list[tuple[str, str, str]],
        colptr: dict,
        row: dict,
        node_time: object,
        seed: int = 123,
        num_threads: int = 1,
        *,
        edge_time: dict | None = None,
        edge_weight: dict | None = None,
    ) -> None: ...
    @property
    def num_threads(self) -> int: ...
    def sample(
        self,
        num_neighbors: dict,
        sampling_time_offsets: dict,
        entity_table: str,
        seed_node: Any,
        seed_time: Any,
        *,
        return_edge_ids: bool = False,
        edge_index: bool = False,
        temporal_strategy: str = "last",
        disjoint: bool = True,
        replace: bool = False,
        induced: bool = False,
        more_seeds: dict[str, Any] | None = None,
    ) -> Tuple[Dict[str, np.ndarray], ...]: ...
