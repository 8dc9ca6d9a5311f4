"""The example graph generator and the quickstart script in examples/."""

from __future__ import annotations

import io
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import velmora

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import quickstart  # noqa: E402
import relational_graph as rg  # noqa: E402

SIZES = {
    # (customers, products, transactions)
    "dense": (40, 10, 3_000),
    "sparse": (500, 300, 200),  # most customers and products have no transaction
    "no-transactions": (4, 3, 0),
}


@pytest.fixture(scope="module", params=list(SIZES.values()), ids=list(SIZES))
def graph(request) -> rg.RelationalGraph:
    return rg.make_relational_graph(*request.param, seed=7)


def destinations(colptr: np.ndarray) -> np.ndarray:
    """The destination node of every position of a CSC row."""
    return np.repeat(np.arange(colptr.shape[0] - 1), np.diff(colptr))


def test_arrays_have_the_sampler_layout(graph):
    assert graph.node_types == ["customer", "product", "transaction"]
    assert [rg.edge_type_key(e) for e in graph.edge_types] == [
        "transaction__made_by__customer",
        "customer__makes__transaction",
        "transaction__buys__product",
        "product__bought_in__transaction",
    ]
    assert list(graph.colptr) == list(graph.row) == [rg.edge_type_key(e) for e in graph.edge_types]
    arrays = [*graph.colptr.values(), *graph.row.values(), *graph.node_time.values()]
    for array in arrays:
        assert array.dtype == np.int64 and array.ndim == 1 and array.flags.c_contiguous

    num_transactions = graph.num_nodes["transaction"]
    for (src, _, dst), key in zip(graph.edge_types, graph.colptr):
        colptr, row = graph.colptr[key], graph.row[key]
        assert colptr.shape == (graph.num_nodes[dst] + 1,), key
        assert colptr[0] == 0 and colptr[-1] == row.shape[0] == num_transactions, key
        assert np.all(np.diff(colptr) >= 0), key
        assert np.all((0 <= row) & (row < graph.num_nodes[src])), key
    for node_type, times in graph.node_time.items():
        assert times.shape == (graph.num_nodes[node_type],)
        assert np.all((graph.time_start <= times) & (times < graph.time_end)), node_type


def test_every_neighbourhood_is_sorted_by_source_time(graph):
    for (src, _, _), key in zip(graph.edge_types, graph.colptr):
        colptr, row = graph.colptr[key], graph.row[key]
        times = graph.node_time[src][row]
        dst = destinations(colptr)
        descending = (np.diff(times) < 0) & (dst[1:] == dst[:-1])
        assert not descending.any(), key
    assert np.all(np.diff(graph.node_time["transaction"]) >= 0), "transaction ids in time order"


@pytest.mark.parametrize(
    "forward, backward, node_type",
    [
        ("customer__makes__transaction", "transaction__made_by__customer", "customer"),
        ("product__bought_in__transaction", "transaction__buys__product", "product"),
    ],
    ids=["customer", "product"],
)
def test_both_directions_hold_the_same_edges(graph, forward, backward, node_type):
    owner = graph.row[forward]  # the customer (product) of every transaction
    transactions = graph.row[backward]
    # Every transaction is in exactly one neighbourhood, the one of its own customer (product).
    assert np.array_equal(np.sort(transactions), np.arange(graph.num_nodes["transaction"]))
    assert np.array_equal(owner[transactions], destinations(graph.colptr[backward]))
    # A customer signs up (a product is listed) no later than its first transaction.
    first_time = graph.node_time["transaction"][transactions]
    assert np.all(graph.node_time[node_type][owner[transactions]] <= first_time)


def test_same_seed_gives_the_same_graph_and_another_seed_does_not():
    def arrays(seed):
        graph = rg.make_relational_graph(30, 8, 500, seed=seed)
        return [*graph.colptr.values(), *graph.row.values(), *graph.node_time.values()]

    assert all(np.array_equal(a, b) for a, b in zip(arrays(3), arrays(3)))
    assert not all(np.array_equal(a, b) for a, b in zip(arrays(3), arrays(4)))


def test_popularity_is_skewed():
    graph = rg.make_relational_graph(2_000, 1_000, 50_000, seed=0)
    sales = np.sort(np.diff(graph.colptr["transaction__buys__product"]))[::-1]
    purchases = np.sort(np.diff(graph.colptr["transaction__made_by__customer"]))[::-1]
    # Uniform popularity would give the top 1% about 1% of the transactions.
    assert sales[:10].sum() > 0.25 * sales.sum()
    assert purchases[:20].sum() > 0.05 * purchases.sum()


def test_graph_is_accepted_by_the_sampler(graph):
    velmora.NeighborSampler(**graph.sampler_args(), seed=0)


# The quickstart ---------------------------------------------------------------------------

QUICKSTART_SIZE = dict(num_customers=300, num_products=40, num_transactions=6_000, batch_size=16)


@pytest.fixture(scope="module")
def quickstart_run():
    out = io.StringIO()
    run = quickstart.run(**QUICKSTART_SIZE, seed=5, out=out)
    return run, out.getvalue()


def edges_of_seed(run, key, seed):
    """The edges of one seed and edge type, as a sorted list of (source id, destination id)."""
    graph, (rows, cols, nodes, batch, _, _) = run["graph"], run["result"]
    src, _, dst = key.split("__")
    mine = batch[dst][cols[key]] == seed
    pairs = zip(nodes[src][rows[key][mine]].tolist(), nodes[dst][cols[key][mine]].tolist())
    return sorted(pairs)


def neighbourhood(graph, key, node):
    return graph.row[key][graph.colptr[key][node]:graph.colptr[key][node + 1]]


def test_quickstart_samples_latest_transactions_then_products_then_the_window(quickstart_run):
    run, _ = quickstart_run
    graph = run["graph"]
    time_of = graph.node_time["transaction"]
    window = quickstart.WINDOW_DAYS * rg.DAY
    for seed, (customer, t) in enumerate(zip(run["seed_node"].tolist(), run["seed_time"].tolist())):
        own = neighbourhood(graph, quickstart.MADE_BY, customer)
        latest = own[time_of[own] <= t][-quickstart.LATEST_TRANSACTIONS:].tolist()
        products = run["shop"].transaction_product[latest].tolist()
        recent = [
            (x, product)
            for product in set(products)
            for x in neighbourhood(graph, quickstart.BUYS, product).tolist()
            if t - window < time_of[x] <= t
        ]
        expected = {
            quickstart.MADE_BY: [(x, customer) for x in latest],
            quickstart.MAKES: [(customer, x) for x in latest],
            quickstart.BOUGHT_IN: list(zip(products, latest)),
            quickstart.BUYS: recent,
        }
        for key, edges in expected.items():
            assert edges_of_seed(run, key, seed) == sorted(edges), (seed, key)
    # The example only shows something if every kind of edge was actually sampled.
    assert all(counts.sum() > 0 for counts in run["result"][5].values())


def test_quickstart_prints_the_summary(quickstart_run):
    run, text = quickstart_run
    num_nodes, num_edges = run["result"][4], run["result"][5]
    lines = [line.split() for line in text.splitlines()]
    for name, counts in [*num_nodes.items(), *num_edges.items()]:
        expected = [name, *(f"{int(c):,}" for c in counts), f"{int(counts.sum()):,}"]
        assert expected in lines, name
    headings = ["nodes per type and hop", "edges per type and hop", "subgraph of seed", "sample()"]
    for heading in headings:
        assert heading in text
    total = sum(int(c.sum()) for c in num_nodes.values())
    assert f"check passed: none of the {total:,} sampled nodes" in text


def tamper_late(run):
    """The first sampled transaction replaced by one later than its seed's time."""
    graph, (_, _, nodes, batch, _, _) = run["graph"], run["result"]
    seed_time = run["seed_time"][batch["transaction"][0]]
    nodes["transaction"][0] = np.flatnonzero(graph.node_time["transaction"] > seed_time)[0]
    return "was sampled for seed"


def tamper_outside_window(run):
    """A window-reached transaction replaced by one long before the window (but not late)."""
    result = run["result"]
    window_start = int(result[4]["transaction"][:-1].sum())  # the hop-2 transactions come last
    result[2]["transaction"][window_start] = 0  # transaction 0 is the very first one
    return "lies outside its window"


@pytest.mark.parametrize(
    "tamper", [tamper_late, tamper_outside_window], ids=["late", "outside-window"]
)
def test_quickstart_check_catches_a_leak(tamper):
    run = quickstart.run(**QUICKSTART_SIZE, seed=5, out=io.StringIO())
    message = tamper(run)
    with pytest.raises(AssertionError, match=message):
        quickstart.verify_no_leak(
            run["graph"], run["result"], run["seed_time"], quickstart.SAMPLING_TIME_OFFSETS
        )


def test_quickstart_runs_as_a_script():
    completed = subprocess.run(
        [sys.executable, str(EXAMPLES / "quickstart.py"), "--customers", "200",
         "--products", "30", "--transactions", "3000", "--batch-size", "8"],
        capture_output=True, text=True, timeout=120, check=False,
    )
    assert completed.returncode == 0, completed.stderr
    assert "check passed" in completed.stdout
