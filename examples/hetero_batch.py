"""A heterogeneous mini-batch in plain PyTorch, built from one velmora `sample` result.

velmora returns NumPy arrays; `to_hetero_batch` wraps them as tensors with `torch.from_numpy`,
which shares their memory instead of copying it. The only copies are the ones a GNN needs in
any case: each edge type's two index arrays stacked into one `[2, E]` `edge_index`, and the
node features gathered by global id. A batch pickles (to leave a DataLoader worker) as one
packed buffer and unpickles into views of it.

`HeteroBatch` is laid out so that it maps field for field onto PyTorch Geometric's
`HeteroData`, for those who use it (this module does not import it):

    HeteroBatch                      HeteroData
    batch.n_id[t]                    data[t].n_id
    batch.batch[t]                   data[t].batch
    batch.x[t]                       data[t].x
    batch.time[t]                    data[t].time
    batch.edge_index[(s, r, d)]      data[s, r, d].edge_index
    batch.num_sampled_nodes[t]       data[t].num_sampled_nodes
    batch.num_sampled_edges[(s, r, d)]  data[s, r, d].num_sampled_edges
    batch.seed_time                  data[batch.input_type].seed_time
    batch.y                          data[batch.input_type].y
    batch.num_seeds                  data[batch.input_type].batch_size

A user with PyG fills a `HeteroData` by assigning these tensors to those fields: references,
not copies. This module does not depend on PyG.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

import numpy as np
import torch

EdgeType = Tuple[str, str, str]


def edge_type_key(edge_type: EdgeType) -> str:
    """The string velmora uses as the dictionary key of an edge type."""
    return "__".join(edge_type)


@dataclass
class HeteroBatch:
    """One sampled mini-batch: a disjoint subgraph per seed, all seeds together.

    Per node type `t`, the sampled nodes are numbered by local index 0, 1, ... (the seeds come
    first, as local indices 0 .. num_seeds - 1 of `input_type`):
      n_id[t]   global node id of every sampled node (int64, [N_t])
      batch[t]  the seed each sampled node was reached from (int64, [N_t])
      x[t]      node features gathered by global id (float32, [N_t, F_t])
      time[t]   node time, for node types that have one (int64, [N_t])
    Per edge type `(src, rel, dst)`:
      edge_index  int64 [2, E] in local indices; row 0 is the drawn neighbour (a `src` node),
                  row 1 the node it was drawn for (a `dst` node), so messages flow row 0 -> row 1
    Hop structure: `num_sampled_nodes[t]` has one count for the seeds and one per hop,
    `num_sampled_edges[e]` one count per hop, so the nodes of hop h are a contiguous slice.
    """

    input_type: str
    seed_time: torch.Tensor
    n_id: Dict[str, torch.Tensor]
    batch: Dict[str, torch.Tensor]
    edge_index: Dict[EdgeType, torch.Tensor]
    num_sampled_nodes: Dict[str, torch.Tensor]
    num_sampled_edges: Dict[EdgeType, torch.Tensor]
    x: Dict[str, torch.Tensor] = field(default_factory=dict)
    time: Dict[str, torch.Tensor] = field(default_factory=dict)
    y: Optional[torch.Tensor] = None

    @property
    def num_seeds(self) -> int:
        return int(self.num_sampled_nodes[self.input_type][0])

    def num_nodes(self, node_type: str) -> int:
        return int(self.n_id[node_type].shape[0])

    def num_edges(self) -> int:
        return sum(int(ei.shape[1]) for ei in self.edge_index.values())

    def __reduce__(self):
        # A DataLoader worker hands its batches to the main process by pickling them, and
        # PyTorch moves every tensor into a shared-memory segment of its own: a few dozen
        # segments per batch cost more than sampling it. Packed into one buffer, a batch
        # crosses in one segment and is unpacked into views of it, without a copy.
        return _unpack, _pack(self)


_DICT_FIELDS = ("n_id", "batch", "edge_index", "num_sampled_nodes", "num_sampled_edges", "x", "time")


def _pack(batch: HeteroBatch):
    tensors, layout, words = [], [], 0
    named = [(name, None, getattr(batch, name)) for name in ("seed_time", "y")]
    named += [(name, key, t) for name in _DICT_FIELDS for key, t in getattr(batch, name).items()]
    for name, key, t in named:
        if t is None:
            continue
        t = t.detach().contiguous()
        nbytes = t.numel() * t.element_size()
        layout.append((name, key, t.dtype, tuple(t.shape), words, nbytes))
        tensors.append(t)
        words += -(-nbytes // 8)  # every tensor starts 8-byte aligned
    buffer = torch.empty(words, dtype=torch.int64)
    raw = buffer.view(torch.uint8)
    for t, (_, _, _, _, offset, nbytes) in zip(tensors, layout):
        if nbytes:
            raw[offset * 8 : offset * 8 + nbytes].copy_(t.reshape(-1).view(torch.uint8))
    return batch.input_type, buffer, layout


def _unpack(input_type: str, buffer: torch.Tensor, layout) -> HeteroBatch:
    raw = buffer.view(torch.uint8)
    fields: Dict[str, Any] = {name: {} for name in _DICT_FIELDS}
    fields.update(seed_time=None, y=None)
    for name, key, dtype, shape, offset, nbytes in layout:
        t = raw[offset * 8 : offset * 8 + nbytes].view(dtype).view(shape)
        if key is None:
            fields[name] = t
        else:
            fields[name][key] = t
    return HeteroBatch(input_type=input_type, **fields)


def to_hetero_batch(
    sample_out: tuple,
    edge_types: Sequence[EdgeType],
    input_type: str,
    seed_time: np.ndarray,
    features: Optional[Mapping[str, np.ndarray]] = None,
    node_time: Optional[Mapping[str, np.ndarray]] = None,
    y: Optional[np.ndarray] = None,
) -> HeteroBatch:
    """Wrap the six dictionaries of `NeighborSampler.sample` as a `HeteroBatch`.

    `features[t]` and `node_time[t]` are indexed by global node id; they may be memory-mapped
    (`numpy.load(..., mmap_mode="r")`), since only the gathered rows are copied.
    """
    rows, cols, nodes, batch, num_nodes, num_edges = sample_out
    n_id = {t: torch.from_numpy(a) for t, a in nodes.items()}
    out = HeteroBatch(
        input_type=input_type,
        seed_time=torch.from_numpy(np.array(seed_time, dtype=np.int64)),
        n_id=n_id,
        batch={t: torch.from_numpy(a) for t, a in batch.items()},
        edge_index={},
        num_sampled_nodes={t: torch.from_numpy(a) for t, a in num_nodes.items()},
        num_sampled_edges={},
        y=None if y is None else torch.from_numpy(np.array(y)),
    )
    for src, rel, dst in edge_types:
        edge_type = (src, rel, dst)
        key = edge_type_key(edge_type)
        # Two separate result arrays cannot be viewed as one [2, E] tensor: this stack is
        # the one copy of the edges.
        out.edge_index[edge_type] = torch.stack(
            (torch.from_numpy(rows[key]), torch.from_numpy(cols[key]))
        )
        out.num_sampled_edges[edge_type] = torch.from_numpy(num_edges[key])
    # Fancy indexing gives fresh, writable arrays, so from_numpy shares them without a
    # warning even when the source is a read-only memory map.
    for t, table in (features or {}).items():
        if t in nodes:
            out.x[t] = torch.from_numpy(np.asarray(table[nodes[t]], dtype=np.float32))
    for t, times in (node_time or {}).items():
        if t in nodes:
            out.time[t] = torch.from_numpy(np.asarray(times[nodes[t]], dtype=np.int64))
    return out

