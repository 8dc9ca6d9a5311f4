"""Moving batches and graph arrays between DataLoader processes without per-tensor costs.

A batch leaves a worker as one buffer: PyTorch sends every tensor of a pickled result as a
shared-memory segment and a file descriptor of its own, and a batch of a few dozen tensors then
spends more time in descriptor passing than in sampling (a loader tops out near 15 batches/s
that way, however many workers it has). `BufferLayout` places every array of a batch in one
buffer, 64-byte aligned, and the main process unpacks it into views: one segment per batch.

Graph arrays and feature tables go the other way once, when workers start. Under the fork
start method nothing is pickled at all; under spawn and forkserver, `ShareableArray` sends a
memory map as its file name (every worker maps the same file, one copy in the page cache) and
an array in shared memory as its segment, never a copy per worker.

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


def _torch() -> Any:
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
        "token",
        "__weakref__",
    )

    def __init__(
        self,
        buffer: Any,
        raw: np.ndarray,
        entries: List[Entry],
        num_sampled_nodes: Dict[str, List[int]],
        num_sampled_edges: Dict[Any, List[int]],
        gathered: bool,
        pooled: bool = False,
        own: Optional[Dict[Hashable, np.ndarray]] = None,
        token: Optional[Token] = None,
    ) -> None:
        self.buffer = buffer
        self.raw = raw
        self.entries: List[Entry] = entries
        self.num_sampled_nodes: Dict[str, List[int]] = num_sampled_nodes
        self.num_sampled_edges: Dict[Any, List[int]] = num_sampled_edges
        self.gathered: bool = gathered
        self.pooled: bool = pooled
        self.own: Dict[Hashable, np.ndarray] = own or {}
        self.token: Optional[Token] = token

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # Only the tensor crosses as shared memory (one segment, one descriptor); the rest is a
        # few small lists. A pool buffer crosses once: later batches in it name it by its
        # token, and the receiving process reads them from the mapping it kept (no
        # descriptor to pass, no fresh mapping to fault in page by page).
        assert not self.own, "a batch with arrays outside its buffer cannot cross processes"
        lists = (self.entries, self.num_sampled_nodes, self.num_sampled_edges, self.gathered)
        retired = _take_retired()
        token = self.token if self.pooled else None
        if token is not None and token in _sent_tokens():
            return _received_in_kept, (token, *lists, retired)
        if token is not None:
            _sent_tokens().add(token)
        return _received, (self.buffer, *lists, self.pooled, token, retired)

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
            token=self.token,
        )


# A pool buffer's name across processes: (the pid of the process that made it, a serial).
Token = Tuple[int, int]

# In a process that sends batches: the tokens of its pool buffers that it sent (the receiver
# keeps their mappings), and of those it has since let go of (the receiver may drop them),
# with the pid they belong to (a forked child inherits its parent's sets, not its buffers).
_SENT: Dict[int, set] = {}
_RETIRED: Dict[int, List[Token]] = {}
# In the receiving process: the buffer of every token received, kept mapped.
_KEPT: Dict[Token, Any] = {}


def _sent_tokens() -> set:
    return _SENT.setdefault(os.getpid(), set())


def _take_retired() -> List[Token]:
    """The sent tokens of buffers let go of since the last batch sent; no longer sent."""
    sent = _sent_tokens()
    retired = [token for token in _RETIRED.pop(os.getpid(), []) if token in sent]
    sent.difference_update(retired)
    return retired


def forget_kept_buffers(pids: Any) -> None:
    """Drops the kept mappings of the pool buffers of processes `pids` (workers that have
    exited: nothing will name their buffers again)."""
    for token in [t for t in _KEPT if t[0] in pids]:
        del _KEPT[token]


def _received_in_kept(
    token: Token,
    entries: List[Entry],
    num_sampled_nodes: Dict[str, List[int]],
    num_sampled_edges: Dict[Any, List[int]],
    gathered: bool,
    retired: List[Token],
) -> PackedBatch:
    buffer = _KEPT.get(token)
    if buffer is None:
        raise RuntimeError(
            f"A batch names the buffer {token} of its worker, whose first batch this process "
            f"never received: the batches of one worker must be received in order."
        )
    lists = (entries, num_sampled_nodes, num_sampled_edges, gathered)
    return _received(buffer, *lists, True, token, retired)


def _received(
    buffer: Any,
    entries: List[Entry],
    num_sampled_nodes: Dict[str, List[int]],
    num_sampled_edges: Dict[Any, List[int]],
    gathered: bool,
    pooled: bool,
    token: Optional[Token] = None,
    retired: Optional[List[Token]] = None,
) -> PackedBatch:
    for old in retired or []:
        _KEPT.pop(old, None)
    if token is not None:
        _KEPT[token] = buffer
    raw = buffer.numpy()
    if pooled:
        # When the batch and every view of it are gone, `raw` goes, and the worker may fill the
        # buffer again. (Also for a batch that was received but never unpacked.)
        # (Set through Any: Python 3.9's stubs declare finalize with slots that leave atexit out.)
        release: Any = weakref.finalize(raw, _release, buffer)
        release.atexit = False
    return PackedBatch(
        buffer, raw, entries, num_sampled_nodes, num_sampled_edges, gathered, token=token
    )


def _release(buffer: Any) -> None:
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
        self._tokens: List[Token] = []
        self._serial = 0

    def token(self, buffer: Any) -> Optional[Token]:
        """The token of a pool buffer (None for a one-off)."""
        for index, held in enumerate(self._buffers):
            if held is buffer:
                return self._tokens[index]
        return None

    def _new_token(self) -> Token:
        self._serial += 1
        return (os.getpid(), self._serial)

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
            _RETIRED.setdefault(os.getpid(), []).append(self._tokens[index])
            self._tokens[index] = self._new_token()
        elif len(buffers) < self.max_buffers:
            index = len(buffers)
            buffers.append(self._allocate(nbytes + nbytes // 4))
            self._tokens.append(self._new_token())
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

    def _allocate(self, nbytes: int) -> Any:
        if not self.shared:
            return np.empty(nbytes, dtype=np.uint8)
        torch = _torch()
        storage = torch.UntypedStorage._new_shared(nbytes)
        buffer = torch.empty(0, dtype=torch.uint8).set_(storage, 0, (nbytes,))
        np.ndarray((1,), np.int64, buffer.numpy(), 0)[0] = 0
        return buffer

    def _raw(self, buffer: Any) -> np.ndarray:
        return buffer.numpy() if self.shared else buffer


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
