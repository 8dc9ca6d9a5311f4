"""`LinkNeighborLoader`: PyTorch Geometric's `LinkNeighborLoader`, on velmora's sampler.

A PyG link-prediction script switches by changing one import::

    from velmora_gnn import LinkNeighborLoader   # was: from torch_geometric.loader import ...

    loader = LinkNeighborLoader(data, num_neighbors=[20, 10],
                                edge_label_index=(("customer", "buys", "product"), pairs),
                                edge_label_time=times, time_attr="time",
                                temporal_strategy="last", neg_sampling="binary",
                                batch_size=512, shuffle=True, seed=0)

It is PyG's own `LinkLoader` driven by a `VelmoraSampler` (whose `sample_from_edges` samples
the subgraphs of both ends of every pair, and of the negatives): PyG slices the data's
attributes and labels the batch, so a batch has exactly the fields of PyG's. The module
imports torch_geometric.
"""

from __future__ import annotations

import copy
import hashlib
import os
import warnings
import weakref
from typing import (
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
    Union,
    cast,
)

import numpy as np

from ._arguments import _is_int
from ._packing import BufferLayout, BufferPool, PackedBatch, forget_kept_buffers
from .graph import Graph
from .sampler import VelmoraSampler

with warnings.catch_warnings():
    # PyG's import warns about torch APIs it uses; under -W error that would stop ours.
    warnings.simplefilter("ignore", DeprecationWarning)
    from torch_geometric.data import Data, HeteroData
    from torch_geometric.loader import LinkLoader
    from torch_geometric.loader.base import DataLoaderIterator

__all__ = ["LinkNeighborLoader"]


def _graph_as_hetero_data(graph: Graph, time_name: str) -> Any:
    """A HeteroData over a Graph's node tables (its `x` and node times, shared, not copied)
    for PyG's loader to slice. Its edge types hold an empty edge_index: PyG replaces it by
    each batch's sampled edges, and the sampler reads the edges from the Graph itself."""
    import torch

    data = HeteroData()
    for t in graph.node_types:
        data[t].num_nodes = int(graph.num_nodes[t])
        if t in graph.x:
            data[t].x = torch.from_numpy(np.asarray(graph.x[t]))
        if t in graph.node_time:
            times = np.asarray(graph.node_time[t])
            data[t][time_name] = torch.from_numpy(
                times.view(np.int64) if times.dtype.kind == "M" else times
            )
    for e in graph.edge_types:
        data[(e[0], e[1], e[2])].edge_index = torch.empty((2, 0), dtype=torch.int64)
    return data


def _pass_seed(seed: int, epoch: int) -> int:
    digest = hashlib.blake2b(f"{seed} {epoch}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "little") >> 1


class LinkNeighborLoader(LinkLoader):
    """Mini-batches of subgraphs around pairs of nodes, like PyG's `LinkNeighborLoader`.

    Takes the arguments of `torch_geometric.loader.LinkNeighborLoader`: `edge_label_index`
    (an edge type and its pairs, the edge type alone for all its edges, or pairs alone on a
    homogeneous graph), `edge_label`, `edge_label_time` (with `time_attr`), `neg_sampling`
    ('binary' or 'triplet', with `amount`) or `neg_sampling_ratio`, `temporal_strategy`, and
    the node loader's sampling arguments; `data` is a PyG `HeteroData` or `Data` or a
    `velmora_gnn.Graph` (give a Graph's pairs: it has no edge list to take them from).
    Added, keyword-only:

    - `seed`: the neighbour draws and the negatives of a pass are a function of (seed, the
      pass's number, the batch's pairs), so a seed gives the same batches with any number of
      workers; None draws each pass's seed from torch's generator (the `generator` argument,
      or the global one) when the pass begins.
    - `time_windows`, `num_threads`: as `NeighborLoader` takes them.

    Every end of every pair is a seed of its own, at its pair's time (disjoint sampling); a
    negative takes the time of the positive pair it was drawn for, and is drawn again where it
    is later than that time, as PyG draws them. Without time and `disjoint`, the ends of a
    batch's pairs are one shared subgraph's seeds, each node once (per node type, sources and
    destinations apart, when the pairs join two types), all expanded from the first hop on.

    Workers, persistent ones too, take each batch with its pass's seed, and send a finished
    batch back in one of their kept buffers (see `_Parcel`).
    """

    def __init__(
        self,
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        edge_label_index: Any = None,
        edge_label: Any = None,
        edge_label_time: Any = None,
        replace: bool = False,
        subgraph_type: Any = "directional",
        disjoint: bool = False,
        temporal_strategy: str = "uniform",
        neg_sampling: Any = None,
        neg_sampling_ratio: Optional[Union[int, float]] = None,
        time_attr: Optional[str] = None,
        weight_attr: Optional[str] = None,
        transform: Optional[Callable[[Any], Any]] = None,
        transform_sampler_output: Optional[Callable[[Any], Any]] = None,
        is_sorted: bool = False,
        filter_per_worker: Optional[bool] = None,
        neighbor_sampler: Optional[VelmoraSampler] = None,
        directed: bool = True,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = None,
        seed: Optional[int] = None,
        num_threads: Optional[int] = None,
        **kwargs: Any,
    ) -> None:
        if (edge_label_time is not None) != (time_attr is not None):
            given, missing = (
                ("edge_label_time", "time_attr")
                if edge_label_time is not None
                else ("time_attr", "edge_label_time")
            )
            raise ValueError(
                f"Received conflicting 'edge_label_time' and 'time_attr' arguments: {given!r} "
                f"is set while {missing!r} is not set; temporal link sampling needs both (the "
                f"pairs' times and the nodes' or edges' time attribute)."
            )
        if seed is not None and not _is_int(seed):
            raise TypeError(f"seed must be an integer or None, not {type(seed).__name__}.")
        if neighbor_sampler is None:
            neighbor_sampler = VelmoraSampler(
                data,
                num_neighbors,
                replace=replace,
                subgraph_type=subgraph_type,
                disjoint=disjoint,
                temporal_strategy=temporal_strategy,
                time_attr=time_attr,
                weight_attr=weight_attr,
                is_sorted=is_sorted,
                directed=directed,
                time_windows=time_windows,
                num_threads=num_threads,
                seed=0,
            )
        elif not isinstance(neighbor_sampler, VelmoraSampler):
            raise TypeError(
                f"neighbor_sampler must be a velmora_gnn.VelmoraSampler, not "
                f"{type(neighbor_sampler).__name__}."
            )
        elif not neighbor_sampler.is_over(data):
            raise ValueError("neighbor_sampler was made over other data than data.")
        if isinstance(data, Graph):
            pairs = (
                edge_label_index[1]
                if isinstance(edge_label_index, (tuple, list)) and len(edge_label_index) == 2
                else None
            )
            if pairs is None or isinstance(pairs, str):
                raise ValueError(
                    f"edge_label_index must be (edge type, pairs) on a velmora_gnn.Graph, "
                    f"which has no edge list to take the pairs from, not {edge_label_index!r}."
                )
            data = _graph_as_hetero_data(data, time_attr or "time")
        self.seed = None if seed is None else int(seed)
        self.epoch = 0
        # The workers whose buffers this process keeps mapped.
        self._worker_pids: Set[int] = set()
        weakref.finalize(self, forget_kept_buffers, self._worker_pids)
        super().__init__(
            data=data,
            link_sampler=neighbor_sampler,
            edge_label_index=edge_label_index,
            edge_label=edge_label,
            edge_label_time=edge_label_time,
            neg_sampling=neg_sampling,
            neg_sampling_ratio=neg_sampling_ratio,
            transform=transform,
            transform_sampler_output=transform_sampler_output,
            filter_per_worker=filter_per_worker,
            **kwargs,
        )
        # A DataLoader hands a batch of positions to collate_fn through its dataset's
        # __getitems__, which passes the batch's pass seed along (see _index_sampler).
        self.__dict__["dataset"] = _Positions(len(self.dataset))

    def set_epoch(self, epoch: int) -> None:
        """Makes the next pass epoch `epoch`: with a seed, its draws are that epoch's."""
        if not _is_int(epoch) or epoch < 0:
            raise ValueError(f"epoch must be a non-negative integer, not {epoch!r}.")
        self.epoch = int(epoch)

    def pass_seed(self) -> int:
        """The seed of the next pass's draws (and the pass after it is the next epoch): from
        the loader's seed and the epoch, or drawn from torch's generator (the `generator`
        argument, or the global one) without a seed."""
        if self.seed is not None:
            seed = _pass_seed(self.seed, self.epoch)
        else:
            import torch

            seed = int(torch.empty((), dtype=torch.int64).random_(generator=self.generator))
        self.epoch += 1
        return seed

    @property
    def _index_sampler(self) -> Any:
        # The DataLoader iterates this in this process once per pass, workers or not
        # (persistent ones too): every batch's positions go out with the pass's seed.
        return _SeededPasses(self, self.batch_sampler if self._auto_collation else self.sampler)

    def collate_fn(self, index: Any) -> Any:
        """PyG's `LinkLoader.collate_fn`; a batch that comes with its pass's seed is drawn
        with it, in whichever process samples it. A finished batch made in a worker goes to
        this process packed in one of the worker's kept buffers (see `_Parcel`)."""
        from torch.utils.data import get_worker_info

        if isinstance(index, SeededBatch):
            self.link_sampler.seed = index.seed
            index = index.index
        out = super().collate_fn(index)
        if get_worker_info() is not None and isinstance(out, (Data, HeteroData)):
            return _Parcel.pack(out)
        return out

    def _get_iterator(self) -> Iterator[Any]:
        iterator = super()._get_iterator()
        if self.num_workers == 0 or not self.filter_per_worker:
            return iterator
        return _OpeningIterator(iterator, self._opened, self)

    def _opened(self, item: Any) -> Any:
        if not isinstance(item, _Parcel):
            return item
        if item.packed.token is not None:
            self._worker_pids.add(item.packed.token[0])
        return item.open()


class _Parcel:
    """A finished batch as it leaves a worker: its tensors in one buffer of the worker's
    pool (which this process keeps mapped, so that the next batch in it costs no fresh
    mapping and no page faults here), the rest of the batch, without them, beside it.

    Tensors of a dtype NumPy lacks, or that are no plain tensors, stay in the batch and
    cross as torch sends them."""

    __slots__ = ("packed", "batch")

    def __init__(self, packed: PackedBatch, batch: Any):
        self.packed = packed
        self.batch = batch

    @classmethod
    def pack(cls, batch: Any) -> "_Parcel":
        import torch

        skeleton = copy.copy(batch)
        layout = BufferLayout()
        arrays = []
        for position, store in enumerate(skeleton.stores):
            for name, value in list(store.items()):
                if type(value) is not torch.Tensor or value.device.type != "cpu":
                    continue
                try:
                    array = value.detach().numpy()
                except TypeError:  # (a dtype NumPy lacks)
                    continue
                layout.add((position, name), array.dtype, array.shape)
                arrays.append(array)
                del store[name]
        pool = _worker_pool()
        buffer, raw, pooled = pool.take(layout.nbytes)
        views = layout.views(raw)
        for (key, _, _, _), array in zip(layout.entries, arrays):
            views[key][...] = array
        token = pool.token(buffer) if pooled else None
        packed = PackedBatch(buffer, raw, layout.entries, {}, {}, True, pooled=pooled, token=token)
        return cls(packed, skeleton)

    def open(self) -> Any:
        """The batch, its tensors views of the buffer (which goes back to the worker when
        they are all gone)."""
        stores = self.batch.stores
        for key, tensor in self.packed.unpack().items():
            position, name = cast(Tuple[int, str], key)
            stores[position][name] = tensor
        return self.batch

    def pin_memory(self) -> "_Parcel":
        # (DataLoader(pin_memory=True) calls it on every item it receives.)
        return _Parcel(self.packed.pin_memory(), self.batch)


class _OpeningIterator(DataLoaderIterator):
    """The DataLoader's iterator, each batch opened from its parcel; at the end of a pass
    of workers that are not kept, their buffers' mappings go (nothing names them again)."""

    def __init__(self, iterator: Any, transform_fn: Callable[[Any], Any], loader: Any):
        super().__init__(iterator, transform_fn)
        self.loader = loader

    def __next__(self) -> Any:
        try:
            return super().__next__()
        except StopIteration:
            if not self.loader.persistent_workers:
                forget_kept_buffers(self.loader._worker_pids)
                self.loader._worker_pids.clear()
            raise


_POOLS: Dict[int, BufferPool] = {}


def _worker_pool() -> BufferPool:
    # One pool per process: a forked worker must not fill its parent's buffers.
    pool = _POOLS.get(os.getpid())
    if pool is None:
        pool = _POOLS[os.getpid()] = BufferPool(shared=True)
    return pool


class SeededBatch(NamedTuple):
    """One batch's input positions and the seed of the pass it belongs to."""

    seed: int
    index: Any


class _Positions(Sequence[int]):
    """range(n), the loader's dataset (the pairs' positions), whose `__getitems__` hands a
    batch on as it is, with its seed."""

    def __init__(self, n: int):
        self.n = n

    def __len__(self) -> int:
        return self.n

    def __getitem__(self, index: Any) -> Any:
        return range(self.n)[index]

    def __getitems__(self, batch: Any) -> Any:
        return batch

    def __repr__(self) -> str:
        return f"range(0, {self.n})"


class _SeededPasses:
    """The loader's batches of positions, each with its pass's seed (taken when the pass
    begins)."""

    def __init__(self, loader: LinkNeighborLoader, batches: Any):
        self.loader = loader
        self.batches = batches

    def __len__(self) -> int:
        return len(self.batches)

    def __iter__(self) -> Iterator[SeededBatch]:
        seed = self.loader.pass_seed()
        for index in self.batches:
            yield SeededBatch(seed, index)
