"""The loader in the DataLoader's worker processes: the dataset whose items are whole batches,
what a loader is once pickled into another process, and the collate_fn that refers to its loader
weakly."""

from __future__ import annotations

import multiprocessing
import weakref
from typing import Any, Optional, Tuple

from ._arguments import _to_numpy
from ._arrays import as_int64
from ._batches import BatchItem, BatchMaker
from ._packing import PackedBatch
from .sampler import content_seed


class _BatchDataset:
    """The dataset of the DataLoader that runs a loader's workers: its items are whole
    batches, (epoch, index, seed positions, sampler seed), handed out by `EpochBatches`."""

    def __init__(self, maker: BatchMaker):
        self.maker = maker

    def __getitem__(self, item: BatchItem) -> PackedBatch:
        return self.maker[item]

    def __len__(self) -> int:
        return int(self.maker.input_nodes.shape[0])


class _WorkerCollate:
    """What a NeighborLoader is in another process it was pickled into: its `collate_fn`,
    which samples the batch of some input positions and returns it packed, for `filter_fn`
    in the loader's own process."""

    def __init__(
        self,
        maker: BatchMaker,
        draws: bool,
        seed: Optional[int],
        num_inputs: int,
        filter_per_worker: bool = False,
    ):
        self.maker = maker
        self.draws = draws
        self.seed = seed
        self.num_inputs = num_inputs
        self.filter_per_worker = filter_per_worker

    def collate_fn(self, index: Any) -> PackedBatch:
        from torch.utils.data import get_worker_info

        if self.filter_per_worker:
            # (The wrapper, PyG's ZipLoader say, would hand the packed batch on unfinished.)
            raise RuntimeError(
                "A NeighborLoader's batches are finished in the process the loader was made "
                "in, not in a worker: give the loader that wraps it filter_per_worker=False."
            )

        positions = as_int64(_to_numpy(index, "index"), "index").reshape(-1)
        if positions.size and (int(positions.min()) < 0 or int(positions.max()) >= self.num_inputs):
            raise IndexError(
                f"index holds positions outside [0, {self.num_inputs}), the loader's input nodes."
            )
        seed = 0
        if self.draws:
            if self.seed is None:
                raise RuntimeError(
                    "A NeighborLoader without a seed samples at random only in the process it "
                    "was made in; give it seed= to sample in another process."
                )
            seed = content_seed(self.seed, positions)
        in_worker = get_worker_info() is not None
        return self.maker.make((0, 0, positions, seed), shared=in_worker, gather=True)

    def filter_fn(self, out: Any) -> Any:
        raise RuntimeError(
            "A NeighborLoader's batches are finished in the process the loader was made in: "
            "run its filter_fn there (filter_per_worker=False)."
        )


class _Collate:
    """The loader's `collate_fn` as the DataLoader keeps it: the loader's bound method would
    make the loader refer to itself, and a loader that is let go of would then keep its
    sampler's threads and buffers until the garbage collector runs."""

    def __init__(self, loader: Any):
        self._loader = weakref.ref(loader)

    def __call__(self, index: Any) -> Any:
        loader = self._loader()
        if loader is None:
            raise RuntimeError("The NeighborLoader of this collate_fn is gone.")
        return type(loader).collate_fn(loader, index)

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # Into another process as the loader's own collate_fn (see NeighborLoader.__reduce__).
        return getattr, (self._loader(), "collate_fn")


def _start_method(context: Any) -> str:
    """The start method of the DataLoader's workers: its `multiprocessing_context` (a name or a
    context), or the default one."""
    if context is None:
        return multiprocessing.get_context().get_start_method()
    if isinstance(context, str):
        return context
    return str(context.get_start_method())
