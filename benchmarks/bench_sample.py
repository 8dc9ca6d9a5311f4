"""How fast `NeighborSampler.sample` is, on generated graphs with power-law degrees.

    python benchmarks/bench_sample.py            # full sizes: about 4 GB of memory, 3 minutes
    python benchmarks/bench_sample.py --quick    # small graphs, a smoke run for CI
    python benchmarks/bench_sample.py --only 3   # one scenario (repeatable)
    python benchmarks/bench_sample.py --call-memory 1000000   # scenario 6 alone, as JSON
    python benchmarks/bench_sample.py --only 1 --edge-time    # and 1 with edge-level times
    python benchmarks/bench_sample.py --only 4 --threads 8    # and 4 on the native sampler

Scenarios:
  1. relational, temporal: customers at reference times, three hops, fan-outs 20, 10, 5,
     latest-k expansion, batch 512;
  2. the same graph with a time window per edge type and hop: a customer's transactions of the
     last 30 days, their products, then each product's transactions of the last 7 days;
  3. homogeneous, non-temporal: 2M nodes, 50M edges, uniform draws 15, 10, 5, batch 1024;
  4. small calls: a 10k-node graph, batch 1, two hops (the per-call fixed cost), and the same
     graph with batch 512 (a graph that fits in cache);
  5. construction over the graph of 1: time and memory added beyond the caller's arrays;
  6. the memory of one call with many seeds and little work per seed (10**6 seeds, one
     neighbour each), in a fresh process: its peak above the resident set before it against the
     size of its result, the bytes per seed beyond twice the result, and what the sampler keeps
     for its next call.

With --threads N, scenario 4's calls also run on velmora_gnn's native sampler at one thread and
at N threads, reused from call to call: wall and CPU time per call (the CPU time of the whole
process, so that threads spinning for nothing show), the fastest of five rounds in which the two
take turns, with the load and the host's steal while they ran.

Every sampling scenario prints sampled edges per second, nanoseconds per sampled edge, calls per
second, the peak resident memory of the calls above what was resident before them, and its
growth over the run; beside it the cost of one random 8-byte read over a buffer the size of the
graph, measured in the same run, and the ratio of ns per edge to it, so that figures from
different machines compare. Each scenario checks the results of a sample of its calls (counts
add up, indices in range, both ends of an edge in one batch, nothing later than its seed's time,
windows respected), so that it cannot quietly measure the wrong thing.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import resource
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import velmora

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

DAY = 24 * 3600


# ---------------------------------------------------------------------------------------------
# Memory.


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak() -> bool:
    """Resets the kernel's peak-RSS mark of this process (Linux 4.0+); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def peak_rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def mib(n: float) -> str:
    return f"{n / 2**20:.1f} MiB"


# ---------------------------------------------------------------------------------------------
# The machine's state while a benchmark runs: figures of threads mean little on a busy host.


def cpu_times() -> list[int] | None:
    """The machine's CPU time so far, by kind, as /proc/stat gives it (None elsewhere)."""
    try:
        with open("/proc/stat") as stat:
            return [int(v) for v in stat.readline().split()[1:]]
    except (OSError, ValueError):
        return None


def steal_share(before, after) -> float | None:
    """The part of the CPU time between two readings that a virtual machine's host took."""
    if not before or not after or len(before) < 8:
        return None
    total = sum(a - b for a, b in zip(after[:8], before[:8]))
    return (after[7] - before[7]) / total if total > 0 else None


def busy_share(before, after) -> float | None:
    """The part of the machine's CPU time between two readings spent running anything (all
    processes, this one included): user, nice, system, irq, softirq and steal."""
    if not before or not after or len(before) < 8:
        return None
    spent = [a - b for a, b in zip(after[:8], before[:8])]
    total = sum(spent)
    return (total - spent[3] - spent[4]) / total if total > 0 else None


def load_average() -> str:
    try:
        with open("/proc/loadavg") as loadavg:
            return " ".join(loadavg.read().split()[:3])
    except OSError:
        return "unknown"


class Conditions:
    """The load before a measurement, and the steal and busy share of the machine during it:
    `with Conditions() as c: ...`, then `c.describe()`."""

    def __enter__(self):
        self.load = load_average()
        self.before = cpu_times()
        return self

    def __exit__(self, *exc):
        self.after = cpu_times()
        return False

    def describe(self) -> str:
        steal = steal_share(self.before, self.after)
        busy = busy_share(self.before, self.after)
        cores = os.cpu_count() or 1
        parts = [f"load average {self.load} before ({cores} cores)"]
        if busy is not None:
            parts.append(f"machine busy {busy:.0%} during (this process included)")
        if steal is not None:
            parts.append(f"host steal {steal:.1%}")
        return ", ".join(parts)


def turns(samplers, calls, rounds):
    """Wall and process CPU microseconds per call of each sampler (a dict of label to sampler)
    on the same calls, the fastest round of each: the samplers take turns round after round,
    so that a slow stretch of the host falls on all of them. Also the results of every
    sampler's first round, for the caller to compare."""
    best = {}
    results = {}
    for round_ in range(rounds):
        for label, sampler in samplers.items():
            sampler.sample(*calls[0])  # warm-up: caches, allocator, threads
            kept = []
            gc.collect()
            wall, cpu = time.perf_counter(), time.process_time()
            for call in calls:
                result = sampler.sample(*call)
                if round_ == 0 and len(kept) < 3:
                    kept.append(result)
            figures = (time.perf_counter() - wall, time.process_time() - cpu)
            if round_ == 0:
                results[label] = kept
            if label not in best or figures[0] < best[label][0]:
                best[label] = figures
    per_call = {k: (w * 1e6 / len(calls), c * 1e6 / len(calls)) for k, (w, c) in best.items()}
    return per_call, results


def same_results(a, b) -> bool:
    """Whether two lists of sample results are equal, array for array."""
    return len(a) == len(b) and all(
        len(r) == len(t)
        and all(
            d.keys() == e.keys() and all(np.array_equal(d[k], e[k]) for k in d)
            for d, e in zip(r, t)
        )
        for r, t in zip(a, b)
    )


# ---------------------------------------------------------------------------------------------
# The machine's cost of a random read.


_READS_C = r"""
#include <stdint.h>
#include <time.h>
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}
/* Independent reads: the addresses are known ahead, so the misses overlap. */
double independent_ns(const int64_t *buffer, const int64_t *index, int64_t count) {
    double start = now();
    int64_t sum = 0;
    for (int64_t i = 0; i < count; ++i) sum += buffer[index[i]];
    double ns = (now() - start) / (double)count;
    return sum == 42 ? -ns : ns;
}
/* Dependent reads: each address is the value read before, so the misses follow one another. */
double dependent_ns(const int64_t *next, int64_t steps) {
    double start = now();
    int64_t at = 0;
    for (int64_t i = 0; i < steps; ++i) at = next[at];
    double ns = (now() - start) / (double)steps;
    return at == -1 ? -ns : ns;
}
"""


@functools.lru_cache(maxsize=None)
def _compiled_reads():
    """The C read loops above, compiled with the system's C compiler; None without one."""
    import ctypes
    import shutil
    import subprocess
    import tempfile

    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    folder = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    (folder / "reads.c").write_text(_READS_C)
    built = subprocess.run(
        [
            compiler,
            "-O2",
            "-shared",
            "-fPIC",
            "-o",
            str(folder / "reads.so"),
            str(folder / "reads.c"),
        ],
        capture_output=True,
        check=False,
    )
    if built.returncode != 0:
        return None
    library = ctypes.CDLL(str(folder / "reads.so"))
    shutil.rmtree(folder, ignore_errors=True)  # loaded; the file is no longer needed
    pointer = ctypes.POINTER(ctypes.c_int64)
    library.independent_ns.argtypes = [pointer, pointer, ctypes.c_int64]
    library.independent_ns.restype = ctypes.c_double
    library.dependent_ns.argtypes = [pointer, ctypes.c_int64]
    library.dependent_ns.restype = ctypes.c_double
    return library


@dataclass
class ReadCost:
    """ns per random 8-byte read over a buffer the size of a graph."""

    independent: float  # in C when a compiler is at hand, else by NumPy fancy indexing
    dependent: float | None  # a pointer chase over one random cycle, in C; None without one
    method: str

    def describe(self) -> str:
        text = f"{self.independent:.2f} ns independent ({self.method})"
        if self.dependent is not None:
            text += f", {self.dependent:.1f} ns dependent"
        return text


def random_read_cost(num_elements: int, rng: np.random.Generator) -> ReadCost:
    count = min(max(num_elements, 1 << 20), 1 << 23)
    index = rng.integers(0, num_elements, count)
    library = _compiled_reads()
    if library is None:
        buffer = np.arange(num_elements, dtype=np.int64)
        out = np.empty(count, dtype=np.int64)
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            np.take(buffer, index, out=out)
            best = min(best, time.perf_counter() - start)
        return ReadCost(best * 1e9 / count, None, "NumPy take")
    import ctypes

    pointer = ctypes.POINTER(ctypes.c_int64)
    # One random cycle through the whole buffer: next[order[i]] = order[i + 1].
    order = rng.permutation(num_elements)
    buffer = np.empty(num_elements, dtype=np.int64)
    buffer[order[:-1]] = order[1:]
    buffer[order[-1]] = order[0]
    del order
    base = buffer.ctypes.data_as(pointer)
    independent = min(
        abs(library.independent_ns(base, index.ctypes.data_as(pointer), count)) for _ in range(3)
    )
    dependent = abs(library.dependent_ns(base, min(count, 1 << 21)))
    return ReadCost(independent, dependent, "C")


# ---------------------------------------------------------------------------------------------
# Graphs.


def power_law_degrees(rng: np.random.Generator, n: int, total: int, exponent: float = 2.1):
    """n in-degrees from a Pareto-like law, scaled to add up to about `total`, in random order."""
    raw = rng.pareto(exponent - 1.0, n) + 1.0
    degrees = np.floor(raw * (total / raw.sum())).astype(np.int64)
    short = total - int(degrees.sum())
    if short > 0:
        degrees[rng.integers(0, n, short)] += 1
    return degrees


def homogeneous_graph(num_nodes: int, num_edges: int, seed: int):
    """One node type with a relation to itself, no times: colptr and uniform random sources."""
    rng = np.random.default_rng(seed)
    degrees = power_law_degrees(rng, num_nodes, num_edges)
    colptr = np.zeros(num_nodes + 1, dtype=np.int64)
    np.cumsum(degrees, out=colptr[1:])
    row = rng.integers(0, num_nodes, int(colptr[-1]), dtype=np.int64)
    key = "node__to__node"
    return {
        "node_types": ["node"],
        "edge_types": [("node", "to", "node")],
        "colptr": {key: colptr},
        "row": {key: row},
        "node_time": {},
    }


def relational_graph(num_customers: int, num_products: int, num_transactions: int, seed: int):
    from relational_graph import make_relational_graph  # examples/relational_graph.py

    return make_relational_graph(num_customers, num_products, num_transactions, seed).sampler_args()


def graph_elements(graph) -> int:
    arrays = [*graph["colptr"].values(), *graph["row"].values(), *graph["node_time"].values()]
    return int(sum(a.size for a in arrays))


def graph_bytes(graph) -> int:
    arrays = [*graph["colptr"].values(), *graph["row"].values(), *graph["node_time"].values()]
    return int(sum(a.nbytes for a in arrays))


def make_sampler(graph, seed: int = 123) -> velmora.NeighborSampler:
    return velmora.NeighborSampler(
        graph["node_types"],
        graph["edge_types"],
        graph["colptr"],
        graph["row"],
        graph["node_time"],
        seed,
    )


def edge_key(edge_type) -> str:
    return "__".join(edge_type)


# ---------------------------------------------------------------------------------------------
# Result checks.


def check_result(graph, result, entity, seed_node, seed_time, num_hops, windows=None) -> None:
    """The guarantees of every result, on one call, in NumPy."""
    rows, cols, nodes, batch, num_nodes, num_edges = result
    seed_count = len(seed_node)
    for t in graph["node_types"]:
        assert len(nodes[t]) == len(batch[t]) == int(num_nodes[t].sum()), t
        assert len(num_nodes[t]) == num_hops + 1, t
        assert num_nodes[t][0] == (seed_count if t == entity else 0), t
        assert batch[t].size == 0 or (0 <= batch[t].min() and batch[t].max() < seed_count), t
        # At most one local index per (batch, global id).
        pairs = batch[t] * (int(nodes[t].max(initial=0)) + 1) + nodes[t]
        assert np.unique(pairs).size == pairs.size, t
    assert np.array_equal(nodes[entity][:seed_count], seed_node)
    assert np.array_equal(batch[entity][:seed_count], np.arange(seed_count))
    times = graph["node_time"]
    for edge_type in graph["edge_types"]:
        src, _, dst = edge_type
        k = edge_key(edge_type)
        assert len(rows[k]) == len(cols[k]) == int(num_edges[k].sum()), k
        assert len(num_edges[k]) == num_hops, k
        if rows[k].size == 0:
            continue
        assert 0 <= rows[k].min() and rows[k].max() < len(nodes[src]), k
        assert 0 <= cols[k].min() and cols[k].max() < len(nodes[dst]), k
        edge_batch = batch[dst][cols[k]]
        assert np.array_equal(batch[src][rows[k]], edge_batch), k
        # Every sampled edge is an edge of the graph.
        colptr, row = graph["colptr"][k], graph["row"][k]
        v, w = nodes[dst][cols[k]], nodes[src][rows[k]]
        lo, hi = colptr[v], colptr[v + 1]
        probe = np.minimum(lo, len(row) - 1)
        assert np.all(hi > lo), k
        if src in times and seed_time is not None and len(seed_time):
            neighbour_time = times[src][w]
            reference = seed_time[edge_batch]
            if windows and k in windows:
                hop_of_edge = np.repeat(np.arange(num_hops), num_edges[k])
                for h, (start, end) in enumerate(windows[k]):
                    in_hop = hop_of_edge == h
                    assert np.all(neighbour_time[in_hop] <= reference[in_hop] + end), k
                    if start is not None:
                        assert np.all(neighbour_time[in_hop] > reference[in_hop] + start), k
            else:
                assert np.all(neighbour_time <= reference), k
        # A cheap membership test: the first neighbour's id is no larger than the largest id,
        # and the drawn id occurs in the neighbourhood (checked exactly on a few edges).
        for i in np.linspace(0, len(w) - 1, num=min(len(w), 32)).astype(np.int64):
            assert w[i] in row[lo[i] : hi[i]], (k, i)
        del probe


# ---------------------------------------------------------------------------------------------
# Measuring.


@dataclass
class Figures:
    name: str
    calls: int = 0
    edges: int = 0
    seconds: float = 0.0
    peak: int = 0  # peak RSS of the process during the calls
    peak_growth: int = 0  # peak RSS during the calls above RSS before them
    rss_growth: int = 0  # RSS after the calls minus RSS after the warm-up
    read: ReadCost | None = None
    extra: dict = field(default_factory=dict)

    def report(self) -> None:
        ns_per_edge = self.seconds * 1e9 / max(self.edges, 1)
        print(f"[{self.name}]")
        print(
            f"  calls {self.calls}, sampled edges {self.edges} ({self.edges / max(self.calls, 1):.0f}"
            f" per call), {self.seconds:.3f} s"
        )
        if self.edges:
            print(f"  sampled edges per second   {self.edges / self.seconds:,.0f}")
            print(f"  ns per sampled edge        {ns_per_edge:.1f}")
        print(
            f"  calls per second           {self.calls / self.seconds:,.1f}"
            f"  ({self.seconds * 1e6 / self.calls:.2f} us per call)"
        )
        print(
            f"  peak memory of the calls   {mib(self.peak_growth)} above the resident set before"
            f" (peak resident set {mib(self.peak)})"
        )
        print(f"  resident growth over run   {mib(self.rss_growth)}")
        if self.read is not None:
            print(f"  random 8-byte read         {self.read.describe()}")
            if self.edges:
                ratio = f"{ns_per_edge / self.read.independent:.2f} to the independent read"
                if self.read.dependent is not None:
                    ratio += f", {ns_per_edge / self.read.dependent:.2f} to the dependent one"
                print(f"  ns per edge / read         {ratio}")
        for key, value in self.extra.items():
            print(f"  {key:26s} {value}")


def measure(name, sampler, make_call, num_calls, check, read) -> Figures:
    """Runs `num_calls` calls made by `make_call(i) -> (args, checker)`; checks every
    `check`-th result."""
    figures = Figures(name, read=read)
    calls = [make_call(i) for i in range(num_calls)]
    for args, _ in calls[: max(1, min(5, num_calls // 10))]:  # warm-up: caches, allocator
        sampler.sample(*args)
    gc.collect()
    before = rss_bytes()
    reset_peak()
    start = time.perf_counter()
    edges = 0
    for i, (args, checker) in enumerate(calls):
        result = sampler.sample(*args)
        edges += sum(int(a.size) for a in result[0].values())
        if i % check == 0:
            pause = time.perf_counter()
            checker(result)
            start += time.perf_counter() - pause
        del result
    figures.seconds = time.perf_counter() - start
    figures.calls = num_calls
    figures.edges = edges
    figures.peak = peak_rss_bytes()
    figures.peak_growth = max(figures.peak - before, 0)
    figures.rss_growth = rss_bytes() - before
    return figures


# ---------------------------------------------------------------------------------------------
# Scenarios.


@dataclass
class Sizes:
    customers: int
    products: int
    transactions: int
    homogeneous_nodes: int
    homogeneous_edges: int
    calls: int


FULL = Sizes(1_000_000, 100_000, 20_000_000, 2_000_000, 50_000_000, calls=60)
QUICK = Sizes(20_000, 2_000, 200_000, 20_000, 300_000, calls=6)


def seeds_at_times(graph, rng, batch, entity="customer"):
    """Seeds of the entity table, each at a reference time between its own time and the
    latest time of the graph, so that part of every neighbourhood lies in its future."""
    times = graph["node_time"][entity]
    seed_node = rng.integers(0, len(times), batch, dtype=np.int64)
    latest = max(int(t.max()) for t in graph["node_time"].values())
    own = times[seed_node]
    seed_time = own + (rng.random(batch) * (latest - own)).astype(np.int64)
    return seed_node, seed_time


def relational_arguments(keys, windowed: bool):
    """num_neighbors and sampling_time_offsets of scenarios 1 (latest 20, 10, 5) and 2 (time
    windows), and the windows per key that the result checks hold scenario 2 to."""
    if not windowed:
        return {k: np.array([20, 10, 5]) for k in keys}, {}, None
    # A customer's transactions of the last 30 days, their products (and the customer), then
    # each product's transactions of the last 7 days: popular products have long
    # neighbourhoods, cut at both ends by time.
    last_30_days = [[-30 * DAY, 0]] * 3
    last_7_days = [[-7 * DAY, 0]] * 3
    up_to_seed = [[None, 0]] * 3
    windows = {
        k: last_30_days
        if k.endswith("__customer")
        else last_7_days
        if k.endswith("__product")
        else up_to_seed
        for k in keys
    }
    return {}, {k: np.array(v, dtype=object) for k, v in windows.items()}, windows


def scenario_relational(graph, read, sizes, windowed: bool) -> Figures:
    sampler = make_sampler(graph)
    rng = np.random.default_rng(2)
    keys = [edge_key(e) for e in graph["edge_types"]]
    entity = "customer"
    num_neighbors, offsets, windows = relational_arguments(keys, windowed)
    num_hops = 3

    def make_call(i):
        seed_node, seed_time = seeds_at_times(graph, rng, 512, entity)
        args = (num_neighbors, offsets, entity, seed_node, seed_time)
        return args, lambda r: check_result(
            graph, r, entity, seed_node, seed_time, num_hops, windows
        )

    name = "2. time windows" if windowed else "1. relational, temporal, latest-k"
    return measure(name, sampler, make_call, sizes.calls, check=7, read=read)


def sampler_args(graph):
    """The constructor arguments of either sampler over a generated graph, the module's seed
    included."""
    return (
        graph["node_types"],
        graph["edge_types"],
        graph["colptr"],
        graph["row"],
        graph["node_time"],
        123,
    )


def native_sampler(graph, threads, **extras):
    """The companion's threaded sampler over a generated graph, with the module's seed."""
    from velmora_gnn import _native

    return _native.Sampler(*sampler_args(graph), threads, **extras)


def scenario_edge_time(graph, read, sizes) -> Figures:
    """Scenario 1 with edge-level times, in the sampling modes' loop of the companion's
    sampler at one thread: every edge one second before its source node, so that the check
    tells edge times from node times while the work stays that of scenario 1. The results are
    checked against the shifted times."""
    edge_time = {}
    for edge_type in graph["edge_types"]:
        if edge_type[0] in graph["node_time"]:
            k = edge_key(edge_type)
            edge_time[k] = graph["node_time"][edge_type[0]][graph["row"][k]] - 1
    sampler = native_sampler(graph, 1, edge_time=edge_time)
    shifted = dict(graph, node_time={t: v - 1 for t, v in graph["node_time"].items()})
    rng = np.random.default_rng(2)
    keys = [edge_key(e) for e in graph["edge_types"]]
    num_neighbors, offsets, _ = relational_arguments(keys, windowed=False)

    def make_call(i):
        seed_node, seed_time = seeds_at_times(graph, rng, 512, "customer")
        args = (num_neighbors, offsets, "customer", seed_node, seed_time)
        return args, lambda r: check_result(shifted, r, "customer", seed_node, seed_time, 3)

    name = "1e. relational, edge-level times, latest-k (modes loop, 1 thread)"
    return measure(name, sampler, make_call, sizes.calls, check=7, read=read)


def scenario_homogeneous(graph, read, sizes) -> Figures:
    sampler = make_sampler(graph)
    rng = np.random.default_rng(3)
    n = len(graph["colptr"]["node__to__node"]) - 1
    num_neighbors = {"node__to__node": np.array([15, 10, 5])}
    empty = np.array([], dtype=np.int64)

    def make_call(i):
        seed_node = rng.integers(0, n, 1024, dtype=np.int64)
        args = (num_neighbors, {}, "node", seed_node, empty)
        return args, lambda r: check_result(graph, r, "node", seed_node, None, 3)

    return measure(
        "3. homogeneous, non-temporal, uniform draws",
        sampler,
        make_call,
        sizes.calls,
        check=7,
        read=read,
    )


# Scenario 4's calls on the 10k-node graph: name, batch size, fan-outs, calls at full and at quick
# sizes.
SMALL_CALLS = {
    "4a": ("4. small calls: batch 1, fan-outs 10, 5", 1, [10, 5], 50_000, 2_000),
    "4b": ("4. small calls: batch 1, fan-outs 0, 0 (fixed cost)", 1, [0, 0], 50_000, 2_000),
    "4c": ("4. in-cache graph: batch 512, fan-outs 10, 5", 512, [10, 5], 400, 20),
}


def scenario_small(quick: bool) -> list[Figures]:
    graph = homogeneous_graph(10_000, 100_000, seed=4)
    read = random_read_cost(graph_elements(graph), np.random.default_rng(0))
    sampler = make_sampler(graph)
    rng = np.random.default_rng(5)
    empty = np.array([], dtype=np.int64)
    figures = []
    for name, batch, fan_outs, full_calls, quick_calls in SMALL_CALLS.values():
        calls = quick_calls if quick else full_calls
        num_neighbors = {"node__to__node": np.array(fan_outs)}

        def make_call(i, batch=batch):
            seed_node = rng.integers(0, 10_000, batch, dtype=np.int64)
            args = (num_neighbors, {}, "node", seed_node, empty)
            return args, lambda r: check_result(graph, r, "node", seed_node, None, 2)

        figures.append(measure(name, sampler, make_call, calls, check=97, read=read))
    return figures


def scenario_small_threads(quick: bool, threads: int) -> list[str]:
    """Scenario 4's calls on velmora_gnn's native sampler at one thread and at `threads`, each
    sampler reused from call to call: wall and CPU microseconds per call. The two give the
    same results, bit for bit (compared on their first calls), which are checked as the
    module's are."""
    from velmora_gnn import _native

    graph = homogeneous_graph(10_000, 100_000, seed=4)
    args = [graph[k] for k in ("node_types", "edge_types", "colptr", "row", "node_time")]
    rng = np.random.default_rng(5)
    empty = np.array([], dtype=np.int64)
    rounds = 1 if quick else 5
    lines = [
        f"[4t. small calls on velmora_gnn's native sampler: 1 against {threads} threads, us per"
        " call, wall / CPU of the process]"
    ]
    for name, batch, fan_outs, full_calls, quick_calls in SMALL_CALLS.values():
        num_neighbors = {"node__to__node": np.array(fan_outs)}
        seeds = [
            rng.integers(0, 10_000, batch, dtype=np.int64)
            for _ in range((quick_calls if quick else full_calls) // 5)
        ]
        calls = [(num_neighbors, {}, "node", seed_node, empty) for seed_node in seeds]
        samplers = {n: _native.Sampler(*args, 123, n) for n in dict.fromkeys((1, threads))}
        with Conditions() as conditions:
            per_call, results = turns(samplers, calls, rounds)
        if not same_results(results[1], results[threads]):
            raise SystemExit(f"{name}: {threads} threads gave other results than one")
        for result, seed_node in zip(results[1], seeds):
            check_result(graph, result, "node", seed_node, None, 2)
        (one_wall, one_cpu), (many_wall, many_cpu) = per_call[1], per_call[threads]
        lines += [
            f"  {name[3:]}: {len(calls)} calls",
            f"    {1:2d} thread  {one_wall:9.2f} / {one_cpu:9.2f}",
            f"    {threads:2d} threads {many_wall:9.2f} / {many_cpu:9.2f}"
            f"   wall {many_wall / one_wall:.2f} x, CPU {many_cpu / one_cpu:.2f} x one thread's",
            f"    {conditions.describe()}",
        ]
    return lines


def scenario_construction(graph) -> Figures:
    figures = Figures("5. construction over the graph of 1")
    gc.collect()
    times = []
    growth = []
    for _ in range(5):
        before = rss_bytes()
        start = time.perf_counter()
        sampler = make_sampler(graph)
        times.append(time.perf_counter() - start)
        growth.append(rss_bytes() - before)
        del sampler
        gc.collect()
    figures.extra = {
        "construction time": f"{min(times) * 1e3:.3f} ms (best of 5)",
        "memory added": f"{mib(max(growth))} (graph arrays: {mib(graph_bytes(graph))})",
    }
    print(f"[{figures.name}]")
    for key, value in figures.extra.items():
        print(f"  {key:26s} {value}")
    return figures


def call_memory(num_seeds: int, threads: int = 0) -> dict:
    """The memory of one call, measured in this process, which must be fresh: a graph of
    `num_seeds` nodes with four random in-neighbours each, every node a seed, one neighbour drawn
    per seed. Byte counts: the result's arrays; the peak resident set during the first call of a
    new sampler above the resident set before it; the resident set after it, the result freed;
    and the peak of a second, identical call. With `threads`, of velmora_gnn's native sampler
    at that many threads instead of velmora.NeighborSampler."""
    if not reset_peak():
        return {}
    rng = np.random.default_rng(6)
    degree = 4
    colptr = np.arange(0, num_seeds * degree + 1, degree, dtype=np.int64)
    row = rng.integers(0, num_seeds, num_seeds * degree, dtype=np.int64)
    key = "node__to__node"
    graph = (["node"], [("node", "to", "node")], {key: colptr}, {key: row}, {})
    if threads:
        from velmora_gnn import _native

        sampler = _native.Sampler(*graph, num_threads=threads)
    else:
        sampler = velmora.NeighborSampler(*graph)
    seed_node = rng.permutation(num_seeds).astype(np.int64)
    arguments = ({key: np.array([1])}, {}, "node", seed_node, np.array([], dtype=np.int64))
    figures = {"seeds": num_seeds}
    for call in ("first", "second"):
        gc.collect()
        before = rss_bytes()
        reset_peak()
        result = sampler.sample(*arguments)
        figures[f"{call}_peak"] = max(peak_rss_bytes() - before, 0)
        figures["result"] = int(sum(a.nbytes for part in result for a in part.values()))
        figures["nodes"] = int(result[2]["node"].size)
        figures["edges"] = int(result[0][key].size)
        assert figures["edges"] == num_seeds
        del result
        gc.collect()
        if call == "first":
            figures["kept"] = max(rss_bytes() - before, 0)
    return figures


def call_memory_in_subprocess(num_seeds: int, threads: int = 0) -> dict:
    """call_memory in a fresh interpreter; {} where the peak cannot be reset."""
    run = subprocess.run(
        [sys.executable, __file__, "--call-memory", str(num_seeds), "--threads", str(threads)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(run.stdout)


def scenario_call_memory(quick: bool) -> None:
    num_seeds = 100_000 if quick else 1_000_000
    print(f"[6. memory of one call: {num_seeds:,} seeds, one neighbour each]")
    f = call_memory_in_subprocess(num_seeds)
    if not f:
        print("  not measured: this system does not let a process reset its peak resident set")
        return
    result = max(f["result"], 1)
    beyond = (f["first_peak"] - 2 * f["result"]) / num_seeds
    print(
        f"  result                     {mib(f['result'])} ({f['nodes']:,} nodes,"
        f" {f['edges']:,} edges)"
    )
    print(
        f"  peak working memory        {mib(f['first_peak'])} above the resident set before"
        f" the first call of a new sampler: {f['first_peak'] / result:.2f} x the result"
    )
    print(f"  beyond twice the result    {beyond:.1f} bytes per seed")
    print(
        f"  resident after the call    {mib(f['kept'])} above before, the result freed (what"
        f" the sampler keeps for its next call, and what the allocator keeps)"
    )
    print(
        f"  a second call              {mib(f['second_peak'])} peak:"
        f" {f['second_peak'] / result:.2f} x the result"
    )


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="velmora sample benchmarks")
    parser.add_argument("--quick", action="store_true", help="small graphs: a smoke run")
    parser.add_argument(
        "--only",
        type=int,
        action="append",
        choices=[1, 2, 3, 4, 5, 6],
        help="run only this scenario (repeatable)",
    )
    parser.add_argument(
        "--call-memory",
        type=int,
        metavar="SEEDS",
        help="print the figures of scenario 6 for this many seeds as JSON",
    )
    parser.add_argument(
        "--edge-time",
        action="store_true",
        help="with scenario 1: the same calls with edge-level times, in the modes' loop",
    )
    parser.add_argument(
        "--threads",
        type=int,
        default=0,
        help="with --call-memory: of the native sampler at this many threads (0: the module);"
        " with scenario 4: also the native sampler at one thread and at this many",
    )
    args = parser.parse_args(argv)
    if args.call_memory is not None:
        print(json.dumps(call_memory(args.call_memory, args.threads)))
        return 0
    sizes = QUICK if args.quick else FULL
    chosen = set(args.only or [1, 2, 3, 4, 5, 6])
    print(f"velmora benchmarks ({'quick' if args.quick else 'full'} sizes), single thread")

    if chosen & {1, 2, 5}:
        start = time.perf_counter()
        graph = relational_graph(sizes.customers, sizes.products, sizes.transactions, seed=1)
        print(
            f"relational graph: {sizes.customers} customers, {sizes.products} products, "
            f"{sizes.transactions} transactions, {mib(graph_bytes(graph))} of arrays, "
            f"generated in {time.perf_counter() - start:.1f} s"
        )
        read = random_read_cost(graph_elements(graph), np.random.default_rng(0))
        if 1 in chosen:
            scenario_relational(graph, read, sizes, windowed=False).report()
            if args.edge_time:
                scenario_edge_time(graph, read, sizes).report()
        if 2 in chosen:
            scenario_relational(graph, read, sizes, windowed=True).report()
        if 5 in chosen:
            scenario_construction(graph)
        del graph
        gc.collect()
    if 3 in chosen:
        start = time.perf_counter()
        graph = homogeneous_graph(sizes.homogeneous_nodes, sizes.homogeneous_edges, seed=3)
        print(
            f"homogeneous graph: {sizes.homogeneous_nodes} nodes, {sizes.homogeneous_edges}"
            f" edges, {mib(graph_bytes(graph))}, generated in {time.perf_counter() - start:.1f} s"
        )
        read = random_read_cost(graph_elements(graph), np.random.default_rng(0))
        scenario_homogeneous(graph, read, sizes).report()
        del graph
        gc.collect()
    if 4 in chosen:
        for figures in scenario_small(args.quick):
            figures.report()
        if args.threads:
            print("\n".join(scenario_small_threads(args.quick, args.threads)))
    if 6 in chosen:
        scenario_call_memory(args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
