"""How fast `velmora_gnn.LinkNeighborLoader` makes link batches, with and without workers.

    python benchmarks/bench_link_loader.py                # half of scenario 1, 0 and 8 workers
    python benchmarks/bench_link_loader.py --scale 1      # scenario 1 at full size
    python benchmarks/bench_link_loader.py --quick        # a small graph, a smoke run for CI

The graph is bench_loader.py's scenario 1 (1M customers, 100k products, 20M transactions, times
--scale; 128-dimensional float32 features on every node type): customers and products joined
through transactions. The pairs are (customer, product) of transactions, each at its
transaction's time, drawn at random from all transactions; 512 pairs per batch, one 'binary'
negative per pair (a random customer and a random product at the pair's time), fan-outs
[20, 10, 5] on every edge type, the latest neighbours (temporal_strategy="last"), HeteroData
batches made by PyG's LinkLoader.

Prints batches (and pairs) per second of the loader with 0 and 8 workers over the same batches,
after the first batch (worker start-up), and the mean size of a batch. Every run checks its
batches: features and times are the rows of the sampled nodes, no node is later than its pair's
time, edge_label_index holds local indices in range whose positives are the input pairs, and
every worker count gives the same batches.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np
import torch

import velmora_gnn

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_loader import FEATURES, NUM_NEIGHBORS, make_graph  # noqa: E402

BATCH = 512
# The relation that the pairs are labels of: customers and products are not joined directly in
# the graph, only through transactions, so the label relation has no edges of its own.
PAIR_TYPE = ("customer", "buys", "product")
MAKES = ("customer", "makes", "transaction")
BOUGHT_IN = ("product", "bought_in", "transaction")


def draw_pairs(graph, count: int, seed: int = 2):
    """`count` (customer, product) pairs of random transactions (without repeats while there
    are enough transactions), with the transactions' times."""
    rng = np.random.default_rng(seed)
    total = graph.num_nodes["transaction"]
    chosen = rng.permutation(total)[:count] if count <= total else rng.integers(0, total, count)
    # A transaction has one customer and one product: the neighbourhoods over transactions
    # hold one node each, so their rows, by transaction id, are its customer and its product.
    ends = [graph.row[velmora_gnn.edge_type_key(e)] for e in (MAKES, BOUGHT_IN)]
    pairs = np.stack([ends[0][chosen], ends[1][chosen]])
    return torch.from_numpy(pairs), torch.from_numpy(graph.node_time["transaction"][chosen])


def make_loader(graph, pairs, times, **kwargs):
    return velmora_gnn.LinkNeighborLoader(
        graph,
        NUM_NEIGHBORS,
        edge_label_index=(PAIR_TYPE, pairs),
        edge_label_time=times,
        time_attr="time",
        temporal_strategy="last",
        neg_sampling="binary",
        batch_size=BATCH,
        seed=0,
        **kwargs,
    )


def check_batch(graph, batch, pairs, times) -> None:
    """The rows are the sampled nodes' rows, no node is later than its pair's time, and
    edge_label_index is local, in range, positives first (the input pairs), one negative
    each at its pair's time."""
    labels = batch[PAIR_TYPE]
    input_id = labels.input_id.numpy()
    num_pos = input_id.shape[0]
    label_index = labels.edge_label_index.numpy()
    label = labels.edge_label.numpy()
    label_time = labels.edge_label_time.numpy()
    assert label_index.shape == (2, 2 * num_pos), label_index.shape
    assert np.array_equal(label, np.repeat([1.0, 0.0], num_pos)), "labels"
    assert np.array_equal(label_time[:num_pos], times.numpy()[input_id]), "pair times"
    assert np.array_equal(label_time[num_pos:], label_time[:num_pos]), "negative times"
    n_id = {t: batch[t].n_id.numpy() for t in graph.node_types}
    src, dst = PAIR_TYPE[0], PAIR_TYPE[2]
    for row, node_type in ((0, src), (1, dst)):
        index = label_index[row]
        assert index.min() >= 0 and index.max() < n_id[node_type].shape[0], node_type
        assert np.array_equal(n_id[node_type][index[:num_pos]], pairs.numpy()[row, input_id])
    for t in graph.node_types:
        assert np.array_equal(batch[t].x.numpy(), graph.x[t][n_id[t]]), t
        node_time = batch[t].time.numpy()
        assert np.array_equal(node_time, graph.node_time[t][n_id[t]]), t
        owner = batch[t].batch.numpy()
        assert owner.min(initial=0) >= 0 and owner.max(initial=0) < num_pos, t
        assert np.all(node_time <= label_time[owner]), t
    for e in graph.edge_types:
        edge_index = batch[e].edge_index.numpy()
        assert edge_index.shape[1] == batch[e].e_id.shape[0], e
        if edge_index.shape[1]:
            assert edge_index[0].max() < n_id[e[0]].shape[0], e
            assert edge_index[1].max() < n_id[e[2]].shape[0], e


def fingerprint(graph, batch) -> int:
    """A checksum of a batch's ids and labels, in NumPy (a torch reduction per batch would
    wake torch's thread pool, costing more than it measures)."""
    labels = batch[PAIR_TYPE]
    total = int(labels.input_id.numpy().sum()) + 13 * int(labels.edge_label_index.numpy().sum())
    for t in graph.node_types:
        total += int(batch[t].n_id.numpy().sum()) + 3 * int(batch[t].batch.numpy().sum())
    for e in graph.edge_types:
        total += 7 * int(batch[e].edge_index.numpy().sum()) + 11 * int(batch[e].e_id.numpy().sum())
    return total


def throughput(graph, pairs, times, workers: int, batches: int):
    """Batches per second over `batches` batches after the first (worker start-up), the
    start-up time, every batch's fingerprint and the mean numbers of nodes and edges."""
    loader = make_loader(graph, pairs, times, num_workers=workers)
    iterator = iter(loader)
    started = time.perf_counter()
    first = next(iterator)
    first_at = time.perf_counter()
    prints = [fingerprint(graph, first)]
    nodes = [sum(first[t].num_nodes for t in graph.node_types)]
    edges = [sum(first[e].edge_index.shape[1] for e in graph.edge_types)]
    count = 0
    for batch in iterator:
        count += 1
        prints.append(fingerprint(graph, batch))
        nodes.append(sum(batch[t].num_nodes for t in graph.node_types))
        edges.append(sum(batch[e].edge_index.shape[1] for e in graph.edge_types))
        if count == batches:
            break
    elapsed = time.perf_counter() - first_at
    # The first and the last batch are checked in full: checking every one would take longer
    # than making it, and the fingerprints tie the others to the first worker count's.
    check_batch(graph, first, pairs, times)
    check_batch(graph, batch, pairs, times)
    del iterator, loader
    return count / elapsed, first_at - started, prints, float(np.mean(nodes)), float(np.mean(edges))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small graph and few batches")
    parser.add_argument(
        "--scale",
        type=float,
        default=0.5,
        help="size of the scenario-1 graph relative to 20M transactions",
    )
    parser.add_argument("--batches", type=int, help="batches per measurement")
    parser.add_argument("--workers", type=int, nargs="*", help="worker counts (default 0 8)")
    args = parser.parse_args(argv)
    if args.workers is None:
        args.workers = [0, 2] if args.quick else [0, 8]
    if args.batches is None:
        args.batches = 4 if args.quick else 100
    scale = 0.002 if args.quick else args.scale
    size = (int(1_000_000 * scale), int(100_000 * scale), int(20_000_000 * scale))
    features = 16 if args.quick else FEATURES
    print(
        f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; torch {torch.__version__}"
    )

    began = time.perf_counter()
    graph = make_graph(*size, features=features)
    pairs, times = draw_pairs(graph, (args.batches + 1) * BATCH)
    sizes = ", ".join(f"{graph.num_nodes[t]:,} {t}" for t in graph.node_types)
    feature_bytes = sum(x.nbytes for x in graph.x.values())
    print(
        f"\n[scenario 1 x {scale:g}] {sizes}; {sum(graph.num_edges.values()):,} edges; "
        f"{feature_bytes / 2**30:.2f} GiB of features (generated in "
        f"{time.perf_counter() - began:.1f} s)"
    )
    print(
        f"  {BATCH} (customer, product) pairs per batch at their transactions' times, one "
        f"binary negative each, fan-outs {NUM_NEIGHBORS}, temporal_strategy='last'"
    )
    print("  | workers | batches/s | pairs/s | start-up (s) | nodes/batch | edges/batch |")
    print("  |--------:|----------:|--------:|-------------:|------------:|------------:|")
    reference = None
    for workers in args.workers:
        rate, startup, prints, nodes, edges = throughput(graph, pairs, times, workers, args.batches)
        if reference is None:
            reference = prints
        assert prints == reference, f"{workers} workers gave other batches than {args.workers[0]}"
        print(
            f"  | {workers} | {rate:,.1f} | {rate * BATCH:,.0f} | {startup:.2f} | {nodes:,.0f} | "
            f"{edges:,.0f} |",
            flush=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
