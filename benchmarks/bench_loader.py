"""How fast `velmora_gnn.NeighborLoader` makes batches, stage by stage and with workers.

    python benchmarks/bench_loader.py                # quickstart graph, then half of scenario 1
    python benchmarks/bench_loader.py --scale 1      # scenario 1 at full size (about 13 GB)
    python benchmarks/bench_loader.py --quick        # small graphs, a smoke run for CI

Two graphs from examples/relational_graph.py, each with 128-dimensional float32 features on
every node type: the quickstart's (20k customers, 2k products, 300k transactions) and the one
of bench_sample.py's scenario 1 (1M customers, 100k products, 20M transactions) times --scale.
Batches of 512 customers at reference times, fan-outs [20, 10, 5] on every edge type, the
latest neighbours (temporal_strategy="last"; --temporal-strategy uniform for random draws among
the earlier ones), PyG HeteroData batches (plain HeteroBatch without torch_geometric).

Per batch, in one process: the time in `sample`, in gathering the node attributes (x and
time) into the batch, in everything else (packing, unpacking, making the HeteroData), and a
plain `numpy.take` of the same rows for comparison; then batches per second of the loader with
0, 2, 4 and 8 workers, over the same batches. The targets printed beside the figures are those
of the issue: 4 x 15.8 batches/s in one process, 60 with 8 workers, gathering no slower than
NumPy's take, everything but sampling and gathering at most 10% of a batch.

Every run checks its batches: features are the rows of the seeds' and sampled nodes' ids, no
node is later than its seed's time, every e_id is an edge between the two nodes it joins in the
batch, and every worker count gives the same batches.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import torch

import velmora_gnn
from velmora_gnn._batches import take_rows

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from relational_graph import make_relational_graph  # noqa: E402

FEATURES = 128
BATCH = 512
NUM_NEIGHBORS = [20, 10, 5]
TARGET_ONE_PROCESS = 4 * 15.8
TARGET_EIGHT_WORKERS = 60.0


def make_graph(customers: int, products: int, transactions: int, features: int, seed: int = 0):
    shop = make_relational_graph(customers, products, transactions, seed=seed)
    rng = np.random.default_rng(seed)
    x = {t: rng.random((n, features), dtype=np.float32) for t, n in shop.num_nodes.items()}
    graph = velmora_gnn.Graph(
        shop.node_types, shop.edge_types, shop.num_nodes, shop.colptr, shop.row, shop.node_time, x=x
    )
    return graph


def seeds_at_times(graph, count: int, seed: int = 2):
    """Customers at reference times between their own time and the graph's latest time, so
    that part of every neighbourhood lies in their future (as bench_sample.py picks them)."""
    rng = np.random.default_rng(seed)
    times = graph.node_time["customer"]
    seed_node = rng.integers(0, len(times), count, dtype=np.int64)
    latest = max(int(t.max()) for t in graph.node_time.values())
    own = times[seed_node]
    return seed_node, own + (rng.random(count) * (latest - own)).astype(np.int64)


TEMPORAL_STRATEGY = ["last"]


def make_loader(graph, seed_node, seed_time, **kwargs):
    return velmora_gnn.NeighborLoader(
        graph,
        NUM_NEIGHBORS,
        input_nodes=("customer", seed_node),
        input_time=seed_time,
        time_attr="time",
        temporal_strategy=TEMPORAL_STRATEGY[0],
        batch_size=BATCH,
        seed=0,
        **kwargs,
    )


def field(batch, key, name):
    """`batch[key][name]` of a HeteroData, or the same field of a plain HeteroBatch."""
    if isinstance(batch, velmora_gnn.HeteroBatch):
        return getattr(batch, name) if name == "seed_time" else getattr(batch, name)[key]
    return batch[key][name]


def check_batch(graph, batch) -> None:
    """The gathered rows are the sampled nodes' rows, nothing is later than its seed, and every
    edge id names an edge of the graph between the two nodes of the sampled edge."""
    seed_time = field(batch, "customer", "seed_time").numpy()
    n_id = {t: field(batch, t, "n_id").numpy() for t in graph.node_types}
    for t in graph.node_types:
        assert np.array_equal(field(batch, t, "x").numpy(), graph.x[t][n_id[t]]), t
        node_time = field(batch, t, "time").numpy()
        assert np.array_equal(node_time, graph.node_time[t][n_id[t]]), t
        assert np.all(node_time <= seed_time[field(batch, t, "batch").numpy()]), t
    for src, rel, dst in graph.edge_types:
        key = velmora_gnn.edge_type_key((src, rel, dst))
        e_id = field(batch, (src, rel, dst), "e_id").numpy()  # positions in row: no edge_id
        edge_index = field(batch, (src, rel, dst), "edge_index").numpy()
        assert np.array_equal(graph.row[key][e_id], n_id[src][edge_index[0]]), key
        colptr = graph.colptr[key]
        ends = n_id[dst][edge_index[1]]
        assert np.all((colptr[ends] <= e_id) & (e_id < colptr[ends + 1])), key


def fingerprint(batch, graph) -> int:
    """A checksum of a batch's ids, in NumPy: a torch reduction would wake torch's thread pool
    for every batch, which on a busy machine costs more than making the batch."""
    total = 0
    for t in graph.node_types:
        total += int(field(batch, t, "n_id").numpy().sum())
        total += 3 * int(field(batch, t, "batch").numpy().sum())
    for e in graph.edge_types:
        total += 7 * int(field(batch, e, "edge_index").numpy().sum())
        total += 11 * int(field(batch, e, "e_id").numpy().sum())
    return total


def stages(loader, graph, batches: int):
    """Per batch, in this process and one after the other: sample, gather, the rest of making
    the batch (packing, unpacking, the HeteroData), and NumPy's take of the same rows. Returns
    medians in seconds and the mean numbers of nodes and edges."""
    maker = loader._maker
    seconds = {"sample": [], "gather": [], "rest": [], "numpy_take": []}
    nodes_per_batch, edges_per_batch = [], []
    for _, (_, _, positions, seed) in zip(range(batches), loader._batches):
        began = time.perf_counter()
        seeds = maker.seeds(positions)
        result = maker.sample(seeds, seed)
        sampled = time.perf_counter()
        packed, rows = maker.pack_structure(seeds, result, shared=False, gather=True)
        packed_at = time.perf_counter()
        take_rows(rows)
        gathered = time.perf_counter()
        batch = loader._finish(packed)
        done = time.perf_counter()
        seconds["sample"].append(sampled - began)
        seconds["gather"].append(gathered - packed_at)
        seconds["rest"].append(packed_at - sampled + done - gathered)
        n_id = {t: field(batch, t, "n_id").numpy() for t in graph.node_types}
        began = time.perf_counter()
        taken = {t: np.take(graph.x[t], n_id[t], axis=0) for t in graph.node_types}
        taken.update({("time", t): np.take(graph.node_time[t], n_id[t]) for t in graph.node_types})
        seconds["numpy_take"].append(time.perf_counter() - began)
        nodes_per_batch.append(sum(v.shape[0] for v in n_id.values()))
        edges_per_batch.append(
            sum(int(field(batch, e, "edge_index").shape[1]) for e in graph.edge_types)
        )
        check_batch(graph, batch)
    medians = {name: statistics.median(values) for name, values in seconds.items()}
    medians["total"] = medians["sample"] + medians["gather"] + medians["rest"]
    return medians, float(np.mean(nodes_per_batch)), float(np.mean(edges_per_batch))


START_METHOD = [None]


def throughput(graph, seed_node, seed_time, workers: int, batches: int):
    """Batches per second over `batches` batches after the first (worker start-up)."""
    context = {"multiprocessing_context": START_METHOD[0]} if workers and START_METHOD[0] else {}
    loader = make_loader(graph, seed_node, seed_time, num_workers=workers, **context)
    iterator = iter(loader)
    started = time.perf_counter()
    first = next(iterator)
    first_at = time.perf_counter()
    prints = [fingerprint(first, graph)]
    count = 0
    for batch in iterator:
        count += 1
        prints.append(fingerprint(batch, graph))
        if count == batches:
            break
    elapsed = time.perf_counter() - first_at
    check_batch(graph, batch)
    del iterator, loader
    return count / elapsed, first_at - started, prints


def run_graph(name, graph, args):
    count = (args.batches + 1) * BATCH
    seed_node, seed_time = seeds_at_times(graph, count)
    feature_bytes = sum(x.nbytes for x in graph.x.values())
    sizes = ", ".join(f"{graph.num_nodes[t]:,} {t}" for t in graph.node_types)
    edges = sum(graph.num_edges.values())
    print(f"\n[{name}] {sizes}; {edges:,} edges; {feature_bytes / 2**30:.2f} GiB of features")

    loader = make_loader(graph, seed_node, seed_time)
    medians, nodes, edges_per_batch = stages(loader, graph, args.batches)
    total = medians["total"]
    features = next(iter(graph.x.values())).shape[1]
    gathered = nodes * (features * 4 + 8)
    print(
        f"  per batch: {nodes:,.0f} nodes, {edges_per_batch:,.0f} edges, "
        f"{gathered / 2**20:.1f} MiB gathered"
    )
    print(f"  sample                {medians['sample'] * 1e3:8.2f} ms")
    print(
        f"  gather                {medians['gather'] * 1e3:8.2f} ms  "
        f"({gathered / medians['gather'] / 2**30:.2f} GiB/s)"
    )
    print(
        f"  rest (pack, batch)    {medians['rest'] * 1e3:8.2f} ms  "
        f"({medians['rest'] / total:.1%} of the batch; target at most 10%)"
    )
    print(
        f"  the three, one by one {total * 1e3:8.2f} ms  ({1 / total:.1f} batches/s; the loader "
        f"samples the next batch while it gathers)"
    )
    print(
        f"  numpy take, same rows {medians['numpy_take'] * 1e3:8.2f} ms  "
        f"(gather / take = {medians['gather'] / medians['numpy_take']:.2f}; target at most 1)"
    )

    print(
        f"  sampling threads: {loader.num_threads} in one process (the loader's default), "
        f"1 per worker"
    )
    print("  | workers | batches/s | start-up (s) | target |")
    print("  |--------:|----------:|-------------:|-------:|")
    reference = None
    for workers in args.workers:
        rate, startup, prints = throughput(graph, seed_node, seed_time, workers, args.batches)
        if reference is None:
            reference = prints
        assert prints == reference, f"{workers} workers gave other batches than {args.workers[0]}"
        target = {0: TARGET_ONE_PROCESS, 8: TARGET_EIGHT_WORKERS}.get(workers)
        mark = f"{target:.0f}" if target else ""
        print(f"  | {workers} | {rate:,.1f} | {startup:.2f} | {mark} |", flush=True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small graphs and few batches")
    parser.add_argument(
        "--scale",
        type=float,
        default=0.5,
        help="size of the scenario-1 graph relative to 20M transactions",
    )
    parser.add_argument("--batches", type=int, help="batches per measurement")
    parser.add_argument("--workers", type=int, nargs="*", help="worker counts (default 0 2 4 8)")
    parser.add_argument("--only", choices=["quickstart", "scenario1"], help="one graph")
    parser.add_argument(
        "--temporal-strategy", choices=["last", "uniform"], default="last", help="of every batch"
    )
    parser.add_argument(
        "--start-method",
        choices=["fork", "spawn", "forkserver"],
        help="of the workers (default: multiprocessing's)",
    )
    args = parser.parse_args(argv)
    TEMPORAL_STRATEGY[0] = args.temporal_strategy
    START_METHOD[0] = args.start_method
    if args.workers is None:
        args.workers = [0, 2] if args.quick else [0, 2, 4, 8]
    if args.batches is None:
        args.batches = 4 if args.quick else 100
    load = os.getloadavg()[0]
    print(
        f"{os.cpu_count()} cores, load average {load:.1f}; torch {torch.__version__}; "
        f"temporal_strategy={args.temporal_strategy!r}; workers started by "
        f"{args.start_method or 'the default start method'}"
    )

    graphs = []
    if args.only in (None, "quickstart"):
        size = (200, 20, 3_000) if args.quick else (20_000, 2_000, 300_000)
        graphs.append(("quickstart graph", size))
    if args.only in (None, "scenario1"):
        scale = 0.002 if args.quick else args.scale
        size = (int(1_000_000 * scale), int(100_000 * scale), int(20_000_000 * scale))
        graphs.append((f"scenario 1 x {scale:g}", size))
    for name, size in graphs:
        began = time.perf_counter()
        graph = make_graph(*size, features=16 if args.quick else FEATURES)
        print(f"\n(generated in {time.perf_counter() - began:.1f} s)", end="")
        run_graph(name, graph, args)
        del graph
    return 0


if __name__ == "__main__":
    sys.exit(main())
