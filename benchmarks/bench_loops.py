"""The loops of velmora_gnn's native sampler side by side, on the calls of scenarios 1 and 3 of
bench_sample.py: temporal_strategy 'uniform' against 'last', the loop of the sampling modes
against the plain loop, each at 1 thread and at 8.

    python benchmarks/bench_loops.py            # full sizes: about 5 GB of memory, 3 minutes
    python benchmarks/bench_loops.py --quick    # small graphs, a smoke run for CI
    python benchmarks/bench_loops.py --only 1   # scenario 1's graph alone (or 3, or 4)
    python benchmarks/bench_loops.py --designs  # whole calls against pass by pass, alone

Scenario 1 (relational, temporal, 512 customers at reference times, latest 20, 10, 5): the
plain loop with 'last' and with 'uniform', and the modes' loop on the same work twice: with the
node times (the graph gets one more edge type, empty and weighted, whose weights send every call
to the modes' loop), and with edge-level times equal to each edge's source node time (one array
read by the cut in place of row and node_time, and one more array in memory). Their 'last'
results are the plain loop's, array for array (latest-k draws nothing).
Scenario 3 (homogeneous, untimed, 1024 seeds, 15, 10, 5): the plain loop, and the modes' loop
with disjoint=False (one subgraph shared by the seeds) and with replace=True; the same on
scenario 4's graph (10k nodes, in the cache) with 512 seeds and fan-outs 10, 5.

For each: ns per sampled edge, wall and CPU time per call (the CPU of the whole process, so that
threads spinning for nothing show), the fastest of the rounds in which every sampler takes its
turn, and its ratio to the plain loop with 'last' (scenario 3: the plain loop) at one thread;
with the load before and the share of the machine busy and stolen by the host while they ran.
Every configuration's results at 8 threads are compared with its results at one thread, array
for array, and the disjoint ones are checked as bench_sample checks the module's.

With --designs, the two threaded designs of a call that draws nothing side by side, on the calls
of scenarios 1 and 2 (latest-k and time windows, 512 customers at reference times) at 1, 2, 4
and 8 threads: whole calls (each thread carries a range of batches through every hop, and the
pieces are placed once, at the end), as the sampler runs them, and pass by pass (every hop of
every edge type split over the threads, merged after each), as it runs the calls that draw. At
one thread both are the plain loop. Milliseconds per call, the fastest round of each, their
ratio, and the speed-up over one thread; every configuration's first results are compared with
one thread's, array for array, and checked as bench_sample checks the module's.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench_sample  # noqa: E402

THREADS = (1, 8)
DESIGN_THREADS = (1, 2, 4, 8)
COMPARED_CALLS = 3


def take_turns(configurations, rounds):
    """Seconds of wall and process CPU time over the calls, the fastest round of each
    configuration (label -> (sampler, sample keywords, calls)), the edges sampled, and the
    results of the first calls of the first round."""
    best, edges, kept = {}, {}, {}
    for round_ in range(rounds):
        for label, (sampler, options, calls) in configurations.items():
            sampler.sample(*calls[0], **options)  # warm-up: caches, allocator, threads
            gc.collect()
            results, count = [], 0
            wall, cpu = time.perf_counter(), time.process_time()
            for call in calls:
                result = sampler.sample(*call, **options)
                count += sum(int(a.size) for a in result[0].values())
                if round_ == 0 and len(results) < COMPARED_CALLS:
                    results.append(result)
                del result
            figures = (time.perf_counter() - wall, time.process_time() - cpu)
            if round_ == 0:
                kept[label], edges[label] = results, count
            if label not in best or figures[0] < best[label][0]:
                best[label] = figures
    return best, edges, kept


def table(title, num_calls, best, edges, base) -> list[str]:
    lines = [
        f"[{title}] {num_calls} calls",
        f"  {'loop, options, threads':44s} {'ns/edge':>8s} {'ms/call':>8s} {'CPU ms/call':>12s}"
        f" {'edges/call':>11s} {'ns/edge / base':>15s} {'wall / base':>12s}",
    ]
    base_ns = best[base][0] * 1e9 / max(edges[base], 1)
    for label, (wall, cpu) in best.items():
        ns = wall * 1e9 / max(edges[label], 1)
        lines.append(
            f"  {label:44s} {ns:8.2f} {wall * 1e3 / num_calls:8.3f} {cpu * 1e3 / num_calls:12.3f}"
            f" {edges[label] / num_calls:11,.0f} {ns / base_ns:14.2f}x"
            f" {wall / best[base][0]:11.2f}x"
        )
    return lines


def compare_thread_counts(name, kept, groups) -> None:
    """Each group's configurations (one per thread count) gave the same first results."""
    for group in groups:
        first, *others = group
        for other in others:
            if not bench_sample.same_results(kept[first], kept[other]):
                raise SystemExit(f"{name}: '{other}' gave other results than '{first}'")


def with_weighted_type(graph):
    """The graph with one more node type, without times, and one more edge type from it to the
    customers, empty and weighted: a sampler with edge weights runs every call in the modes'
    loop, and this edge type, untimed and sampling nothing, leaves the work and the results of
    the other types as they are."""
    key = "unweighed__rates__customer"
    colptr, row = dict(graph["colptr"]), dict(graph["row"])
    colptr[key] = np.zeros(len(graph["node_time"]["customer"]) + 1, dtype=np.int64)
    row[key] = np.zeros(0, dtype=np.int64)
    weighted = dict(
        graph,
        node_types=[*graph["node_types"], "unweighed"],
        edge_types=[*graph["edge_types"], ("unweighed", "rates", "customer")],
        colptr=colptr,
        row=row,
    )
    return weighted, key, {"edge_weight": {key: np.zeros(0)}}


def only_keys_of(reference, results):
    """The results restricted to the keys of the reference's, part by part."""
    return [
        tuple({k: part[k] for k in ref} for ref, part in zip(first, result))
        for first, result in zip(reference, results)
    ]


def relational(sizes, rounds) -> list[str]:
    graph = bench_sample.relational_graph(
        sizes.customers, sizes.products, sizes.transactions, seed=1
    )
    keys = [bench_sample.edge_key(e) for e in graph["edge_types"]]
    # Each edge's time is its source node's: the modes' loop then cuts exactly where the plain
    # loop cuts, reading one array instead of row and node_time.
    edge_time = {
        bench_sample.edge_key(e): graph["node_time"][e[0]][graph["row"][bench_sample.edge_key(e)]]
        for e in graph["edge_types"]
        if e[0] in graph["node_time"]
    }
    weighted, weighted_key, weights = with_weighted_type(graph)
    rng = np.random.default_rng(2)
    num_neighbors = {k: np.array([20, 10, 5]) for k in keys}
    seeds = [bench_sample.seeds_at_times(graph, rng, 512) for _ in range(sizes.calls)]
    calls = [(num_neighbors, {}, "customer", node, at) for node, at in seeds]
    with_key = dict(num_neighbors, **{weighted_key: np.array([0, 0, 0])})
    weighted_calls = [(with_key, {}, "customer", node, at) for node, at in seeds]
    configurations, groups = {}, []
    for loop, loop_graph, extras, loop_calls in (
        ("plain", graph, {}, calls),
        ("modes (node times)", weighted, weights, weighted_calls),
        ("modes (edge times)", graph, {"edge_time": edge_time}, calls),
    ):
        for strategy in ("last", "uniform"):
            group = []
            for threads in THREADS:
                label = f"{loop}, {strategy}, {threads} thread{'s' if threads > 1 else ''}"
                sampler = bench_sample.native_sampler(loop_graph, threads, **extras)
                configurations[label] = (sampler, {"temporal_strategy": strategy}, loop_calls)
                group.append(label)
            groups.append(group)
    with bench_sample.Conditions() as conditions:
        best, edges, kept = take_turns(configurations, rounds)
    name = "1. relational, temporal, 512 seeds, 20, 10, 5"
    compare_thread_counts(name, kept, groups)
    # Latest-k draws nothing: the modes' loop, cutting by the same times, takes the same edges.
    plain = kept["plain, last, 1 thread"]
    for label in ("modes (node times), last, 1 thread", "modes (edge times), last, 1 thread"):
        if not bench_sample.same_results(plain, only_keys_of(plain, kept[label])):
            raise SystemExit(f"{name}: '{label}' took other latest neighbours than the plain loop")
    for results in kept.values():
        for result, (node, at) in zip(only_keys_of(plain, results), seeds):
            bench_sample.check_result(graph, result, "customer", node, at, 3)
    lines = table(name, len(calls), best, edges, "plain, last, 1 thread")
    lines.append(f"  {conditions.describe()}")
    return lines


def homogeneous(sizes, rounds) -> list[str]:
    graph = bench_sample.homogeneous_graph(sizes.homogeneous_nodes, sizes.homogeneous_edges, seed=3)
    name = "3. homogeneous, untimed, 1024 seeds, 15, 10, 5"
    rng = np.random.default_rng(3)
    return untimed_loops(name, graph, 1024, [15, 10, 5], sizes.calls, rounds, rng)


def in_cache(quick, rounds) -> list[str]:
    """Scenario 4's calls of 512 seeds on its 10k-node graph, which fits in the cache: the
    picks are cheap, and threads pay least."""
    graph = bench_sample.homogeneous_graph(10_000, 100_000, seed=4)
    name = "4. in-cache graph (10k nodes), untimed, 512 seeds, 10, 5"
    calls = 20 if quick else 400
    return untimed_loops(name, graph, 512, [10, 5], calls, rounds, np.random.default_rng(5))


def untimed_loops(name, graph, batch, fan_outs, num_calls, rounds, rng) -> list[str]:
    n = len(graph["colptr"]["node__to__node"]) - 1
    empty = np.array([], dtype=np.int64)
    num_neighbors = {"node__to__node": np.array(fan_outs)}
    num_hops = len(fan_outs)
    seeds = [rng.integers(0, n, batch, dtype=np.int64) for _ in range(num_calls)]
    calls = [(num_neighbors, {}, "node", node, empty) for node in seeds]
    samplers = {threads: bench_sample.native_sampler(graph, threads) for threads in THREADS}
    configurations, groups = {}, []
    for loop, options in (
        ("plain", {}),
        ("modes, disjoint=False", {"disjoint": False}),
        ("modes, replace=True", {"replace": True}),
    ):
        group = []
        for threads in THREADS:
            label = f"{loop}, {threads} thread{'s' if threads > 1 else ''}"
            configurations[label] = (samplers[threads], options, calls)
            group.append(label)
        groups.append(group)
    with bench_sample.Conditions() as conditions:
        best, edges, kept = take_turns(configurations, rounds)
    compare_thread_counts(name, kept, groups)
    for label, results in kept.items():
        if "disjoint=False" in label:
            continue  # one shared subgraph: no batch vector to check
        for result, node in zip(results, seeds):
            bench_sample.check_result(graph, result, "node", node, None, num_hops)
    lines = table(name, len(calls), best, edges, "plain, 1 thread")
    lines.append(f"  {conditions.describe()}")
    return lines


def designs(sizes, rounds) -> list[str]:
    """Whole calls against pass by pass on the calls of scenarios 1 and 2, which draw nothing:
    the same samplers but for the private hook that sends their calls pass by pass."""
    import bench_threads  # the scenarios' calls (it imports the native module)

    graph = bench_sample.relational_graph(
        sizes.customers, sizes.products, sizes.transactions, seed=1
    )
    lines = []
    for number in (1, 2):
        name, calls = bench_threads.scenario_calls(number, graph, sizes)
        configurations = {}
        for threads in DESIGN_THREADS:
            for design, whole in (("whole calls", True), ("pass by pass", False)):
                if threads == 1 and not whole:
                    continue  # one thread: the plain loop, either way
                sampler = bench_sample.native_sampler(graph, threads)
                sampler._use_whole_calls(whole)
                # Every call once first: a sampler's first calls start its threads and grow
                # their memory, tens of milliseconds that one quick round would count.
                for call in calls:
                    sampler.sample(*call)
                configurations[(design, threads)] = (sampler, {}, calls)
        with bench_sample.Conditions() as conditions:
            best, edges, kept = take_turns(configurations, rounds)
        one = kept[("whole calls", 1)]
        for key, results in kept.items():
            if not bench_sample.same_results(one, results):
                raise SystemExit(f"{name}: {key[0]} at {key[1]} threads gave other results")
        # (Scenario 2: the windows of every hop, per edge type, as the call gives them.)
        windows = {k: [tuple(w) for w in v] for k, v in calls[0][1].items()}
        for result, call in zip(one, calls):
            bench_sample.check_result(graph, result, "customer", call[3], call[4], 3, windows)
        base = best[("whole calls", 1)][0]
        lines += [
            f"[{name}: whole calls against pass by pass] {len(calls)} calls,"
            f" {edges[('whole calls', 1)] / len(calls):,.0f} sampled edges per call",
            f"  {'threads':>7s} {'whole ms/call':>14s} {'passes ms/call':>15s}"
            f" {'passes / whole':>15s} {'whole speed-up':>15s} {'passes speed-up':>16s}",
        ]
        for threads in DESIGN_THREADS:
            whole = best[("whole calls", threads)][0]
            passes = best.get(("pass by pass", threads), best[("whole calls", threads)])[0]
            lines.append(
                f"  {threads:7d} {whole * 1e3 / len(calls):14.3f} {passes * 1e3 / len(calls):15.3f}"
                f" {passes / whole:14.2f}x {base / whole:14.2f}x {base / passes:15.2f}x"
            )
        lines.append(f"  {conditions.describe()}")
    return lines


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small graphs: a smoke run")
    parser.add_argument(
        "--only", type=int, action="append", choices=[1, 3, 4], help="only this scenario's graph"
    )
    parser.add_argument("--rounds", type=int, default=0, help="rounds (default 1 quick, 3 full)")
    parser.add_argument(
        "--designs",
        action="store_true",
        help="only whole calls against pass by pass, on the calls that draw nothing",
    )
    args = parser.parse_args(argv)
    sizes = bench_sample.QUICK if args.quick else bench_sample.FULL
    rounds = args.rounds or (1 if args.quick else 3)
    if args.designs:
        print(f"velmora_gnn threaded designs ({'quick' if args.quick else 'full'} sizes)")
        print("\n".join(designs(sizes, rounds)))
        return 0
    chosen = set(args.only or [1, 3, 4])
    print(f"velmora_gnn loops benchmark ({'quick' if args.quick else 'full'} sizes)")
    if 1 in chosen:
        print("\n".join(relational(sizes, rounds)))
        gc.collect()
    if 3 in chosen:
        print("\n".join(homogeneous(sizes, rounds)))
        gc.collect()
    if 4 in chosen:
        print("\n".join(in_cache(args.quick, rounds)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
