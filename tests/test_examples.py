"""The example graph generator and the quickstart script in examples/."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

import velmora

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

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
