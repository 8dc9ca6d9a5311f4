"""Several Python threads calling sample at once.

Calls on one sampler never overlap: a thread that calls while another thread's call is inside
a callback (which lets the interpreter switch threads) waits for it. The tests force such
switches with callbacks that sleep, and compare with the same calls made one after another:
- one shared sampler, calls that draw nothing at random (temporal, windows, take-all, and
  failing ones): every thread must get exactly the sequential result of each call;
- one shared sampler, one random call repeated: the order of the calls decides which draw each
  gets, so the multiset of all results must equal that of as many sequential calls on a fresh
  sampler with the same seed;
- one sampler per thread, random draws: each thread's sequence equals the sequential one.
"""

import collections
import sys
import threading
import time

import numpy as np
import pytest

import velmora

KEY = "n__to__n"
NODES, DEGREE, THREADS = 300, 6, 8


def graph():
    rng = np.random.default_rng(3)
    times = np.sort(rng.integers(0, 100, NODES))
    # Neighbourhoods in increasing id order, hence in time order as temporal sampling needs.
    row = np.sort(rng.integers(0, NODES, (NODES, DEGREE)), axis=1).reshape(-1)
    colptr = np.arange(0, NODES * DEGREE + 1, DEGREE, dtype=np.int64)
    return colptr, row, times


def make_sampler(temporal, seed=123):
    colptr, row, times = graph()
    return velmora.NeighborSampler(
        ["n"],
        [("n", "to", "n")],
        {KEY: colptr},
        {KEY: row},
        {"n": times} if temporal else {},
        seed=seed,
    )


class Yielding(dict):
    """A dict whose lookups sleep, so that the interpreter switches threads inside a call."""

    def __getitem__(self, key):
        time.sleep(0)
        return super().__getitem__(key)


def call(sampler, num_neighbors, offsets, seeds, seed_time):
    try:
        result = sampler.sample(
            Yielding(num_neighbors),
            Yielding(offsets),
            "n",
            np.asarray(seeds, dtype=np.int64),
            np.asarray(seed_time, dtype=np.int64),
        )
    except RuntimeError as error:
        return str(error)
    return tuple(tuple((key, value.tobytes()) for key, value in part.items()) for part in result)


def in_threads(work, count=THREADS):
    """Runs work(i) in `count` threads started together; returns their results by thread."""
    results, errors = [None] * count, []
    barrier = threading.Barrier(count)

    def run(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as error:  # reported in the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    assert not errors, errors
    return results


NON_RANDOM_CALLS = [
    ({KEY: [3, 2]}, {}, [0, 5, 9, 5], [50, 60, 70, 80]),  # temporal: latest first
    ({KEY: [-1, -1]}, {}, [1, 2], [99, 99]),  # temporal, every neighbour
    ({}, {KEY: [[-30, 0], [None, 5]]}, [3, 4, 7], [40, 50, 60]),  # windows
    ({KEY: [2]}, {}, [NODES + 1], [10]),  # fails in hop 0
    ({KEY: [2, 2]}, {}, [0, 1], [10]),  # size mismatch
]


def test_threads_sharing_a_sampler_get_the_sequential_results_of_non_random_calls():
    sampler = make_sampler(temporal=True)
    expected = [call(sampler, *arguments) for arguments in NON_RANDOM_CALLS]
    assert sum(isinstance(result, str) for result in expected) == 2

    def work(i):
        order = (
            NON_RANDOM_CALLS[i % len(NON_RANDOM_CALLS) :]
            + NON_RANDOM_CALLS[: i % len(NON_RANDOM_CALLS)]
        )
        return [(arguments, call(sampler, *arguments)) for arguments in order * 6]

    for outcomes in in_threads(work):
        for arguments, result in outcomes:
            assert result == expected[NON_RANDOM_CALLS.index(arguments)]


def test_threads_sharing_a_sampler_draw_what_sequential_calls_draw():
    random_call = ({KEY: [3, 2]}, {}, [0, 5, 9, 5, 100], [])
    per_thread = 10
    sequential = make_sampler(temporal=False, seed=42)
    expected = collections.Counter(
        call(sequential, *random_call) for _ in range(THREADS * per_thread)
    )
    assert len(expected) > 1  # the draws differ from call to call

    shared = make_sampler(temporal=False, seed=42)
    results = in_threads(lambda i: [call(shared, *random_call) for _ in range(per_thread)])
    assert collections.Counter(r for thread in results for r in thread) == expected


@pytest.mark.parametrize("temporal", [False, True], ids=["random draws", "temporal"])
def test_threads_with_a_sampler_each_get_the_sequential_results(temporal):
    calls = [
        ({KEY: [2, 3]}, {}, [i, 2 * i, 3 * i], [50, 60, 70] if temporal else []) for i in range(20)
    ]

    def sequence(seed):
        sampler = make_sampler(temporal, seed=seed)
        return [call(sampler, *arguments) for arguments in calls]

    expected = [sequence(seed) for seed in range(THREADS)]
    assert in_threads(sequence) == expected


def test_calls_from_threads_wait_for_each_other_and_never_overlap():
    sampler = make_sampler(temporal=True)
    spans = []  # per call: (thread, entered sample, first lookup, last lookup, returned)

    def work(i):
        for _ in range(5):
            lookups = []

            class Recording(dict):
                def __getitem__(self, key):
                    lookups.append(time.perf_counter())
                    time.sleep(0.0005)  # lets the other threads run into sample meanwhile
                    return super().__getitem__(key)

            entered = time.perf_counter()
            sampler.sample(Recording({KEY: [2, 2]}), {}, "n", np.array([i]), np.array([50]))
            spans.append((i, entered, lookups[0], lookups[-1], time.perf_counter()))

    in_threads(work)
    by_start = sorted(spans, key=lambda span: span[2])
    # The stretches in which the calls ran their callbacks follow one another...
    assert all(earlier[3] < later[2] for earlier, later in zip(by_start, by_start[1:]))
    # ...although calls were entered while another thread's call was running: they waited.
    assert any(later[1] < earlier[3] for earlier, later in zip(by_start, by_start[1:]))
