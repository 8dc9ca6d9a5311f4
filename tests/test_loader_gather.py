"""The loader's gather on several threads: every row of every job lands where one thread's
`numpy.take` would put it, however the jobs are dealt out."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from velmora_gnn._batches import _SPLIT_BYTES, take_rows


def jobs():
    """A table large enough to be cut (rows of 64 float64), one that is not, an edge table
    taken along axis 1, and an empty index; every output starts as -1, which no table holds."""
    rng = np.random.default_rng(0)
    rows = 2 * _SPLIT_BYTES // (64 * 8) + 7
    big = rng.random((rows + 50, 64))
    small = rng.random((30, 3))
    edges = rng.random((2, 40))
    out = []
    for table, index, axis in (
        (big, rng.integers(0, big.shape[0], rows), 0),
        (small, rng.integers(0, 30, 11), 0),
        (edges, rng.integers(0, 40, 9), 1),
        (small, np.empty(0, dtype=np.int64), 0),
        (big, rng.integers(0, big.shape[0], 5), 0),
    ):
        shape = list(table.shape)
        shape[axis] = index.shape[0]
        out.append((table, index, np.full(shape, -1.0), axis))
    return out


@pytest.mark.parametrize("parts", [2, 3, 4, 7], ids=lambda n: f"{n}-threads")
def test_dealt_out_rows_are_those_of_one_take(parts):
    expected = [np.take(t, i, axis=a) for t, i, _, a in jobs()]
    work = jobs()
    with ThreadPoolExecutor(parts - 1) as pool:
        take_rows(work, pool, parts)
    for (_, _, out, _), want in zip(work, expected):
        assert np.array_equal(out, want)
