"""A PyTorch Geometric training script on velmora's loader: only the loader's import changes.

The data is a `HeteroData` as PyG users have it (node features `x`, node times `time`,
`edge_index` per edge type); the model is PyG's `SAGEConv` made heterogeneous with `to_hetero`.
The loader is `velmora_gnn.NeighborLoader`, called with PyG's own arguments: swap the import
back to `torch_geometric.loader` and the script is a plain PyG script.

The task is that of examples/train_gnn.py: will a customer buy again within 30 days of a
reference time? Each seed is a (customer, time) pair; `input_time` gives the times, and the
labels are looked up by `batch["customer"].input_id`, the seeds' positions.

    python examples/train_pyg.py --steps 100

Needs `pip install ".[pyg]"` (torch and torch_geometric).
"""

from __future__ import annotations

import argparse
from typing import Dict, List

import numpy as np
import torch
import train_gnn
from relational_graph import (
    CUSTOMER,
    CUSTOMER_MAKES_TRANSACTION,
    PRODUCT_BOUGHT_IN_TRANSACTION,
    TRANSACTION,
    TRANSACTION_BUYS_PRODUCT,
    TRANSACTION_MADE_BY_CUSTOMER,
    RelationalGraph,
    make_relational_graph,
)
from torch_geometric.data import HeteroData
from torch_geometric.nn import SAGEConv, to_hetero

from velmora_gnn import NeighborLoader  # was: from torch_geometric.loader import NeighborLoader

# Two hops: a customer's 16 latest transactions up to the seed's time, then each transaction's
# product and customer.
NUM_NEIGHBORS = {
    TRANSACTION_MADE_BY_CUSTOMER: [16, 0],
    CUSTOMER_MAKES_TRANSACTION: [0, 1],
    TRANSACTION_BUYS_PRODUCT: [0, 0],
    PRODUCT_BOUGHT_IN_TRANSACTION: [0, 1],
}


def to_hetero_data(shop: RelationalGraph, features: Dict[str, np.ndarray]) -> HeteroData:
    """The shop as PyG stores a graph: row 0 of an edge_index the sources, row 1 the targets."""
    data = HeteroData()
    for node_type in shop.node_types:
        data[node_type].x = torch.from_numpy(features[node_type])
        data[node_type].time = torch.from_numpy(shop.node_time[node_type])
    transactions = torch.arange(shop.num_nodes[TRANSACTION])
    customer = torch.from_numpy(shop.transaction_customer)
    product = torch.from_numpy(shop.transaction_product)
    data[TRANSACTION_MADE_BY_CUSTOMER].edge_index = torch.stack([transactions, customer])
    data[CUSTOMER_MAKES_TRANSACTION].edge_index = torch.stack([customer, transactions])
    data[TRANSACTION_BUYS_PRODUCT].edge_index = torch.stack([transactions, product])
    data[PRODUCT_BOUGHT_IN_TRANSACTION].edge_index = torch.stack([product, transactions])
    return data


class GNN(torch.nn.Module):
    def __init__(self, hidden: int):
        super().__init__()
        self.conv1 = SAGEConv((-1, -1), hidden)
        self.conv2 = SAGEConv((-1, -1), hidden)

    def forward(self, x, edge_index):
        x = self.conv1(x, edge_index).relu()
        return self.conv2(x, edge_index)


def main(
    steps: int = 100,
    batch_size: int = 256,
    hidden: int = 32,
    seed: int = 0,
    num_customers: int = 20_000,
    num_products: int = 2_000,
    num_transactions: int = 300_000,
    torch_threads: int = 1,
) -> List[float]:
    """Train for `steps` steps; returns the training losses."""
    train_gnn.set_torch_threads(torch_threads)
    torch.manual_seed(seed)
    shop = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    data = to_hetero_data(shop, train_gnn.make_features(shop, seed=seed))
    cutoffs, _ = train_gnn.split_cutoffs(shop)
    nodes, times, labels = train_gnn.make_seeds(shop, cutoffs)

    loader = NeighborLoader(
        data,
        num_neighbors=NUM_NEIGHBORS,
        input_nodes=(CUSTOMER, torch.from_numpy(nodes)),
        input_time=torch.from_numpy(times),
        time_attr="time",
        temporal_strategy="last",
        batch_size=batch_size,
        shuffle=True,
    )
    model = to_hetero(GNN(hidden), data.metadata(), aggr="sum")
    head = torch.nn.Linear(hidden, 1)
    y = torch.from_numpy(labels)

    def logits(batch: HeteroData) -> torch.Tensor:
        h = model(batch.x_dict, batch.edge_index_dict)
        return head(h[CUSTOMER][: batch[CUSTOMER].batch_size]).squeeze(1)

    batches = iter(loader)
    with torch.no_grad():  # the lazy (-1) input sizes are set by a first call
        logits(next(batches))
    optimizer = torch.optim.Adam([*model.parameters(), *head.parameters()], lr=0.01)
    losses: List[float] = []
    while len(losses) < steps:
        for batch in batches:
            optimizer.zero_grad()
            loss = torch.nn.functional.binary_cross_entropy_with_logits(
                logits(batch), y[batch[CUSTOMER].input_id]
            )
            loss.backward()
            optimizer.step()
            losses.append(loss.item())
            if len(losses) == steps:
                break
        batches = iter(loader)
    tenth = max(1, steps // 10)
    print(
        f"{steps} steps: training loss {np.mean(losses[:tenth]):.4f} -> "
        f"{np.mean(losses[-tenth:]):.4f}"
    )
    return losses


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--torch-threads", type=int, default=1, help="torch's threads for the model (default 1)"
    )
    args = parser.parse_args()
    main(args.steps, args.batch_size, seed=args.seed, torch_threads=args.torch_threads)
