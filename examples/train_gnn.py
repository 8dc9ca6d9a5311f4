"""Train a small heterogeneous GNN on velmora samples, in plain PyTorch, on the CPU.

Task: for a customer at a reference time t, will they buy again within the next 30 days?
The label comes from the customer's transactions in (t, t + 30 days]; the model only sees the
subgraph that velmora samples at time t, which holds no transaction later than t, so nothing
of the answer leaks into the input.

    python examples/train_gnn.py --steps 200

Needs `pip install ".[train]"` (torch, and tqdm for the progress bar).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Dict, Iterable, Iterator, List

import numpy as np
import torch
from torch import nn

import velmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
from hetero_batch import EdgeType, HeteroBatch, edge_type_key, to_hetero_batch  # noqa: E402

DAY = 1
HORIZON = 30 * DAY

# Fan-out per hop and edge type. Two hops: a customer's 16 latest transactions before the
# seed's time, then each transaction's product (and its customer, the seed itself again).
NUM_NEIGHBORS = {
    "transaction__of__customer": [16, 0],
    "customer__made__transaction": [0, 1],
    "transaction__of__product": [0, 0],
    "product__in__transaction": [0, 1],
}


# ----------------------------------------------------------------------------------------
# The graph: customers, products and the transactions between them, as per-edge-type CSC.


def to_csc(src: np.ndarray, dst: np.ndarray, num_dst: int, src_time: np.ndarray):
    """colptr/row of the edges src -> dst, each destination's in-neighbours sorted by time.

    Temporal sampling cuts every neighbourhood by binary search, so the order by source time
    within a destination is what makes it exact.
    """
    order = np.lexsort((src_time[src], dst))
    colptr = np.zeros(num_dst + 1, dtype=np.int64)
    np.cumsum(np.bincount(dst, minlength=num_dst), out=colptr[1:])
    return colptr, np.ascontiguousarray(src[order], dtype=np.int64)


def make_graph(num_customers: int = 2000, num_products: int = 200, days: int = 365, seed: int = 0):
    rng = np.random.default_rng(seed)
    signup = rng.integers(0, days * 6 // 10, num_customers)
    # Customers buy at their own rate until they quit: recency and frequency carry the signal.
    rate = rng.gamma(0.8, 0.08, num_customers)
    quit_day = np.minimum(days, signup + rng.exponential(200.0, num_customers)).astype(np.int64)
    counts = rng.poisson(rate * (quit_day - signup))
    txn_customer = np.repeat(np.arange(num_customers), counts)
    txn_time = rng.integers(signup[txn_customer], np.maximum(quit_day, signup + 1)[txn_customer])
    order = np.argsort(txn_time, kind="stable")
    txn_customer, txn_time = txn_customer[order], txn_time[order]
    popularity = rng.zipf(1.5, num_products).astype(np.float64)
    txn_product = rng.choice(num_products, size=txn_customer.size, p=popularity / popularity.sum())
    num_txn = txn_customer.size
    txn = np.arange(num_txn)

    node_time = {
        "customer": signup.astype(np.int64),
        "product": np.zeros(num_products, dtype=np.int64),
        "transaction": txn_time.astype(np.int64),
    }
    edges = {
        ("transaction", "of", "customer"): (txn, txn_customer, num_customers),
        ("customer", "made", "transaction"): (txn_customer, txn, num_txn),
        ("transaction", "of", "product"): (txn, txn_product, num_products),
        ("product", "in", "transaction"): (txn_product, txn, num_txn),
    }
    colptr, row = {}, {}
    for (s, r, d), (src, dst, num_dst) in edges.items():
        key = edge_type_key((s, r, d))
        colptr[key], row[key] = to_csc(src, dst, num_dst, node_time[s])
    features = {
        "customer": np.ones((num_customers, 1), dtype=np.float32),
        "product": rng.normal(size=(num_products, 4)).astype(np.float32),
        "transaction": np.log1p(rng.lognormal(3.0, 1.0, (num_txn, 1))).astype(np.float32),
    }
    return {
        "node_types": ["customer", "product", "transaction"],
        "edge_types": list(edges),
        "colptr": colptr,
        "row": row,
        "node_time": node_time,
        "features": features,
        "transactions": {"customer": txn_customer, "time": txn_time},
        "end_time": days,
    }


# ----------------------------------------------------------------------------------------
# Seeds and labels.


def make_seeds(graph, cutoffs: Iterable[int]):
    """(customer, time, label) for every customer that has bought by each cutoff time."""
    txn = graph["transactions"]
    num_customers = graph["node_time"]["customer"].shape[0]
    span = int(graph["end_time"]) + HORIZON + 1
    # One sorted key per transaction, customer-major, so "how many purchases of c up to t"
    # is one searchsorted for all seeds at once.
    keys = np.sort(txn["customer"].astype(np.int64) * span + txn["time"])

    def bought_by(customer, t):
        return np.searchsorted(keys, customer * span + t, side="right") - np.searchsorted(
            keys, customer * span, side="left"
        )

    customers = np.arange(num_customers, dtype=np.int64)
    nodes, times, labels = [], [], []
    for t in cutoffs:
        active = customers[bought_by(customers, t) > 0]
        y = bought_by(active, t + HORIZON) > bought_by(active, t)
        nodes.append(active)
        times.append(np.full(active.size, t, dtype=np.int64))
        labels.append(y.astype(np.float32))
    return np.concatenate(nodes), np.concatenate(times), np.concatenate(labels)


# ----------------------------------------------------------------------------------------
# The model: per-edge-type mean aggregation, a linear per node type, sum over edge types.


class HeteroMeanGNN(nn.Module):
    def __init__(
        self,
        in_dims: Dict[str, int],
        edge_types: List[EdgeType],
        timed: Iterable[str],
        hidden: int = 32,
        num_layers: int = 2,
    ):
        super().__init__()
        self.edge_types = [tuple(e) for e in edge_types]
        self.timed = set(timed)
        # Timed node types get one extra input: their age relative to the seed's time.
        self.encode = nn.ModuleDict(
            {t: nn.Linear(d + (t in self.timed), hidden) for t, d in in_dims.items()}
        )
        self.root = nn.ModuleList(
            nn.ModuleDict({t: nn.Linear(hidden, hidden) for t in in_dims}) for _ in range(num_layers)
        )
        self.neighbor = nn.ModuleList(
            nn.ModuleDict(
                {edge_type_key(e): nn.Linear(hidden, hidden, bias=False) for e in self.edge_types}
            )
            for _ in range(num_layers)
        )
        self.head = nn.Linear(hidden, 1)

    def node_inputs(self, batch: HeteroBatch) -> Dict[str, torch.Tensor]:
        inputs = {}
        for t, x in batch.x.items():
            if t in self.timed:
                age = batch.seed_time[batch.batch[t]] - batch.time[t]
                x = torch.cat((x, torch.log1p(age.clamp(min=0).float()).unsqueeze(1)), dim=1)
            inputs[t] = x
        return inputs

    def forward(self, batch: HeteroBatch) -> torch.Tensor:
        h = {t: torch.relu(self.encode[t](x)) for t, x in self.node_inputs(batch).items()}
        for layer, (root, neighbor) in enumerate(zip(self.root, self.neighbor)):
            out = {t: root[t](x) for t, x in h.items()}
            for src, rel, dst in self.edge_types:
                edge_index = batch.edge_index[(src, rel, dst)]
                if edge_index.shape[1] == 0:
                    continue
                messages = h[src].index_select(0, edge_index[0])
                total = h[dst].new_zeros(h[dst].shape).index_add_(0, edge_index[1], messages)
                degree = torch.bincount(edge_index[1], minlength=h[dst].shape[0]).clamp_(min=1)
                out[dst] = out[dst] + neighbor[edge_type_key((src, rel, dst))](
                    total / degree.unsqueeze(1)
                )
            last = layer == len(self.root) - 1
            h = out if last else {t: torch.relu(x) for t, x in out.items()}
        return self.head(h[batch.input_type][: batch.num_seeds]).squeeze(1)


# ----------------------------------------------------------------------------------------
# Training.


def progress(iterable: Iterable, total: int, enabled: bool = True):
    """tqdm when it is installed, otherwise a plain line every tenth of the way."""
    if not enabled:
        return iterable
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return _plain_progress(iterable, total)
    return tqdm(iterable, total=total, desc="train", unit="step")


def _plain_progress(iterable: Iterable, total: int) -> Iterator:
    every = max(1, total // 10)
    for i, item in enumerate(iterable, 1):
        yield item
        if i % every == 0 or i == total:
            print(f"train: step {i}/{total}", file=sys.stderr, flush=True)


class BatchSampler:
    """Samples a HeteroBatch for any slice of the seed arrays."""

    def __init__(self, graph, num_neighbors: Dict[str, List[int]], seed: int = 0):
        self.graph = graph
        self.sampler = velmora.NeighborSampler(
            graph["node_types"],
            graph["edge_types"],
            graph["colptr"],
            graph["row"],
            graph["node_time"],
            seed=seed,
        )
        self.num_neighbors = {k: np.asarray(v, dtype=np.int64) for k, v in num_neighbors.items()}

    def __call__(self, seed_node, seed_time, y=None) -> HeteroBatch:
        out = self.sampler.sample(self.num_neighbors, {}, "customer", seed_node, seed_time)
        return to_hetero_batch(
            out,
            self.graph["edge_types"],
            "customer",
            seed_time,
            features=self.graph["features"],
            node_time=self.graph["node_time"],
            y=y,
        )


def auc(scores: torch.Tensor, labels: torch.Tensor) -> float:
    """Area under the ROC curve: the chance that a positive outranks a negative."""
    ranks = torch.empty_like(scores)
    ranks[scores.argsort()] = torch.arange(1, scores.numel() + 1, dtype=scores.dtype)
    positive = labels > 0.5
    n_pos, n_neg = int(positive.sum()), int((~positive).sum())
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def main(
    steps: int = 200,
    batch_size: int = 256,
    hidden: int = 32,
    lr: float = 0.01,
    seed: int = 0,
    show_progress: bool = True,
    graph=None,
) -> Dict[str, object]:
    # The model is tiny: on many threads each step spends more on synchronisation than on
    # arithmetic (and stalls outright when the cores are busy), so train on one.
    torch.set_num_threads(1)
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    graph = graph if graph is not None else make_graph(seed=seed)
    end = int(graph["end_time"])
    # Train on cutoffs whose 30-day label windows close before the evaluation cutoff, so the
    # evaluation labels are future to everything the model was trained on.
    eval_cutoff = end - HORIZON
    train_nodes, train_times, train_y = make_seeds(
        graph, range(eval_cutoff - 8 * 15, eval_cutoff - HORIZON + 1, 15)
    )
    eval_nodes, eval_times, eval_y = make_seeds(graph, [eval_cutoff])

    make_batch = BatchSampler(graph, NUM_NEIGHBORS, seed=seed)
    model = HeteroMeanGNN(
        {t: f.shape[1] for t, f in graph["features"].items()},
        graph["edge_types"],
        timed=graph["node_time"],
        hidden=hidden,
    )
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    loss_fn = nn.BCEWithLogitsLoss()

    def batches() -> Iterator[HeteroBatch]:
        while True:
            order = rng.permutation(train_nodes.size)
            for start in range(0, order.size - batch_size + 1, batch_size):
                idx = order[start : start + batch_size]
                yield make_batch(train_nodes[idx], train_times[idx], train_y[idx])

    sizes = ", ".join(f"{graph['node_time'][t].size} {t}" for t in graph["node_types"])
    print(
        f"graph: {sizes}; "
        f"{train_nodes.size} training seeds ({train_y.mean():.0%} positive), "
        f"{eval_nodes.size} evaluation seeds ({eval_y.mean():.0%} positive)"
    )
    losses = []
    started = time.perf_counter()
    bar = progress(zip(range(steps), batches()), total=steps, enabled=show_progress)
    for step, batch in bar:
        model.train()
        optimizer.zero_grad()
        loss = loss_fn(model(batch), batch.y)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
        if hasattr(bar, "set_postfix"):
            bar.set_postfix(loss=f"{losses[-1]:.4f}")
    elapsed = time.perf_counter() - started

    model.eval()
    with torch.no_grad():
        scores = torch.cat(
            [
                model(make_batch(eval_nodes[i : i + 1024], eval_times[i : i + 1024]))
                for i in range(0, eval_nodes.size, 1024)
            ]
        )
    labels = torch.from_numpy(eval_y)
    eval_loss = float(loss_fn(scores, labels))
    eval_auc = auc(scores, labels)
    first = np.mean(losses[: max(1, steps // 10)])
    last = np.mean(losses[-max(1, steps // 10) :])
    print(
        f"{steps} steps in {elapsed:.1f} s: training loss {first:.4f} -> {last:.4f}; "
        f"held-out loss {eval_loss:.4f}, AUC {eval_auc:.3f}"
    )
    return {"losses": losses, "eval_loss": eval_loss, "eval_auc": eval_auc, "model": model}


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--lr", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-progress", action="store_true")
    args = parser.parse_args()
    main(
        steps=args.steps,
        batch_size=args.batch_size,
        hidden=args.hidden,
        lr=args.lr,
        seed=args.seed,
        show_progress=not args.no_progress,
    )
