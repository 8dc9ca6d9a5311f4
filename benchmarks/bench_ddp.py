"""Sampling throughput of a torch.distributed job with 1, 2, 4 and 8 ranks on one machine, and
the memory of every rank.

The graph is saved once and every rank memory-maps it, as examples/train_ddp.py does. Each
rank (a process of its own, started like torchrun's, with a gloo process group) iterates a
`DistributedNeighborLoader` over its share of the seeds, first sampling in its own process and
then in DataLoader workers, and counts the batches; no model, so that the figures are those of
loading alone. After a start barrier every rank loads the same number of batches; the job's
batches per second are all ranks' batches over the slowest rank's time.

Memory is read from /proc/<pid>/smaps_rollup of every rank and every worker while they run:
resident set (RSS), its private part (pages this process alone has: a copy of the graph would
be here) and its shared part, plus the graph files' own pages in the resident set
(/proc/<pid>/smaps). PSS, summed over all processes of the job, is what the job costs the
machine: a shared page counts once in all.

    python benchmarks/bench_ddp.py            # about 2 minutes on 16 cores
    python benchmarks/bench_ddp.py --quick    # a smoke run: 2 forked ranks, a few batches

Needs `pip install ".[torch]"`.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from relational_graph import (  # noqa: E402
    CUSTOMER,
    CUSTOMER_MAKES_TRANSACTION,
    PRODUCT_BOUGHT_IN_TRANSACTION,
    TRANSACTION_BUYS_PRODUCT,
    TRANSACTION_MADE_BY_CUSTOMER,
    make_relational_graph,
)

# Three hops of a recommendation-style neighbourhood, as in workers_throughput.py: a customer's
# 32 latest transactions, their products, each product's 8 latest transactions, and those
# transactions' customers.
NUM_NEIGHBORS = {
    TRANSACTION_MADE_BY_CUSTOMER: [32, 0, 0, 0],
    PRODUCT_BOUGHT_IN_TRANSACTION: [0, 1, 0, 0],
    TRANSACTION_BUYS_PRODUCT: [0, 0, 8, 0],
    CUSTOMER_MAKES_TRANSACTION: [0, 0, 0, 1],
}

MIB = 2**20


# ------------------------------------------------------------------------------------------
# Memory of a process.


def smaps_rollup(pid: int) -> Dict[str, int]:
    """The kB fields of /proc/<pid>/smaps_rollup, in bytes."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value, *_ = line.split()
        fields[name.rstrip(":")] = int(value) * 1024
    return fields


def mapped_file_pages(pid: int, folder: str) -> Dict[str, int]:
    """Resident and anonymous bytes of the mappings of files under `folder` (the graph)."""
    total = {"Rss": 0, "Anonymous": 0}
    inside = False
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        first = line.split(None, 1)[0]
        if not first.endswith(":"):  # a mapping's header: address range, perms, ..., path
            parts = line.split()
            inside = len(parts) >= 6 and parts[5].startswith(folder)
        elif inside and first[:-1] in total:
            total[first[:-1]] += int(line.split()[1]) * 1024
    return total


def memory_of(pid: int, folder: str) -> Dict[str, int]:
    """A file page mapped by this process alone counts as private, as smaps has it; a copy of
    the graph would be anonymous memory, which the graph's own maps never hold."""
    rollup = smaps_rollup(pid)
    graph = mapped_file_pages(pid, folder)
    return {
        "rss": rollup["Rss"],
        "pss": rollup["Pss"],
        "private": rollup["Private_Clean"] + rollup["Private_Dirty"],
        "shared": rollup["Shared_Clean"] + rollup["Shared_Dirty"],
        "anonymous": rollup["Anonymous"],
        "graph_rss": graph["Rss"],
        "graph_anonymous": graph["Anonymous"],
    }


def child_pids(pid: int) -> List[int]:
    pids = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            pids += [int(p) for p in (task / "children").read_text().split()]
        except OSError:
            continue
    return sorted(set(pids))


# ------------------------------------------------------------------------------------------
# One rank.


def rank_main(rank: int, world_size: int, port: int, config: dict) -> None:
    os.environ.update(RANK=str(rank), LOCAL_RANK=str(rank), WORLD_SIZE=str(world_size),
                      LOCAL_WORLD_SIZE=str(world_size), MASTER_ADDR="127.0.0.1",
                      MASTER_PORT=str(port), GLOO_SOCKET_IFNAME="lo")
    import multiprocessing

    import torch
    import torch.distributed as dist

    from velmora_gnn import Graph
    from velmora_gnn.distributed import DistributedNeighborLoader

    # A spawned rank inherits "spawn" as the default start method; a process that torchrun
    # starts has the platform's, fork, and so DataLoader workers fork from their rank.
    multiprocessing.set_start_method("fork", force=True)
    dist.init_process_group("gloo")
    torch.set_num_threads(1)
    folder = config["folder"]
    graph = Graph.load(Path(folder) / "graph")
    seeds = np.load(Path(folder) / "seeds.npz")
    start = memory_of(os.getpid(), folder)  # torch, the interpreter and the maps, unread
    network = round_trips(rank, world_size)
    results = []
    for workers in config["workers"]:
        loader = DistributedNeighborLoader(
            graph, NUM_NEIGHBORS, input_nodes=(CUSTOMER, seeds["nodes"]),
            input_time=seeds["times"], temporal_strategy="last", batch_size=config["batch_size"],
            shuffle=True, seed=0, num_workers=workers, output="plain",
        )
        batches = iter(loader)
        first = next(batches)  # worker start-up and first touches, outside the timing
        check_batch(first)
        seen = [first.input_id.numpy().copy()]
        dist.barrier()
        started = time.perf_counter()
        count, edges, checksum = 0, 0, 0
        for batch in batches:
            count += 1
            edges += sum(int(e.shape[1]) for e in batch.edge_index.values())
            checksum += sum(int(n.sum()) for n in batch.n_id.values())
            seen.append(batch.input_id.numpy().copy())
            if count == config["batches"]:
                break
        elapsed = time.perf_counter() - started
        memory = {"main": memory_of(os.getpid(), folder),
                  "workers": [memory_of(pid, folder) for pid in child_pids(os.getpid())]}
        del batches, loader
        results.append({"workers": workers, "batches": count, "seconds": elapsed,
                        "edges": edges, "checksum": checksum, "memory": memory, "start": start,
                        "network": network, "seen": np.concatenate(seen).tolist()})
        dist.barrier()
    gathered = [None] * world_size if rank == 0 else None
    dist.gather_object(results, gathered, dst=0)
    if rank == 0:
        Path(config["out"]).write_text(json.dumps(gathered))
    dist.destroy_process_group()


def round_trips(rank: int, world_size: int) -> Optional[Dict[str, float]]:
    """Rank 0 and rank 1 send tensors back and forth over gloo: the time of a round trip of 8
    bytes, and the rate of 4 MiB messages, as a remote neighbourhood request would see them on
    this machine's loopback (a real network adds its own latency)."""
    import torch
    import torch.distributed as dist

    result = None
    if rank < 2 and world_size >= 2:
        other = 1 - rank
        for size, repeats in ((1, 200), (2**19, 20)):
            message = torch.zeros(size, dtype=torch.int64)
            for i in range(repeats + 1):
                if i == 1:  # the first exchange sets up the connection
                    started = time.perf_counter()
                if rank == 0:
                    dist.send(message, other)
                    dist.recv(message, other)
                else:
                    dist.recv(message, other)
                    dist.send(message, other)
            seconds = (time.perf_counter() - started) / repeats
            if size == 1:
                result = {"round_trip_us": seconds * 1e6}
            else:
                assert result is not None
                result["bytes_per_s"] = 2 * message.numel() * 8 / seconds
    dist.barrier()
    return result


def check_batch(batch) -> None:
    """One batch as it must be: full, with edges, no node later than its seed's time."""
    assert batch.batch_size > 0 and sum(e.shape[1] for e in batch.edge_index.values()) > 0
    for t, times in batch.time.items():
        assert bool((times <= batch.seed_time[batch.batch[t]]).all()), f"a {t} from the future"


# ------------------------------------------------------------------------------------------
# The job.


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_job(world_size: int, config: dict, start_method: str) -> List[dict]:
    """Starts `world_size` ranks and returns each rank's results, by rank. Spawned ranks are
    fresh interpreters, as under torchrun; forked ones start at once but share the pages of
    this process (torch's among them), which blurs their memory figures."""
    import torch.multiprocessing as mp

    out = Path(config["folder"]) / f"results-{world_size}.json"
    mp.start_processes(rank_main, args=(world_size, free_port(), dict(config, out=str(out))),
                       nprocs=world_size, start_method=start_method)
    return json.loads(out.read_text())


def build(folder: Path, scale: int, dim: int, num_seeds: int) -> float:
    """Saves the shop graph (features of `dim` floats on every node type) and seeds; returns
    the size of the graph's files in bytes."""
    from velmora_gnn import Graph

    shop = make_relational_graph(20_000 * scale, 2_000 * scale, 300_000 * scale, seed=0)
    rng = np.random.default_rng(0)
    x = {t: rng.standard_normal((n, dim), dtype=np.float32) for t, n in shop.num_nodes.items()}
    graph = Graph(shop.node_types, shop.edge_types, shop.num_nodes, shop.colptr, shop.row,
                  node_time=shop.node_time, x=x)
    graph.save(folder / "graph")
    # Customers at reference times between their own time and the end of the data.
    nodes = rng.integers(0, shop.num_nodes[CUSTOMER], num_seeds, dtype=np.int64)
    own = shop.node_time[CUSTOMER][nodes]
    times = own + (rng.random(num_seeds) * (shop.time_end - own)).astype(np.int64)
    np.savez(folder / "seeds.npz", nodes=nodes, times=times)
    return float(sum(f.stat().st_size for f in (folder / "graph").iterdir()))


def machine() -> str:
    model = platform.processor() or "unknown"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    import torch

    return (f"{os.cpu_count()} cores, {model}; Python {platform.python_version()}, torch "
            f"{torch.__version__}; load average {os.getloadavg()[0]:.1f} at the start")


def summarize(world_size: int, ranks: List[List[dict]], mode: int) -> dict:
    results = [rank[mode] for rank in ranks]
    seconds = max(r["seconds"] for r in results)
    mains = [r["memory"]["main"] for r in results]
    workers = [w for r in results for w in r["memory"]["workers"]]
    return {
        "ranks": world_size,
        "workers": results[0]["workers"],
        "batches": sum(r["batches"] for r in results),
        "seconds": seconds,
        "batches_per_s": sum(r["batches"] for r in results) / seconds,
        "edges_per_s": sum(r["edges"] for r in results) / seconds,
        "main": {k: float(np.mean([m[k] for m in mains])) for k in mains[0]},
        "worker": {k: float(np.mean([w[k] for w in workers])) for k in workers[0]} if workers
        else None,
        "start": {k: float(np.mean([r["start"][k] for r in results])) for k in mains[0]},
        "network": results[0]["network"],
        "job_pss": sum(m["pss"] for m in mains) + sum(w["pss"] for w in workers),
        "processes": len(mains) + len(workers),
    }


def check_job(world_size: int, ranks: List[List[dict]]) -> None:
    """The ranks loaded disjoint seeds, and every worker setting loaded the same batches."""
    for mode in range(len(ranks[0])):
        seen = [set(rank[mode]["seen"]) for rank in ranks]
        assert sum(len(s) for s in seen) == len(set().union(*seen)), "ranks shared seeds"
    for rank in ranks:
        assert len({r["checksum"] for r in rank}) == 1, "worker settings sampled other batches"


def main(argv=None) -> List[dict]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small graph, 2 ranks, few batches")
    parser.add_argument("--ranks", type=int, nargs="*", help="rank counts (default 1 2 4 8)")
    parser.add_argument("--workers", type=int, default=2, help="DataLoader workers per rank in "
                        "the runs with workers")
    parser.add_argument("--batches", type=int, help="timed batches per rank and run")
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--scale", type=int, help="graph size as a multiple of the quickstart's "
                        "(default 10: 200,000 customers, 3,000,000 transactions)")
    parser.add_argument("--dim", type=int, default=16, help="feature floats per node")
    parser.add_argument("--start-method", choices=("spawn", "fork"),
                        help="how ranks start (default: spawn; fork with --quick)")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args(argv)
    start_method = args.start_method or ("fork" if args.quick else "spawn")
    ranks = args.ranks or ([2] if args.quick else [1, 2, 4, 8])
    batches = args.batches or (4 if args.quick else 100)
    batch_size = 64 if args.quick else args.batch_size
    scale = args.scale or (1 if args.quick else 10)
    # With workers first, so that the ranks' own processes have read nothing of the graph when
    # their workers start, and the figures show what the workers map.
    workers = [1, 0] if args.quick else [args.workers, 0]

    print(f"machine: {machine()}; ranks {start_method}ed")
    rows = []
    with tempfile.TemporaryDirectory(prefix="velmora-bench-ddp-") as tmp:
        folder = Path(tmp)
        # Enough seeds that no rank count pads or repeats a seed within the timed batches.
        num_seeds = max(ranks) * (batches + 2) * batch_size
        graph_bytes = build(folder, scale, args.dim, num_seeds)
        print(f"graph: scale {scale} ({20_000 * scale:,} customers, {300_000 * scale:,} "
              f"transactions), {args.dim} feature floats per node: {graph_bytes / MIB:,.0f} MiB "
              f"of files, memory-mapped by every rank; batches of {batch_size} seeds, 4 hops; "
              f"{batches} timed batches per rank and run")
        config = {"folder": str(folder), "workers": workers, "batches": batches,
                  "batch_size": batch_size}
        print("\n| ranks | workers per rank | batches/s (job) | sampled edges/s | speed-up |")
        print("|------:|-----------------:|----------------:|----------------:|---------:|")
        for world_size in ranks:
            results = run_job(world_size, config, start_method)
            check_job(world_size, results)
            for mode in range(len(workers)):
                row = summarize(world_size, results, mode)
                rows.append(row)
                base = next(r for r in rows if r["workers"] == row["workers"])
                speedup = row["batches_per_s"] / base["batches_per_s"]
                print(f"| {row['ranks']} | {row['workers']} | {row['batches_per_s']:,.1f} | "
                      f"{row['edges_per_s']:,.0f} | {speedup:.2f}x |", flush=True)

    print(f"\nMemory per process in MiB, mean over the ranks' main processes and over their "
          f"workers (the graph's files: {graph_bytes / MIB:,.0f} MiB). Private and shared as "
          f"smaps_rollup splits the resident set (a file page that one process alone maps is "
          f"private); anonymous: memory of the process's own, where a copy of the graph would "
          f"be; graph: the graph files' pages in the resident set.")
    print("\n| ranks | workers | process | RSS | private | shared | anonymous | graph | "
          "job PSS (processes) |")
    print("|------:|--------:|---------|----:|--------:|-------:|----------:|------:|"
          "--------------------:|")
    for row in rows:
        for name in ("main", "worker"):
            m = row[name]
            if m is None:
                continue
            print(f"| {row['ranks']} | {row['workers']} | {'rank' if name == 'main' else 'worker'} "
                  f"| {m['rss'] / MIB:,.0f} | {m['private'] / MIB:,.0f} | {m['shared'] / MIB:,.0f} "
                  f"| {m['anonymous'] / MIB:,.0f} | {m['graph_rss'] / MIB:,.0f} "
                  f"| {row['job_pss'] / MIB:,.0f} ({row['processes']}) |")
            # The graph's maps are read-only file maps: a page of them never becomes a copy.
            assert m["graph_anonymous"] == 0, "a graph page was copied"
    start = rows[0]["start"]
    print(f"\nA rank at its start (torch imported, process group up, graph mapped but not read): "
          f"RSS {start['rss'] / MIB:,.0f} MiB, anonymous {start['anonymous'] / MIB:,.0f} MiB, "
          f"graph {start['graph_rss'] / MIB:,.0f} MiB.")
    network = next((r["network"] for r in rows if r["network"]), None)
    if network:
        print(f"gloo between two ranks on the loopback interface: {network['round_trip_us']:,.0f} "
              f"us per round trip of 8 bytes, {network['bytes_per_s'] / 1e9:,.2f} GB/s in "
              f"4 MiB messages.")
    if args.json:
        Path(args.json).write_text(json.dumps({"graph_bytes": graph_bytes, "rows": rows},
                                              indent=1))
    return rows


if __name__ == "__main__":
    main()
