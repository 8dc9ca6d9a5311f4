"""Training with `torch.distributed`: every rank loads its own share of the seeds.

Under distributed data parallel training (DDP) each process (rank) trains on its own share of
every epoch's seeds and DDP averages the gradients. `DistributedNeighborLoader` is
`NeighborLoader` with that share built in::

    import torch.distributed as dist
    from velmora_gnn.distributed import DistributedNeighborLoader, load_or_build

    dist.init_process_group("gloo")                       # torchrun sets the rest
    graph = load_or_build("/data/shop-graph", build_shop_graph)
    loader = DistributedNeighborLoader(graph, num_neighbors=[16, 1], input_nodes=("customer", ids),
                                       input_time=times, temporal_strategy="last",
                                       batch_size=256, shuffle=True, num_workers=2, seed=0)
    for epoch in range(epochs):
        loader.set_epoch(epoch)
        for batch in loader:
            ...

The seeds of an epoch are split between ranks by PyTorch's own `DistributedSampler`: shuffled
from (seed, epoch), rank r taking every world_size-th position from r on, so that every seed is
in exactly one rank's share. When the seeds do not divide evenly, `uneven="pad"` (the default,
DistributedSampler's `drop_last=False`) repeats seeds from the start of the epoch's order and
`uneven="drop"` (`drop_last=True`) leaves the last ones out. Either way every rank gets the same
number of seeds and so the same number of batches: a rank with one batch more would wait
forever for the others in DDP's gradient all-reduce.

A rank's batches are a function of (seed, epoch, rank, world size) alone: the split is, and the
loader samples every batch with a sampler of its own seeded from the rank's seed, the epoch and
the batch's index, whichever DataLoader worker makes it. Every rank and every worker reads the
same memory-mapped graph files: a machine holds one copy of the graph in its page cache however
many processes sample it, and nothing about sampling crosses between ranks.

Importing this module needs NumPy alone; torch is imported when a loader is made.
"""

from __future__ import annotations

import json
import logging
import os
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Tuple, Union

import numpy as np

from .graph import Graph, _folder_lock, _read_manifest, _save
from .loader import NeighborLoader

__all__ = ["DistributedNeighborLoader", "load_or_build", "rank_and_world_size"]

_UNEVEN = ("pad", "drop")
_log = logging.getLogger("velmora_gnn")


def rank_and_world_size(
    rank: Optional[int] = None, world_size: Optional[int] = None
) -> Tuple[int, int]:
    """(rank, world size): the given values, or those of the current process group.

    Without a process group both must be given: a rank that silently took all the seeds would
    train on every seed world_size times over.
    """
    if rank is None or world_size is None:
        import torch.distributed as dist

        if not (dist.is_available() and dist.is_initialized()):
            raise RuntimeError(
                "rank and world_size are not given and there is no torch.distributed process "
                "group to read them from: call torch.distributed.init_process_group first (as a "
                "torchrun script does), or pass rank= and world_size=."
            )
        rank = dist.get_rank() if rank is None else rank
        world_size = dist.get_world_size() if world_size is None else world_size
    for name, value in (("rank", rank), ("world_size", world_size)):
        if not isinstance(value, (int, np.integer)) or isinstance(value, bool):
            raise TypeError(f"{name} must be an integer, not {type(value).__name__}.")
    if world_size < 1 or not 0 <= rank < world_size:
        raise ValueError(
            f"rank must lie in [0, world_size) and world_size must be positive, not rank={rank} "
            f"and world_size={world_size}."
        )
    return int(rank), int(world_size)


def rank_seed(seed: int, rank: int, world_size: int) -> int:
    """The seed of one rank's sampling streams, from the job's seed and the rank's place.

    Ranks sample different seeds, but at the same batch index with the same sampler seed their
    random draws would be correlated (the same positions drawn in neighbourhoods of the same
    size); each rank gets a stream of its own.
    """
    entropy = [seed % 2**64, rank, world_size]
    high, low = np.random.SeedSequence(entropy).generate_state(2, dtype=np.uint32)
    return (int(high) << 30) ^ int(low)  # below 2**62, as NeighborLoader draws its own seeds


class _RankShare:
    """The seed order the loader iterates: this rank's share of each epoch, by
    `torch.utils.data.DistributedSampler`. The loader counts its passes as epochs; the share
    counts in step with it, so that a pass's split and its batch seeds have the same epoch."""

    def __init__(self) -> None:
        self.split: Any = None  # a DistributedSampler, once the number of seeds is known
        self.epoch = 0

    def __len__(self) -> int:
        return len(self.split)

    def __iter__(self) -> Iterator[int]:
        self.split.set_epoch(self.epoch)
        self.epoch += 1
        return iter(self.split)


class DistributedNeighborLoader(NeighborLoader):
    """`NeighborLoader` over this rank's share of every epoch's seeds.

    Takes the arguments of `NeighborLoader` (PyG's `NeighborLoader`), except `sampler` (the
    share is the sampler), plus, keyword-only:

    - `rank`, `world_size`: this process's place in the job; by default those of the current
      `torch.distributed` process group.
    - `shuffle`: shuffle the seeds every epoch before splitting them, as DistributedSampler's
      `shuffle` (all ranks must agree); False splits them in the order of `input_nodes`.
    - `seed`: the job's seed, the same on every rank (0 by default, as DistributedSampler's):
      it orders the epochs' seeds, and each rank samples with a stream derived from it.
    - `uneven`: "pad" or "drop", what to do when the seeds do not divide evenly between
      ranks (DistributedSampler's `drop_last` False or True). `drop_last` keeps the loader's
      meaning: leave out the rank's last, incomplete batch.

    Each pass over the loader is one epoch: 0, 1, 2, ...; `set_epoch(e)` makes the next pass
    epoch e (and the ones after it e + 1, ...), as a job resumed from a checkpoint needs.
    """

    def __init__(
        self,
        data: Any,
        num_neighbors: Any,
        *args: Any,
        rank: Optional[int] = None,
        world_size: Optional[int] = None,
        shuffle: bool = False,
        seed: int = 0,
        uneven: str = "pad",
        **kwargs: Any,
    ) -> None:
        if kwargs.get("sampler") is not None:
            raise ValueError(
                "DistributedNeighborLoader takes no sampler: it orders the seeds itself, with a "
                "DistributedSampler over this rank's share (pass shuffle, seed and uneven)."
            )
        if uneven not in _UNEVEN:
            raise ValueError(f"uneven must be 'pad' or 'drop', not {uneven!r}.")
        if not isinstance(seed, (int, np.integer)) or isinstance(seed, bool):
            raise TypeError(f"seed must be an integer, not {type(seed).__name__}.")
        rank, world_size = rank_and_world_size(rank, world_size)

        from torch.utils.data import DistributedSampler

        share = _RankShare()
        kwargs["sampler"] = share
        sampling_seed = rank_seed(int(seed), rank, world_size)
        super().__init__(data, num_neighbors, *args, seed=sampling_seed, **kwargs)
        share.split = DistributedSampler(
            range(self.num_inputs),
            num_replicas=world_size,
            rank=rank,
            shuffle=bool(shuffle),
            seed=int(seed),
            drop_last=uneven == "drop",
        )
        self._share = share
        self.rank = rank
        self.world_size = world_size
        self.shuffle = bool(shuffle)
        self.uneven = uneven
        self.seed = int(seed)  # the job's; NeighborLoader's own is this rank's stream
        self.sampling_seed = sampling_seed

    @property
    def epoch(self) -> int:
        """The epoch of the next pass."""
        return self._share.epoch

    def set_epoch(self, epoch: int) -> None:
        """Makes the next pass over the loader epoch `epoch`: its split of the seeds and its
        batches are those of that epoch, whatever passes came before."""
        super().set_epoch(epoch)
        self._share.epoch = int(epoch)

    def __repr__(self) -> str:
        return (
            f"{self.__class__.__name__}(rank={self.rank}, world_size={self.world_size}, "
            f"batches={len(self)})"
        )


def load_or_build(
    folder: Union[str, "os.PathLike[str]"],
    build: Callable[[], Graph],
    *,
    per_machine: bool = False,
    params: Any = None,
) -> Graph:
    """The graph saved in `folder`, memory-mapped; built by `build()` and saved there first if
    the folder holds none.

    Under torch.distributed one process builds and saves while every other rank waits at a
    barrier, then all of them map the same files. By default that is rank 0, for a folder that
    every rank sees (one machine, or shared storage); with `per_machine`, the first rank of each
    machine (`LOCAL_RANK` 0, as torchrun sets it) writes to its machine's local disk. Builders
    of one folder in different jobs take turns (the folder's lock file): the first builds, the
    others find its graph. A folder with a complete graph is loaded as it is, not rebuilt.

    `params`, optional, is what the graph is built from (JSON values: a dict of the builder's
    arguments, say). It is recorded in the folder with the build's name and time, and a folder
    recorded with other params is refused rather than reused. Every reuse is logged (logger
    "velmora_gnn"), as a warning when no params tell whether the folder holds the graph meant.
    """
    folder = Path(folder)
    wanted = _as_json(params)
    record = {"built_by": _name_of(build), "params": wanted}
    dist = _process_group()
    if dist is None:
        writer = True
    elif per_machine:
        local_rank = os.environ.get("LOCAL_RANK")
        if local_rank is None:
            raise RuntimeError(
                "per_machine=True needs LOCAL_RANK, the rank within the machine, which torchrun "
                "sets; it is not in the environment."
            )
        writer = int(local_rank) == 0
    else:
        writer = dist.get_rank() == 0
    built = False
    if writer:
        with _folder_lock(folder):
            if not (folder / "graph.json").is_file():
                graph = build()
                if not isinstance(graph, Graph):
                    raise TypeError(
                        f"build() must return a velmora_gnn.Graph, not {type(graph).__name__}."
                    )
                _save(graph, folder, record)
                built = True
    if dist is not None:
        dist.barrier()
    # Every rank checks what it reuses, so that a refusal stops all of them alike; the ranks
    # that could have built it say that they reuse it (the others cannot tell).
    if not built:
        _check_reuse(folder, params, wanted, say=writer)
    return Graph.load(folder, mmap=True)


def _as_json(params: Any) -> Any:
    """`params` as the JSON values it is recorded as (tuples become lists)."""
    try:
        return json.loads(json.dumps(params, sort_keys=True, allow_nan=False))
    except (TypeError, ValueError) as error:
        raise TypeError(
            f"params must be JSON values (None, booleans, numbers, strings, lists and dicts "
            f"with string keys), not {params!r}: {error}"
        ) from None


def _name_of(build: Callable[[], Graph]) -> str:
    module = getattr(build, "__module__", None)
    name = getattr(build, "__qualname__", None) or type(build).__qualname__
    return f"{module}.{name}" if module else name


def _check_reuse(folder: Path, params: Any, wanted: Any, say: bool) -> None:
    """Refuses a folder recorded with other params; with `say`, logs what is reused."""
    manifest = _read_manifest(folder)
    recorded = manifest.get("params")
    origin = (
        f"saved at {manifest.get('saved_at', 'an unrecorded time')} by "
        f"{manifest.get('built_by') or 'Graph.save'}"
    )
    if params is not None and recorded is not None and recorded != wanted:
        raise ValueError(
            f"{folder} holds a graph built from params={recorded!r} ({origin}), not from "
            f"params={wanted!r}: give each set of params a folder of its own, or delete this "
            f"one to have it built anew."
        )
    if not say:
        return
    if params is not None and recorded is not None:
        _log.info("load_or_build: reusing the graph in %s (%s, params=%r).", folder, origin, wanted)
        return
    _log.warning(
        "load_or_build: reusing the graph in %s (%s, params=%r) without checking what it was "
        "built from: %s Delete the folder to have it built anew.",
        folder,
        origin,
        recorded,
        "pass params= to have a folder built from other ones refused."
        if params is None
        else "the folder records no params.",
    )


def _process_group() -> Any:
    """torch.distributed when a process group is initialised, else None (torch not needed)."""
    try:
        import torch.distributed as dist
    except ImportError:
        return None
    return dist if dist.is_available() and dist.is_initialized() else None
