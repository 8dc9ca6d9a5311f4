"""The work of one loader batch, wherever it runs: seeds, sampling, gathering, packing.

`BatchMaker` is the map-style dataset a `torch.utils.data.DataLoader` runs in its workers (or in
the main process without workers). Its item is a whole batch, named by (epoch, batch index,
positions of the batch's seeds among the loader's input nodes), which `EpochBatches` hands out
in the main process. A batch depends on nothing else, so it comes out the same in any worker
and with any number of workers.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple

import numpy as np

from ._packing import BufferLayout, BufferPool, PackedBatch, ShareableArray
from ._sampling import (
    GraphArrays,
    SampleRequest,
    SampleResult,
    batch_seed,
    edge_type_key,
    sample_subgraphs,
)

BatchItem = Tuple[int, int, np.ndarray]


@dataclass
class Seeds:
    """The seeds of one batch: node ids, reference times (empty without time), input ids."""

    node: np.ndarray
    time: np.ndarray
    input_id: np.ndarray


class BatchMaker:
    """Samples, gathers and packs the batches of one loader.

    Holds the graph arrays, the node attribute tables to slice (per node type, per attribute
    name, indexed by global node id), the loader's input nodes, their times and ids, and the
    request every batch makes. It pickles into workers without copying the arrays (see
    `ShareableArray`), and keeps a pool of batch buffers per process.
    """

    def __init__(
        self,
        graph: GraphArrays,
        request: SampleRequest,
        input_nodes: np.ndarray,
        input_time: Optional[np.ndarray],
        input_id: np.ndarray,
        node_attrs: Dict[str, Dict[str, np.ndarray]],
        base_seed: int,
        gather_in_worker: bool,
    ):
        self.graph = graph
        self.request = request
        self.input_nodes = input_nodes
        self.input_time = input_time
        self.input_id = input_id
        self.node_attrs = node_attrs
        self.base_seed = base_seed
        self.gather_in_worker = gather_in_worker
        self._shareable: Dict[int, ShareableArray] = {}
        self._pools: Dict[Tuple[int, bool], BufferPool] = {}

    # -- pickling into workers ------------------------------------------------------------

    def __getstate__(self):
        state = dict(self.__dict__)
        del state["_shareable"], state["_pools"]
        shared = self._shareable

        def wrap(array):
            # The same handle every time, so that an array copied into shared memory for the
            # first worker is not copied again for the next.
            if array is None:
                return None
            handle = shared.get(id(array))
            if handle is None or handle.array is not array:
                handle = shared[id(array)] = ShareableArray(array)
            return handle

        graph = self.graph
        state["graph"] = (
            graph.node_types,
            graph.edge_types,
            {k: wrap(a) for k, a in graph.colptr.items()},
            {k: wrap(a) for k, a in graph.row.items()},
            {k: wrap(a) for k, a in graph.node_time.items()},
        )
        state["input_nodes"] = wrap(self.input_nodes)
        state["input_time"] = wrap(self.input_time)
        state["input_id"] = wrap(self.input_id)
        state["node_attrs"] = {
            t: {name: wrap(a) for name, a in attrs.items()} for t, attrs in self.node_attrs.items()
        }
        return state

    def __setstate__(self, state):
        def unwrap(value):
            return value.array if isinstance(value, ShareableArray) else value

        node_types, edge_types, colptr, row, node_time = state["graph"]
        state["graph"] = GraphArrays(
            node_types,
            edge_types,
            {k: unwrap(a) for k, a in colptr.items()},
            {k: unwrap(a) for k, a in row.items()},
            {k: unwrap(a) for k, a in node_time.items()},
        )
        for name in ("input_nodes", "input_time", "input_id"):
            state[name] = unwrap(state[name])
        state["node_attrs"] = {
            t: {name: unwrap(a) for name, a in attrs.items()}
            for t, attrs in state["node_attrs"].items()
        }
        state["_shareable"] = {}
        state["_pools"] = {}
        self.__dict__.update(state)

    # -- one batch --------------------------------------------------------------------------

    def __getitem__(self, item: BatchItem) -> PackedBatch:
        from torch.utils.data import get_worker_info

        in_worker = get_worker_info() is not None
        return self.make(item, shared=in_worker, gather=self.gather_in_worker or not in_worker)

    def make(self, item: BatchItem, shared: bool, gather: bool) -> PackedBatch:
        packed, rows = self.sample_and_pack(item, shared=shared, gather=gather)
        take_rows(rows)
        return packed

    def sample_and_pack(self, item: BatchItem, shared: bool, gather: bool):
        """Samples the batch `item` and packs it: (the batch, the attribute rows still to be
        taken into it, as `take_rows` jobs)."""
        epoch, index, positions = item
        seeds = self.seeds(positions)
        result = self.sample(seeds, batch_seed(self.base_seed, epoch, index))
        return self.pack_structure(seeds, result, shared=shared, gather=gather)

    def seeds(self, positions: np.ndarray) -> Seeds:
        node = self.input_nodes[positions]
        if self.input_time is not None:
            time = self.input_time[positions]
        elif self.graph.node_time:
            # Seeds at their own node times, as a temporal loader without input_time has them.
            time = np.asarray(self.graph.node_time[self.request.entity_table])[node]
        else:
            time = np.empty(0, dtype=np.int64)
        return Seeds(node, time, self.input_id[positions])

    def sample(self, seeds: Seeds, seed: int) -> SampleResult:
        return sample_subgraphs(self.graph, self.request, seeds.node, seeds.time, seed)

    def pack_structure(self, seeds: Seeds, result: SampleResult, shared: bool, gather: bool):
        """The batch in its buffer, but for its node attributes when `gather`: those come as
        the jobs for `take_rows` that fill them in.

        A batch that stays in this process keeps the sampler's own node id and batch arrays
        (fresh arrays of each call) instead of copies in the buffer; one that crosses to the
        main process has everything in its one shared buffer.
        """
        rows, cols, nodes, batch, num_nodes, num_edges = result
        graph = self.graph
        keys = [edge_type_key(e) for e in graph.edge_types]
        layout = BufferLayout()
        layout.add(("input_id",), np.int64, seeds.input_id.shape)
        if graph.node_time:  # a temporal loader
            layout.add(("seed_time",), np.int64, seeds.time.shape)
        own: Dict[Any, np.ndarray] = {}
        for t in graph.node_types:
            n = nodes[t].shape[0]
            if shared:
                layout.add(("n_id", t), np.int64, (n,))
                layout.add(("batch", t), np.int64, (n,))
            else:
                own[("n_id", t)] = nodes[t]
                own[("batch", t)] = batch[t]
            if gather:
                for name, table in self.node_attrs.get(t, {}).items():
                    layout.add(("attr", t, name), table.dtype, (n, *table.shape[1:]))
        for edge_type, key in zip(graph.edge_types, keys):
            layout.add(("edge_index", edge_type), np.int64, (2, rows[key].shape[0]))

        buffer, raw, pooled = self._pool(shared).take(layout.nbytes)
        views = layout.views(raw)
        views[("input_id",)][...] = seeds.input_id
        if ("seed_time",) in views:
            views[("seed_time",)][...] = seeds.time
        if shared:
            for t in graph.node_types:
                views[("n_id", t)][...] = nodes[t]
                views[("batch", t)][...] = batch[t]
        for edge_type, key in zip(graph.edge_types, keys):
            edge_index = views[("edge_index", edge_type)]
            edge_index[0] = rows[key]
            edge_index[1] = cols[key]
        jobs = []
        if gather:
            jobs = self.gather_jobs({t: nodes[t] for t in graph.node_types},
                                    {(t, name): views[("attr", t, name)]
                                     for t, attrs in self.node_attrs.items() if t in nodes
                                     for name in attrs})
        packed = PackedBatch(
            buffer,
            raw,
            layout.entries,
            {t: num_nodes[t].tolist() for t in graph.node_types},
            {e: num_edges[k].tolist() for e, k in zip(graph.edge_types, keys)},
            gathered=gather,
            pooled=pooled and shared,
            own=own,
        )
        return packed, jobs

    def _pool(self, shared: bool) -> BufferPool:
        # One pool per process (a forked worker must not fill its parent's buffers) and kind.
        key = (os.getpid(), shared)
        pool = self._pools.get(key)
        if pool is None:
            pool = self._pools[key] = BufferPool(shared)
        return pool

    # -- gathering --------------------------------------------------------------------------

    def gather_into(self, nodes: Dict[str, np.ndarray], out: Dict[Tuple[str, str], np.ndarray]):
        """Writes the rows `nodes[t]` of every attribute table of t into `out[(t, name)]`."""
        take_rows(self.gather_jobs(nodes, out))

    def gather_jobs(self, nodes: Dict[str, np.ndarray], out: Dict[Tuple[str, str], np.ndarray]):
        """The `take_rows` jobs of `gather_into`, with every index checked against its table."""
        bounds: Dict[str, Tuple[int, int]] = {}
        jobs = []
        for (t, name), target in out.items():
            index = nodes[t]
            table = self.node_attrs[t][name]
            if t not in bounds:  # the tables of a node type share its ids
                bounds[t] = (int(index.min()), int(index.max())) if index.size else (0, -1)
            if bounds[t][0] < 0 or bounds[t][1] >= table.shape[0]:
                raise IndexError(
                    f"A sampled {t!r} node id lies outside the {table.shape[0]} rows of its "
                    f"{name!r} attribute: the graph's row arrays hold ids the node type does "
                    f"not have."
                )
            jobs.append((table, index, target))
        return jobs


def take_rows(jobs) -> None:
    """out[:] = table[index] for every (table, index, out) of `jobs`, the largest table first.

    Every index must be in range: take's "clip" mode skips the per-element check (its "raise"
    mode would buffer the whole output). NumPy releases the interpreter lock while it copies,
    so the largest table's rows are taken while another thread samples (see NeighborLoader).
    """
    for table, index, out in sorted(jobs, key=lambda job: -job[2].nbytes):
        np.take(table, index, axis=0, out=out, mode="clip")


class EpochBatches:
    """The DataLoader's sampler: per pass, every batch as (epoch, index, seed positions).

    Each iteration is a new epoch. With `shuffle`, the order of the input nodes is a
    permutation drawn from (seed, epoch); with a user's `sampler`, its order.
    """

    def __init__(
        self,
        num_inputs: int,
        batch_size: int,
        shuffle: bool,
        drop_last: bool,
        base_seed: int,
        order: Optional[Any] = None,
    ):
        self.num_inputs = num_inputs
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.drop_last = drop_last
        self.base_seed = base_seed
        self.order = order
        self.epoch = 0

    def _num_positions(self) -> int:
        return len(self.order) if self.order is not None else self.num_inputs

    def __len__(self) -> int:
        n = self._num_positions()
        return n // self.batch_size if self.drop_last else -(-n // self.batch_size)

    def __iter__(self):
        epoch = self.epoch
        self.epoch += 1
        if self.order is not None:
            positions = np.fromiter((int(i) for i in self.order), dtype=np.int64)
        elif self.shuffle:
            rng = np.random.default_rng([self.base_seed % 2**64, epoch])
            positions = rng.permutation(self.num_inputs).astype(np.int64, copy=False)
        else:
            positions = np.arange(self.num_inputs, dtype=np.int64)
        size = self.batch_size
        for index in range(len(self)):
            yield epoch, index, positions[index * size : (index + 1) * size]
