"""A realistic, seeded relational graph of a shop: customers, products and transactions.

Every transaction has a timestamp, one customer and one product. Customers have a sign-up time
and products a first-listing time, never later than their first transaction. Activity is skewed
as in real shops: a few products sell far more than the rest and a few customers buy far more
than the rest (both follow a power law over a random ranking of the ids), and the shop grows, so
later days see more transactions than earlier ones.

The graph comes in the layout that ``velmora.NeighborSampler`` reads: one CSC adjacency per edge
type (``colptr`` over the destination nodes, ``row`` holding source node ids), both directions of
each relation, and every neighbourhood sorted by the source nodes' times::

    import velmora
    from relational_graph import make_relational_graph

    graph = make_relational_graph(num_customers=10_000, num_products=1_000,
                                  num_transactions=200_000, seed=0)
    sampler = velmora.NeighborSampler(**graph.sampler_args(), seed=123)

Generation is vectorised NumPy (no Python loop over nodes or edges): a graph of 1M customers,
100k products and 20M transactions takes seconds. The same arguments give the same arrays.

Run this file to time the generator at scale and print a summary of the graph::

    python examples/relational_graph.py --customers 1000000 --products 100000 \\
        --transactions 20000000
"""

from __future__ import annotations

import argparse
import dataclasses
import time
from typing import Dict, List, Tuple

import numpy as np

DAY = 86_400
"""Times are Unix timestamps in seconds."""

DEFAULT_START_TIME = 1_672_531_200
"""2023-01-01 00:00:00 UTC."""

CUSTOMER = "customer"
PRODUCT = "product"
TRANSACTION = "transaction"

# Edge types as (source, relation, destination); each is stored as CSC over its destination, so
# the key names what a destination node's neighbourhood holds.
TRANSACTION_MADE_BY_CUSTOMER = (TRANSACTION, "made_by", CUSTOMER)  # a customer's transactions
CUSTOMER_MAKES_TRANSACTION = (CUSTOMER, "makes", TRANSACTION)  # a transaction's customer
TRANSACTION_BUYS_PRODUCT = (TRANSACTION, "buys", PRODUCT)  # a product's transactions
PRODUCT_BOUGHT_IN_TRANSACTION = (PRODUCT, "bought_in", TRANSACTION)  # a transaction's product

NODE_TYPES = [CUSTOMER, PRODUCT, TRANSACTION]
EDGE_TYPES = [
    TRANSACTION_MADE_BY_CUSTOMER,
    CUSTOMER_MAKES_TRANSACTION,
    TRANSACTION_BUYS_PRODUCT,
    PRODUCT_BOUGHT_IN_TRANSACTION,
]


def edge_type_key(edge_type: Tuple[str, str, str]) -> str:
    """The key that names an edge type in every dictionary: "src__rel__dst"."""
    return "__".join(edge_type)


@dataclasses.dataclass(frozen=True)
class RelationalGraph:
    """A generated shop graph, ready for ``velmora.NeighborSampler(**graph.sampler_args())``.

    Attributes:
        node_types: ``["customer", "product", "transaction"]``.
        edge_types: the four (source, relation, destination) triples, both directions of the
            transaction-customer and transaction-product relations.
        colptr: per edge type key, int64 array of length ``num_nodes[destination] + 1``; the
            in-neighbours of destination node v are ``row[key][colptr[key][v]:colptr[key][v + 1]]``.
        row: per edge type key, int64 array of source node ids, every neighbourhood sorted by
            the source nodes' times (ascending).
        node_time: per node type, int64 array of one Unix time (seconds) per node: sign-up time
            of a customer, first-listing time of a product, time of a transaction.
        num_nodes: number of nodes per node type.
        time_start, time_end: the period the transactions cover, ``[time_start, time_end)``;
            every node time lies in it.

    Transaction ids are in time order: ``node_time["transaction"]`` is non-decreasing.
    """

    node_types: List[str]
    edge_types: List[Tuple[str, str, str]]
    colptr: Dict[str, np.ndarray]
    row: Dict[str, np.ndarray]
    node_time: Dict[str, np.ndarray]
    num_nodes: Dict[str, int]
    time_start: int
    time_end: int

    def sampler_args(self) -> dict:
        """The five graph arguments of ``velmora.NeighborSampler``, as keyword arguments."""
        return {
            "node_types": self.node_types,
            "edge_types": self.edge_types,
            "colptr": self.colptr,
            "row": self.row,
            "node_time": self.node_time,
        }

    @property
    def transaction_customer(self) -> np.ndarray:
        """The customer of every transaction, indexed by transaction id."""
        return self.row[edge_type_key(CUSTOMER_MAKES_TRANSACTION)]

    @property
    def transaction_product(self) -> np.ndarray:
        """The product of every transaction, indexed by transaction id."""
        return self.row[edge_type_key(PRODUCT_BOUGHT_IN_TRANSACTION)]

    @property
    def num_edges(self) -> Dict[str, int]:
        """Number of edges per edge type key."""
        return {key: int(row.shape[0]) for key, row in self.row.items()}


def _power_law_ids(
    rng: np.random.Generator, num_ids: int, size: int, exponent: float
) -> np.ndarray:
    """Draws `size` ids in [0, num_ids) whose frequencies follow a power law of their rank.

    The rank r (0 = most popular) is drawn with density proportional to (r + 1) ** -exponent by
    inverting the continuous distribution function, which costs O(1) per draw instead of a
    search through a table of num_ids weights. A random permutation then maps ranks to ids, so
    popularity does not follow the id order.
    """
    u = rng.random(size)
    upper = float(num_ids + 1)
    if abs(exponent - 1.0) < 1e-9:
        x = upper**u
    else:
        a = 1.0 - exponent
        x = (1.0 + u * (upper**a - 1.0)) ** (1.0 / a)
    ranks = np.minimum(x.astype(np.int64) - 1, num_ids - 1)
    np.maximum(ranks, 0, out=ranks)
    return rng.permutation(num_ids)[ranks]


def _sorted_transaction_times(
    rng: np.random.Generator, size: int, start: int, span: int, growth: float
) -> np.ndarray:
    """`size` non-decreasing times in [start, start + span) of a shop that grows over time.

    Sorted uniforms come from normalised cumulative sums of exponential gaps (no sort needed);
    raising them to 1 / (1 + growth) makes the density grow like t ** growth.
    """
    gaps = rng.exponential(size=size + 1)
    cumulative = np.cumsum(gaps)
    fraction = cumulative[:-1] / cumulative[-1]
    fraction **= 1.0 / (1.0 + growth)
    # Flooring keeps the order; the fraction is below 1, so every time is below start + span.
    return start + (fraction * span).astype(np.int64)


def _csc_by_destination(
    destination: np.ndarray, num_destinations: int
) -> Tuple[np.ndarray, np.ndarray]:
    """CSC of the edges (i -> destination[i]): colptr over destinations and row of the ids i.

    The sort is stable, so each neighbourhood keeps ids in ascending order; with transaction
    ids in time order, that sorts every neighbourhood by time.
    """
    row = np.argsort(destination, kind="stable").astype(np.int64, copy=False)
    colptr = np.zeros(num_destinations + 1, dtype=np.int64)
    np.cumsum(np.bincount(destination, minlength=num_destinations), out=colptr[1:])
    return colptr, row


def _times_before_first_transaction(
    rng: np.random.Generator,
    colptr: np.ndarray,
    row: np.ndarray,
    transaction_time: np.ndarray,
    start: int,
    end: int,
    mean_lead: float,
) -> np.ndarray:
    """Per node: a time at most its first transaction's time (uniform if it has none).

    A node with transactions gets its first transaction's time less an exponential lead of
    mean `mean_lead` seconds. A lead that would reach back before `start` is drawn uniformly
    from what is left instead, so early nodes do not pile up at `start`.
    """
    num_nodes = colptr.shape[0] - 1
    has_transactions = colptr[1:] > colptr[:-1]
    times = rng.integers(start, end, size=num_nodes, dtype=np.int64)
    # In two steps: mypy takes two minutes over NumPy 2.6's overloads for the nested index.
    first_rows = row[colptr[:-1][has_transactions]]
    first = transaction_time[first_rows]
    lead = rng.exponential(scale=mean_lead, size=first.shape[0])
    available = (first - start).astype(np.float64)
    too_early = lead > available
    lead[too_early] = rng.random(int(np.count_nonzero(too_early))) * available[too_early]
    times[has_transactions] = first - lead.astype(np.int64)
    return times


def make_relational_graph(
    num_customers: int,
    num_products: int,
    num_transactions: int,
    seed: int = 0,
    *,
    days: int = 730,
    start_time: int = DEFAULT_START_TIME,
    product_skew: float = 1.0,
    customer_skew: float = 0.5,
    growth: float = 1.0,
) -> RelationalGraph:
    """Generates a shop graph; the same arguments give the same graph, bit for bit.

    Args:
        num_customers, num_products, num_transactions: node counts (customers and products
            must be at least 1 when there are transactions).
        seed: seed of the NumPy generator that draws everything.
        days: length of the period the transactions cover.
        start_time: Unix time (seconds) at which the period starts.
        product_skew, customer_skew: power-law exponents of product popularity and customer
            activity (0 is uniform; around 1 is typical of real shops).
        growth: the transaction rate grows like (time since start) ** growth; 0 is flat.

    Returns:
        A `RelationalGraph`. Transaction ids are in time order; customer and product ids are
        unrelated to popularity.
    """
    for name, value in (
        ("num_customers", num_customers),
        ("num_products", num_products),
        ("num_transactions", num_transactions),
        ("days", days),
    ):
        if value < 0:
            raise ValueError(f"{name} must not be negative, got {value}")
    if num_transactions > 0 and (num_customers == 0 or num_products == 0):
        raise ValueError("transactions need at least one customer and one product")
    if days < 1:
        raise ValueError(f"days must be at least 1, got {days}")

    rng = np.random.default_rng(seed)
    span = days * DAY
    end_time = start_time + span

    transaction_time = _sorted_transaction_times(rng, num_transactions, start_time, span, growth)
    transaction_customer = _power_law_ids(rng, num_customers, num_transactions, customer_skew)
    transaction_product = _power_law_ids(rng, num_products, num_transactions, product_skew)

    customer_colptr, customer_row = _csc_by_destination(transaction_customer, num_customers)
    product_colptr, product_row = _csc_by_destination(transaction_product, num_products)

    customer_time = _times_before_first_transaction(
        rng,
        customer_colptr,
        customer_row,
        transaction_time,
        start_time,
        end_time,
        mean_lead=30.0 * DAY,
    )
    product_time = _times_before_first_transaction(
        rng,
        product_colptr,
        product_row,
        transaction_time,
        start_time,
        end_time,
        mean_lead=60.0 * DAY,
    )

    # A transaction has exactly one customer and one product: colptr is 0, 1, ..., n.
    one_per_transaction = np.arange(num_transactions + 1, dtype=np.int64)

    colptr = {
        edge_type_key(TRANSACTION_MADE_BY_CUSTOMER): customer_colptr,
        edge_type_key(CUSTOMER_MAKES_TRANSACTION): one_per_transaction,
        edge_type_key(TRANSACTION_BUYS_PRODUCT): product_colptr,
        edge_type_key(PRODUCT_BOUGHT_IN_TRANSACTION): one_per_transaction,
    }
    row = {
        edge_type_key(TRANSACTION_MADE_BY_CUSTOMER): customer_row,
        edge_type_key(CUSTOMER_MAKES_TRANSACTION): transaction_customer,
        edge_type_key(TRANSACTION_BUYS_PRODUCT): product_row,
        edge_type_key(PRODUCT_BOUGHT_IN_TRANSACTION): transaction_product,
    }
    node_time = {
        CUSTOMER: customer_time,
        PRODUCT: product_time,
        TRANSACTION: transaction_time,
    }
    return RelationalGraph(
        node_types=list(NODE_TYPES),
        edge_types=list(EDGE_TYPES),
        colptr=colptr,
        row=row,
        node_time=node_time,
        num_nodes={CUSTOMER: num_customers, PRODUCT: num_products, TRANSACTION: num_transactions},
        time_start=start_time,
        time_end=end_time,
    )


def _main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--customers", type=int, default=1_000_000)
    parser.add_argument("--products", type=int, default=100_000)
    parser.add_argument("--transactions", type=int, default=20_000_000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    began = time.perf_counter()
    graph = make_relational_graph(args.customers, args.products, args.transactions, args.seed)
    elapsed = time.perf_counter() - began

    print(f"generated in {elapsed:.2f} s")
    for node_type in graph.node_types:
        print(f"  {node_type:<12} {graph.num_nodes[node_type]:>12,} nodes")
    for key, count in graph.num_edges.items():
        destinations = graph.colptr[key]
        degree = np.diff(destinations)
        print(f"  {key:<32} {count:>12,} edges, max in-degree {int(degree.max(initial=0)):,}")


if __name__ == "__main__":
    _main()
