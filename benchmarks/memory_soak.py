"""Resident memory over many sample calls: it must stay flat.

    python benchmarks/memory_soak.py [--calls 100000]

Each round makes one successful call (random draws over a 20,000-node graph, 256 seeds, two
hops, with node times on half the calls) and one call that fails in its hop loop. The script
prints the resident set size (from /proc/self/statm) every tenth of the run and the growth after
the warm-up, checks that every successful call returned a well-formed result, and exits
non-zero if memory grew by more than --limit-mib.
"""

import argparse
import gc
import os
import sys
import time

import numpy as np

import velmora

KEY = "n__to__n"


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--limit-mib", type=float, default=16.0)
    arguments = parser.parse_args()

    rng = np.random.default_rng(7)
    nodes, degree = 20_000, 10
    colptr = np.arange(0, nodes * degree + 1, degree, dtype=np.int64)
    times = np.sort(rng.integers(0, 1000, nodes))
    # Each neighbourhood sorted by time: ids in increasing order have increasing times.
    row = np.sort(rng.integers(0, nodes, (nodes, degree)), axis=1).reshape(-1)
    samplers = [
        velmora.NeighborSampler(["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {}),
        velmora.NeighborSampler(["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {"n": times}),
    ]
    seeds = rng.integers(0, nodes, 256)
    seed_time = np.full(256, 500)
    bad_seeds = np.array([nodes + 5])

    warm_up = min(arguments.calls // 10, 5_000)
    baseline = None
    start = time.perf_counter()
    edges = 0
    for i in range(arguments.calls):
        sampler = samplers[i % 2]
        rows, cols, nodes_out, batch, num_nodes, num_edges = sampler.sample(
            {KEY: [10, 5]}, {}, "n", seeds, seed_time
        )
        if not (
            len(rows[KEY]) == len(cols[KEY]) == num_edges[KEY].sum()
            and len(nodes_out["n"]) == len(batch["n"]) == num_nodes["n"].sum()
        ):
            sys.exit(f"call {i}: malformed result")
        edges += len(rows[KEY])
        try:
            sampler.sample({KEY: [10, 5]}, {}, "n", bad_seeds, np.array([500]))
            sys.exit(f"call {i}: a seed outside the colptr was not refused")
        except RuntimeError:
            pass
        if i + 1 == warm_up:
            gc.collect()
            baseline = resident_mib()
            print(f"after warm-up ({warm_up} rounds): {baseline:.1f} MiB")
        if (i + 1) % max(arguments.calls // 10, 1) == 0:
            print(f"{i + 1:>8} rounds: {resident_mib():.1f} MiB")
    gc.collect()
    final = resident_mib()
    growth = final - (baseline if baseline is not None else final)
    elapsed = time.perf_counter() - start
    print(
        f"{arguments.calls} rounds ({2 * arguments.calls} calls, {edges} edges sampled) in "
        f"{elapsed:.1f} s; resident memory {final:.1f} MiB, growth after warm-up "
        f"{growth:+.1f} MiB"
    )
    if growth > arguments.limit_mib:
        sys.exit(f"resident memory grew by {growth:.1f} MiB (limit {arguments.limit_mib} MiB)")


if __name__ == "__main__":
    main()
