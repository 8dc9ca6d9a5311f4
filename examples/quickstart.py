"""velmora in one page: sample temporal subgraphs of a shop's customers.

Generates a seeded shop (customers, products and a few hundred thousand transactions), builds
its graph with ``velmora_gnn.from_edge_lists`` from one edge list per relation, checks it with
``velmora_gnn.check_graph``, builds one ``NeighborSampler`` over it, and samples one mini-batch
of customers, each at its own reference time, over three hops:

  hop 0  the customer's 8 latest transactions up to its reference time   (count-based)
  hop 1  the customer and the product of each of those transactions      (count-based)
  hop 2  every transaction of those products in the 30 days up to the    (time window)
         customer's reference time: what other people bought recently

It prints what was sampled per node type, edge type and hop, one customer's subgraph, and how
long the call took, then checks that nothing later than a seed's reference time was sampled.

    python examples/quickstart.py                  # ~300k transactions, a few seconds
    python examples/quickstart.py --transactions 3000 --customers 200 --products 30
"""

from __future__ import annotations

import argparse
import datetime
import statistics
import sys
import time
from typing import Any, Dict, List, Sequence, TextIO, Tuple

import numpy as np

import velmora_gnn
from relational_graph import (
    CUSTOMER_MAKES_TRANSACTION,
    DAY,
    PRODUCT_BOUGHT_IN_TRANSACTION,
    TRANSACTION,
    TRANSACTION_BUYS_PRODUCT,
    TRANSACTION_MADE_BY_CUSTOMER,
    RelationalGraph,
    edge_type_key,
    make_relational_graph,
)

NUM_HOPS = 3
LATEST_TRANSACTIONS = 8
WINDOW_DAYS = 30

MADE_BY = "transaction__made_by__customer"
MAKES = "customer__makes__transaction"
BUYS = "transaction__buys__product"
BOUGHT_IN = "product__bought_in__transaction"

# Every edge type is either count-based (a fan-out per hop) or a window edge type (a time
# window per hop). With reference times, a count-based edge type takes the latest admissible
# neighbours, so fan-out 8 means "the 8 latest transactions up to the seed's time".
NUM_NEIGHBORS = {
    MADE_BY: np.array([LATEST_TRANSACTIONS, 0, 0], dtype=np.int64),
    MAKES: np.array([0, 1, 0], dtype=np.int64),
    BOUGHT_IN: np.array([0, 1, 0], dtype=np.int64),
}
# Row h is the window (seed time + start, seed time + end] of hop h. A window whose start is not
# below its end is empty: products are only reached in hop 1, so only hop 2 looks back.
SAMPLING_TIME_OFFSETS = {
    BUYS: np.array([[0, 0], [0, 0], [-WINDOW_DAYS * DAY, 0]], dtype=np.int64),
}


def build_graph(shop: RelationalGraph) -> velmora_gnn.Graph:
    """The shop's graph from its edge lists, both directions of each relation: a customer's
    transactions (and a transaction's customer), a product's transactions (and a transaction's
    product). The builder sorts every neighbourhood by time, as the sampler requires."""
    transactions = np.arange(shop.num_nodes[TRANSACTION])
    customer, product = shop.transaction_customer, shop.transaction_product
    edges = {
        TRANSACTION_MADE_BY_CUSTOMER: (transactions, customer),
        CUSTOMER_MAKES_TRANSACTION: (customer, transactions),
        TRANSACTION_BUYS_PRODUCT: (transactions, product),
        PRODUCT_BOUGHT_IN_TRANSACTION: (product, transactions),
    }
    return velmora_gnn.from_edge_lists(edges, shop.num_nodes, shop.node_time)


def format_time(timestamp: int) -> str:
    moment = datetime.datetime.fromtimestamp(int(timestamp), tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M")


def choose_seeds(
    graph: RelationalGraph, batch_size: int, rng: np.random.Generator
) -> Tuple[np.ndarray, np.ndarray]:
    """Distinct customers, each at a reference time in the last quarter of the period.

    Only customers who had signed up by the start of that quarter are chosen, so every seed
    exists at its reference time.
    """
    span = graph.time_end - graph.time_start
    earliest = graph.time_start + 3 * span // 4
    candidates = np.flatnonzero(graph.node_time["customer"] <= earliest)
    size = min(batch_size, candidates.shape[0])
    seed_node = rng.choice(candidates, size=size, replace=False).astype(np.int64)
    seed_time = rng.integers(earliest, graph.time_end, size=size, dtype=np.int64)
    return seed_node, seed_time


def hop_of(counts: np.ndarray) -> np.ndarray:
    """Per sampled item, the index of the count it falls under (items come in count order)."""
    return np.repeat(np.arange(counts.shape[0]), counts)


def verify_no_leak(
    graph: velmora_gnn.Graph,
    result: tuple,
    seed_time: np.ndarray,
    sampling_time_offsets: Dict[str, np.ndarray],
) -> int:
    """Raises AssertionError if a sampled node is later than its seed's reference time, or a
    window edge type's neighbour lies outside its hop's window; returns the nodes checked.

    One vectorised pass over the result: O(number of sampled nodes and edges).
    """
    rows, _, nodes, batch, _, num_edges = result
    checked = 0
    for node_type in graph.node_types:
        times = graph.node_time[node_type][nodes[node_type]]
        late = times > seed_time[batch[node_type]]
        if late.any():
            first = int(np.flatnonzero(late)[0])
            raise AssertionError(
                f"{node_type} {int(nodes[node_type][first])} (time {int(times[first])}) was "
                f"sampled for seed {int(batch[node_type][first])}, whose time is "
                f"{int(seed_time[batch[node_type][first]])}"
            )
        checked += times.shape[0]
    for (src, _, _), key in zip(graph.edge_types, rows):
        if key not in sampling_time_offsets:
            continue
        offsets = np.asarray(sampling_time_offsets[key], dtype=np.int64)
        hop = hop_of(num_edges[key])
        times = graph.node_time[src][nodes[src][rows[key]]]
        seed_of_edge = seed_time[batch[src][rows[key]]]
        lower, upper = seed_of_edge + offsets[hop, 0], seed_of_edge + offsets[hop, 1]
        outside = (times <= lower) | (times > upper)
        if outside.any():
            first = int(np.flatnonzero(outside)[0])
            raise AssertionError(
                f"edge {first} of {key} (hop {int(hop[first])}) lies outside its window"
            )
    return checked


def print_table(out: TextIO, header: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    """A plain table: the first column left-aligned, the others right-aligned."""
    cells = [[str(c) for c in header]]
    cells += [[f"{c:,}" if isinstance(c, int) else str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    for r in cells:
        line = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]
        print("  " + "  ".join(line).rstrip(), file=out)


def print_counts(out: TextIO, graph: velmora_gnn.Graph, result: tuple) -> None:
    _, _, _, _, num_nodes, num_edges = result
    hops = [f"hop {h}" for h in range(NUM_HOPS)]
    print("nodes per type and hop (the seeds come first)", file=out)
    print_table(
        out,
        ["node type", "seeds", *hops, "total"],
        [[t, *map(int, num_nodes[t]), int(num_nodes[t].sum())] for t in graph.node_types],
    )
    print(file=out)
    print("edges per type and hop", file=out)
    print_table(
        out,
        ["edge type", *hops, "total"],
        [[k, *map(int, num_edges[k]), int(num_edges[k].sum())] for k in num_edges],
    )


def subgraph_size(result: tuple, graph: velmora_gnn.Graph, seed: int) -> Tuple[int, int]:
    """(nodes, window-reached transactions) of one seed's subgraph."""
    _, _, _, batch, num_nodes, _ = result
    size = sum(int(np.count_nonzero(batch[t] == seed)) for t in graph.node_types)
    late_hop = hop_of(num_nodes["transaction"]) == NUM_HOPS
    reached_by_window = int(np.count_nonzero(late_hop & (batch["transaction"] == seed)))
    return size, reached_by_window


def print_seed_subgraph(
    out: TextIO, graph: velmora_gnn.Graph, result: tuple, seed: int, seed_time: int, max_rows: int
) -> None:
    rows, cols, nodes, batch, num_nodes, num_edges = result
    customer = int(nodes["customer"][seed])
    print(f"subgraph of seed {seed}: customer {customer} at {format_time(seed_time)}", file=out)

    table = []  # (hop, row), hop -1 for the seed
    for node_type in graph.node_types:
        hop = hop_of(num_nodes[node_type]) - 1
        for local in np.flatnonzero(batch[node_type] == seed):
            node = int(nodes[node_type][local])
            reached = "seed" if hop[local] < 0 else f"hop {hop[local]}"
            time_ = format_time(graph.node_time[node_type][node])
            table.append((int(hop[local]), [node_type, int(local), node, reached, time_]))
    # Sorting is stable, so node types keep their order within a hop.
    node_rows = [r for _, r in sorted(table, key=lambda entry: entry[0])]
    print_table(out, ["node type", "local", "global id", "reached", "time"], node_rows[:max_rows])
    if len(node_rows) > max_rows:
        print(f"  ... and {len(node_rows) - max_rows} more nodes", file=out)

    print(file=out)
    edges = []
    for (src, rel, dst), key in zip(graph.edge_types, rows):
        hop = hop_of(num_edges[key])
        for i in np.flatnonzero(batch[dst][cols[key]] == seed):
            source = f"{src} {int(nodes[src][rows[key][i]])}"
            destination = f"{dst} {int(nodes[dst][cols[key][i]])}"
            edges.append((int(hop[i]), [f"hop {hop[i]}", source, f"--{rel}->", destination]))
    edge_rows = [r for _, r in sorted(edges, key=lambda entry: entry[0])]
    print(f"its {len(edge_rows)} edges (source --relation-> destination, global ids)", file=out)
    print_table(out, ["hop", "source", "", "destination"], edge_rows[:max_rows])
    if len(edge_rows) > max_rows:
        print(f"  ... and {len(edge_rows) - max_rows} more edges", file=out)


def run(
    num_customers: int = 20_000,
    num_products: int = 2_000,
    num_transactions: int = 300_000,
    batch_size: int = 64,
    seed: int = 0,
    max_rows: int = 24,
    out: TextIO = sys.stdout,
) -> dict:
    """Runs the quickstart and prints its summary to `out`.

    Returns the generated shop, its graph, the seeds, their reference times and the result
    tuple of ``sample``.
    """
    began = time.perf_counter()
    shop = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    generated = time.perf_counter() - began
    began = time.perf_counter()
    graph = build_graph(shop)
    velmora_gnn.check_graph(graph)
    checked_in = time.perf_counter() - began
    print(
        f"graph: {num_customers:,} customers, {num_products:,} products, "
        f"{num_transactions:,} transactions from {format_time(shop.time_start)} "
        f"to {format_time(shop.time_end)} (generated in {generated:.2f} s, built and checked "
        f"in {checked_in:.2f} s)",
        file=out,
    )
    for edge_type in graph.edge_types:
        key = edge_type_key(edge_type)
        print(f"  {key:<34} {graph.row[key].shape[0]:>10,} edges", file=out)

    began = time.perf_counter()
    sampler = graph.sampler(seed=seed)
    built = time.perf_counter() - began

    seed_node, seed_time = choose_seeds(shop, batch_size, np.random.default_rng(seed))
    arguments: Dict[str, Any] = dict(
        num_neighbors=NUM_NEIGHBORS,
        sampling_time_offsets=SAMPLING_TIME_OFFSETS,
        entity_table="customer",
        seed_node=seed_node,
        seed_time=seed_time,
    )
    began = time.perf_counter()
    result = sampler.sample(**arguments)
    first_call = time.perf_counter() - began
    # Later calls show the steady state (warm caches); temporal sampling draws no random
    # numbers, so they return the same subgraphs.
    repeats = []
    for _ in range(10):
        began = time.perf_counter()
        sampler.sample(**arguments)
        repeats.append(time.perf_counter() - began)

    print(file=out)
    if seed_node.shape[0] > 0:
        span = f" at reference times from {format_time(seed_time.min())} to "
        span += format_time(seed_time.max())
    else:
        span = " (no customer had signed up early enough)"
    print(f"batch: {seed_node.shape[0]} customers{span}, {NUM_HOPS} hops:", file=out)
    print(
        f"  hop 0  {MADE_BY}: the {LATEST_TRANSACTIONS} latest transactions up to the "
        f"reference time",
        file=out,
    )
    print(f"  hop 1  {MAKES}, {BOUGHT_IN}: their customer and product", file=out)
    print(
        f"  hop 2  {BUYS}: the products' transactions in the last {WINDOW_DAYS} days (window)",
        file=out,
    )
    print(
        f"sampler built in {built * 1e3:.2f} ms; sample() took {first_call * 1e3:.2f} ms "
        f"(median of {len(repeats)} more calls: {statistics.median(repeats) * 1e3:.2f} ms)",
        file=out,
    )
    print(file=out)
    print_counts(out, graph, result)

    if seed_node.shape[0] > 0:
        # Show the smallest subgraph that still reaches transactions through the window.
        sizes = [subgraph_size(result, graph, s) for s in range(seed_node.shape[0])]
        with_window = [s for s, (_, by_window) in enumerate(sizes) if by_window > 0]
        shown = min(with_window or range(len(sizes)), key=lambda s: sizes[s][0])
        print(file=out)
        print_seed_subgraph(out, graph, result, shown, int(seed_time[shown]), max_rows)

    checked = verify_no_leak(graph, result, seed_time, SAMPLING_TIME_OFFSETS)
    print(file=out)
    print(
        f"check passed: none of the {checked:,} sampled nodes is later than its seed's reference "
        f"time, and every window edge lies in its window",
        file=out,
    )
    return {"shop": shop, "graph": graph, "seed_node": seed_node, "seed_time": seed_time,
            "result": result}


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--customers", type=int, default=20_000)
    parser.add_argument("--products", type=int, default=2_000)
    parser.add_argument("--transactions", type=int, default=300_000)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    run(args.customers, args.products, args.transactions, args.batch_size, args.seed)


if __name__ == "__main__":
    main()
