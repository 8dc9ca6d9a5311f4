"""Product recommendation on the shop graph: two towers over bidirectional temporal subgraphs.

Which products should the shop show a customer for the next 30 days? A PyTorch Geometric
script on `velmora_gnn.LinkNeighborLoader` with `subgraph_type="bidirectional"`: every sampled
edge is joined with its reversal, so messages flow both ways over the sampled subgraph (the
seed tells its neighbours about itself, and they answer), as RelBench's recommendation models
sample. Training pairs are the purchases before a cut time, each sampled one second before its
purchase, with 'triplet' negatives: one random product per pair, ranked below the bought one by
a BPR loss.

The model has two towers on one heterogeneous network (three layers of PyG's `SAGEConv`
through `to_hetero`): a customer's vector comes from the customer's subgraph, a product's
vector from the product's, and a pair's score is their dot product. So, unlike
examples/link_prediction.py, which scores every (customer, candidate) pair from the pair's own
subgraphs, evaluation here computes one vector per customer and per product at the cut time
(with `velmora_gnn.NeighborLoader`, which samples the same subgraph as one end of a pair) and
ranks the whole catalogue for each customer: MAP@10 and recall@10 of the products the customer buys
in the 30 days after the cut, beside a popularity baseline (sales in the 30 days before).

The shop is the one of examples/link_prediction.py: the generator's graph with a share of
repeat purchases (--repeat).

    python examples/recommend.py --steps 300
    python examples/recommend.py --steps 300 --subgraph-type directional   # to compare

Needs `pip install ".[pyg]"` (torch and torch_geometric).
"""

from __future__ import annotations

import argparse
import itertools
import time
from typing import Dict, List, Tuple

import link_prediction as lp
import numpy as np
import torch
import train_gnn
import train_pyg
from relational_graph import CUSTOMER, DAY, PRODUCT, make_relational_graph
from torch import nn
from torch_geometric.data import HeteroData
from torch_geometric.nn import SAGEConv, to_hetero

from velmora_gnn import LinkNeighborLoader, NeighborLoader

# Three layers: on these fan-outs the second hop walks every first-hop edge back (to a
# transaction's customer and product), so the reversed edges that a bidirectional subgraph adds
# change a seed's vector only from the third layer on.
LAYERS = 3


class GNN(nn.Module):
    def __init__(self, hidden: int, num_layers: int):
        super().__init__()
        self.convs = nn.ModuleList(SAGEConv((-1, -1), hidden) for _ in range(num_layers))

    def forward(self, x, edge_index):
        for i, conv in enumerate(self.convs):
            x = conv(x, edge_index)
            if i < len(self.convs) - 1:
                x = x.relu()
        return x


def seed_times(batch: HeteroData) -> torch.Tensor:
    """The reference time of each subgraph of a batch (a pair's, or a seed's)."""
    for t in batch.node_types:
        if "seed_time" in batch[t]:
            return batch[t].seed_time
    raise ValueError("the batch has no seed_time: it was not sampled by time")


class TwoTower(nn.Module):
    """Vectors for the nodes of a batch: features, age at the subgraph's time and, for
    products, a learnt embedding of the id, through two SAGE layers."""

    def __init__(
        self,
        metadata: Tuple[List[str], List[Tuple[str, str, str]]],
        num_products: int,
        hidden: int,
        num_layers: int = LAYERS,
    ):
        super().__init__()
        self.product = nn.Embedding(num_products, hidden)
        self.gnn = to_hetero(GNN(hidden, num_layers), metadata, aggr="sum")

    def forward(self, batch: HeteroData) -> Dict[str, torch.Tensor]:
        reference = seed_times(batch)
        inputs = {}
        for t in batch.node_types:
            store = batch[t]
            age = (reference[store.batch] - store.time).clamp(min=0)
            age = torch.log1p(age.double() / DAY).float().unsqueeze(1)
            inputs[t] = torch.cat([store.x, age], dim=1)
        inputs[PRODUCT] = torch.cat([inputs[PRODUCT], self.product(batch[PRODUCT].n_id)], dim=1)
        return self.gnn(inputs, batch.edge_index_dict)


def bpr_loss(h: Dict[str, torch.Tensor], batch: HeteroData) -> torch.Tensor:
    """Bayesian personalised ranking: the bought product should outscore the negative."""
    customer = h[CUSTOMER][batch[CUSTOMER].src_index]
    positive = (customer * h[PRODUCT][batch[PRODUCT].dst_pos_index]).sum(dim=1)
    negative = (customer * h[PRODUCT][batch[PRODUCT].dst_neg_index]).sum(dim=1)
    return -torch.nn.functional.logsigmoid(positive - negative).mean()


def vectors(
    model: TwoTower,
    data: HeteroData,
    node_type: str,
    nodes: np.ndarray,
    at: int,
    subgraph_type: str,
    batch_size: int,
) -> torch.Tensor:
    """One vector per node of `nodes`, from its subgraph sampled at time `at`."""
    loader = NeighborLoader(
        data,
        num_neighbors=lp.NUM_NEIGHBORS,
        input_nodes=(node_type, torch.from_numpy(nodes)),
        input_time=torch.full((nodes.size,), at, dtype=torch.int64),
        time_attr="time",
        temporal_strategy="last",
        subgraph_type=subgraph_type,
        batch_size=batch_size,
    )
    model.eval()
    with torch.no_grad():
        # Without shuffle, the batches keep the nodes' order; the seeds come first.
        return torch.cat([model(b)[node_type][: b[node_type].batch_size] for b in loader])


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
    eval_customers: int = 1_000,
    subgraph_type: str = "bidirectional",
    torch_threads: int = 1,
) -> Dict[str, object]:
    """Train for `steps` steps and rank the catalogue for customers after the cut; returns
    the losses and both rankings' metrics."""
    train_gnn.set_torch_threads(torch_threads)
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    shop = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    shop = lp.with_repeat_purchases(shop, repeat, seed=seed)
    data = train_pyg.to_hetero_data(shop, train_gnn.make_features(shop, seed=seed))
    cut = shop.time_end - lp.WINDOW

    pairs, times = lp.training_pairs(shop, cut)
    relevant = lp.purchases_between(shop, cut, cut + lp.WINDOW)
    if len(relevant) > eval_customers:
        chosen = rng.choice(np.array(sorted(relevant)), size=eval_customers, replace=False)
        relevant = {int(c): relevant[int(c)] for c in np.sort(chosen)}
    print(
        f"graph: {', '.join(f'{data[t].num_nodes:,} {t}' for t in data.node_types)}; "
        f"{pairs.shape[1]:,} training pairs before the cut; {len(relevant):,} customers who "
        f"buy in the {lp.WINDOW // DAY} days after it; subgraph_type={subgraph_type!r}"
    )

    model = TwoTower(data.metadata(), shop.num_nodes[PRODUCT], hidden)
    loader = LinkNeighborLoader(
        data,
        num_neighbors=lp.NUM_NEIGHBORS,
        edge_label_index=(lp.BUYS, pairs),
        edge_label_time=times,
        time_attr="time",
        temporal_strategy="last",
        subgraph_type=subgraph_type,
        neg_sampling="triplet",
        batch_size=batch_size,
        shuffle=True,
        seed=seed,
    )

    def batches():
        while True:  # as many epochs as the steps take, each in a new order
            yield from loader

    stream = batches()
    with torch.no_grad():  # the lazy (-1) input sizes are set by a first call
        model(next(stream))
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    losses: List[float] = []
    started = time.perf_counter()
    for batch in itertools.islice(stream, steps):
        model.train()
        optimizer.zero_grad()
        loss = bpr_loss(model(batch), batch)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    elapsed = time.perf_counter() - started

    customers = np.array(list(relevant), dtype=np.int64)
    catalogue = np.arange(shop.num_nodes[PRODUCT])
    scores = (
        vectors(model, data, CUSTOMER, customers, cut, subgraph_type, 4 * batch_size)
        @ vectors(model, data, PRODUCT, catalogue, cut, subgraph_type, 4 * batch_size).T
    ).numpy()
    everything = {c: catalogue for c in relevant}
    model_metrics = lp.ranking_metrics(
        {c: scores[i] for i, c in enumerate(relevant)}, everything, relevant
    )
    baseline = lp.ranking_metrics(lp.popularity_scores(shop, everything, cut), everything, relevant)
    tenth = max(1, steps // 10)
    print(
        f"{steps} steps in {elapsed:.1f} s: BPR loss {np.mean(losses[:tenth]):.4f} -> "
        f"{np.mean(losses[-tenth:]):.4f}; ranking all {catalogue.size:,} products"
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
    parser.add_argument("--eval-customers", type=int, default=1_000)
    parser.add_argument(
        "--subgraph-type", choices=["bidirectional", "directional"], default="bidirectional"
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
        subgraph_type=args.subgraph_type,
        torch_threads=args.torch_threads,
    )
