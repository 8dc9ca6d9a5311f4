"""Moving batches and graph arrays between DataLoader processes without per-tensor costs.

A batch leaves a worker as one buffer: PyTorch sends every tensor of a pickled result as a
shared-memory segment and a file descriptor of its own, and a batch of a few dozen tensors then
spends more time in descriptor passing than in sampling (a loader tops out near 15 batches/s
that way, however many workers it has). `BufferLayout` places every array of a batch in one
buffer, 64-byte aligned, and the main process unpacks it into views: one segment per batch.

Graph arrays and feature tables go the other way once, when workers start. Under the fork
start method nothing is pickled at all; under spawn and forkserver, `ShareableArray` sends a
memory map as its file name (every worker maps the same file, one copy in the page cache) and
any other array as one shared-memory copy made once, never a copy per worker.
"""

from __future__ import annotations

import math
import mmap
import os
import sys
import weakref
from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np

_ALIGN = 64
# Every buffer starts with one aligned header word: for a pooled shared buffer, 1 while a batch
# in it may still be in use in the main process, 0 once it is free again.
_HEADER = _ALIGN

Entry = Tuple[Hashable, str, Tuple[int, ...], int]


def _torch():
    import torch

    return torch


class BufferLayout:
    """Where each array of a batch lies in the batch's buffer: (key, dtype, shape, offset)."""

    __slots__ = ("entries", "nbytes")

    def __init__(self) -> None:
        self.entries: List[Entry] = []
        self.nbytes = _HEADER

    def add(self, key: Hashable, dtype: Any, shape: Tuple[int, ...]) -> None:
        dtype = np.dtype(dtype)
        offset = -(-self.nbytes // _ALIGN) * _ALIGN
        self.entries.append((key, dtype.str, tuple(int(n) for n in shape), offset))
        self.nbytes = offset + math.prod(shape) * dtype.itemsize

    def views(self, raw: np.ndarray) -> Dict[Hashable, np.ndarray]:
        """Writable NumPy views of a buffer, by key."""
        return {key: _view(raw, dtype, shape, offset) for key, dtype, shape, offset in self.entries}


def _view(raw: np.ndarray, dtype: str, shape: Tuple[int, ...], offset: int) -> np.ndarray:
    # Its base is `raw` itself (not a slice of it): the pools below count on that.
    return np.ndarray(shape, np.dtype(dtype), raw, offset)


class PackedBatch:
    """One sampled batch as it crosses to the main process: one buffer and where things are.

    `entries` place, in the buffer: ("input_id",), ("seed_time",), and per node type t
    ("n_id", t), ("batch", t), ("attr", t, name); per edge type e ("edge_index", e),
    ("e_id", e), ("attr", e, name). Attributes are missing when they are to be gathered in the
    main process (`gathered`).
    `raw` is the buffer as a NumPy array, the base of every view made from it. `own` holds
    arrays of a batch that stays in its process, outside the buffer.
    """

    __slots__ = (
        "buffer",
        "raw",
        "entries",
        "num_sampled_nodes",
        "num_sampled_edges",
        "gathered",
        "pooled",
        "own",
        "__weakref__",
    )

    def __init__(
        self,
        buffer,
        raw,
        entries,
        num_sampled_nodes,
        num_sampled_edges,
        gathered,
        pooled=False,
        own=None,
    ):
        self.buffer = buffer
        self.raw = raw
        self.entries: List[Entry] = entries
        self.num_sampled_nodes: Dict[str, List[int]] = num_sampled_nodes
        self.num_sampled_edges: Dict[Any, List[int]] = num_sampled_edges
        self.gathered: bool = gathered
        self.pooled: bool = pooled
        self.own: Dict[Hashable, np.ndarray] = own or {}

    def __reduce__(self):
        # Only the tensor crosses as shared memory (one segment, one descriptor); the rest is a
        # few small lists.
        assert not self.own, "a batch with arrays outside its buffer cannot cross processes"
        return _received, (
            self.buffer,
            self.entries,
            self.num_sampled_nodes,
            self.num_sampled_edges,
            self.gathered,
            self.pooled,
        )

    def unpack(self) -> Dict[Hashable, Any]:
        """Tensors by key, each a view of the buffer, whose memory they keep alive (or of
        one of the batch's own arrays)."""
        from_numpy = _torch().from_numpy
        raw = self.raw
        tensors = {
            key: from_numpy(_view(raw, dtype, shape, offset))
            for key, dtype, shape, offset in self.entries
        }
        tensors.update((key, from_numpy(array)) for key, array in self.own.items())
        return tensors

    def pin_memory(self) -> "PackedBatch":
        # DataLoader(pin_memory=True) calls this on every item it receives; the copy lets the
        # shared buffer go back to its worker at once.
        buffer = _torch().from_numpy(self.raw).pin_memory()
        own = {
            key: _torch().from_numpy(array).pin_memory().numpy() for key, array in self.own.items()
        }
        return PackedBatch(
            buffer,
            buffer.numpy(),
            self.entries,
            self.num_sampled_nodes,
            self.num_sampled_edges,
            self.gathered,
            own=own,
        )


def _received(buffer, entries, num_sampled_nodes, num_sampled_edges, gathered, pooled):
    raw = buffer.numpy()
    if pooled:
        # When the batch and every view of it are gone, `raw` goes, and the worker may fill the
        # buffer again. (Also for a batch that was received but never unpacked.)
        weakref.finalize(raw, _release, buffer).atexit = False
    return PackedBatch(buffer, raw, entries, num_sampled_nodes, num_sampled_edges, gathered)


def _release(buffer) -> None:
    np.ndarray((1,), np.int64, buffer.numpy(), 0)[0] = 0


class BufferPool:
    """Batch buffers that are filled again once their batch is gone.

    A gather into fresh memory pays a page fault for every 4 KiB it writes (for shared memory
    several microseconds each, more than the gather itself), so buffers are kept and reused.
    A private buffer is free when nothing but the pool refers to it: every view of a batch has
    it as its base, so its reference count tells. A shared buffer crosses to the main process,
    which marks it free in its header when the batch is gone there.
    """

    def __init__(self, shared: bool, max_buffers: int = 8):
        self.shared = shared
        self.max_buffers = max_buffers
        self.pid = os.getpid()
        self._buffers: List[Any] = []  # shared: uint8 tensors; private: uint8 ndarrays

    def take(self, nbytes: int) -> Tuple[Any, np.ndarray, bool]:
        """(buffer, its NumPy array, whether it is pooled) of at least `nbytes` bytes."""
        buffers = self._buffers
        free = [i for i in range(len(buffers)) if self._is_free(i)]
        fits = [i for i in free if self._capacity(i) >= nbytes]
        if fits:
            index = min(fits, key=self._capacity)
        elif free:
            index = free[0]
            buffers[index] = self._allocate(nbytes + nbytes // 4)
        elif len(buffers) < self.max_buffers:
            index = len(buffers)
            buffers.append(self._allocate(nbytes + nbytes // 4))
        else:  # every buffer is still in use: a one-off
            buffer = self._allocate(nbytes)
            return buffer, self._raw(buffer), False
        buffer = buffers[index]
        raw = self._raw(buffer)
        if self.shared:
            np.ndarray((1,), np.int64, raw, 0)[0] = 1
        return buffer, raw, True

    def _is_free(self, index: int) -> bool:
        if self.shared:
            return int(np.ndarray((1,), np.int64, self._buffers[index].numpy(), 0)[0]) == 0
        # References: the pool's list and getrefcount's own argument.
        return sys.getrefcount(self._buffers[index]) == 2

    def _capacity(self, index: int) -> int:
        buffer = self._buffers[index]
        return int(buffer.numel() if self.shared else buffer.nbytes)

    def _allocate(self, nbytes: int):
        if not self.shared:
            return np.empty(nbytes, dtype=np.uint8)
        torch = _torch()
        storage = torch.UntypedStorage._new_shared(nbytes)
        buffer = torch.empty(0, dtype=torch.uint8).set_(storage, 0, (nbytes,))
        np.ndarray((1,), np.int64, buffer.numpy(), 0)[0] = 0
        return buffer

    def _raw(self, buffer) -> np.ndarray:
        return buffer.numpy() if self.shared else buffer


class ShareableArray:
    """An array that pickles into a worker without a copy per worker.

    A read-only memory map opened from a file (`numpy.load(..., mmap_mode="r")`) pickles as its
    file name, offset, dtype and shape, and is mapped again on the other side. Any other array
    is copied once into a shared-memory segment, the first time it is pickled, and pickles as
    that segment; the copy is kept for later pickles (more workers, a new epoch's workers).
    Under the fork start method workers inherit the arrays and nothing is pickled.
    """

    __slots__ = ("array", "_shared")

    def __init__(self, array: np.ndarray):
        self.array = array
        self._shared: Optional[Any] = None

    def __reduce__(self):
        array = self.array
        if _is_file_map(array):
            assert isinstance(array, np.memmap)
            order = "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"
            return _open_map, (array.filename, array.dtype.str, array.shape, array.offset, order)
        if self._shared is None:
            torch = _torch()
            contiguous = np.ascontiguousarray(array)
            storage = torch.UntypedStorage._new_shared(max(contiguous.nbytes, 1))
            buffer = torch.empty(0, dtype=torch.uint8).set_(storage, 0, (contiguous.nbytes,))
            buffer.numpy()[:] = contiguous.reshape(-1).view(np.uint8)
            self._shared = buffer
        return _from_shared, (self._shared, array.dtype.str, array.shape)


def _is_file_map(array: np.ndarray) -> bool:
    # Only a map as numpy.load made it: a slice of one is an np.memmap too, but its offset
    # and shape no longer describe where its data lie in the file.
    return (
        isinstance(array, np.memmap)
        and isinstance(array.base, mmap.mmap)
        and array.filename is not None
        and not array.flags.writeable
        and (array.flags.c_contiguous or array.flags.f_contiguous)
    )


def _open_map(filename, dtype, shape, offset, order) -> np.ndarray:
    return np.memmap(
        filename, dtype=np.dtype(dtype), mode="r", offset=offset, shape=shape, order=order
    )


def _from_shared(buffer, dtype, shape) -> np.ndarray:
    return buffer.numpy().view(np.dtype(dtype)).reshape(shape)
