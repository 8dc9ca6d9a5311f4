"""Temporal link prediction on the shop graph: which products will a customer buy next?

A PyTorch Geometric script on `velmora_gnn.LinkNeighborLoader`. Training pairs are the
(customer, product) pairs of the transactions before a cut time, each sampled just before its
own transaction (so the subgraph never holds the purchase it is asked about, nor anything
later), with one random 'binary' negative pair per pair. The model, PyG's `SAGEConv` made
heterogeneous with `to_hetero`, scores a pair from its sampled subgraph.

Evaluation asks, at the cut time, about the 30 days after it: for customers who buy in that
window (200 drawn at random by default, --eval-customers), the model ranks a candidate set
(the products the customer buys in the window plus random other products, 100 in all by
default; `--candidates 0` ranks all products), each candidate's subgraph sampled at the cut
time. Printed: MAP@10 and recall@10 of the model and of
a popularity baseline (products ranked by their sales in the 30 days before the cut) on the
same candidates.

The generator draws every product independently of the customer, so on its graph nothing but
popularity can be predicted. Customers here come back for what they bought before: each
purchase, with probability --repeat (0.5), is of a product the customer bought earlier
(`--repeat 0` gives the generator's graph). The customer's subgraph shows the model what the
customer bought lately, so it can learn the repeats on top of popularity.

    python examples/link_prediction.py --steps 300

Needs `pip install ".[pyg]"` (torch and torch_geometric).
"""

from __future__ import annotations

import argparse
import dataclasses
import itertools
import time
from typing import Dict, List, Tuple

import numpy as np
import torch
import train_gnn
import train_pyg
from relational_graph import (
    CUSTOMER,
    CUSTOMER_MAKES_TRANSACTION,
    DAY,
    PRODUCT,
    PRODUCT_BOUGHT_IN_TRANSACTION,
    TRANSACTION,
    TRANSACTION_BUYS_PRODUCT,
    TRANSACTION_MADE_BY_CUSTOMER,
    RelationalGraph,
    edge_type_key,
    make_relational_graph,
)
from torch import nn
from torch_geometric.data import HeteroData
from torch_geometric.nn import SAGEConv, to_hetero

from velmora_gnn import LinkNeighborLoader  # was: from torch_geometric.loader import ...

# The relation whose pairs are predicted. The graph joins customers and products only through
# transactions, so it has no edges of its own: it names the pairs' two node types.
BUYS = (CUSTOMER, "buys", PRODUCT)
WINDOW = 30 * DAY
K = 10

# Two hops from each end of a pair: a customer's 16 latest transactions and each one's product;
# a product's 16 latest transactions and each one's customer.
NUM_NEIGHBORS = {
    TRANSACTION_MADE_BY_CUSTOMER: [16, 0],
    CUSTOMER_MAKES_TRANSACTION: [0, 1],
    TRANSACTION_BUYS_PRODUCT: [16, 0],
    PRODUCT_BOUGHT_IN_TRANSACTION: [0, 1],
}


def with_repeat_purchases(shop: RelationalGraph, share: float, seed: int = 0) -> RelationalGraph:
    """The shop with a `share` of the purchases turned into repeats: such a purchase is of the
    product of one of the customer's earlier purchases, drawn uniformly (the first purchase of
    a customer stays as it is). Times, customers and product listing times are unchanged; a
    product only gains purchases after its first, so it is still listed before it sells."""
    if not 0.0 <= share <= 1.0:
        raise ValueError(f"share must be in [0, 1], not {share}")
    rng = np.random.default_rng(seed)
    customer = shop.transaction_customer
    product = shop.transaction_product.copy()
    # Transaction ids are in time order, so a stable sort by customer lists each customer's
    # purchases in time order: rank is a purchase's position among its customer's.
    order = np.argsort(customer, kind="stable")
    counts = np.bincount(customer, minlength=shop.num_nodes[CUSTOMER])
    first = np.repeat(np.cumsum(counts) - counts, counts)
    rank = np.arange(order.size) - first
    repeat = (rank > 0) & (rng.random(order.size) < share)
    earlier = first + (rng.random(order.size) * rank).astype(np.int64)
    # Each purchase points at itself or at the earlier purchase it repeats; following the
    # pointers to their end (halving the chains each round) finds the product it repeats.
    source = np.arange(order.size)
    source[order[repeat]] = order[earlier[repeat]]
    while True:
        further = source[source]
        if np.array_equal(further, source):
            break
        source = further
    product = product[source]
    # The product side of the graph, rebuilt: each product's purchases in time order.
    product_row = np.argsort(product, kind="stable").astype(np.int64)
    product_colptr = np.zeros(shop.num_nodes[PRODUCT] + 1, dtype=np.int64)
    np.cumsum(np.bincount(product, minlength=shop.num_nodes[PRODUCT]), out=product_colptr[1:])
    colptr, row = dict(shop.colptr), dict(shop.row)
    colptr[edge_type_key(TRANSACTION_BUYS_PRODUCT)] = product_colptr
    row[edge_type_key(TRANSACTION_BUYS_PRODUCT)] = product_row
    row[edge_type_key(PRODUCT_BOUGHT_IN_TRANSACTION)] = product
    return dataclasses.replace(shop, colptr=colptr, row=row)


# ----------------------------------------------------------------------------------------
# Pairs, candidates and the ranking metrics.


def training_pairs(shop: RelationalGraph, cut: int) -> Tuple[torch.Tensor, torch.Tensor]:
    """The (customer, product) pairs of the purchases before `cut`, each at one second before
    its purchase: a sample at the purchase's own time would hold the purchase itself."""
    when = shop.node_time[TRANSACTION]
    before = when < cut
    pairs = np.stack([shop.transaction_customer[before], shop.transaction_product[before]])
    return torch.from_numpy(pairs), torch.from_numpy(when[before] - 1)


def purchases_between(shop: RelationalGraph, start: int, end: int) -> Dict[int, np.ndarray]:
    """Per customer who buys in (start, end], the distinct products bought there."""
    when = shop.node_time[TRANSACTION]
    inside = (when > start) & (when <= end)
    bought: Dict[int, np.ndarray] = {}
    pairs = np.unique(
        np.stack([shop.transaction_customer[inside], shop.transaction_product[inside]]), axis=1
    )
    for c in np.unique(pairs[0]):
        bought[int(c)] = pairs[1][pairs[0] == c]
    return bought


def candidate_sets(
    relevant: Dict[int, np.ndarray], num_products: int, size: int, rng: np.random.Generator
) -> Dict[int, np.ndarray]:
    """Per customer, the products to rank: the relevant ones and random others up to `size`
    in all (all products when `size` is 0 or at least their number)."""
    everything = np.arange(num_products)
    candidates = {}
    for c, products in relevant.items():
        if size <= 0 or size >= num_products:
            candidates[c] = everything
            continue
        others = np.setdiff1d(everything, products)
        extra = rng.choice(others, size=max(0, size - products.size), replace=False)
        candidates[c] = np.concatenate([products, extra])
    return candidates


def average_precision_at_k(ranked: np.ndarray, relevant: np.ndarray, k: int) -> float:
    """AP@k of a ranking (best first): the mean, over the relevant items found in the top k,
    of the precision at each one's rank, divided by min(k, number relevant)."""
    if relevant.size == 0:
        return 0.0
    hits = np.isin(ranked[:k], relevant)
    precision = np.cumsum(hits) / np.arange(1, hits.size + 1)
    return float((precision * hits).sum() / min(k, relevant.size))


def recall_at_k(ranked: np.ndarray, relevant: np.ndarray, k: int) -> float:
    """The share of the relevant items that are in the top k of a ranking."""
    if relevant.size == 0:
        return 0.0
    return float(np.isin(relevant, ranked[:k]).sum() / relevant.size)


def ranking_metrics(
    scores: Dict[int, np.ndarray],
    candidates: Dict[int, np.ndarray],
    relevant: Dict[int, np.ndarray],
    k: int = K,
) -> Dict[str, float]:
    """MAP@k and mean recall@k over the customers; ties are broken by the candidates' order
    reversed, so that a constant score puts no relevant candidate (listed first) on top."""
    aps, recalls = [], []
    for c, products in candidates.items():
        order = np.lexsort((-np.arange(products.size), -scores[c]))
        ranked = products[order]
        aps.append(average_precision_at_k(ranked, relevant[c], k))
        recalls.append(recall_at_k(ranked, relevant[c], k))
    return {f"map@{k}": float(np.mean(aps)), f"recall@{k}": float(np.mean(recalls))}


# ----------------------------------------------------------------------------------------
# The model.


class GNN(nn.Module):
    def __init__(self, hidden: int):
        super().__init__()
        self.conv1 = SAGEConv((-1, -1), hidden)
        self.conv2 = SAGEConv((-1, -1), hidden)

    def forward(self, x, edge_index):
        x = self.conv1(x, edge_index).relu()
        return self.conv2(x, edge_index)


class PairScorer(nn.Module):
    """A logit per pair of a link batch: the dot product of its two ends' embeddings after two
    SAGE layers over their subgraphs.

    As PyG samples pairs, each end has a subgraph of its own, so the model only sees the
    customer's recent purchases on one side and the product's recent buyers on the other.
    A product is known by a learnt embedding of its id besides its features: the customer's
    side then carries the embeddings of what it bought lately, which a repeat purchase
    matches, and the product's side carries how lately and how often it sold (its
    neighbours' ages at the pair's time)."""

    def __init__(
        self, metadata: Tuple[List[str], List[Tuple[str, str, str]]], num_products: int, hidden: int
    ):
        super().__init__()
        self.product = nn.Embedding(num_products, hidden)
        self.gnn = to_hetero(GNN(hidden), metadata, aggr="sum")

    def node_inputs(self, batch: HeteroData) -> Dict[str, torch.Tensor]:
        pair_time = batch[BUYS].edge_label_time
        inputs = {}
        for t in batch.node_types:
            store = batch[t]
            age = (pair_time[store.batch] - store.time).clamp(min=0)
            age = torch.log1p(age.double() / DAY).float().unsqueeze(1)
            inputs[t] = torch.cat([store.x, age], dim=1)
        inputs[PRODUCT] = torch.cat([inputs[PRODUCT], self.product(batch[PRODUCT].n_id)], dim=1)
        return inputs

    def forward(self, batch: HeteroData) -> torch.Tensor:
        h = self.gnn(self.node_inputs(batch), batch.edge_index_dict)
        index = batch[BUYS].edge_label_index
        return (h[CUSTOMER][index[0]] * h[PRODUCT][index[1]]).sum(dim=1)


# ----------------------------------------------------------------------------------------
# Training and evaluation.


def make_loader(
    data: HeteroData,
    pairs: torch.Tensor,
    times: torch.Tensor,
    batch_size: int,
    negatives: bool,
    seed: int,
    shuffle: bool = False,
) -> LinkNeighborLoader:
    return LinkNeighborLoader(
        data,
        num_neighbors=NUM_NEIGHBORS,
        edge_label_index=(BUYS, pairs),
        edge_label_time=times,
        time_attr="time",
        temporal_strategy="last",  # the latest purchases up to the pair's time
        neg_sampling="binary" if negatives else None,
        batch_size=batch_size,
        shuffle=shuffle,
        seed=seed,
    )


def score_candidates(
    model: PairScorer,
    data: HeteroData,
    candidates: Dict[int, np.ndarray],
    cut: int,
    batch_size: int,
) -> Dict[int, np.ndarray]:
    """The model's score of every (customer, candidate) pair, sampled at the cut time."""
    customers = np.concatenate([np.full(p.size, c) for c, p in candidates.items()])
    products = np.concatenate(list(candidates.values()))
    pairs = torch.from_numpy(np.stack([customers, products]))
    times = torch.full((pairs.shape[1],), cut, dtype=torch.int64)
    loader = make_loader(data, pairs, times, batch_size, negatives=False, seed=0)
    model.eval()
    with torch.no_grad():
        # Without shuffle, the batches keep the pairs' order.
        flat = torch.cat([model(batch) for batch in loader]).numpy()
    scores, start = {}, 0
    for c, p in candidates.items():
        scores[c] = flat[start : start + p.size]
        start += p.size
    return scores


def popularity_scores(
    shop: RelationalGraph, candidates: Dict[int, np.ndarray], cut: int
) -> Dict[int, np.ndarray]:
    """Each candidate's number of sales in the WINDOW before the cut."""
    when = shop.node_time[TRANSACTION]
    recent = (when <= cut) & (when > cut - WINDOW)
    sales = np.bincount(shop.transaction_product[recent], minlength=shop.num_nodes[PRODUCT])
    return {c: sales[p].astype(np.float64) for c, p in candidates.items()}


def main(
    steps: int = 300,
    batch_size: int = 256,
    hidden: int = 32,
    lr: float = 0.01,
    seed: int = 0,
    num_customers: int = 20_000,
    num_products: int = 2_000,
    num_transactions: int = 300_000,
    repeat: float = 0.5,
    eval_customers: int = 200,
    candidates: int = 100,
    torch_threads: int = 1,
) -> Dict[str, object]:
    """Train for `steps` steps and evaluate; returns the losses and both rankings' metrics."""
    train_gnn.set_torch_threads(torch_threads)
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    shop = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    shop = with_repeat_purchases(shop, repeat, seed=seed)
    data = train_pyg.to_hetero_data(shop, train_gnn.make_features(shop, seed=seed))
    cut = shop.time_end - WINDOW

    pairs, times = training_pairs(shop, cut)
    relevant = purchases_between(shop, cut, cut + WINDOW)
    if len(relevant) > eval_customers:
        chosen = rng.choice(np.array(sorted(relevant)), size=eval_customers, replace=False)
        relevant = {int(c): relevant[int(c)] for c in np.sort(chosen)}
    to_rank = candidate_sets(relevant, shop.num_nodes[PRODUCT], candidates, rng)
    print(
        f"graph: {', '.join(f'{data[t].num_nodes:,} {t}' for t in data.node_types)}; "
        f"{pairs.shape[1]:,} training pairs before the cut; {len(relevant):,} customers who "
        f"buy in the {WINDOW // DAY} days after it, each ranking "
        f"{'all' if candidates <= 0 or candidates >= num_products else candidates} products"
    )

    model = PairScorer(data.metadata(), shop.num_nodes[PRODUCT], hidden)
    loader = make_loader(data, pairs, times, batch_size, negatives=True, seed=seed, shuffle=True)

    def batches():
        while True:  # as many epochs as the steps take, each in a new order
            yield from loader

    stream = batches()
    with torch.no_grad():  # the lazy (-1) input sizes are set by a first call
        model(next(stream))
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    loss_fn = nn.BCEWithLogitsLoss()
    losses: List[float] = []
    started = time.perf_counter()
    for batch in itertools.islice(stream, steps):
        model.train()
        optimizer.zero_grad()
        loss = loss_fn(model(batch), batch[BUYS].edge_label)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    elapsed = time.perf_counter() - started

    model_metrics = ranking_metrics(
        score_candidates(model, data, to_rank, cut, 4 * batch_size), to_rank, relevant
    )
    baseline = ranking_metrics(popularity_scores(shop, to_rank, cut), to_rank, relevant)
    tenth = max(1, steps // 10)
    print(
        f"{steps} steps in {elapsed:.1f} s: training loss {np.mean(losses[:tenth]):.4f} -> "
        f"{np.mean(losses[-tenth:]):.4f}"
    )
    for name, metrics in (("model", model_metrics), ("popularity", baseline)):
        figures = ", ".join(f"{key} {value:.3f}" for key, value in metrics.items())
        print(f"{name:>10}: {figures}")
    return {"losses": losses, "model": model_metrics, "popularity": baseline}


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeat", type=float, default=0.5, help="share of repeat purchases")
    parser.add_argument("--eval-customers", type=int, default=200)
    parser.add_argument(
        "--candidates", type=int, default=100, help="products ranked per customer (0: all)"
    )
    parser.add_argument(
        "--torch-threads", type=int, default=1, help="torch's threads for the model (default 1)"
    )
    args = parser.parse_args()
    main(
        args.steps,
        args.batch_size,
        seed=args.seed,
        repeat=args.repeat,
        eval_customers=args.eval_customers,
        candidates=args.candidates,
        torch_threads=args.torch_threads,
    )
