"""Moving batches from DataLoader workers to the main process without per-tensor costs.

A batch leaves a worker as one buffer: PyTorch sends every tensor of a pickled result as a
shared-memory segment and a file descriptor of its own, and a batch of a few dozen tensors then
spends more time in descriptor passing than in sampling (a loader tops out near 15 batches/s
that way, however many workers it has). `BufferLayout` places every array of a batch in one
buffer, 64-byte aligned, and the main process unpacks it into views: one segment per batch.
The graph arrays go the other way, into the workers, through `_shared_arrays`.
"""

from __future__ import annotations

import math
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
