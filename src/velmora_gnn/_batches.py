"""The work of one loader batch, wherever it runs: seeds, sampling, gathering, packing.

`BatchMaker` makes the batches a `torch.utils.data.DataLoader` runs in its workers (or the main
process without workers). Its item is a whole batch, named by (epoch, batch index, positions of
the batch's seeds among the loader's input nodes, the sampler's seed for it), which
`EpochBatches` hands out in the main process. A batch depends on nothing else, so it comes out
the same in any worker and with any number of workers.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np

from ._packing import BufferLayout, BufferPool, PackedBatch
from ._sampling import (
    EdgeType,
    Engines,
    GraphArrays,
    SampleRequest,
    Subgraphs,
    batch_seed,
    edge_type_key,
    to_bidirectional,
)
from ._shared_arrays import ArraySlot, ShareableArray

BatchItem = Tuple[int, int, np.ndarray, int]
# out[...] = table.take(index, axis): (table, index, out, axis), see `take_rows`.
RowJob = Tuple[np.ndarray, np.ndarray, np.ndarray, int]


@dataclass
class Seeds:
    """The seeds of one batch: node ids, reference times (empty without time), input ids."""

    node: np.ndarray
    time: np.ndarray
    input_id: np.ndarray


class BatchMaker:
    """Samples, gathers and packs the batches of one loader.

    Holds the graph arrays, the attribute tables to slice (per node type and per edge type, per
    attribute name; a node table indexed by global node id along its first axis, an edge table
    by the caller's edge id along `edge_attr_axes[(edge type, name)]`), the caller's id of
    every edge (`edge_ids[key][p]` for position p of `row[key]`, None where it is p itself),
    the loader's input nodes, their times and ids, the request every batch makes and the
    samplers that serve it (`Engines`, one kept per process where the request draws nothing).
    It pickles into workers without copying the arrays (see `ShareableArray`), and keeps a pool
    of batch buffers per process. With `bidirectional`, every sample gets its edges in both
    directions (`to_bidirectional`; `homogeneous`: the graph is a Data's one edge type).
    """

    def __init__(
        self,
        graph: GraphArrays,
        request: SampleRequest,
        engines: Engines,
        input_nodes: np.ndarray,
        input_time: Optional[np.ndarray],
        input_id: np.ndarray,
        node_attrs: Dict[str, Dict[str, np.ndarray]],
        gather_in_worker: bool,
        edge_ids: Optional[Dict[str, Optional[np.ndarray]]] = None,
        edge_attrs: Optional[Dict[EdgeType, Dict[str, np.ndarray]]] = None,
        edge_attr_axes: Optional[Dict[Tuple[EdgeType, str], int]] = None,
        bidirectional: bool = False,
        homogeneous: bool = False,
    ):
        self.graph = graph
        self.request = request
        self.engines = engines
        self.input_nodes = input_nodes
        self.input_time = input_time
        self.input_id = input_id
        self.node_attrs = node_attrs
        self.gather_in_worker = gather_in_worker
        self.edge_ids: Dict[str, Optional[np.ndarray]] = dict(edge_ids or {})
        self.edge_attrs: Dict[EdgeType, Dict[str, np.ndarray]] = dict(edge_attrs or {})
        self.edge_attr_axes: Dict[Tuple[EdgeType, str], int] = dict(edge_attr_axes or {})
        self.bidirectional = bidirectional
        self.homogeneous = homogeneous
        self._shareable: Dict[int, ShareableArray] = {}
        self._pools: Dict[Tuple[int, bool], BufferPool] = {}

    # -- pickling into workers ------------------------------------------------------------

    def array_slots(self) -> List[ArraySlot]:
        """Every place that holds an array the maker reads (see `move_to_shared_memory`)."""
        graph = self.graph
        slots = [
            ArraySlot(self, name, attribute=True)
            for name in ("input_nodes", "input_time", "input_id")
        ]
        tables: List[Dict[Any, Any]] = [*graph.tables(), self.edge_ids]
        tables += [*self.node_attrs.values(), *self.edge_attrs.values()]
        for table in tables:
            slots += [ArraySlot(table, key) for key in table]
        return slots

    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        del state["_shareable"], state["_pools"]
        shared = self._shareable

        def wrap(array: Optional[np.ndarray]) -> Optional[ShareableArray]:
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
            {k: wrap(a) for k, a in graph.edge_time.items()},
            {k: wrap(a) for k, a in graph.edge_weight.items()},
        )
        state["input_nodes"] = wrap(self.input_nodes)
        state["input_time"] = wrap(self.input_time)
        state["input_id"] = wrap(self.input_id)
        state["edge_ids"] = {k: wrap(a) for k, a in self.edge_ids.items()}
        for name in ("node_attrs", "edge_attrs"):
            state[name] = {
                owner: {attr: wrap(a) for attr, a in attrs.items()}
                for owner, attrs in getattr(self, name).items()
            }
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        def unwrap(value: Any) -> Any:
            return value.array if isinstance(value, ShareableArray) else value

        node_types, edge_types, *tables = state["graph"]
        state["graph"] = GraphArrays(
            node_types, edge_types, *[{k: unwrap(a) for k, a in t.items()} for t in tables]
        )
        for name in ("input_nodes", "input_time", "input_id"):
            state[name] = unwrap(state[name])
        state["edge_ids"] = {k: unwrap(a) for k, a in state["edge_ids"].items()}
        for name in ("node_attrs", "edge_attrs"):
            state[name] = {
                owner: {attr: unwrap(a) for attr, a in attrs.items()}
                for owner, attrs in state[name].items()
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

    def sample_and_pack(
        self, item: BatchItem, shared: bool, gather: bool
    ) -> Tuple[PackedBatch, List[RowJob]]:
        """Samples the batch `item` and packs it: (the batch, the attribute rows still to be
        taken into it, as `take_rows` jobs)."""
        _, _, positions, seed = item
        seeds = self.seeds(positions)
        result = self.sample(seeds, seed)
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

    def sample(self, seeds: Seeds, seed: int) -> Subgraphs:
        out = self.engines.sample(self.graph, self.request, seeds.node, seeds.time, seed)
        if self.bidirectional:
            out = to_bidirectional(out, self.graph.edge_types, self.homogeneous)
        return out

    def pack_structure(
        self, seeds: Seeds, result: Subgraphs, shared: bool, gather: bool
    ) -> Tuple[PackedBatch, List[RowJob]]:
        """The batch in its buffer, but for its attributes when `gather`: those come as the
        jobs for `take_rows` that fill them in.

        A batch that stays in this process keeps the sampler's own arrays (node ids, batch,
        edge_index; fresh arrays of each call) instead of copies in the buffer, and so do its
        edge ids where they are the positions in `row`. One that crosses to the main process
        has everything in its one shared buffer, each of the sampler's arrays copied once.
        """
        graph = self.graph
        keys = [edge_type_key(e) for e in graph.edge_types]
        nodes = result.nodes
        layout = BufferLayout()
        layout.add(("input_id",), np.int64, seeds.input_id.shape)
        if graph.node_time or graph.edge_time:  # a temporal loader
            layout.add(("seed_time",), np.int64, seeds.time.shape)
        own: Dict[Any, np.ndarray] = {}
        for t in graph.node_types:
            n = nodes[t].shape[0]
            # (A shared subgraph has no batch vector.)
            if shared:
                layout.add(("n_id", t), np.int64, (n,))
                if t in result.batch:
                    layout.add(("batch", t), np.int64, (n,))
            else:
                own[("n_id", t)] = nodes[t]
                if t in result.batch:
                    own[("batch", t)] = result.batch[t]
        # Where the sampler says which edges it sampled: their positions in row.
        positions: Dict[EdgeType, np.ndarray] = {}
        for edge_type, key in zip(graph.edge_types, keys):
            edge_index = result.edge_index[key]
            if shared:
                layout.add(("edge_index", edge_type), np.int64, edge_index.shape)
            else:
                own[("edge_index", edge_type)] = edge_index
            if result.edge_pos is None or key not in result.edge_pos:
                continue
            positions[edge_type] = result.edge_pos[key]
            if shared or self.edge_ids.get(key) is not None:
                layout.add(("e_id", edge_type), np.int64, positions[edge_type].shape)
            else:
                own[("e_id", edge_type)] = positions[edge_type]
        if gather:
            counts = {t: nodes[t].shape[0] for t in graph.node_types}
            num_edges = {e: p.shape[0] for e, p in positions.items()}
            for owner, name, dtype, shape in self.attribute_shapes(counts, num_edges):
                layout.add(("attr", owner, name), dtype, shape)

        pool = self._pool(shared)
        buffer, raw, pooled = pool.take(layout.nbytes)
        views = layout.views(raw)
        views[("input_id",)][...] = seeds.input_id
        if ("seed_time",) in views:
            views[("seed_time",)][...] = seeds.time
        if shared:
            for t in graph.node_types:
                views[("n_id", t)][...] = nodes[t]
                if t in result.batch:
                    views[("batch", t)][...] = result.batch[t]
        e_ids: Dict[EdgeType, np.ndarray] = {}
        for edge_type, key in zip(graph.edge_types, keys):
            if shared:
                views[("edge_index", edge_type)][...] = result.edge_index[key]
            if edge_type in positions:
                e_ids[edge_type] = self.fill_edge_ids(
                    key, positions[edge_type], views.get(("e_id", edge_type))
                )
        jobs = []
        if gather:
            targets = {
                key[1:]: view
                for key, view in views.items()
                if isinstance(key, tuple) and key[0] == "attr"
            }
            jobs = self.attribute_jobs({t: nodes[t] for t in graph.node_types}, e_ids, targets)
        packed = PackedBatch(
            buffer,
            raw,
            layout.entries,
            (
                {t: result.num_sampled_nodes[t].tolist() for t in graph.node_types}
                if result.hop_counts
                else {}
            ),
            (
                {e: result.num_sampled_edges[k].tolist() for e, k in zip(graph.edge_types, keys)}
                if result.hop_counts
                else {}
            ),
            gathered=gather,
            pooled=pooled and shared,
            own=own,
            token=pool.token(buffer) if pooled and shared else None,
        )
        return packed, jobs

    def fill_edge_ids(
        self, key: str, positions: np.ndarray, out: Optional[np.ndarray]
    ) -> np.ndarray:
        """The caller's ids of the edges at `positions` of `row[key]`, written into `out`
        (or `positions` itself, when there is no `out` and they are the ids)."""
        ids = self.edge_ids.get(key)
        if out is None:
            assert ids is None
            return positions
        if ids is None:
            out[...] = positions
        else:
            # Positions lie in row, and the loader checked that ids has one entry per row
            # position: no per-element check needed.
            np.take(ids, positions, out=out, mode="clip")
        return out

    def _pool(self, shared: bool) -> BufferPool:
        # One pool per process (a forked worker must not fill its parent's buffers) and kind.
        key = (os.getpid(), shared)
        pool = self._pools.get(key)
        if pool is None:
            pool = self._pools[key] = BufferPool(shared)
        return pool

    # -- gathering --------------------------------------------------------------------------

    def attribute_shapes(
        self, num_nodes: Dict[str, int], num_edges: Dict[EdgeType, int]
    ) -> List[Tuple[Any, str, np.dtype, Tuple[int, ...]]]:
        """(node or edge type, name, dtype, shape) of every attribute of a batch with
        `num_nodes[t]` nodes and `num_edges[e]` edges (edge types missing from it have
        none)."""
        out: List[Tuple[Any, str, np.dtype, Tuple[int, ...]]] = []
        for t, attrs in self.node_attrs.items():
            for name, table in attrs.items():
                out.append((t, name, table.dtype, (num_nodes[t], *table.shape[1:])))
        for e, attrs in self.edge_attrs.items():
            if e not in num_edges:
                continue
            for name, table in attrs.items():
                shape = list(table.shape)
                shape[self.edge_attr_axes[(e, name)]] = num_edges[e]
                out.append((e, name, table.dtype, tuple(shape)))
        return out

    def attribute_jobs(
        self,
        nodes: Dict[str, np.ndarray],
        e_ids: Dict[EdgeType, np.ndarray],
        out: Dict[Tuple[Any, str], np.ndarray],
    ) -> List[RowJob]:
        """The `take_rows` jobs that fill `out[(t, name)]` with the rows `nodes[t]` of a node
        attribute table, and `out[(e, name)]` with the edges `e_ids[e]` of an edge attribute
        table, every node index checked against its table.

        Edge ids need no check: the loader made the edge tables' edge axis as long as the
        edge type's edge list, and an edge id is a position in that list.
        """
        bounds: Dict[str, Tuple[int, int]] = {}
        jobs: List[RowJob] = []
        for (owner, name), target in out.items():
            if isinstance(owner, tuple):
                axis = self.edge_attr_axes[(owner, name)]
                jobs.append((self.edge_attrs[owner][name], e_ids[owner], target, axis))
                continue
            index = nodes[owner]
            table = self.node_attrs[owner][name]
            if owner not in bounds:  # the tables of a node type share its ids
                bounds[owner] = (int(index.min()), int(index.max())) if index.size else (0, -1)
            if bounds[owner][0] < 0 or bounds[owner][1] >= table.shape[0]:
                raise IndexError(
                    f"A sampled {owner!r} node id lies outside the {table.shape[0]} rows of its "
                    f"{name!r} attribute: the graph's row arrays hold ids the node type does "
                    f"not have."
                )
            jobs.append((table, index, target, 0))
        return jobs


def take_rows(jobs: List[RowJob], pool: Any = None, parts: int = 1) -> None:
    """out[...] = table.take(index, axis) for every (table, index, out, axis) of `jobs`; with a
    thread `pool`, the jobs are dealt out to `parts` threads (this one and `parts - 1` of the
    pool's) in shares of about equal bytes, a large job along axis 0 cut into stretches of
    rows where a share ends.

    Every index must be in range: take's "clip" mode skips the per-element check (its "raise"
    mode would buffer the whole output). NumPy releases the interpreter lock while it copies,
    so the shares are copied in parallel, and while another thread samples (see
    NeighborLoader). One hand-over per thread for the whole batch, not one per job: each
    hand-over needs the interpreter lock, which the thread that builds the next batch holds
    for much of the time.
    """
    if pool is None or parts < 2:
        _take_all(jobs)
        return
    shares = _deal(jobs, parts)
    futures = [pool.submit(_take_all, share) for share in shares[1:] if share]
    _take_all(shares[0])
    for future in futures:
        future.result()


def _take_all(jobs: List[RowJob]) -> None:
    for table, index, out, axis in jobs:
        np.take(table, index, axis=axis, out=out, mode="clip")


def _deal(jobs: List[RowJob], parts: int) -> List[List[RowJob]]:
    """`jobs` in `parts` shares of about equal output bytes, in order of the jobs laid end to
    end, largest first: share k takes the bytes from k / parts to (k + 1) / parts of them, a
    job along axis 0 of at least _SPLIT_BYTES cut at those marks, a smaller one (or one
    along another axis) whole, in the share where it starts."""
    total = sum(job[2].nbytes for job in jobs)
    shares: List[List[RowJob]] = [[] for _ in range(parts)]
    if total == 0:
        shares[0] = list(jobs)
        return shares
    start = 0  # where the job begins among the bytes laid end to end
    for job in sorted(jobs, key=lambda job: -job[2].nbytes):
        table, index, out, axis = job
        rows = index.shape[0]
        if axis != 0 or rows == 0 or out.nbytes < _SPLIT_BYTES:
            shares[min(start * parts // total, parts - 1)].append(job)
            start += out.nbytes
            continue
        row_bytes = out.nbytes // rows
        a = 0
        while a < rows:
            share = min((start + a * row_bytes) * parts // total, parts - 1)
            end = (share + 1) * total // parts  # where this share ends
            b = (
                rows
                if share == parts - 1
                else min(rows, max(a + 1, -(-(end - start) // row_bytes)))
            )
            shares[share].append((table, index[a:b], out[a:b], 0))
            a = b
        start += out.nbytes
    return shares


# Below this many bytes of output, a take is not cut into stretches (it goes whole to one
# thread: a cut costs a few microseconds, 64 KiB take about ten).
_SPLIT_BYTES = 1 << 16


class EpochBatches:
    """The DataLoader's sampler: per pass, every batch as (epoch, index, seed positions, the
    sampler's seed for the batch).

    Each iteration is a new epoch. With `shuffle`, the order of the input nodes is a
    permutation drawn from (seed, epoch); with a user's `sampler`, its order. A batch's
    sampler seed is drawn from (seed, epoch, index), and only matters where the request
    draws at random (`draws`).

    Without a seed, a pass that needs one (to shuffle, or for random draws) takes one from
    torch's generator (`generator`, or the global one) when it starts: one draw per pass,
    which a DataLoader over the same positions takes too. Nothing is drawn before the first
    pass.
    """

    def __init__(
        self,
        num_inputs: int,
        batch_size: int,
        shuffle: bool,
        drop_last: bool,
        base_seed: Optional[int],
        order: Optional[Any] = None,
        draws: bool = True,
        generator: Any = None,
    ):
        self.num_inputs = num_inputs
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.drop_last = drop_last
        self.base_seed = base_seed
        self.order = order
        self.draws = draws
        self.generator = generator
        self.epoch = 0
        self._drawn: List[Optional[int]] = []

    def _num_positions(self) -> int:
        return len(self.order) if self.order is not None else self.num_inputs

    def __len__(self) -> int:
        n = self._num_positions()
        return n // self.batch_size if self.drop_last else -(-n // self.batch_size)

    def begin_pass(self) -> None:
        """Takes the next pass's seed now: a DataLoader over this sampler draws its own base
        seed before it iterates the sampler, and a pass must draw the same value with
        workers and without."""
        self._drawn = [self._pass_seed()]

    def _pass_seed(self) -> Optional[int]:
        if self._drawn:
            return self._drawn.pop()
        if self.base_seed is not None:
            return self.base_seed
        if not (self.draws or (self.shuffle and self.order is None)):
            return None
        import torch

        # The draw a DataLoader makes for its base seed, on the same generator.
        return int(torch.empty((), dtype=torch.int64).random_(generator=self.generator))

    def __iter__(self) -> Iterator[BatchItem]:
        epoch = self.epoch
        self.epoch += 1
        seed = self._pass_seed()
        if self.order is not None:
            positions = np.fromiter((int(i) for i in self.order), dtype=np.int64)
        elif self.shuffle:
            assert seed is not None
            rng = np.random.default_rng([seed % 2**64, epoch])
            positions = rng.permutation(self.num_inputs).astype(np.int64, copy=False)
        else:
            positions = np.arange(self.num_inputs, dtype=np.int64)
        size = self.batch_size
        # A request that draws nothing ignores its seed: none is derived (a SeedSequence costs
        # tens of microseconds, paid in the main process for every batch a worker makes).
        derive = seed is not None and self.draws
        for index in range(len(self)):
            batch = batch_seed(seed, epoch, index) if derive and seed is not None else 0
            yield epoch, index, positions[index * size : (index + 1) * size], batch
