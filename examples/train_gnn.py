"""Train a small heterogeneous GNN on velmora samples, in plain PyTorch, on the CPU.

Task: for a customer at a reference time t, will they buy again within the next 30 days?
The label comes from the customer's transactions in (t, t + 30 days]; the model only sees the
subgraph that velmora samples at time t, which holds no transaction later than t, so nothing
of the answer leaks into the input.

Batches come from `velmora_gnn.NeighborLoader` as plain `HeteroBatch`es of torch tensors, so
neither PyTorch Geometric nor any other graph library is needed (examples/train_pyg.py is the
same loader in a PyG script).

    python examples/train_gnn.py --steps 200

Needs `pip install ".[torch]"` (torch, and tqdm for the progress bar).
"""

from __future__ import annotations

import argparse
import itertools
import sys
import time
from typing import Any, Dict, Iterable, Iterator, List, Tuple

import numpy as np
import torch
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

import velmora_gnn
from velmora_gnn import HeteroBatch

EdgeType = Tuple[str, str, str]

HORIZON = 30 * DAY

MADE_BY = edge_type_key(TRANSACTION_MADE_BY_CUSTOMER)  # a customer's transactions
MAKES = edge_type_key(CUSTOMER_MAKES_TRANSACTION)  # a transaction's customer
BUYS = edge_type_key(TRANSACTION_BUYS_PRODUCT)  # a product's transactions
BOUGHT_IN = edge_type_key(PRODUCT_BOUGHT_IN_TRANSACTION)  # a transaction's product

# Fan-out per hop and edge type. Two hops: a customer's 16 latest transactions up to the
# seed's time, then each transaction's product (and its customer, the seed itself again).
NUM_NEIGHBORS = {
    MADE_BY: [16, 0],
    MAKES: [0, 1],
    BUYS: [0, 0],
    BOUGHT_IN: [0, 1],
}


def to_graph(shop: RelationalGraph, features: Dict[str, np.ndarray]) -> velmora_gnn.Graph:
    """The shop as a `velmora_gnn.Graph`: one edge list per edge type, node times, features.

    The builder sorts every neighbourhood by time; with transaction ids in time order that
    gives the generator's own arrays.
    """
    transactions = np.arange(shop.num_nodes[TRANSACTION])
    customer, product = shop.transaction_customer, shop.transaction_product
    edges = {
        TRANSACTION_MADE_BY_CUSTOMER: (transactions, customer),
        CUSTOMER_MAKES_TRANSACTION: (customer, transactions),
        TRANSACTION_BUYS_PRODUCT: (transactions, product),
        PRODUCT_BOUGHT_IN_TRANSACTION: (product, transactions),
    }
    return velmora_gnn.from_edge_lists(edges, shop.num_nodes, shop.node_time, x=features)


def make_features(graph: RelationalGraph, seed: int = 0) -> Dict[str, np.ndarray]:
    """Simple node features, indexed by global id: a constant for customers, a random
    4-dimensional profile per product and a random log-amount per transaction.

    Nothing here is computed from the whole timeline (a customer's total number of purchases
    would tell the model about purchases after the seed's time); what depends on time, the
    age of every node at the seed's time, the model derives per batch from `HeteroBatch.time`.
    """
    rng = np.random.default_rng(seed)
    return {
        CUSTOMER: np.ones((graph.num_nodes[CUSTOMER], 1), dtype=np.float32),
        PRODUCT: rng.normal(size=(graph.num_nodes[PRODUCT], 4)).astype(np.float32),
        TRANSACTION: rng.normal(3.0, 1.0, (graph.num_nodes[TRANSACTION], 1)).astype(np.float32),
    }


# ----------------------------------------------------------------------------------------
# Seeds and labels.


def make_seeds(graph: RelationalGraph, cutoffs: Iterable[int]):
    """Seeds (customer, time) with labels, for every customer who has bought by each cutoff.

    The label of (c, t) is 1 when c buys again in (t, t + HORIZON]. It is read from the
    transactions after t, which a sample at seed time t never contains.
    """
    customer = graph.transaction_customer
    when = graph.node_time[TRANSACTION] - graph.time_start
    span = graph.time_end - graph.time_start + HORIZON + 1
    # One sorted key per transaction, customer-major, so that "how many purchases did c make
    # up to t" is one searchsorted for all customers at once.
    keys = np.sort(customer * span + when)

    def purchases(customers: np.ndarray, t: int) -> np.ndarray:
        # Clipped, so that a time outside the data cannot reach into the next customer's keys.
        offset = min(max(t - graph.time_start, -1), span - 1)
        upto = np.searchsorted(keys, customers * span + offset, side="right")
        return upto - np.searchsorted(keys, customers * span, side="left")

    customers = np.arange(graph.num_nodes[CUSTOMER], dtype=np.int64)
    nodes, times, labels = [], [], []
    for t in cutoffs:
        active = customers[purchases(customers, t) > 0]
        again = purchases(active, t + HORIZON) > purchases(active, t)
        nodes.append(active)
        times.append(np.full(active.size, t, dtype=np.int64))
        labels.append(again.astype(np.float32))
    return np.concatenate(nodes), np.concatenate(times), np.concatenate(labels)


def recent_purchases(graph: RelationalGraph, customers: np.ndarray, t: int, days: int = 365):
    """Each customer's number of purchases in the `days` days up to t."""
    when = graph.node_time[TRANSACTION]
    recent = (when <= t) & (when > t - days * DAY)
    counts = np.bincount(graph.transaction_customer[recent], minlength=graph.num_nodes[CUSTOMER])
    return counts[customers].astype(np.float64)


def split_cutoffs(graph: RelationalGraph, num_train: int = 8, every: int = 15 * DAY):
    """Training cutoffs, and one evaluation cutoff HORIZON before the end of the data.

    Every training label window closes by the evaluation cutoff, so evaluation asks about a
    future that training never saw.
    """
    evaluation = graph.time_end - HORIZON
    last_train = evaluation - HORIZON
    return [last_train - i * every for i in reversed(range(num_train))], evaluation


# ----------------------------------------------------------------------------------------
# The model: per-edge-type mean aggregation, a linear per node type, sum over edge types.


class HeteroMeanGNN(nn.Module):
    """A two-layer heterogeneous GNN in plain torch, the shape of a hetero GraphSAGE.

    Each layer computes, for every node type t, a linear map of the node's own state plus, for
    every edge type (s, r, t) into it, a linear map of the mean of its sampled s-neighbours'
    states and of log(1 + their count). Messages flow along `edge_index` from row 0 (the drawn
    neighbour) to row 1 (the node it was drawn for), so after two layers a seed has heard from
    two hops of its subgraph. A linear head on the seeds gives one logit per seed.
    """

    def __init__(
        self,
        in_dims: Dict[str, int],
        edge_types: List[EdgeType],
        timed: Iterable[str],
        hidden: int = 32,
        num_layers: int = 2,
        time_unit: int = DAY,
    ):
        super().__init__()
        self.time_unit = time_unit
        self.edge_types = [(s, r, d) for s, r, d in edge_types]
        self.timed = set(timed)
        # Timed node types get one extra input: their age relative to the seed's time.
        self.encode = nn.ModuleDict(
            {t: nn.Linear(d + (t in self.timed), hidden) for t, d in in_dims.items()}
        )
        self.root = nn.ModuleList(
            nn.ModuleDict({t: nn.Linear(hidden, hidden) for t in in_dims})
            for _ in range(num_layers)
        )
        self.neighbor = nn.ModuleList(
            nn.ModuleDict(
                {edge_type_key(e): nn.Linear(hidden, hidden, bias=False) for e in self.edge_types}
            )
            for _ in range(num_layers)
        )
        # A mean forgets how many neighbours there were (how often a customer bought), so
        # each edge type also feeds in log(1 + number of sampled neighbours).
        self.degree = nn.ModuleList(
            nn.ModuleDict(
                {edge_type_key(e): nn.Linear(1, hidden, bias=False) for e in self.edge_types}
            )
            for _ in range(num_layers)
        )
        self.head = nn.Linear(hidden, 1)

    def node_inputs(self, batch: HeteroBatch) -> Dict[str, torch.Tensor]:
        seed_time = batch.seed_time
        assert seed_time is not None, "the model needs batches sampled by time"
        inputs = {}
        for t, x in batch.x.items():
            if t in self.timed:
                age = (seed_time[batch.batch[t]] - batch.time[t]).clamp(min=0)
                age = torch.log1p(age.double() / self.time_unit).float()
                x = torch.cat((x, age.unsqueeze(1)), dim=1)
            inputs[t] = x
        return inputs

    def forward(self, batch: HeteroBatch) -> torch.Tensor:
        h = {t: torch.relu(self.encode[t](x)) for t, x in self.node_inputs(batch).items()}
        for layer, (root, neighbor, degree_of) in enumerate(
            zip(self.root, self.neighbor, self.degree)
        ):
            out = {t: root[t](x) for t, x in h.items()}
            for src, rel, dst in self.edge_types:
                edge_index = batch.edge_index[(src, rel, dst)]
                if edge_index.shape[1] == 0:
                    continue
                messages = h[src].index_select(0, edge_index[0])
                total = h[dst].new_zeros(h[dst].shape).index_add_(0, edge_index[1], messages)
                degree = torch.bincount(edge_index[1], minlength=h[dst].shape[0]).unsqueeze(1)
                key = edge_type_key((src, rel, dst))
                out[dst] = (
                    out[dst]
                    + neighbor[key](total / degree.clamp(min=1))
                    + degree_of[key](torch.log1p(degree.float()))
                )
            last = layer == len(self.root) - 1
            h = out if last else {t: torch.relu(x) for t, x in out.items()}
        return self.head(h[batch.input_type][: batch.batch_size]).squeeze(1)


# ----------------------------------------------------------------------------------------
# Training.


class Progress:
    """A progress bar that shows the loss: tqdm when it is installed, otherwise a plain line
    on stderr every tenth of the way."""

    def __init__(self, total: int, enabled: bool = True, desc: str = "train"):
        self.total, self.enabled, self.desc, self.count = total, enabled, desc, 0
        self.bar = None
        if enabled:
            try:
                # The package itself first: tqdm.auto may be imported already (PyG imports it)
                # where tqdm is blocked by a None in sys.modules.
                import tqdm as _  # noqa: F401
                from tqdm.auto import tqdm
            except ImportError:
                pass
            else:
                self.bar = tqdm(total=total, desc=desc, unit="step")

    def update(self, loss: float) -> None:
        self.count += 1
        if self.bar is not None:
            self.bar.set_postfix(loss=f"{loss:.4f}", refresh=False)
            self.bar.update()
        elif self.enabled and (
            self.count % max(1, self.total // 10) == 0 or self.count == self.total
        ):
            print(
                f"{self.desc}: step {self.count}/{self.total}, loss {loss:.4f}",
                file=sys.stderr,
                flush=True,
            )

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def make_loader(
    graph: velmora_gnn.Graph,
    nodes: np.ndarray,
    times: np.ndarray,
    batch_size: int,
    shuffle: bool = False,
    seed: int = 0,
    **kwargs: Any,
) -> velmora_gnn.NeighborLoader:
    """Batches of (customer, reference time) seeds; `batch.input_id` are the seeds' positions
    in `nodes`, to look up their labels."""
    return velmora_gnn.NeighborLoader(
        graph,
        NUM_NEIGHBORS,
        input_nodes=(CUSTOMER, nodes),
        input_time=times,
        temporal_strategy="last",  # the latest transactions up to the seed's time
        batch_size=batch_size,
        shuffle=shuffle,
        seed=seed,
        output="plain",
        **kwargs,
    )


def auc(scores: torch.Tensor, labels: torch.Tensor) -> float:
    """Area under the ROC curve: the chance that a positive outscores a negative (ties half)."""
    _, inverse, counts = torch.unique(scores, return_inverse=True, return_counts=True)
    ends = counts.cumsum(0)
    ranks = ((ends - counts + 1 + ends).double() / 2)[inverse]  # tied scores share their mean rank
    positive = labels > 0.5
    n_pos, n_neg = int(positive.sum()), int((~positive).sum())
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def set_torch_threads(num_threads: int, say: bool = True) -> None:
    """Sets torch's own thread count for the model, and says so where the user sees it.

    The models of the examples are tiny: on many threads each step spends more on
    synchronisation than on arithmetic, and at torch's default of one thread per core a step
    stalls outright when the cores are busy (an epoch took minutes on a busy 15-core machine).
    """
    torch.set_num_threads(num_threads)
    if not say:
        return
    print(
        f"torch: {num_threads} thread{'s' if num_threads != 1 else ''} for the model "
        f"(--torch-threads; torch's default of one per core stalls a small model on a busy "
        f"machine)"
    )


def main(
    steps: int = 200,
    batch_size: int = 256,
    hidden: int = 32,
    lr: float = 0.01,
    seed: int = 0,
    show_progress: bool = True,
    num_customers: int = 20_000,
    num_products: int = 2_000,
    num_transactions: int = 300_000,
    torch_threads: int = 1,
) -> Dict[str, object]:
    """Train for `steps` steps and evaluate; returns the losses, the held-out figures and the model."""
    set_torch_threads(torch_threads)
    torch.manual_seed(seed)
    shop = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    features = make_features(shop, seed=seed)
    graph = to_graph(shop, features)
    train_cutoffs, eval_cutoff = split_cutoffs(shop)
    train_nodes, train_times, train_y = make_seeds(shop, train_cutoffs)
    eval_nodes, eval_times, eval_y = make_seeds(shop, [eval_cutoff])

    model = HeteroMeanGNN(
        {t: f.shape[1] for t, f in features.items()},
        graph.edge_types,
        timed=graph.node_time,
        hidden=hidden,
    )
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    loss_fn = nn.BCEWithLogitsLoss()
    train_loader = make_loader(
        graph, train_nodes, train_times, batch_size, shuffle=True, seed=seed, drop_last=True
    )
    train_labels = torch.from_numpy(train_y)

    def batches() -> Iterator[HeteroBatch]:
        while True:  # as many epochs as the steps take; each epoch in a new order
            yield from train_loader

    sizes = ", ".join(f"{graph.num_nodes[t]:,} {t}" for t in graph.node_types)
    print(
        f"graph: {sizes}; "
        f"{train_nodes.size:,} training seeds ({train_y.mean():.0%} positive), "
        f"{eval_nodes.size:,} evaluation seeds ({eval_y.mean():.0%} positive)"
    )
    losses = []
    started = time.perf_counter()
    progress = Progress(steps, enabled=show_progress)
    for batch in itertools.islice(batches(), steps):
        model.train()
        optimizer.zero_grad()
        loss = loss_fn(model(batch), train_labels[batch.input_id])
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
        progress.update(losses[-1])
    progress.close()
    elapsed = time.perf_counter() - started

    model.eval()
    with torch.no_grad():
        # Without shuffle, the batches keep the seeds' order.
        scores = torch.cat([model(b) for b in make_loader(graph, eval_nodes, eval_times, 1024)])
    labels = torch.from_numpy(eval_y)
    eval_loss = float(loss_fn(scores, labels))
    eval_auc = auc(scores, labels)
    # What a model without a graph gets: rank customers by their purchases in the last year.
    baseline_auc = auc(torch.from_numpy(recent_purchases(shop, eval_nodes, eval_cutoff)), labels)
    first = np.mean(losses[: max(1, steps // 10)])
    last = np.mean(losses[-max(1, steps // 10) :])
    print(
        f"{steps} steps in {elapsed:.1f} s: training loss {first:.4f} -> {last:.4f}; "
        f"held-out loss {eval_loss:.4f}, AUC {eval_auc:.3f} "
        f"(purchases-in-the-last-year baseline: AUC {baseline_auc:.3f})"
    )
    return {
        "losses": losses,
        "eval_loss": eval_loss,
        "eval_auc": eval_auc,
        "baseline_auc": baseline_auc,
        "model": model,
    }


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--lr", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--customers", type=int, default=20_000)
    parser.add_argument("--products", type=int, default=2_000)
    parser.add_argument("--transactions", type=int, default=300_000)
    parser.add_argument("--no-progress", action="store_true")
    parser.add_argument(
        "--torch-threads", type=int, default=1, help="torch's threads for the model (default 1)"
    )
    args = parser.parse_args()
    main(
        steps=args.steps,
        batch_size=args.batch_size,
        hidden=args.hidden,
        lr=args.lr,
        seed=args.seed,
        show_progress=not args.no_progress,
        num_customers=args.customers,
        num_products=args.products,
        num_transactions=args.transactions,
        torch_threads=args.torch_threads,
    )
