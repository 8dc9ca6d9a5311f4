"""Offsets, ids and counts are 64-bit: graphs with more than 2**31 edges and nodes.

The arrays are sparse numpy.memmap files in a temporary directory: 16 GiB each in size, next
to nothing on disk or in memory, since only the entries written and read are ever touched.
"""

import errno
import os
import shutil

import numpy as np
import pytest

import velmora

KEY = "n__to__n"
BIG = 2**31
NODES = BIG + 8  # node ids past 2**31
V = BIG + 2  # the seed
P = BIG + 3  # where V's in-neighbours are stored in row
W1, W2 = BIG + 5, 7  # two of them; the third is V itself
TIMES = {W1: 3, W2: 5, V: 7}


def sparse(directory, name, length, entries):
    """A read-only int64 memmap of `length` zeros with `entries` written, or a skip when the
    filesystem cannot hold it as a sparse file."""
    path = os.path.join(directory, name)
    try:
        array = np.memmap(path, dtype=np.int64, mode="w+", shape=(length,))
        for position, value in entries.items():
            array[position] = value
        array.flush()
        del array
    except OSError as error:
        if error.errno in (errno.EFBIG, errno.ENOSPC, errno.EINVAL, errno.EOPNOTSUPP):
            pytest.skip(f"cannot create a {length * 8 >> 30} GiB sparse file: {error}")
        raise
    if os.stat(path).st_blocks * 512 > 64 * 2**20:
        pytest.skip("the filesystem does not keep files sparse")
    return np.memmap(path, dtype=np.int64, mode="r", shape=(length,))


@pytest.fixture(scope="module")
def big_graph(tmp_path_factory):
    directory = tmp_path_factory.mktemp("sparse")
    if shutil.disk_usage(directory).free < 256 * 2**20:
        pytest.skip("less than 256 MiB free for the sparse files")
    # V's in-neighbours are row[P:P + 3] = W1, W2, V; every other node has none near V.
    colptr = sparse(directory, "colptr", NODES + 1, {V: P, V + 1: P + 3})
    row = sparse(directory, "row", P + 3 + 5, {P: W1, P + 1: W2, P + 2: V})
    node_time = sparse(directory, "node_time", NODES, TIMES)
    yield colptr, row, node_time
    del colptr, row, node_time


def sample(sampler, num_neighbors=None, offsets=None, seed_time=()):
    return sampler.sample(
        num_neighbors or {}, offsets or {}, "n", np.array([V]), np.array(seed_time, dtype=np.int64)
    )


def neighbours(result):
    rows, cols, nodes, _, _, _ = result
    assert (cols[KEY] == 0).all()
    return nodes["n"][rows[KEY]].tolist()


def test_neighbours_stored_past_2_31_are_found_without_node_times(big_graph):
    colptr, row, _ = big_graph
    sampler = velmora.NeighborSampler(["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {})
    result = sample(sampler, {KEY: [-1]})
    assert result[2]["n"].tolist() == [V, W1, W2]
    assert result[0][KEY].tolist() == [1, 2, 0]  # V is its own seed: local index 0
    drawn = neighbours(sample(sampler, {KEY: [2]}))
    assert len(set(drawn)) == 2 and set(drawn) <= {W1, W2, V}


@pytest.mark.parametrize(
    "num_neighbors, offsets, seed_time, expected",
    [
        ({KEY: [2]}, {}, [6], [W1, W2]),
        ({KEY: [1]}, {}, [6], [W2]),
        ({KEY: [-1]}, {}, [], [W1, W2, V]),  # seed timed by its own node time, 7
        ({}, {KEY: [[-2, 0]]}, [6], [W2]),
        ({}, {KEY: [[None, 1]]}, [6], [W1, W2, V]),
    ],
    ids=["latest two", "latest one", "own node time", "window", "open window"],
)
def test_neighbours_stored_past_2_31_are_found_by_time(
    big_graph, num_neighbors, offsets, seed_time, expected
):
    colptr, row, node_time = big_graph
    sampler = velmora.NeighborSampler(
        ["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {"n": node_time}
    )
    assert neighbours(sample(sampler, num_neighbors, offsets, seed_time)) == expected


def test_bounds_are_64_bit_too(big_graph):
    colptr, row, node_time = big_graph
    sampler = velmora.NeighborSampler(
        ["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {"n": node_time}
    )
    with pytest.raises(
        RuntimeError,
        match=(
            f"^Node id {NODES} of type 'n' is outside the colptr of edge type 'n__to__n', "
            rf"which has {NODES + 1} entries \(node ids must lie in \[0, {NODES}\)\)\.$"
        ),
    ):
        sampler.sample({KEY: [1]}, {}, "n", np.array([NODES]), np.array([6]))
