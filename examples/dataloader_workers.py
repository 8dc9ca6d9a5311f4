"""Sample in PyTorch DataLoader worker processes over one memory-mapped copy of the graph.

A `NeighborSampler` cannot be pickled and holds the interpreter lock for a whole `sample`
call, so sampling in parallel means sampling in several processes. Each worker builds its own
sampler in `worker_init_fn` over arrays opened with `numpy.load(..., mmap_mode="r")`: the
graph is saved once with `numpy.save`, and every worker maps the same file. velmora reads
read-only, C-contiguous int64 memory maps in place, so the workers share the graph through
the operating system's page cache instead of holding a copy each. Workers return finished
`HeteroBatch`es, whose tensors reach the main process through shared memory.

    python examples/dataloader_workers.py --workers 4 --steps 100
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import torch
from torch.utils.data import DataLoader, Dataset, get_worker_info

import velmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import train_gnn  # noqa: E402
from hetero_batch import HeteroBatch, to_hetero_batch  # noqa: E402
from relational_graph import CUSTOMER, RelationalGraph, make_relational_graph  # noqa: E402

GRAPH_ARRAYS = ("colptr", "row", "node_time", "features")


def save_graph(graph: RelationalGraph, features, directory, seed_node, seed_time, y=None) -> Path:
    """Write the graph arrays, features and seeds as .npy files, plus a small JSON index."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    groups = {"colptr": graph.colptr, "row": graph.row, "node_time": graph.node_time,
              "features": features}
    index = {"node_types": list(graph.node_types), "edge_types": [list(e) for e in graph.edge_types]}
    for group, arrays in groups.items():
        index[group] = list(arrays)
        for key, array in arrays.items():
            np.save(directory / f"{group}.{key}.npy", np.ascontiguousarray(array))
    seeds = {"seed_node": seed_node, "seed_time": seed_time}
    if y is not None:
        seeds["y"] = y
    for name, array in seeds.items():
        np.save(directory / f"{name}.npy", np.ascontiguousarray(array))
    (directory / "graph.json").write_text(json.dumps(index, indent=1))
    return directory


def load_graph(directory) -> Dict[str, Any]:
    """The saved graph, each array memory-mapped (read-only) rather than read into memory."""
    directory = Path(directory)
    index = json.loads((directory / "graph.json").read_text())
    graph = {
        "node_types": index["node_types"],
        "edge_types": [tuple(e) for e in index["edge_types"]],
    }
    for group in GRAPH_ARRAYS:
        graph[group] = {
            key: np.load(directory / f"{group}.{key}.npy", mmap_mode="r")
            for key in index[group]
        }
    return graph


class SeedBatches(Dataset):
    """Item i is the sampled `HeteroBatch` of the i-th slice of `batch_size` seeds.

    The dataset holds only a directory name and a few numbers, so it pickles cheaply into
    workers (also under the "spawn" and "forkserver" start methods); the sampler and the
    memory maps are opened in each process by `open`.
    """

    def __init__(
        self,
        directory,
        batch_size: int,
        num_neighbors: Dict[str, List[int]],
        entity_table: str = CUSTOMER,
        seed: int = 0,
    ):
        self.directory = str(directory)
        self.batch_size = batch_size
        self.num_neighbors = {k: list(v) for k, v in num_neighbors.items()}
        self.entity_table = entity_table
        self.seed = seed
        self.num_seeds = int(np.load(Path(directory) / "seed_node.npy", mmap_mode="r").shape[0])
        self._opened: Optional[Tuple[Dict[str, Any], velmora.NeighborSampler, dict, dict]] = None

    def open(self, worker_id: int = 0) -> None:
        """Map the graph and build this process's sampler (its own random stream)."""
        directory = Path(self.directory)
        graph = load_graph(directory)
        sampler = velmora.NeighborSampler(
            graph["node_types"],
            graph["edge_types"],
            graph["colptr"],
            graph["row"],
            graph["node_time"],
            seed=self.seed + worker_id,
        )
        seeds = {
            name: np.load(directory / f"{name}.npy", mmap_mode="r")
            for name in ("seed_node", "seed_time", "y")
            if (directory / f"{name}.npy").exists()
        }
        fanouts = {k: np.asarray(v, dtype=np.int64) for k, v in self.num_neighbors.items()}
        self._opened = (graph, sampler, seeds, fanouts)

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_opened"] = None  # a sampler cannot be pickled; each worker opens its own
        return state

    def __len__(self) -> int:
        return -(-self.num_seeds // self.batch_size)

    def __getitem__(self, i: int) -> HeteroBatch:
        if self._opened is None:  # num_workers=0: sample in the main process
            self.open()
        assert self._opened is not None
        graph, sampler, seeds, fanouts = self._opened
        if not 0 <= i < len(self):
            raise IndexError(i)
        part = slice(i * self.batch_size, min((i + 1) * self.batch_size, self.num_seeds))
        seed_node, seed_time = seeds["seed_node"][part], seeds["seed_time"][part]
        out = sampler.sample(fanouts, {}, self.entity_table, seed_node, seed_time)
        y = seeds["y"][part] if "y" in seeds else None
        return to_hetero_batch(
            out,
            graph["edge_types"],
            self.entity_table,
            seed_time,
            features=graph["features"],
            node_time=graph["node_time"],
            y=y,
        )


def worker_init_fn(worker_id: int) -> None:
    get_worker_info().dataset.open(worker_id)


def make_loader(dataset: SeedBatches, num_workers: int, shuffle: bool = False, **kwargs):
    """Items are whole batches already, so the loader does no batching of its own."""
    return DataLoader(
        dataset,
        batch_size=None,
        shuffle=shuffle,
        num_workers=num_workers,
        worker_init_fn=worker_init_fn if num_workers > 0 else None,
        persistent_workers=num_workers > 0,
        **kwargs,
    )


def main(
    workers: int = 2,
    steps: int = 50,
    batch_size: int = 256,
    seed: int = 0,
    directory=None,
    num_customers: int = 20_000,
    num_products: int = 2_000,
    num_transactions: int = 300_000,
    show_progress: bool = True,
):
    """Train for `steps` steps on batches sampled by `workers` processes; returns the losses."""
    torch.set_num_threads(1)
    torch.manual_seed(seed)
    graph = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    features = train_gnn.make_features(graph, seed=seed)
    cutoffs, _ = train_gnn.split_cutoffs(graph)
    nodes, times, y = train_gnn.make_seeds(graph, cutoffs)
    order = np.random.default_rng(seed).permutation(nodes.size)

    with tempfile.TemporaryDirectory() as tmp:
        directory = save_graph(graph, features, directory or tmp, nodes[order], times[order], y[order])
        del graph, features  # from here on, every process reads the files
        dataset = SeedBatches(directory, batch_size, train_gnn.NUM_NEIGHBORS, seed=seed)
        loader = make_loader(
            dataset, workers, shuffle=True, generator=torch.Generator().manual_seed(seed)
        )
        mapped = load_graph(directory)
        model = train_gnn.HeteroMeanGNN(
            {t: f.shape[1] for t, f in mapped["features"].items()},
            mapped["edge_types"],
            timed=mapped["node_time"],
        )
        del mapped
        optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
        loss_fn = torch.nn.BCEWithLogitsLoss()
        losses, edges = [], 0
        started = time.perf_counter()
        batches = (batch for _ in range(steps) for batch in loader)  # epochs, as needed
        progress = train_gnn.Progress(steps, enabled=show_progress)
        for batch in itertools.islice(batches, steps):
            optimizer.zero_grad()
            loss = loss_fn(model(batch), batch.y)
            loss.backward()
            optimizer.step()
            losses.append(loss.item())
            edges += batch.num_edges()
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
    parser.add_argument("--dir", help="where to save the graph arrays (default: a temporary directory)")
    parser.add_argument("--no-progress", action="store_true")
    args = parser.parse_args()
    main(args.workers, args.steps, args.batch_size, args.seed, args.dir,
         show_progress=not args.no_progress)
