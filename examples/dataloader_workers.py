"""Sample in DataLoader worker processes over one memory-mapped copy of the graph.

A `NeighborSampler` holds the interpreter lock for a whole `sample` call, so sampling in
parallel means sampling in several processes. `velmora_gnn.NeighborLoader(num_workers=N)` runs
N PyTorch DataLoader workers, each with samplers of its own over the graph's arrays. Save the
graph once (`Graph.save`) and load it memory-mapped (`Graph.load`): every worker then reads the
same files through the operating system's page cache instead of holding a copy each, also under
the "spawn" and "forkserver" start methods (the loaded graph pickles as its folder). A graph
held in memory is moved into shared memory instead when such a loader is made (its arrays, such
as `graph.x[t]`, become views of it), so that what the main process changes in place reaches
the workers too. Each batch comes back to the main process as one shared-memory buffer.

    python examples/dataloader_workers.py --workers 4 --steps 100
"""

from __future__ import annotations

import argparse
import itertools
import os
import tempfile
import time
from pathlib import Path
from typing import Any, List, Optional, Union

import numpy as np
import torch
import train_gnn
from relational_graph import make_relational_graph

import velmora_gnn


def save_graph(
    directory: Union[str, Path],
    num_customers: int,
    num_products: int,
    num_transactions: int,
    seed: int = 0,
) -> Path:
    """Generates the shop with its features and writes it as a folder of .npy files."""
    shop = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    graph = train_gnn.to_graph(shop, train_gnn.make_features(shop, seed=seed))
    graph.save(directory)
    return Path(directory)


def make_loader(
    directory: Union[str, Path],
    nodes: np.ndarray,
    times: np.ndarray,
    batch_size: int,
    workers: int,
    seed: int = 0,
    **kwargs: Any,
) -> velmora_gnn.NeighborLoader:
    """A loader over the saved graph, memory-mapped; its workers outlive an epoch."""
    graph = velmora_gnn.Graph.load(directory)  # read-only memory maps
    return train_gnn.make_loader(
        graph,
        nodes,
        times,
        batch_size,
        seed=seed,
        num_workers=workers,
        persistent_workers=workers > 0,
        **kwargs,
    )


def main(
    workers: int = 2,
    steps: int = 50,
    batch_size: int = 256,
    seed: int = 0,
    directory: Optional[str] = None,
    num_customers: int = 20_000,
    num_products: int = 2_000,
    num_transactions: int = 300_000,
    show_progress: bool = True,
) -> List[float]:
    """Train for `steps` steps on batches sampled by `workers` processes; returns the losses."""
    torch.set_num_threads(1)
    torch.manual_seed(seed)
    shop = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    cutoffs, _ = train_gnn.split_cutoffs(shop)
    nodes, times, y = train_gnn.make_seeds(shop, cutoffs)
    labels = torch.from_numpy(y)

    with tempfile.TemporaryDirectory() as tmp:
        folder = save_graph(
            directory or tmp, num_customers, num_products, num_transactions, seed=seed
        )
        loader = make_loader(
            folder, nodes, times, batch_size, workers, seed=seed, shuffle=True, drop_last=True
        )
        graph = loader.graph
        model = train_gnn.HeteroMeanGNN(
            {t: x.shape[1] for t, x in graph.x.items()}, graph.edge_types, timed=graph.node_time
        )
        optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
        loss_fn = torch.nn.BCEWithLogitsLoss()
        losses, edges = [], 0
        started = time.perf_counter()
        batches = (batch for _ in range(steps) for batch in loader)  # epochs, as needed
        progress = train_gnn.Progress(steps, enabled=show_progress)
        for batch in itertools.islice(batches, steps):
            optimizer.zero_grad()
            loss = loss_fn(model(batch), labels[batch.input_id])
            loss.backward()
            optimizer.step()
            losses.append(loss.item())
            edges += sum(int(e.shape[1]) for e in batch.edge_index.values())
            progress.update(losses[-1])
        progress.close()
        elapsed = time.perf_counter() - started
        del batches, loader  # stop the persistent workers before their files go away
    tenth = max(1, steps // 10)
    print(
        f"{workers} workers, {steps} steps in {elapsed:.1f} s ({edges / elapsed:,.0f} sampled "
        f"edges/s): training loss {np.mean(losses[:tenth]):.4f} -> {np.mean(losses[-tenth:]):.4f}"
    )
    return losses


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--dir", help="where to save the graph arrays (default: a temporary directory)"
    )
    parser.add_argument("--no-progress", action="store_true")
    args = parser.parse_args()
    main(
        args.workers,
        args.steps,
        args.batch_size,
        args.seed,
        args.dir,
        show_progress=not args.no_progress,
    )
