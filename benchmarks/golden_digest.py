"""A fingerprint of everything `sample` returns, for checking that a change to the hot loop
changes no bit of any result.

Runs a fixed sequence of seeded calls over a few generated graphs (temporal latest-k, windows
with and without lower bounds, non-temporal Floyd draws below and above the fan-out, a
relation from a type to itself, repeated seeds, seeds timed by their own node time) and prints
one SHA-256 over the six result dictionaries of every call, plus one per graph to locate a
difference.

    python benchmarks/golden_digest.py            # print the digests
    python benchmarks/golden_digest.py --check    # exit 1 unless they equal GOLDEN
    python benchmarks/golden_digest.py --check --threads 8   # velmora_gnn's sampler, 8 threads

The graphs come from a small splitmix64 generator written out here, not from NumPy's random
streams, so the digest does not move with the NumPy version.
"""

from __future__ import annotations

import argparse
import hashlib
import sys

import numpy as np

import velmora

# Recorded from the build these optimisations started from; see --check.
GOLDEN = "bf26181302dd6201d870df63befe2d2a49e6cea25373e56cfef668e01a773706"

_MASK = (1 << 64) - 1

# What the graphs are sampled with: velmora.NeighborSampler, or any class that takes the same
# arguments and returns the same results (see digests).
SAMPLER = [velmora.NeighborSampler]


class SplitMix:
    """splitmix64, vectorised: a fixed, documented stream of 64-bit values."""

    def __init__(self, seed: int) -> None:
        self.state = seed & _MASK

    def bits(self, n: int) -> np.ndarray:
        with np.errstate(over="ignore"):
            steps = np.arange(1, n + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
            z = np.uint64(self.state) + steps
            self.state = (self.state + n * 0x9E3779B97F4A7C15) & _MASK
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            return z ^ (z >> np.uint64(31))

    def uniform(self, n: int) -> np.ndarray:
        return (self.bits(n) >> np.uint64(11)).astype(np.float64) / float(1 << 53)

    def integers(self, high: int, n: int) -> np.ndarray:
        return (self.bits(n) % np.uint64(high)).astype(np.int64)

    def skewed(self, high: int, n: int, power: float = 3.0) -> np.ndarray:
        # Ids with a heavy head: id 0 is the most popular.
        return np.minimum((self.uniform(n) ** power * high).astype(np.int64), high - 1)


def csc(dst: np.ndarray, src: np.ndarray, num_dst: int, src_time: np.ndarray | None):
    """colptr/row with the in-neighbours of every destination sorted by source time."""
    if src_time is None:
        order = np.lexsort((src, dst))
    else:
        order = np.lexsort((src, src_time[src], dst))
    colptr = np.zeros(num_dst + 1, dtype=np.int64)
    np.cumsum(np.bincount(dst, minlength=num_dst), out=colptr[1:])
    return colptr, src[order].astype(np.int64)


def relational_graph(rng: SplitMix):
    """customer <-> txn <-> product with times, and a store type without times."""
    n_c, n_p, n_t, n_s = 300, 60, 4000, 8
    c_time = rng.integers(1000, n_c)
    p_time = rng.integers(1000, n_p)
    t_time = rng.integers(1000, n_t)
    t_customer = rng.skewed(n_c, n_t)
    t_product = rng.skewed(n_p, n_t, power=4.0)
    c_store = rng.integers(n_s, n_c)
    txn_ids = np.arange(n_t, dtype=np.int64)
    graph = {
        "txn__made_by__customer": csc(t_customer, txn_ids, n_c, t_time),
        "customer__made__txn": csc(txn_ids, t_customer, n_t, c_time),
        "txn__of__product": csc(t_product, txn_ids, n_p, t_time),
        "product__in__txn": csc(txn_ids, t_product, n_t, p_time),
        "store__serves__customer": csc(np.arange(n_c), c_store, n_c, None),
    }
    edge_types = [tuple(key.split("__")) for key in graph]
    sampler = SAMPLER[0](
        node_types=["customer", "txn", "product", "store"],
        edge_types=edge_types,
        colptr={k: v[0] for k, v in graph.items()},
        row={k: v[1] for k, v in graph.items()},
        node_time={"customer": c_time, "txn": t_time, "product": p_time},
        seed=7,
    )
    return sampler, n_c


def homogeneous_graph(rng: SplitMix, timed: bool):
    """One node type with a relation to itself; power-law in-degrees up to a few hundred."""
    n, m = 2000, 30000
    dst = rng.skewed(n, m, power=2.5)
    src = rng.integers(n, m)
    time = rng.integers(500, n) if timed else None
    colptr, row = csc(dst, src, n, time)
    sampler = SAMPLER[0](
        node_types=["node"],
        edge_types=[("node", "to", "node")],
        colptr={"node__to__node": colptr},
        row={"node__to__node": row},
        node_time={"node": time} if timed else {},
        seed=-5,
    )
    return sampler, n


EDGES = [0]  # sampled edges over all calls, printed as a sanity figure


def digest_of(result, sink) -> None:
    EDGES[0] += sum(int(a.size) for a in result[0].values())
    for dictionary in result:
        sink.update(b"{")
        for key, value in dictionary.items():
            array = np.ascontiguousarray(value)
            sink.update(key.encode() + b":" + str(array.dtype).encode())
            sink.update(np.int64(array.size).tobytes())
            sink.update(array.tobytes())
        sink.update(b"}")


def run_relational(rng: SplitMix, sink) -> int:
    sampler, n_c = relational_graph(rng)
    keys = [
        "txn__made_by__customer",
        "customer__made__txn",
        "txn__of__product",
        "product__in__txn",
        "store__serves__customer",
    ]
    calls = 0

    def call(fan_outs, windows, seeds, times):
        nonlocal calls
        result = sampler.sample(fan_outs, windows, "customer", seeds, times)
        digest_of(result, sink)
        calls += 1

    for batch in (1, 7, 64):
        seeds = rng.skewed(n_c, batch)
        seeds[: batch // 3] = seeds[0]  # repeated seeds
        times = rng.integers(1100, batch) - 50
        fan_outs = {k: np.array([20, 10, 5]) for k in keys}
        call(fan_outs, {}, seeds, times)
        fan_outs = {k: np.array([-1, 3, 2]) for k in keys}
        fan_outs["store__serves__customer"] = np.array([2, -1, 1])
        call(fan_outs, {}, seeds, times)
        # Seeds timed by their own node times.
        call({k: [4, 0, 3] for k in keys}, {}, seeds, np.array([], dtype=np.int64))
        # Windows: the last 50 time units, then (None, +20], then an empty window.
        windows = {
            "txn__made_by__customer": np.array([[-50, 0], [None, 20], [5, 5]], dtype=object),
            "txn__of__product": [[-200, -10], [-100, 0], [None, 0]],
        }
        counts = {k: [6, 4, 2] for k in keys if k not in windows}
        call(counts, windows, seeds, times)
    # Seeds of a type without node times: no reference times, windows draw nothing.
    result = sampler.sample(
        {k: [3, 3, 3] for k in keys if k not in windows},
        windows,
        "store",
        np.array([0, 3, 3, 7]),
        np.array([], dtype=np.int64),
    )
    digest_of(result, sink)
    calls += 1
    return calls


def run_homogeneous(rng: SplitMix, sink, timed: bool) -> int:
    sampler, n = homogeneous_graph(rng, timed)
    key = "node__to__node"
    calls = 0
    plans = [[15, 10, 5], [40, 3], [-1, 2], [0, 5], [3], [100, 1], [2, 2, 2, 2]]
    for batch in (1, 5, 100, 1500):
        seeds = rng.skewed(n, batch)
        seeds[::4] = seeds[0]
        times = rng.integers(600, batch) if timed else np.array([], dtype=np.int64)
        for plan in plans:
            result = sampler.sample({key: np.array(plan)}, {}, "node", seeds, times)
            digest_of(result, sink)
            calls += 1
        if timed:
            for windows in (
                [[-100, 0], [-300, -100]],
                [[None, 0], [0, 50]],
                [[-50, 50], [None, -400], [10, 5]],
            ):
                result = sampler.sample({}, {key: windows}, "node", seeds, times)
                digest_of(result, sink)
                calls += 1
            # Seeds timed by their own node times.
            result = sampler.sample({key: [5, 5]}, {}, "node", seeds, np.array([], dtype=np.int64))
            digest_of(result, sink)
            calls += 1
    return calls


def digests(sampler_factory=velmora.NeighborSampler) -> dict[str, str]:
    """The digests of the calls made through samplers that `sampler_factory` makes from
    velmora.NeighborSampler's constructor arguments."""
    SAMPLER[0] = sampler_factory
    EDGES[0] = 0
    total = hashlib.sha256()
    parts = {}
    for name, run in (
        ("relational", lambda r, s: run_relational(r, s)),
        ("homogeneous", lambda r, s: run_homogeneous(r, s, timed=False)),
        ("homogeneous-timed", lambda r, s: run_homogeneous(r, s, timed=True)),
    ):
        sink = hashlib.sha256()
        calls = run(SplitMix(len(name)), sink)
        parts[f"{name} ({calls} calls)"] = sink.hexdigest()
        total.update(sink.digest())
    parts[f"all ({EDGES[0]} edges)"] = total.hexdigest()
    return parts


def total_of(parts: dict[str, str]) -> str:
    return next(v for k, v in parts.items() if k.startswith("all"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 unless the digest is GOLDEN")
    parser.add_argument(
        "--threads",
        type=int,
        default=0,
        help="sample with velmora_gnn's native sampler on this many threads",
    )
    args = parser.parse_args()
    factory = velmora.NeighborSampler
    if args.threads > 0:
        import functools

        from velmora_gnn import _native

        factory = functools.partial(_native.Sampler, num_threads=args.threads)
    parts = digests(factory)
    for name, value in parts.items():
        print(f"{name:32s} {value}")
    if args.check and total_of(parts) != GOLDEN:
        print(f"digest differs from GOLDEN {GOLDEN}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
