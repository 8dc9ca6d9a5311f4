"""`NeighborLoader`: PyTorch Geometric's temporal `NeighborLoader`, on velmora's sampler.

A PyG training script switches by changing one import::

    from velmora_gnn import NeighborLoader   # was: from torch_geometric.loader import ...

    loader = NeighborLoader(data, num_neighbors=[20, 10], input_nodes=("customer", ids),
                            input_time=times, time_attr="time", temporal_strategy="last",
                            batch_size=512, shuffle=True, num_workers=4)
    for batch in loader:        # a HeteroData, as PyG's loader yields it
        ...

A temporal batch holds one subgraph per seed (disjoint sampling; without time, one subgraph
shared by the batch's seeds unless `disjoint=True`, as in PyG), with what PyG's loader puts into a
batch: `n_id`, `batch`, every node attribute sliced (`x`, the time attribute, `y`, ...),
`edge_index` per edge type (row 0 the sampled neighbour, row 1 the node it was sampled for),
`e_id` (each sampled edge's position in the data's own edge list) and every edge attribute
sliced, `num_sampled_nodes` and `num_sampled_edges` per hop, and on the seed type `input_id`,
`seed_time` and `batch_size`. See docs/loader.md for every argument.

The loader is a `torch.utils.data.DataLoader`, as PyG's is: `loader(index)` gives the batch of
those input positions, `loader.dataset` is the range of them, `collate_fn` and `filter_fn` are
PyG's, and PyG's `ZipLoader`, `CachedLoader` and `PrefetchLoader` take it. It samples with a
`VelmoraSampler` (the `neighbor_sampler` argument, or one it makes). The module imports torch;
PyG is imported when a loader is made over PyG data or yields `HeteroData`.
"""

from __future__ import annotations

import weakref
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Generic,
    Iterator,
    List,
    Literal,
    Optional,
    Sequence,
    Set,
    Tuple,
    TypeVar,
    Union,
    cast,
    overload,
)

from torch.utils.data import DataLoader

from ._arguments import (
    _batching_arguments,
    _check_batch_arguments,
    _check_sampling_arguments,
    _is_int,
    _output_kind,
    _to_numpy,
)
from ._arrays import as_int64
from ._assembly import HeteroBatch, assemble
from ._batches import BatchItem, EpochBatches, RowJob, take_rows
from ._packing import PackedBatch, forget_kept_buffers
from ._shared_arrays import adopt_moved_arrays, move_to_shared_memory
from ._source import _batch_maker, _seeds, _Source
from ._workers import _BatchDataset, _Collate, _start_method, _WorkerCollate
from .graph import Graph
from .sampler import VelmoraSampler, content_seed

if TYPE_CHECKING:  # pragma: no cover
    from torch_geometric.data import HeteroData

# What a loader yields: HeteroData or HeteroBatch, following its `output` argument.
BatchT = TypeVar("BatchT")

__all__ = ["NeighborLoader", "HeteroBatch"]


def _identity(item: Any) -> Any:
    return item


def torch_cuda_available() -> bool:
    import torch

    return bool(torch.cuda.is_available())


if TYPE_CHECKING:  # pragma: no cover

    class _DataLoader(Generic[BatchT]):
        """What the loader uses of torch's DataLoader to a type checker that does not analyse
        torch (see pyproject.toml): a class with an unknown base would have every attribute,
        and what iterating it yields would be unknown too."""

        num_workers: int

        def __init__(self, *args: Any, **kwargs: Any) -> None: ...

else:
    _DataLoader = DataLoader


class NeighborLoader(_DataLoader[BatchT]):
    """Mini-batches of temporal subgraphs for GNN training, like PyG's `NeighborLoader`.

    Takes the arguments of `torch_geometric.loader.NeighborLoader` and yields what it yields
    for temporal heterogeneous graphs (see docs/loader.md for each argument: supported, refused
    with a clear error, or added). Added, keyword-only:

    - `time_windows`: per edge type, a list with one (start, end) window per hop: the edge
      type takes every neighbour whose time lies in (seed time + start, seed time + end]; a
      start of None has no lower bound. Such an edge type takes no fan-out in num_neighbors.
    - `seed`: batches are a function of (seed, epoch, batch index) alone, so a seed gives the
      same batches in any worker and with any number of workers. None draws one from torch's
      generator (the `generator` argument, or the global one) when the loader is made.
    - `output`: "hetero_data" (PyG's `HeteroData`), "plain" (`HeteroBatch`, plain torch
      tensors), or "auto": `HeteroData` when torch_geometric is installed.

    `data` is a PyG `HeteroData` or a `velmora_gnn.Graph` (its `x` and node times are sliced;
    a Graph with node times is always sampled by time, and `time_attr` names the batch's time
    attribute, "time" by default). Hops count as in PyG: `num_neighbors[0]` is the first hop,
    the seeds' own neighbours.

    Time windows count in the graph's time unit: integers as they are, timedeltas
    (`numpy.timedelta64`, `datetime.timedelta`, pandas `Timedelta`) converted exactly; one
    that is not a whole number of the unit is an error, not rounded.

    Workers read what this process reads. Where they would not inherit it anew for each epoch
    (the "spawn" and "forkserver" start methods, or `persistent_workers`), the loader moves
    every array it reads that is not a memory-mapped file into shared memory when it is made:
    the data's own entries (`graph.x[t]`, `data[t].x`, ...) are then the moved arrays, and
    what is changed in place through them reaches the workers. An array or tensor taken out
    of the data before the loader was made is the old copy. The seeds (`input_nodes`,
    `input_time`, `input_id`) are copied when the loader is made.

    Iterating yields `HeteroData` (output "hetero_data", or "auto" with PyG) or `HeteroBatch`
    ("plain"); `NeighborLoader[...]` says which to a type checker. A `transform` is taken to
    return the same kind.
    """

    @overload
    def __init__(
        self: "NeighborLoader[HeteroBatch]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        num_threads: Optional[int] = ...,
        output: Literal["plain"],
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[HeteroData]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        num_threads: Optional[int] = ...,
        output: Literal["hetero_data"],
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[Union[HeteroData, HeteroBatch]]",
        data: Graph,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        num_threads: Optional[int] = ...,
        output: Literal["auto"] = ...,
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[HeteroData]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        num_threads: Optional[int] = ...,
        output: Literal["auto"] = ...,
        **kwargs: Any,
    ) -> None: ...

    @overload
    def __init__(
        self: "NeighborLoader[Any]",
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = ...,
        input_time: Any = ...,
        replace: bool = ...,
        subgraph_type: Any = ...,
        disjoint: bool = ...,
        temporal_strategy: str = ...,
        time_attr: Optional[str] = ...,
        weight_attr: Optional[str] = ...,
        transform: Optional[Callable[[Any], Any]] = ...,
        transform_sampler_output: Optional[Callable[[Any], Any]] = ...,
        is_sorted: bool = ...,
        filter_per_worker: Optional[bool] = ...,
        neighbor_sampler: Any = ...,
        directed: bool = ...,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = ...,
        seed: Optional[int] = ...,
        num_threads: Optional[int] = ...,
        output: str = ...,
        **kwargs: Any,
    ) -> None: ...

    def __init__(
        self,
        data: Any,
        num_neighbors: Union[List[int], Dict[Any, List[int]]],
        input_nodes: Any = None,
        input_time: Any = None,
        replace: bool = False,
        subgraph_type: Any = "directional",
        disjoint: bool = False,
        temporal_strategy: str = "uniform",
        time_attr: Optional[str] = None,
        weight_attr: Optional[str] = None,
        transform: Optional[Callable[[Any], Any]] = None,
        transform_sampler_output: Optional[Callable[[Any], Any]] = None,
        is_sorted: bool = False,
        filter_per_worker: Optional[bool] = None,
        neighbor_sampler: Any = None,
        directed: bool = True,
        *,
        time_windows: Optional[Dict[Any, Sequence[Tuple[Any, Any]]]] = None,
        seed: Optional[int] = None,
        num_threads: Optional[int] = None,
        output: str = "auto",
        **kwargs: Any,
    ) -> None:
        modes = (replace, directed, subgraph_type, weight_attr)
        _check_sampling_arguments(data, input_time, time_attr, neighbor_sampler, modes)
        _check_batch_arguments(transform_sampler_output, kwargs, temporal_strategy, output, seed)
        num_workers = kwargs.get("num_workers", 0)
        if num_threads is None:
            # Each worker samples on one thread: the workers are the parallelism.
            num_threads = 1 if _is_int(num_workers) and num_workers > 0 else None

        if neighbor_sampler is None:
            sampler = VelmoraSampler(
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
                seed=seed,
            )
        else:
            sampler = neighbor_sampler
        source = _Source(data, sampler)
        input_nodes, input_type, nodes, ids, times = _seeds(
            source, sampler, input_nodes, input_time, kwargs.pop("input_id", None)
        )
        request = sampler.request_for(input_type)
        output = _output_kind(output, source.kind)
        batch_size, shuffle, drop_last, order = _batching_arguments(kwargs)

        # As PyG's loader, a DataLoader over the positions of the input nodes, whose
        # collate_fn samples the batch of the positions it is given (ZipLoader and
        # `loader(index)` use it). Iterating does not go through it: see __iter__.
        super().__init__(
            range(int(nodes.shape[0])),
            batch_size=batch_size,
            shuffle=shuffle,
            sampler=order,
            drop_last=drop_last,
            collate_fn=_Collate(self),
            **kwargs,
        )
        self.data = data
        self.neighbor_sampler = sampler
        self.graph = sampler.graph
        self.num_neighbors = num_neighbors
        self.time_windows = time_windows
        self.input_nodes = input_nodes
        self.input_time = input_time
        self.input_type = input_type
        self.time_attr = time_attr
        self.transform = transform
        self.filter_per_worker = True if filter_per_worker is None else bool(filter_per_worker)
        self.is_sorted = is_sorted
        self.seed = seed
        self.output = output
        self.num_threads = sampler.num_threads
        # As the DataLoader does, pinning is skipped where there is no GPU to copy to.
        self._pin_memory = bool(kwargs.get("pin_memory", False)) and torch_cuda_available()
        self._source = source
        self._maker = _batch_maker(
            sampler, request, source, (nodes, times, ids), self.filter_per_worker
        )
        self._start(kwargs, (batch_size, shuffle, drop_last, order))

    def _start(self, kwargs: Dict[str, Any], batching: Tuple[int, bool, bool, Any]) -> None:
        """Makes the arrays readable by the workers, the order of each epoch's batches and the
        DataLoader that runs the workers (with the DataLoader arguments `kwargs`)."""
        source = self._source
        # Workers that do not inherit this process's memory anew for each epoch (spawn or
        # forkserver workers, persistent ones) read the arrays from shared memory, where they
        # are moved now, once: this process and its workers then read one memory, and changes
        # made in place between epochs reach both. The data's own entries (graph.x[t],
        # data[t].x, ...) become the moved arrays.
        if self.num_workers > 0 and (
            _start_method(kwargs.get("multiprocessing_context")) != "fork"
            or bool(kwargs.get("persistent_workers", False))
        ):
            # (Nothing is left to adopt, and each original may go as soon as it is moved.)
            source.originals = []
            move_to_shared_memory(self._maker.array_slots() + source.slots)
        batch_size, shuffle, drop_last, order = batching
        self._batches = EpochBatches(
            self._maker.input_nodes.shape[0],
            batch_size,
            shuffle,
            drop_last,
            self.seed,
            order,
            draws=self.neighbor_sampler.draws_at_random(),
            generator=kwargs.get("generator"),
        )
        # The workers whose buffers this process keeps mapped; persistent ones live as long as
        # the loader, and their mappings go with it.
        self._worker_pids: Set[int] = set()
        weakref.finalize(self, forget_kept_buffers, self._worker_pids)
        self._loader = DataLoader(
            _BatchDataset(self._maker),
            batch_size=None,
            sampler=self._batches,
            collate_fn=_identity,
            **kwargs,
        )

    def __len__(self) -> int:
        return len(self._batches)

    @property
    def num_inputs(self) -> int:
        """The number of input nodes (seeds) of one epoch, before batching."""
        return int(self._maker.input_nodes.shape[0])

    @property
    def epoch(self) -> int:
        """The epoch of the next pass over the loader."""
        return self._batches.epoch

    def set_epoch(self, epoch: int) -> None:
        """Makes the next pass over the loader epoch `epoch` (and the ones after it epoch + 1,
        ...): its order of the seeds and its batches are those of that epoch, whatever passes
        came before, as a job resumed from a checkpoint needs."""
        if not _is_int(epoch) or epoch < 0:
            raise ValueError(f"epoch must be a non-negative integer, not {epoch!r}.")
        self._batches.epoch = int(epoch)

    def __call__(self, index: Any) -> BatchT:
        """The batch of the input nodes at positions `index` (a list or tensor of positions
        among the loader's input nodes), as PyG's loaders give it."""
        out = self.collate_fn(index)
        if not self.filter_per_worker:
            out = self.filter_fn(out)
        return cast(BatchT, out)

    def collate_fn(self, index: Any) -> Any:
        """Samples the batch of the input positions `index`, as PyG's `NodeLoader.collate_fn`:
        the finished batch where `filter_per_worker` is True, else what `filter_fn` finishes.

        Its random draws, where the request draws, follow from the loader's seed and the
        positions themselves (not from a batch index, which an index list does not have).
        """
        from torch.utils.data import get_worker_info

        positions = as_int64(_to_numpy(index, "index"), "index").reshape(-1)
        count = self.num_inputs
        if positions.size and (int(positions.min()) < 0 or int(positions.max()) >= count):
            raise IndexError(
                f"index holds positions outside [0, {count}), the loader's input nodes."
            )
        seed = 0
        if self.neighbor_sampler.draws_at_random():
            base = self.seed if self.seed is not None else self._draw_seed()
            seed = content_seed(base, positions)
        in_worker = get_worker_info() is not None
        packed = self._maker.make((0, 0, positions, seed), shared=in_worker, gather=True)
        return self.filter_fn(packed) if self.filter_per_worker else packed

    def filter_fn(self, out: Any) -> Any:
        """A batch from what `collate_fn` returned (a finished batch is returned as it is)."""
        return self._finish(out) if isinstance(out, PackedBatch) else out

    def _draw_seed(self) -> int:
        import torch

        generator = self._batches.generator
        return int(torch.empty((), dtype=torch.int64).random_(generator=generator))

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # A loader that crosses into another process (PyG's ZipLoader with spawn workers
        # sends its loaders' collate_fn) goes as what its collate_fn needs there: pickling
        # the caller's data would move its tensors' storage into shared memory under the
        # NumPy views the loader reads.
        return _WorkerCollate, (
            self._maker,
            self.neighbor_sampler.draws_at_random(),
            self.seed,
            self.num_inputs,
            self.filter_per_worker,
        )

    def __iter__(self) -> Iterator[BatchT]:
        # Another loader over the same data may have moved its arrays into shared memory
        # since this one was made (see __init__): read the moved ones.
        source = self._source
        source.originals = adopt_moved_arrays(self._maker.array_slots(), source.originals)
        self._batches.begin_pass()
        if self.num_workers == 0:
            yield from self._in_process()
            return
        workers = self._worker_pids
        try:
            for packed in self._loader:
                if packed.token is not None:
                    workers.add(packed.token[0])
                yield self._finish(packed)
        finally:
            if not self._loader.persistent_workers:
                # Those workers are gone; their buffers' mappings are kept no longer.
                forget_kept_buffers(workers)
                workers.clear()

    def _in_process(self) -> Iterator[BatchT]:
        """The batches made in this process, two at a time: this thread and num_threads - 1
        helpers take the rows of one batch while another helper samples the next and builds
        its batch around the buffer its rows will fill. velmora_gnn's sampler and NumPy's take
        both let go of the interpreter lock, so the two overlap. Nothing runs between two
        steps: each batch is complete, and the next one sampled, before it is handed out."""
        from concurrent.futures import ThreadPoolExecutor

        items = iter(self._batches)
        item = next(items, None)
        if item is None:
            return
        # The gather takes its rows on the loader's threads too: this one and num_threads - 1
        # helpers (the sampler's own threads are busy only while it samples).
        parts = self.num_threads
        with (
            ThreadPoolExecutor(1, thread_name_prefix="velmora-sample") as sampling,
            ThreadPoolExecutor(max(parts - 1, 1), thread_name_prefix="velmora-gather") as gathering,
        ):
            current: Optional[Tuple[Any, List[RowJob]]] = self._prepare(item)
            while current is not None:
                batch, rows = current
                item = next(items, None)
                following = None if item is None else sampling.submit(self._prepare, item)
                take_rows(rows, gathering, parts)
                if isinstance(batch, PackedBatch):  # (pinned: built once its rows are in)
                    batch = self._assemble(batch.pin_memory())
                current = None if following is None else following.result()
                yield cast(BatchT, batch if self.transform is None else self.transform(batch))

    def _prepare(self, item: BatchItem) -> Tuple[Any, List[RowJob]]:
        """Samples and packs the batch `item`, and builds the batch over its buffer (whose
        attribute rows the returned jobs fill in); a batch to pin stays packed."""
        packed, rows = self._maker.sample_and_pack(item, shared=False, gather=True)
        return (packed if self._pin_memory else self._assemble(packed)), rows

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}()"

    # -- the main process's part of a batch ------------------------------------------------

    def _finish(self, packed: PackedBatch) -> BatchT:
        out = self._assemble(packed)
        return cast(BatchT, out if self.transform is None else self.transform(out))

    def _assemble(self, packed: PackedBatch) -> Any:
        """The batch (a HeteroData, Data or HeteroBatch) over the arrays of `packed`."""
        return assemble(self, packed)
