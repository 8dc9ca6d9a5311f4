"""A sampler's subgraphs around edges, as PyG's link loaders ask for them
(`VelmoraSampler.sample_from_edges`): the pairs' ends as seeds, the negatives drawn for them,
and the metadata that PyG reads out of the output.
"""

from __future__ import annotations

import math
from dataclasses import replace
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple

import numpy as np

from ._arrays import as_int64
from ._sampling import Subgraphs
from ._structure import NODE

if TYPE_CHECKING:  # pragma: no cover
    from .sampler import VelmoraSampler


def sample_from_edges(sampler: VelmoraSampler, inputs: Any, neg_sampling: Any) -> Any:
    """`VelmoraSampler.sample_from_edges`: the subgraphs around both ends of an
    `EdgeSamplerInput`'s pairs, and of the negatives `neg_sampling` draws for them."""
    import torch

    input_id = inputs.input_id
    src = torch.as_tensor(inputs.row, dtype=torch.int64)
    dst = torch.as_tensor(inputs.col, dtype=torch.int64)
    src_type, dst_type = _pair_types(sampler, inputs.input_type)
    label_time = _label_time(sampler, inputs.time)
    num_pos = int(src.numel())
    mode = None if neg_sampling is None else neg_sampling.mode.value
    src, dst, label, src_time, dst_time = _with_negatives(
        sampler, (src, dst), inputs.label, label_time, (src_type, dst_type), neg_sampling, input_id
    )
    if not sampler.disjoint:
        return _shared_pairs(
            sampler,
            src,
            dst,
            src_type,
            dst_type,
            num_pos,
            mode,
            metadata_of=(input_id, label, src_time),
        )
    return _disjoint_pairs(
        sampler,
        (src, dst),
        (src_time, dst_time),
        (src_type, dst_type),
        num_pos,
        mode,
        metadata_of=(input_id, label),
    )


def _pair_types(sampler: VelmoraSampler, input_type: Any) -> Tuple[str, str]:
    """The node types of the pairs' sources and destinations."""
    if sampler._homogeneous():
        src_type = dst_type = NODE
    else:
        if input_type is None:
            raise ValueError("edge_label_index must name its edge type on a heterogeneous graph.")
        src_type, dst_type = input_type[0], input_type[-1]
    for name, t in (("source", src_type), ("destination", dst_type)):
        if t not in sampler.graph.node_types:
            raise ValueError(
                f"The pairs' {name} type {t!r} is not a node type of the graph (its node "
                f"types: {', '.join(sampler.graph.node_types)})."
            )
    return src_type, dst_type


def _label_time(sampler: VelmoraSampler, label_time: Any) -> Any:
    """The pairs' times as an int64 tensor (None without time), where the sampler samples by
    time and only there."""
    import torch

    if label_time is not None and not sampler.temporal:
        raise ValueError("edge_label_time is given, but the sampler samples without time.")
    if label_time is None and sampler.temporal:
        raise ValueError("The sampler samples by time: give every pair its time (edge_label_time).")
    if label_time is not None:
        label_time = torch.as_tensor(as_int64(label_time, "edge_label_time"))
    return label_time


def _with_negatives(
    sampler: VelmoraSampler,
    pairs: Tuple[Any, Any],
    label: Any,
    label_time: Any,
    types: Tuple[str, str],
    neg_sampling: Any,
    input_id: Any,
) -> Tuple[Any, Any, Any, Any, Any]:
    """(sources, destinations, labels, source times, destination times) of the positive pairs
    followed by the negatives that `neg_sampling` asks for: 'binary' draws both ends of new
    pairs, labelled 0; 'triplet' draws destinations alone."""
    import torch

    src, dst = pairs
    src_type, dst_type = types
    num_pos = int(src.numel())
    src_time = dst_time = label_time
    mode = None if neg_sampling is None else neg_sampling.mode.value
    generator = _negative_generator(sampler, input_id)
    if mode == "binary":
        num_neg = math.ceil(num_pos * neg_sampling.amount)
        src = torch.cat(
            [src, _negatives(sampler, src, src_time, src_type, "src", neg_sampling, generator)]
        )
        dst = torch.cat(
            [dst, _negatives(sampler, dst, dst_time, dst_type, "dst", neg_sampling, generator)]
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
            [dst, _negatives(sampler, dst, dst_time, dst_type, "dst", neg_sampling, generator)]
        )
        if label_time is not None:
            dst_time = label_time.repeat(1 + int(neg_sampling.amount))
    elif mode is not None:
        raise ValueError(f"neg_sampling has the unknown mode {mode!r}.")
    return src, dst, label, src_time, dst_time


def _disjoint_pairs(
    sampler: VelmoraSampler,
    pairs: Tuple[Any, Any],
    times: Tuple[Any, Any],
    types: Tuple[str, str],
    num_pos: int,
    mode: Optional[str],
    metadata_of: Tuple[Any, Any],
) -> Any:
    """The pairs' ends (and negatives) sampled a subgraph per end, and the pairs' indices into
    the batch as PyG's metadata holds them."""
    import torch

    src, dst = pairs
    src_time, dst_time = times
    src_type, dst_type = types
    input_id, label = metadata_of

    def ends(nodes: Any, times: Any) -> Tuple[np.ndarray, np.ndarray]:
        empty = np.empty(0, dtype=np.int64)
        return nodes.numpy(), empty if times is None else times.numpy()

    if src_type == dst_type:
        nodes, node_times = ends(
            torch.cat([src, dst]), None if src_time is None else torch.cat([src_time, dst_time])
        )
        out = sampler.sample(src_type, nodes, node_times, sampler._call_seed(nodes))
        src_offset, dst_offset = 0, num_pos if mode == "triplet" else int(src.numel())
    else:
        src_nodes, src_times = ends(src, src_time)
        dst_nodes, dst_times = ends(dst, dst_time)
        out = _merge_subgraphs(
            sampler.sample(src_type, src_nodes, src_times, sampler._call_seed(src_nodes)),
            sampler.sample(dst_type, dst_nodes, dst_times, sampler._call_seed(dst_nodes)),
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
    return sampler._output(out, metadata)


def _shared_pairs(
    sampler: VelmoraSampler,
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
        out = sampler._sample_shared({src_type: src_seed.numpy(), dst_type: dst_seed.numpy()})
        if mode == "triplet":
            dst_neg_index = dst_inverse[num_pos:].view(num_pos, -1).squeeze(-1)
            metadata = (input_id, src_inverse, dst_inverse[:num_pos], dst_neg_index, src_time)
        else:
            metadata = (input_id, torch.stack([src_inverse, dst_inverse]), label, src_time)
        return sampler._output(out, metadata)
    seed, inverse = torch.cat([src, dst]).unique(return_inverse=True)
    nodes = seed.numpy()
    out = sampler.sample(src_type, nodes, np.empty(0, dtype=np.int64), sampler._call_seed(nodes))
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
    return sampler._output(out, metadata)


def _negative_generator(sampler: VelmoraSampler, input_id: Any) -> Any:
    """The generator negatives are drawn from: one seeded by the sampler's seed and the
    pairs' input ids (the same negatives in any process), or None, torch's global one, as
    PyG draws them, when the sampler has no seed."""
    if sampler.seed is None:
        return None
    import torch

    from .sampler import content_seed

    ids = np.empty(0, dtype=np.int64) if input_id is None else as_int64(input_id, "input_id")
    generator = torch.Generator()
    generator.manual_seed(content_seed(sampler.seed ^ _NEGATIVE_STREAM, ids) % 2**32)
    return generator


def _negatives(
    sampler: VelmoraSampler,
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

    num_nodes = int(sampler.graph.num_nodes[node_type])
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
    node_time = sampler.arrays.node_time.get(node_type) if sampler.temporal else None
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
