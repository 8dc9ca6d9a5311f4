"""Graph arrays and feature tables in shared memory, for the loader's DataLoader workers.

Graph arrays and feature tables go from the main process to the workers once, when workers
start. Under the fork start method nothing is pickled at all; under spawn and forkserver,
`ShareableArray` sends a memory map as its file name (every worker maps the same file, one copy
in the page cache) and an array in shared memory as its segment, never a copy per worker.

Workers that do not inherit the main process's memory anew for every epoch (spawn and
forkserver workers, persistent ones) must still read what the main process reads: features
refreshed in place between epochs reach them. So the loader moves every in-memory array it
reads into shared memory once, when it is made (`move_to_shared_memory`), and the caller's data
holds the moved arrays from then on. It copies rather than calling torch's `share_memory_`,
which moves a tensor's storage under it and leaves every NumPy view of the tensor (the loader's
own and the caller's) pointing at freed memory.
"""

from __future__ import annotations

import math
import mmap
import weakref
from typing import Any, Dict, List, Optional, Tuple

import numpy as np


def _torch() -> Any:
    import torch

    return torch


class ShareableArray:
    """An array that pickles into a worker without a copy per worker.

    A memory map opened from a file (`numpy.load(..., mmap_mode="r")`, or "r+": the map is
    shared, so the workers' pages are the writer's) pickles as its file name, offset, dtype and
    shape, and is mapped again on the other side. An array whose memory is a torch
    shared-memory segment (see `move_to_shared_memory`) pickles as that segment: the worker
    reads the same memory, and sees what is written into it later. Any other array is copied
    once into a segment of its own, the first time it is pickled, and pickles as that copy; the
    copy is kept for later pickles (more workers, a new epoch's workers).
    Under the fork start method workers inherit the arrays and nothing is pickled.
    """

    __slots__ = ("array", "_shared")

    def __init__(self, array: np.ndarray):
        self.array = array
        self._shared: Optional[Any] = None

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        array = self.array
        if _is_file_map(array):
            assert isinstance(array, np.memmap)
            order = "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"
            return _open_map, (array.filename, array.dtype.str, array.shape, array.offset, order)
        place = shared_place(array)
        if place is not None:
            segment, offset = place
            return _from_segment, (segment, offset, array.dtype.str, array.shape, array.strides)
        if self._shared is None:
            self._shared = _new_segment(array.nbytes)
            _segment_view(self._shared, array.dtype, array.shape)[...] = array
        return _from_shared, (self._shared, array.dtype.str, array.shape)


def _is_file_map(array: np.ndarray) -> bool:
    # Only a map as numpy.load made it: a slice of one is an np.memmap too, but its offset
    # and shape no longer describe where its data lie in the file. A copy-on-write map ("c")
    # is private memory: what this process writes into it is not in the file.
    return (
        isinstance(array, np.memmap)
        and isinstance(array.base, mmap.mmap)
        and array.filename is not None
        and getattr(array, "mode", None) in ("r", "r+")
        and (array.flags.c_contiguous or array.flags.f_contiguous)
    )


def _open_map(filename: str, dtype: str, shape: Tuple[int, ...], offset: int, order: str) -> Any:
    layout: Any = order  # "C" or "F"
    return np.memmap(
        filename, dtype=np.dtype(dtype), mode="r", offset=offset, shape=shape, order=layout
    )


def _from_shared(buffer: Any, dtype: str, shape: Tuple[int, ...]) -> np.ndarray:
    return _segment_view(buffer, np.dtype(dtype), shape)


def _from_segment(
    segment: Any, offset: int, dtype: str, shape: Tuple[int, ...], strides: Tuple[int, ...]
) -> np.ndarray:
    return np.ndarray(shape, np.dtype(dtype), segment.numpy(), offset, strides)


def _new_segment(nbytes: int) -> Any:
    """A uint8 tensor of `nbytes` bytes in a new shared-memory segment."""
    torch = _torch()
    storage = torch.UntypedStorage._new_shared(max(nbytes, 1))
    return torch.empty(0, dtype=torch.uint8).set_(storage, 0, (max(nbytes, 1),))


def _segment_view(segment: Any, dtype: np.dtype, shape: Tuple[int, ...]) -> np.ndarray:
    """A C-ordered array of `dtype` and `shape` at the start of `segment`; its base chain ends
    in the segment's tensor, which is how `shared_place` finds it again."""
    nbytes = math.prod(shape) * dtype.itemsize
    return segment.numpy()[:nbytes].view(dtype).reshape(shape)


def _extent(array: np.ndarray) -> Tuple[int, int]:
    """The first and one past the last byte address of the elements of `array`."""
    start = int(array.__array_interface__["data"][0])
    if array.size == 0:
        return start, start
    low = sum(s * (n - 1) for s, n in zip(array.strides, array.shape) if s < 0)
    high = sum(s * (n - 1) for s, n in zip(array.strides, array.shape) if s > 0)
    return start + low, start + high + array.itemsize


def shared_place(array: np.ndarray) -> Optional[Tuple[Any, int]]:
    """(a uint8 tensor over the whole shared-memory storage that holds `array`, the offset of
    `array`'s first element in it), or None when `array` is not a view of such a storage.

    Follows the chain of bases down to a torch tensor, as `Tensor.numpy()` leaves it: a tensor
    whose storage torch moved into shared memory (by `share_memory_`, a DataLoader, or
    `move_to_shared_memory`) sends its storage, not a copy.
    """
    base: Any = array
    while isinstance(base, np.ndarray):
        base = base.base
    if base is None or _module_of(base) != "torch" or not hasattr(base, "untyped_storage"):
        return None
    if base.device.type != "cpu" or not base.is_shared():
        return None
    storage = base.untyped_storage()
    first = int(array.__array_interface__["data"][0])
    begin, end = _extent(array)
    origin = int(storage.data_ptr())
    if begin < origin or end > origin + int(storage.nbytes()):
        return None
    segment = _torch().empty(0, dtype=_torch().uint8).set_(storage, 0, (int(storage.nbytes()),))
    return segment, first - origin


def _module_of(value: Any) -> str:
    return type(value).__module__.split(".")[0]


class ArraySlot:
    """One place that holds an array the loader reads: `holder[key]` (a dict or a store of
    PyG's) or, with `attribute`, `getattr(holder, key)`. A place of the caller's data
    (`public`) may hold a torch tensor; the loader's own places hold NumPy arrays."""

    __slots__ = ("holder", "key", "attribute", "public")

    def __init__(self, holder: Any, key: Any, attribute: bool = False, public: bool = False):
        self.holder = holder
        self.key = key
        self.attribute = attribute
        self.public = public

    def get(self) -> Any:
        return getattr(self.holder, self.key) if self.attribute else self.holder[self.key]

    def set(self, value: Any) -> None:
        if self.attribute:
            setattr(self.holder, self.key, value)
        else:
            self.holder[self.key] = value


# Per object of a caller's data that was moved: (a weak reference to it, what replaced it), so
# that a second loader over the same data finds the same shared memory instead of making a
# copy of its own (its arrays and the first loader's would then part ways).
_MOVED: Dict[int, Tuple[Any, Any]] = {}


def _as_numpy(value: Any) -> Optional[np.ndarray]:
    """The NumPy view of an array or CPU tensor (torch dtypes NumPy lacks as a same-size
    integer view), or None for anything else."""
    if isinstance(value, np.ndarray):
        return value
    if _module_of(value) == "torch" and hasattr(value, "untyped_storage"):
        if value.device.type != "cpu":
            return None
        return numpy_view(value)[0]
    return None


def _needs_moving(array: np.ndarray) -> bool:
    return not _is_file_map(array) and shared_place(array) is None


def _memory_key(array: np.ndarray) -> Tuple[int, str, Tuple[int, ...], Tuple[int, ...]]:
    return (_extent(array)[0], array.dtype.str, array.shape, array.strides)


def move_to_shared_memory(slots: List[ArraySlot]) -> int:
    """Moves every array the slots hold into shared memory, once, and puts the moved array back
    into every slot that held it: afterwards this process and its workers read one memory,
    and what is written into it later (features refreshed in place) reaches both. Returns the
    bytes copied.

    Memory maps of files and arrays already in shared memory stay as they are. A caller's
    tensor is replaced by a tensor of its dtype over the shared memory, a caller's NumPy array
    by an array over it; slots that hold views of one memory (the same array given twice, an
    int64 time attribute and the node times read from it) share one copy.

    REQUIRES: no worker reads the arrays yet (the copies are made in this process).
    """
    groups: Dict[Tuple[int, str, Tuple[int, ...], Tuple[int, ...]], List[ArraySlot]] = {}
    for slot in slots:
        array = _as_numpy(slot.get())
        if array is not None and _needs_moving(array):
            groups.setdefault(_memory_key(array), []).append(slot)
    # One group at a time, in a function of its own: its original may go as soon as it is
    # moved (no local variable keeps it to the next), so that the peak is one array above.
    return sum(_move_group(group) for group in groups.values())


def _move_group(group: List[ArraySlot]) -> int:
    """Moves the one memory the slots of `group` hold views of; returns the bytes copied."""
    moved: Optional[np.ndarray] = None
    for slot in group:  # one the caller's data moved already, for another loader
        entry = _MOVED.get(id(slot.get()))
        earlier = None if entry is None or entry[0]() is not slot.get() else entry[1]()
        if earlier is not None:
            moved = _as_numpy(earlier)
            break
    copied = 0
    if moved is None:
        array = _as_numpy(group[0].get())
        assert array is not None
        moved = _segment_view(_new_segment(array.nbytes), array.dtype, array.shape)
        moved[...] = array
        copied = array.nbytes
    for slot in group:
        original = slot.get()
        replacement: Any = moved
        if not isinstance(original, np.ndarray):  # a caller's tensor: one of its dtype
            replacement = _tensor_over(moved, original.dtype)
        if slot.public:
            _remember(original, replacement)
        slot.set(replacement)
    return copied


def adopt_moved_arrays(slots: List[ArraySlot], originals: List[Any]) -> List[Any]:
    """For a loader that did not move its arrays: where another loader has since moved an
    object of the caller's data that this one read (one of `originals`), the `slots` holding
    views of it hold the moved array instead, so that both loaders read one memory. Copies
    nothing; returns the originals not moved yet (the others are not kept alive)."""
    moved: Dict[Tuple[int, str, Tuple[int, ...], Tuple[int, ...]], np.ndarray] = {}
    remaining = []
    for original in originals:
        entry = _MOVED.get(id(original))
        earlier = None if entry is None or entry[0]() is not original else entry[1]()
        array = _as_numpy(original)
        replacement = None if earlier is None else _as_numpy(earlier)
        if array is None or replacement is None:
            remaining.append(original)
        else:
            moved[_memory_key(array)] = replacement
    for slot in slots if moved else []:
        array = _as_numpy(slot.get())
        if array is not None and _memory_key(array) in moved:
            slot.set(moved[_memory_key(array)])
    return remaining


def _tensor_over(array: np.ndarray, dtype: Any) -> Any:
    """A tensor of torch dtype `dtype` over the shared storage that holds `array`."""
    place = shared_place(array)
    assert place is not None
    segment, offset = place
    itemsize = array.itemsize
    return (
        _torch()
        .empty(0, dtype=dtype)
        .set_(
            segment.untyped_storage(),
            offset // itemsize,
            array.shape,
            tuple(s // itemsize for s in array.strides),
        )
    )


def _remember(original: Any, replacement: Any) -> None:
    key = id(original)

    def forget(_: Any) -> None:
        _MOVED.pop(key, None)

    try:
        # Both weak: the entry keeps neither the caller's old array nor the shared memory.
        _MOVED[key] = (weakref.ref(original, forget), weakref.ref(replacement))
    except TypeError:  # an object without weak references: not remembered
        pass


# Same-size integer dtypes for the torch dtypes NumPy has no dtype for (bfloat16, the float8
# kinds, complex32, ...): the loader only moves and gathers rows, which needs the bytes, not
# arithmetic on them.
_INTEGER_OF_SIZE = {1: "uint8", 2: "int16", 4: "int32", 8: "int64"}


def numpy_view(tensor: Any) -> Tuple[np.ndarray, Optional[Any]]:
    """A CPU tensor as a NumPy view of its memory, and the torch dtype to view batches of it
    as again where NumPy lacks it (None where `tensor.numpy()` keeps the dtype)."""
    tensor = tensor.detach()
    try:
        return tensor.numpy(), None
    except TypeError:
        name = _INTEGER_OF_SIZE.get(tensor.element_size())
        if name is None:
            raise
        return tensor.view(getattr(_torch(), name)).numpy(), tensor.dtype
