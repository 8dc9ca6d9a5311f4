"""How fast velmora_gnn builds and checks a graph, against NumPy's own argsort of the same keys.

    python benchmarks/bench_build.py            # the 20M-transaction shop graph: ~4 GB, ~3 min
    python benchmarks/bench_build.py --quick    # a small graph, a smoke run for CI

The graph is the one of examples/relational_graph.py (1M customers, 100k products, 20M
transactions; four edge types, 80M edges). Its raw columns (each transaction's customer and
product, every node's time) go through

  1. from_edge_lists, the four edge types given as (source ids, destination ids);
  2. from_tables, the same data as three pandas DataFrames with keys and foreign keys;
  3. check_graph over the result (every layout invariant and the time order of all 80M edges).

Beside 1 and 2 it times `np.argsort(key, kind="stable")` of the very keys a build has to order
(per edge type, destination and source time in one int64), in the same run, and prints the
ratio; the default (unstable) argsort is printed too. Each build is compared with the arrays
the generator made, and check_graph must accept it and reject a copy with one neighbourhood
disordered, so that no figure measures a wrong result.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import relational_graph as rg  # noqa: E402

import velmora_gnn  # noqa: E402

FULL = (1_000_000, 100_000, 20_000_000)
QUICK = (2_000, 200, 40_000)


def best_of(repeats: int, run: Callable[[], object]) -> Tuple[float, object]:
    """The fastest of `repeats` runs (the machine is shared; the minimum is the least noisy)."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        gc.collect()
        began = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - began)
    return best, result


def edge_lists(graph: rg.RelationalGraph) -> Dict[Tuple[str, str, str], Tuple[np.ndarray, ...]]:
    transactions = np.arange(graph.num_nodes[rg.TRANSACTION], dtype=np.int64)
    customer, product = graph.transaction_customer, graph.transaction_product
    return {
        rg.TRANSACTION_MADE_BY_CUSTOMER: (transactions, customer),
        rg.CUSTOMER_MAKES_TRANSACTION: (customer, transactions),
        rg.TRANSACTION_BUYS_PRODUCT: (transactions, product),
        rg.PRODUCT_BOUGHT_IN_TRANSACTION: (product, transactions),
    }


def sort_keys(graph: rg.RelationalGraph) -> List[np.ndarray]:
    """Per edge type, the int64 key a build orders by: destination, then source time."""
    keys = []
    for edge_type, (src, dst) in edge_lists(graph).items():
        times = graph.node_time[edge_type[0]][src]
        low = int(times.min(initial=0))
        span = int(times.max(initial=0)) - low + 1
        keys.append(dst * span + (times - low))
    return keys


def argsort_all(keys: List[np.ndarray], kind: str) -> List[np.ndarray]:
    return [np.argsort(key, kind=kind) for key in keys]


def time_argsorts(graph: rg.RelationalGraph, repeats: int) -> Tuple[float, float]:
    """Seconds of NumPy's stable and default argsorts of the keys of all four edge types."""
    keys = sort_keys(graph)
    stable, orders = best_of(repeats, lambda: argsort_all(keys, "stable"))
    for key, order in zip(keys, orders):  # type: ignore[arg-type]
        assert np.all(np.diff(key[order]) >= 0)
    default, _ = best_of(repeats, lambda: argsort_all(keys, "quicksort"))
    return stable, default


def check_same(built: velmora_gnn.Graph, graph: rg.RelationalGraph, label: str) -> None:
    for key in graph.colptr:
        assert np.array_equal(built.colptr[key], graph.colptr[key]), (label, key)
        # The generator's transaction ids are in time order, so its stable order by id is the
        # stable order by time.
        assert np.array_equal(built.row[key], graph.row[key]), (label, key)
    for node_type, times in graph.node_time.items():
        assert np.array_equal(built.node_time[node_type], times), (label, node_type)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="velmora_gnn build and check benchmark")
    parser.add_argument("--quick", action="store_true", help="a small graph: a smoke run")
    parser.add_argument("--repeats", type=int, default=None, help="runs per figure (best of)")
    args = parser.parse_args(argv)
    customers, products, transactions = QUICK if args.quick else FULL
    repeats = args.repeats or (1 if args.quick else 3)

    import pandas as pd

    graph = rg.make_relational_graph(customers, products, transactions, seed=0)
    num_edges = sum(graph.num_edges.values())
    print(f"velmora_gnn build benchmark: {customers:,} customers, {products:,} products, "
          f"{transactions:,} transactions ({num_edges:,} edges), best of {repeats}")

    argsort_stable, argsort_default = time_argsorts(graph, repeats)
    print(f"  np.argsort of the four edge types' keys, stable:        {argsort_stable:8.3f} s")
    print(f"  np.argsort of the same keys, default (not stable):      {argsort_default:8.3f} s")

    edges = edge_lists(graph)
    num_nodes = dict(graph.num_nodes)
    build_time, built = best_of(repeats, lambda: velmora_gnn.from_edge_lists(
        edges, num_nodes, node_time=graph.node_time))
    check_same(built, graph, "from_edge_lists")  # type: ignore[arg-type]
    del built
    print(f"  1. from_edge_lists:                                     {build_time:8.3f} s, "
          f"{build_time / argsort_stable:.2f}x the stable argsort")

    tables = {
        rg.CUSTOMER: pd.DataFrame({"customer_id": np.arange(customers),
                                   "signed_up": graph.node_time[rg.CUSTOMER]}),
        rg.PRODUCT: pd.DataFrame({"product_id": np.arange(products),
                                  "listed": graph.node_time[rg.PRODUCT]}),
        rg.TRANSACTION: pd.DataFrame({"customer_id": graph.transaction_customer,
                                      "product_id": graph.transaction_product,
                                      "time": graph.node_time[rg.TRANSACTION]}),
    }
    tables_time, from_tables = best_of(repeats, lambda: velmora_gnn.from_tables(
        tables,
        primary_keys={rg.CUSTOMER: "customer_id", rg.PRODUCT: "product_id"},
        foreign_keys={rg.TRANSACTION: {"customer_id": rg.CUSTOMER, "product_id": rg.PRODUCT}},
        time_columns={rg.CUSTOMER: "signed_up", rg.PRODUCT: "listed", rg.TRANSACTION: "time"},
    ))
    assert sum(from_tables.num_edges.values()) == num_edges  # type: ignore[union-attr]
    velmora_gnn.check_graph(from_tables)  # type: ignore[arg-type]
    del from_tables
    print(f"  2. from_tables (pandas):                                {tables_time:8.3f} s, "
          f"{tables_time / argsort_stable:.2f}x the stable argsort")

    built = velmora_gnn.from_edge_lists(edges, num_nodes, node_time=graph.node_time)
    check_time, _ = best_of(repeats, lambda: velmora_gnn.check_graph(built))
    print(f"  3. check_graph over {num_edges:,} edges:                {check_time:8.3f} s, "
          f"{check_time / num_edges * 1e9:.1f} ns per edge")

    # The check must not pass a graph it should refuse: swap two neighbours of the busiest
    # product, in the middle, where sample itself would not notice.
    key = rg.edge_type_key(rg.TRANSACTION_BUYS_PRODUCT)
    colptr = built.colptr[key]
    busiest = int(np.argmax(np.diff(colptr)))
    start, end = int(colptr[busiest]), int(colptr[busiest + 1])
    times = graph.node_time[rg.TRANSACTION]
    disordered = built.row[key].copy()
    middle = start + (end - start) // 2
    later = middle + int(np.argmax(times[disordered[middle:end]] > times[disordered[middle]]))
    assert later > middle, "the busiest product's transactions all share one time"
    disordered[[middle, later]] = disordered[[later, middle]]
    built.row[key] = disordered
    try:
        velmora_gnn.check_graph(built)
    except velmora_gnn.GraphError as error:
        assert f"node {busiest}, " in str(error), error
    else:
        raise AssertionError("check_graph accepted a disordered neighbourhood")
    return 0


if __name__ == "__main__":
    sys.exit(main())
