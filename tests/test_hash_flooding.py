"""Node ids chosen to collide in the sampler's de-duplication tables cost no more than random
ones.

The tables are open-addressing hash tables keyed by node id. A multiplicative hash of the top
bits of id * 0x9E3779B97F4A7C15 sends the ids whose products with that multiplier are smallest
(mod 2**64) into one stretch of every table, whatever its size, and ids below 2**25 suffice to
fill a neighbourhood with them: with such a hash, the call below took over a hundred times as
long as with random ids. The tables' hash is keyed by a secret of the process, so these ids are
as good as random ones.
"""

import time

import numpy as np

import velmora

KEY = "id__to__seed"
MULTIPLIER = np.uint64(0x9E3779B97F4A7C15)


def colliding_ids(count, below=1 << 25):
    """`count` distinct ids below `below` whose products with MULTIPLIER are the smallest."""
    width = np.uint64(int(2**64 * 1.2 * count / below))
    block = 1 << 22
    found = []
    with np.errstate(over="ignore"):
        for start in range(0, below, block):
            ids = np.arange(start, min(below, start + block), dtype=np.uint64)
            found.append(ids[ids * MULTIPLIER < width])
    ids = np.concatenate(found)
    assert ids.size >= count
    return ids[:count].astype(np.int64)


def best_call_seconds(ids, num_seeds, repeat=2):
    """The best of `repeat` calls expanding `num_seeds` seeds into all of `ids` each, in the
    CPU time of this thread (time spent waiting for a processor on a loaded machine is not the
    call's)."""
    sampler = velmora.NeighborSampler(
        ["seed", "id"], [("id", "to", "seed")], {KEY: np.array([0, ids.size])}, {KEY: ids}, {}
    )
    seeds, no_times = np.zeros(num_seeds, dtype=np.int64), np.array([], dtype=np.int64)
    best = float("inf")
    for _ in range(repeat):
        start = time.thread_time()
        result = sampler.sample({KEY: [-1]}, {}, "seed", seeds, no_times)
        best = min(best, time.thread_time() - start)
        assert result[5][KEY].tolist() == [num_seeds * ids.size]
        del result
    return best


def test_ids_chosen_to_collide_cost_what_random_ids_cost():
    count = 40_000
    colliding = colliding_ids(count)
    # They do collide under the multiplicative hash: a table of 2**17 slots (room for them at
    # most half full) would take them in under 1% of its slots.
    slots = (colliding.astype(np.uint64) * MULTIPLIER) >> np.uint64(64 - 17)
    assert np.unique(slots).size < 2**17 // 100
    random = np.random.default_rng(0).choice(1 << 25, count, replace=False).astype(np.int64)

    # Ten seeds, each reaching every id: ten tables of 40,000 entries. The first call of the
    # process faults its memory in; it is not measured.
    best_call_seconds(random, 10, repeat=1)
    ratio = best_call_seconds(colliding, 10) / best_call_seconds(random, 10)
    assert ratio < 5, f"ids chosen to collide took {ratio:.1f} times as long as random ones"
