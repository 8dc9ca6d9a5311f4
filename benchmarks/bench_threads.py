"""One call over many cores: velmora_gnn's native sampler at 1, 2, 4, 8 and 16 threads beside
velmora.NeighborSampler, on the same calls of scenarios 1, 2 and 3 of bench_sample.py.

    python benchmarks/bench_threads.py            # full sizes: about 4 GB of memory, 2 minutes
    python benchmarks/bench_threads.py --quick    # small graphs, a smoke run for CI
    python benchmarks/bench_threads.py --small-calls   # scenario 4's calls at 1 and 8 threads

For every scenario and sampler: ns per sampled edge, milliseconds per call (the fastest of five
rounds in which the samplers take turns), and the speed-up over the native sampler at one
thread. Beside them the cost of a random 8-byte read over a buffer the size of the graph, from
one core and from every core at once (independent reads, in C), measured in the same run: the
all-core figure is what the machine's memory allows when every core samples, so the last column
gives ns per edge over it. Every sampler's first calls are compared with
velmora.NeighborSampler's, array for array, so that a fast wrong result cannot pass.

With --small-calls, only the calls of scenario 4 of bench_sample.py (a 10k-node graph, batch 1
and 512) and batches between, at 1 and 8 threads: wall and CPU time per call (the CPU time of
the whole process, so that threads spinning for nothing show), and the cost of a fresh
sampler's first call.

Last, the cost of a call in its number of hops (10,000 and 80,000 passes of one node each,
about 8 times as long in proportion), for the module and for the native sampler's passes.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np

import velmora
from velmora_gnn import _native

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench_sample  # noqa: E402

THREADS = (1, 2, 4, 8, 16)
COMPARED_CALLS = 3
ROUNDS = 5


def all_core_read_ns(num_elements: int, workers: int) -> float | None:
    """ns per independent random 8-byte read when `workers` threads read at once, each over
    its own random positions of one shared buffer (the C loop releases the interpreter lock)."""
    library = bench_sample._compiled_reads()
    if library is None:
        return None
    pointer = ctypes.POINTER(ctypes.c_int64)
    buffer = np.zeros(num_elements, dtype=np.int64)
    count = min(max(num_elements, 1 << 20), 1 << 22)
    indices = [
        np.random.default_rng(10 + w).integers(0, num_elements, count) for w in range(workers)
    ]
    best = float("inf")
    for _ in range(3):
        barrier = threading.Barrier(workers + 1)

        def read(index, barrier=barrier):
            barrier.wait()
            library.independent_ns(
                buffer.ctypes.data_as(pointer), index.ctypes.data_as(pointer), count
            )

        threads = [threading.Thread(target=read, args=(index,)) for index in indices]
        for thread in threads:
            thread.start()
        barrier.wait()
        start = time.perf_counter()
        for thread in threads:
            thread.join()
        best = min(best, time.perf_counter() - start)
    return best * 1e9 / (count * workers)


def timed(sampler, calls):
    """Seconds and sampled edges of the calls, and the results of the first few."""
    for args in calls[:2]:  # warm-up: caches, allocator, threads
        sampler.sample(*args)
    gc.collect()
    kept = []
    edges = 0
    start = time.perf_counter()
    for i, args in enumerate(calls):
        result = sampler.sample(*args)
        edges += sum(int(a.size) for a in result[0].values())
        if i < COMPARED_CALLS:
            kept.append(result)
        del result
    return time.perf_counter() - start, edges, kept


def same(a, b) -> bool:
    return all(
        d.keys() == e.keys() and all(np.array_equal(d[k], e[k]) for k in d) for d, e in zip(a, b)
    )


def scenario_calls(number, graph, sizes):
    """The calls of bench_sample's scenario `number`, as argument tuples."""
    calls = []
    if number == 3:
        rng = np.random.default_rng(3)
        n = len(graph["colptr"]["node__to__node"]) - 1
        num_neighbors = {"node__to__node": np.array([15, 10, 5])}
        empty = np.array([], dtype=np.int64)
        for _ in range(sizes.calls):
            calls.append(
                (num_neighbors, {}, "node", rng.integers(0, n, 1024, dtype=np.int64), empty)
            )
        return "3. homogeneous, non-temporal, uniform draws", calls
    rng = np.random.default_rng(2)
    keys = [bench_sample.edge_key(e) for e in graph["edge_types"]]
    if number == 2:
        day = bench_sample.DAY
        windows = {
            k: [[-30 * day, 0]] * 3
            if k.endswith("__customer")
            else [[-7 * day, 0]] * 3
            if k.endswith("__product")
            else [[None, 0]] * 3
            for k in keys
        }
        num_neighbors, offsets = {}, {k: np.array(v, dtype=object) for k, v in windows.items()}
        name = "2. time windows"
    else:
        num_neighbors, offsets = {k: np.array([20, 10, 5]) for k in keys}, {}
        name = "1. relational, temporal, latest-k"
    for _ in range(sizes.calls):
        seed_node, seed_time = bench_sample.seeds_at_times(graph, rng, 512)
        calls.append((num_neighbors, offsets, "customer", seed_node, seed_time))
    return name, calls


def run_scenario(number, graph, sizes, threads, rounds) -> list[str]:
    name, calls = scenario_calls(number, graph, sizes)
    one = bench_sample.random_read_cost(
        bench_sample.graph_elements(graph), np.random.default_rng(0)
    )
    cores = os.cpu_count() or 1
    every = all_core_read_ns(bench_sample.graph_elements(graph), cores)
    args = bench_sample.sampler_args(graph)
    seconds, edges, reference = timed(velmora.NeighborSampler(*args), calls)
    lines = [
        f"[{name}] {len(calls)} calls, {edges / len(calls):,.0f} sampled edges per call",
        f"  random 8-byte read: {one.describe()} from one core; "
        + (
            f"{every:.2f} ns per read with {cores} cores reading at once"
            if every
            else "no C compiler for the all-core figure"
        ),
        f"  {'sampler':28s} {'ns/edge':>8s} {'ms/call':>8s} {'speed-up':>9s}"
        f" {'ns/edge / all-core read':>24s}",
    ]

    def line(label, s, speed_up):
        ns = s * 1e9 / max(edges, 1)
        ratio = f"{ns / every:24.2f}" if every else f"{'':24s}"
        lines.append(f"  {label:28s} {ns:8.2f} {s * 1e3 / len(calls):8.3f} {speed_up:>9s} {ratio}")

    # The samplers take turns, round after round, and each keeps its fastest round: this
    # host's speed drifts by tens of percent within a minute, and a slow stretch should not
    # fall on one sampler alone.
    samplers = [("velmora.NeighborSampler", velmora.NeighborSampler(*args))] + [
        (
            f"velmora_gnn, {count:2d} thread{'s' if count > 1 else ''}",
            _native.Sampler(*args, num_threads=count),
        )
        for count in threads
    ]
    best = {label: seconds for label, _ in samplers[:1]}
    stat_before = bench_sample.cpu_times()
    for round_ in range(rounds):
        for label, sampler in samplers[1 if round_ == 0 else 0 :]:
            s, e, kept = timed(sampler, calls)
            # Compared in the first round only: the later ones draw further on in the stream.
            if round_ == 0 and (e != edges or not all(same(a, b) for a, b in zip(kept, reference))):
                raise SystemExit(f"{name}: {label} gave other results than the module")
            best[label] = min(best.get(label, s), s)
    steal = bench_sample.steal_share(stat_before, bench_sample.cpu_times())
    if steal is not None:
        # Time that the host took from this virtual machine's CPUs while the samplers ran:
        # under steal, a pass waits for threads that are not running, and the figures above
        # one thread say more of the host than of the sampler.
        lines.insert(2, f"  host steal while the samplers ran: {steal:.0%} of the CPU time")
    base = None
    for label, _ in samplers:
        s = best[label]
        if label.startswith("velmora_gnn"):
            base = base or s
        line(label, s, f"{base / s:.2f}x" if base else "")
    return lines


def hop_scaling(hops: int, threads: int = 4) -> list[str]:
    """The cost of a call in its number of hops: a path graph from one seed, one node more per
    hop, with hops and 8 times as many, pass by pass (the fan-outs may draw, so that no call
    runs whole). In proportion to the hops, the longer call takes about 8 times as long."""
    nodes = 8 * hops + 2
    key = "n__to__n"
    graph = (
        ["n"],
        [("n", "to", "n")],
        {key: np.concatenate([np.arange(nodes), [nodes - 1]])},
        {key: np.arange(1, nodes)},
        {},
    )
    samplers = {
        "velmora.NeighborSampler": velmora.NeighborSampler(*graph),
        f"native, {threads} threads": _native.Sampler(*graph, num_threads=threads),
    }
    lines = [f"hops: {hops} and {8 * hops} from one seed on a path, pass by pass"]
    # A call of one seed would run on the calling thread, not through the passes measured here.
    bound = _native._use_threads_from(0)
    try:
        lines += hop_lines(samplers, hops, key)
    finally:
        _native._use_threads_from(bound)
    return lines


def hop_lines(samplers, hops, key) -> list[str]:
    lines = []
    for name, sampler in samplers.items():
        seconds = []
        for count in (hops, 8 * hops):
            call = ({key: [1] * count}, {}, "n", np.array([0]), np.array([], dtype=np.int64))
            best = float("inf")
            for _ in range(3):
                start = time.perf_counter()
                result = sampler.sample(*call)
                best = min(best, time.perf_counter() - start)
            assert result[2]["n"].size == count + 1  # one new node per hop
            seconds.append(best)
        lines.append(
            f"  {name:26s} {seconds[0] * 1e3:8.1f} ms, {seconds[1] * 1e3:8.1f} ms:"
            f" {seconds[1] / seconds[0]:5.1f} x"
        )
    return lines


def per_call(sampler, calls, rounds=3):
    """Microseconds of wall and of process CPU time per call, of the fastest round."""
    best = None
    for _ in range(rounds):
        wall, cpu = time.perf_counter(), time.process_time()
        for call in calls:
            sampler.sample(*call)
        figures = ((time.perf_counter() - wall) * 1e6, (time.process_time() - cpu) * 1e6)
        if best is None or figures[0] < best[0]:
            best = figures
    return best[0] / len(calls), best[1] / len(calls)


def small_calls(quick: bool) -> list[str]:
    graph = bench_sample.homogeneous_graph(10_000, 100_000, seed=4)
    args = [graph[k] for k in ("node_types", "edge_types", "colptr", "row", "node_time")]
    empty = np.array([], dtype=np.int64)
    rng = np.random.default_rng(5)
    lines = ["small calls (10k nodes, 100k edges): us per call, wall / CPU of the process"]
    with bench_sample.Conditions() as conditions:
        for fan_outs in ([10, 5], [10, 10], [0, 0], [-1, -1]):
            for batch in (1, 16, 128, 512):
                count = max(10, (2_000 if quick else 20_000) // batch)
                calls = [
                    (
                        {"node__to__node": fan_outs},
                        {},
                        "node",
                        rng.integers(0, 10_000, batch),
                        empty,
                    )
                    for _ in range(count)
                ]
                one, eight = (
                    per_call(_native.Sampler(*args, num_threads=n), calls, 1 if quick else 3)
                    for n in (1, 8)
                )
                lines.append(
                    f"  {str(fan_outs):9s} batch {batch:4d}: 1 thread {one[0]:8.2f} / {one[1]:8.2f},"
                    f" 8 threads {eight[0]:8.2f} / {eight[1]:8.2f}  ({eight[0] / one[0]:.2f} x)"
                )
        for batch in (1, 512):
            call = ({"node__to__node": [10, 5]}, {}, "node", rng.integers(0, 10_000, batch), empty)
            for n in (1, 8):
                count = 30 if quick else 300
                wall, cpu = time.perf_counter(), time.process_time()
                for _ in range(count):
                    _native.Sampler(*args, num_threads=n).sample(*call)
                lines.append(
                    f"  a fresh sampler and one call of batch {batch:3d}, {n} threads:"
                    f" {(time.perf_counter() - wall) / count * 1e6:8.1f} /"
                    f" {(time.process_time() - cpu) / count * 1e6:8.1f}"
                )
    lines.append(f"  {conditions.describe()}")
    return lines


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small graphs: a smoke run")
    parser.add_argument(
        "--small-calls", action="store_true", help="only the small calls at 1 and 8 threads"
    )
    args = parser.parse_args(argv)
    if args.small_calls:
        print("\n".join(small_calls(args.quick)))
        return 0
    sizes = bench_sample.QUICK if args.quick else bench_sample.FULL
    threads = (1, 2) if args.quick else THREADS
    rounds = 1 if args.quick else ROUNDS
    print(
        f"velmora threads benchmark ({'quick' if args.quick else 'full'} sizes), "
        f"{os.cpu_count()} cores"
    )
    graph = bench_sample.relational_graph(
        sizes.customers, sizes.products, sizes.transactions, seed=1
    )
    for number in (1, 2):
        print("\n".join(run_scenario(number, graph, sizes, threads, rounds)))
    del graph
    gc.collect()
    graph = bench_sample.homogeneous_graph(sizes.homogeneous_nodes, sizes.homogeneous_edges, seed=3)
    print("\n".join(run_scenario(3, graph, sizes, threads, rounds)))
    print("\n".join(hop_scaling(1000 if args.quick else 10_000)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
