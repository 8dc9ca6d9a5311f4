"""Sampling throughput of velmora_gnn.NeighborLoader against its number of worker processes.

Every worker samples over the same memory-mapped graph files (examples/dataloader_workers.py)
and returns finished batches (sampled subgraph, gathered features) to the main process, which
only counts them. Prints a table of batches per second and sampled edges per second for 0
(sampling in the main process), 1, 2, 4, ... workers up to the core count.

    python benchmarks/workers_throughput.py            # about 90 s on 15 cores
    python benchmarks/workers_throughput.py --quick    # a few seconds, as a smoke run
    python benchmarks/workers_throughput.py --json workers.json --plot workers.png

Needs `pip install ".[train]"` (and matplotlib for --plot).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

import velmora_gnn

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import dataloader_workers as dw  # noqa: E402
import train_gnn  # noqa: E402
from relational_graph import make_relational_graph  # noqa: E402

# Three hops of a recommendation-style neighbourhood: a customer's 32 latest transactions,
# their products, the 8 latest transactions of each product, and those transactions' customers.
NUM_NEIGHBORS = {
    train_gnn.MADE_BY: [32, 0, 0, 0],
    train_gnn.MAKES: [0, 0, 0, 1],
    train_gnn.BUYS: [0, 0, 8, 0],
    train_gnn.BOUGHT_IN: [0, 1, 0, 0],
}


def machine() -> dict:
    model = platform.processor() or "unknown"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    # Other work on the machine takes cores from the workers: the load tells how much.
    return {"nproc": os.cpu_count(), "cpu": model, "python": platform.python_version(),
            "torch": torch.__version__, "load_average": os.getloadavg()[0]}


def anon_memory_kb() -> int:
    """Private (anonymous) resident memory of this process: what a copy of the graph would add."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    return -1


def worker_counts(quick: bool) -> list:
    cores = os.cpu_count() or 1
    counts = [0] + [n for n in (1, 2, 4, 8, 16, 32, 64) if n < cores] + [cores]
    counts = sorted(set(counts))
    return [n for n in counts if n <= 2] if quick else counts


def num_edges(batch) -> int:
    return sum(int(ei.shape[1]) for ei in batch.edge_index.values())


def run(graph, nodes, times, batch_size: int, workers: int) -> dict:
    """Time one pass over the seeds; the first batch (worker start-up) is timed apart."""
    loader = velmora_gnn.NeighborLoader(
        graph, NUM_NEIGHBORS, input_nodes=("customer", nodes), input_time=times,
        temporal_strategy="last", batch_size=batch_size, num_workers=workers, output="plain")
    started = time.perf_counter()
    batches = iter(loader)
    first = next(batches)
    first_at = time.perf_counter()
    edges, sampled_nodes, count = 0, 0, 0
    checksum = 0
    for batch in batches:
        count += 1
        edges += num_edges(batch)
        sampled_nodes += sum(int(ids.shape[0]) for ids in batch.n_id.values())
        checksum += sum(int(ei.sum()) for ei in batch.edge_index.values())
        checksum += sum(int(ids.sum()) for ids in batch.n_id.values())
    elapsed = time.perf_counter() - first_at
    del batches, loader
    checksum += sum(int(ids.sum()) for ids in first.n_id.values())
    checksum += sum(int(ei.sum()) for ei in first.edge_index.values())
    return {
        "workers": workers,
        "startup_s": first_at - started,
        "batches": count,
        "seconds": elapsed,
        "batches_per_s": count / elapsed,
        "edges_per_s": edges / elapsed,
        "nodes_per_batch": sampled_nodes / count,
        "edges_per_batch": edges / count,
        "checksum": checksum,
    }


def main(argv=None) -> dict:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small graph, few batches, <= 2 workers")
    parser.add_argument("--batches", type=int, help="batches per run (after the first)")
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--workers", type=int, nargs="*", help="worker counts to run")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--plot", help="write a plot of the figures to this PNG file")
    args = parser.parse_args(argv)
    torch.set_num_threads(1)

    # The quickstart graph, and one ten times its size.
    scale = 1 if args.quick else 10
    num_batches = args.batches or (20 if args.quick else 400)
    counts = args.workers if args.workers else worker_counts(args.quick)
    size = dict(num_customers=20_000 * scale, num_products=2_000 * scale,
                num_transactions=300_000 * scale)
    shop = make_relational_graph(**size, seed=0)
    cutoffs, _ = train_gnn.split_cutoffs(shop)
    nodes, times, _ = train_gnn.make_seeds(shop, cutoffs)
    pick = np.random.default_rng(0).permutation(nodes.size)[: (num_batches + 1) * args.batch_size]
    nodes, times = nodes[pick], times[pick]
    info = machine()
    print(f"machine: {info['nproc']} cores, {info['cpu']}; Python {info['python']}, "
          f"torch {info['torch']}; load average {info['load_average']:.1f} at the start")

    with tempfile.TemporaryDirectory() as tmp:
        dw.save_graph(tmp, **size, seed=0)
        del shop
        # Zero-copy check: a sampler over the memory maps adds no private copy of the graph.
        before = anon_memory_kb()
        mapped = velmora_gnn.Graph.load(tmp)
        sampler = mapped.sampler()
        added_mb = (anon_memory_kb() - before) / 1024
        arrays = [mapped.colptr, mapped.row, mapped.node_time, mapped.x]
        graph_mb = sum(a.nbytes for group in arrays for a in group.values()) / 2**20
        sizes = ", ".join(f"{mapped.num_nodes[t]:,} {t}" for t in mapped.node_types)
        print(f"graph: {sizes} ({graph_mb:.0f} MiB of arrays); {num_batches + 1} batches of "
              f"{args.batch_size} seeds, 4 hops")
        print(f"a sampler over the memory-mapped graph adds {added_mb:.1f} MiB of private memory "
              f"(the graph arrays are {graph_mb:.0f} MiB)")
        assert added_mb < graph_mb / 10, "the sampler copied the memory-mapped graph"
        del sampler

        results = []
        print("\n| workers | batches/s | sampled edges/s | speed-up | start-up (s) |")
        print("|--------:|----------:|----------------:|---------:|-------------:|")
        for workers in counts:
            result = run(mapped, nodes, times, args.batch_size, workers)
            results.append(result)
            speedup = result["edges_per_s"] / results[0]["edges_per_s"]
            print(f"| {workers} | {result['batches_per_s']:,.1f} | {result['edges_per_s']:,.0f} | "
                  f"{speedup:.2f}x | {result['startup_s']:.2f} |", flush=True)
        # Temporal sampling is deterministic: every worker count must have sampled exactly
        # the same subgraphs, or the figures measure something else.
        assert len({r["checksum"] for r in results}) == 1, "worker counts sampled different batches"
        assert len({r["batches"] for r in results}) == 1
    print(f"\n{results[0]['edges_per_batch']:,.0f} sampled edges and "
          f"{results[0]['nodes_per_batch']:,.0f} nodes per batch")

    report = {"machine": info, "graph_mib": graph_mb, "batch_size": args.batch_size,
              "num_neighbors": NUM_NEIGHBORS, "results": results}
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=1))
    if args.plot:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        import plot_workers

        plot_workers.plot(report, args.plot)
        print(f"plot written to {args.plot}")
    return report


if __name__ == "__main__":
    main()
