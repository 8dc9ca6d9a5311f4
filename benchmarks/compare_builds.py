"""Two builds of velmora side by side: the calls of bench_sample.py's scenarios 1 to 4, the same
calls in both, each build in a long-lived process of its own, taking turns.

    python benchmarks/compare_builds.py PYTHON_A PYTHON_B            # every scenario, ~10 min
    python benchmarks/compare_builds.py PYTHON_A PYTHON_B --only 4b --pairs 60
    python benchmarks/compare_builds.py PYTHON_A PYTHON_B --quick    # small graphs, a smoke run

PYTHON_A and PYTHON_B are interpreters with the two builds installed (two virtual environments,
say, one with the old commit and one with the new). A refactor is judged by the ratio of B to A
in every pair of turns, not by two absolute figures taken minutes apart: on a shared machine the
speed drifts by more than the difference looked for. The two processes share one processor and
take turns (A B, then B A, so that neither always runs second), and each turn is timed in the CPU
time of the sampling thread, which leaves out the time the process waited for the processor. The
graphs are generated once, here, and handed to both processes.

Printed per scenario: microseconds per call of A and of B (medians over the turns) and the
median, smallest and largest ratio B / A over the pairs.
"""

from __future__ import annotations

import argparse
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_sample  # noqa: E402

# name: (graph, calls of one turn at full sizes)
SCENARIOS = {
    "1": ("relational", 20),
    "2": ("relational", 4),
    "3": ("homogeneous", 10),
    "4a": ("small", 10_000),
    "4b": ("small", 10_000),
    "4c": ("small", 100),
}


def make_graph(kind: str, sizes: bench_sample.Sizes):
    if kind == "relational":
        return bench_sample.relational_graph(
            sizes.customers, sizes.products, sizes.transactions, seed=1
        )
    if kind == "homogeneous":
        return bench_sample.homogeneous_graph(
            sizes.homogeneous_nodes, sizes.homogeneous_edges, seed=3
        )
    return bench_sample.homogeneous_graph(10_000, 100_000, seed=4)


def scenario_calls(name: str, graph) -> list[tuple]:
    """The argument tuples of `sample` that every turn of the scenario cycles through."""
    keys = [bench_sample.edge_key(e) for e in graph["edge_types"]]
    empty = np.array([], dtype=np.int64)
    if name in ("1", "2"):
        rng = np.random.default_rng(2)
        num_neighbors, offsets, _ = bench_sample.relational_arguments(keys, name == "2")
        return [
            (num_neighbors, offsets, "customer", *bench_sample.seeds_at_times(graph, rng, 512))
            for _ in range(20)
        ]
    if name == "3":
        rng = np.random.default_rng(3)
        n = len(graph["colptr"][keys[0]]) - 1
        num_neighbors = {keys[0]: np.array([15, 10, 5])}
        return [
            (num_neighbors, {}, "node", rng.integers(0, n, 1024, dtype=np.int64), empty)
            for _ in range(20)
        ]
    _, batch, fan_outs, _, _ = bench_sample.SMALL_CALLS[name]
    rng = np.random.default_rng(5)
    num_neighbors = {keys[0]: np.array(fan_outs)}
    return [
        (num_neighbors, {}, "node", rng.integers(0, 10_000, batch, dtype=np.int64), empty)
        for _ in range(200)
    ]


def worker(name: str, graph_file: str, calls_per_turn: int) -> None:
    """Builds a sampler over the graph, then runs one turn per line read from stdin and prints
    the turn's CPU time in seconds."""
    with open(graph_file, "rb") as f:
        graph = pickle.load(f)
    sampler = bench_sample.make_sampler(graph)
    calls = scenario_calls(name, graph)
    for args in calls[:5]:  # warm-up: caches, allocator, the sampler's working memory
        sampler.sample(*args)
    print("ready", flush=True)
    i = 0
    for _ in sys.stdin:
        start = time.thread_time()
        for _ in range(calls_per_turn):
            sampler.sample(*calls[i % len(calls)])
            i += 1
        print(time.thread_time() - start, flush=True)


def compare(name, python_a, python_b, graph_file, calls_per_turn, pairs, cpu) -> dict:
    command = [__file__, "--worker", name, graph_file, str(calls_per_turn)]
    processes = {}
    for build, python in (("A", python_a), ("B", python_b)):
        processes[build] = subprocess.Popen(
            [python, *command],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            preexec_fn=lambda: os.sched_setaffinity(0, {cpu}),
        )
    try:
        for process in processes.values():
            line = process.stdout.readline().strip()
            if line != "ready":
                raise RuntimeError(f"a worker of scenario {name} did not start: {line!r}")

        def turn(build: str) -> float:
            process = processes[build]
            process.stdin.write("go\n")
            process.stdin.flush()
            return float(process.stdout.readline())

        turn("A")
        turn("B")
        seconds = {"A": [], "B": []}
        ratios = []
        for pair in range(pairs):
            order = ("A", "B") if pair % 2 == 0 else ("B", "A")
            taken = {build: turn(build) for build in order}
            for build, value in taken.items():
                seconds[build].append(value)
            ratios.append(taken["B"] / taken["A"])
    finally:
        for process in processes.values():
            process.stdin.close()
            process.wait()
            process.stdout.close()
    per_call = {b: statistics.median(s) * 1e6 / calls_per_turn for b, s in seconds.items()}
    return {
        "a": per_call["A"],
        "b": per_call["B"],
        "median": statistics.median(ratios),
        "min": min(ratios),
        "max": max(ratios),
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("python_a", nargs="?", help="interpreter with build A (the old one)")
    parser.add_argument("python_b", nargs="?", help="interpreter with build B (the new one)")
    parser.add_argument("--only", action="append", choices=list(SCENARIOS), help="repeatable")
    parser.add_argument("--pairs", type=int, default=30, help="pairs of turns per scenario")
    parser.add_argument("--quick", action="store_true", help="small graphs and short turns")
    parser.add_argument(
        "--worker", nargs=3, metavar=("SCENARIO", "GRAPH", "CALLS"), help=argparse.SUPPRESS
    )
    args = parser.parse_args(argv)
    if args.worker:
        name, graph_file, calls = args.worker
        worker(name, graph_file, int(calls))
        return 0
    if not (args.python_a and args.python_b):
        parser.error("give the two interpreters to compare")
    sizes = bench_sample.QUICK if args.quick else bench_sample.FULL
    chosen = args.only or list(SCENARIOS)
    # Both processes on one processor, the last this process may use.
    cpu = max(os.sched_getaffinity(0))
    print(f"A: {args.python_a}\nB: {args.python_b}\none processor ({cpu}), {args.pairs} pairs")
    print(
        f"{'scenario':10s} {'A us/call':>11s} {'B us/call':>11s} {'B/A median':>11s} {'min':>7s} {'max':>7s}"
    )
    with tempfile.TemporaryDirectory(prefix="velmora-compare-") as folder:
        graphs: dict[str, str] = {}
        for name in chosen:
            kind, calls_per_turn = SCENARIOS[name]
            if kind not in graphs:
                graphs[kind] = str(Path(folder) / f"{kind}.pickle")
                with open(graphs[kind], "wb") as f:
                    pickle.dump(make_graph(kind, sizes), f, protocol=5)
            if args.quick:
                calls_per_turn = max(1, calls_per_turn // 10)
            r = compare(
                name, args.python_a, args.python_b, graphs[kind], calls_per_turn, args.pairs, cpu
            )
            print(
                f"{name:10s} {r['a']:11.2f} {r['b']:11.2f} {r['median']:11.4f}"
                f" {r['min']:7.3f} {r['max']:7.3f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
