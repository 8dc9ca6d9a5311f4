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

import mmap
from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np

_ALIGN = 64


def _torch():
    import torch

    return torch


class BufferLayout:
    """Where each array of a batch lies in the batch's buffer: (key, dtype, shape, offset)."""

    __slots__ = ("entries", "nbytes")

    def __init__(self) -> None:
        self.entries: List[Tuple[Hashable, str, Tuple[int, ...], int]] = []
        self.nbytes = 0

    def add(self, key: Hashable, dtype: Any, shape: Tuple[int, ...]) -> None:
        dtype = np.dtype(dtype)
        offset = -(-self.nbytes // _ALIGN) * _ALIGN
        self.entries.append((key, dtype.str, tuple(int(n) for n in shape), offset))
        self.nbytes = offset + int(np.prod(shape, dtype=np.int64)) * dtype.itemsize

    def allocate(self, shared: bool):
        """A uint8 tensor holding the whole batch (in shared memory when it is to cross to
        another process), and writable NumPy views of it by key."""
        torch = _torch()
        if shared:
            storage = torch.UntypedStorage._new_shared(max(self.nbytes, 1))
            buffer = torch.empty(0, dtype=torch.uint8).set_(storage, 0, (self.nbytes,))
        else:
            buffer = torch.empty(self.nbytes, dtype=torch.uint8)
        raw = buffer.numpy()
        return buffer, {key: _view(raw, dtype, shape, offset)
                        for key, dtype, shape, offset in self.entries}


def _view(raw: np.ndarray, dtype: str, shape: Tuple[int, ...], offset: int) -> np.ndarray:
    dt = np.dtype(dtype)
    count = int(np.prod(shape, dtype=np.int64))
    return raw[offset : offset + count * dt.itemsize].view(dt).reshape(shape)


def unpack(buffer, entries) -> Dict[Hashable, Any]:
    """Tensors by key, each a view of `buffer` (they all share its one storage)."""
    torch = _torch()
    out: Dict[Hashable, Any] = {}
    for key, dtype, shape, offset in entries:
        dt = np.dtype(dtype)
        count = int(np.prod(shape, dtype=np.int64))
        part = buffer[offset : offset + count * dt.itemsize]
        out[key] = part.view(torch_dtype(dt)).view(shape)
    return out


_TORCH_DTYPES: Dict[str, Any] = {}


def torch_dtype(dtype: np.dtype):
    """The torch dtype of a NumPy dtype (as `torch.from_numpy` maps it)."""
    try:
        return _TORCH_DTYPES[dtype.str]
    except KeyError:
        result = _torch().from_numpy(np.empty(0, dtype=dtype)).dtype
        _TORCH_DTYPES[dtype.str] = result
        return result


def torch_supports(dtype: np.dtype) -> bool:
    try:
        torch_dtype(dtype)
    except TypeError:
        return False
    return dtype.isnative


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
    return np.memmap(filename, dtype=np.dtype(dtype), mode="r", offset=offset, shape=shape,
                     order=order)


def _from_shared(buffer, dtype, shape) -> np.ndarray:
    return buffer.numpy().view(np.dtype(dtype)).reshape(shape)
