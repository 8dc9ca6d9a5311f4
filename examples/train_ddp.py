"""Train the heterogeneous GNN of train_gnn.py with DistributedDataParallel, on the CPU.

One process per rank, started by torchrun; gloo carries the gradients:

    torchrun --nproc_per_node 2 examples/train_ddp.py

Rank 0 builds the shop graph once and saves it (with its features, training seeds and labels)
to a folder; the other ranks wait at a barrier, then every rank memory-maps the same files. Each
rank loads its own share of every epoch's seeds with `DistributedNeighborLoader` (PyTorch's
DistributedSampler split, reproducible from the seed and the epoch), samples it in its own
process and DataLoader workers, and DDP averages the gradients. Nothing about sampling crosses
between ranks; only gradients do. After training, every rank scores its share of the held-out
seeds and rank 0 prints the held-out loss and AUC of the whole set.

On several machines, start the same command on each with the rendezvous options (see the
README's "Training on several processes and machines"), and give `--data-dir` a folder on
shared storage (rank 0 writes it) or, with `--per-machine`, on every machine's local disk.

Needs `pip install ".[torch]"`.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional

import numpy as np
import torch
import torch.distributed as dist
import train_gnn
from relational_graph import CUSTOMER, make_relational_graph
from torch import nn
from torch.nn.parallel import DistributedDataParallel

from velmora_gnn import Graph
from velmora_gnn.distributed import DistributedNeighborLoader, load_or_build


def build_shop(args: argparse.Namespace, data_dir: Path) -> Graph:
    """The shop graph with features, plus its seeds and labels in `data_dir/seeds.npz`.

    The seeds file is written before the graph, whose manifest comes last: a folder with a
    complete graph also holds its seeds.
    """
    shop = make_relational_graph(args.customers, args.products, args.transactions, seed=args.seed)
    features = train_gnn.make_features(shop, seed=args.seed)
    train_cutoffs, eval_cutoff = train_gnn.split_cutoffs(shop)
    train_nodes, train_times, train_y = train_gnn.make_seeds(shop, train_cutoffs)
    eval_nodes, eval_times, eval_y = train_gnn.make_seeds(shop, [eval_cutoff])
    baseline = train_gnn.recent_purchases(shop, eval_nodes, eval_cutoff)
    data_dir.mkdir(parents=True, exist_ok=True)
    np.savez(
        data_dir / "seeds.npz",
        train_nodes=train_nodes,
        train_times=train_times,
        train_y=train_y,
        eval_nodes=eval_nodes,
        eval_times=eval_times,
        eval_y=eval_y,
        baseline=baseline,
    )
    return train_gnn.to_graph(shop, features)


def make_loader(
    graph: Graph,
    nodes: np.ndarray,
    times: np.ndarray,
    args: argparse.Namespace,
    *,
    shuffle: bool,
    workers: int,
) -> DistributedNeighborLoader:
    return DistributedNeighborLoader(
        graph,
        num_neighbors=train_gnn.NUM_NEIGHBORS,
        input_nodes=(CUSTOMER, nodes),
        input_time=times,
        temporal_strategy="last",
        batch_size=args.batch_size,
        shuffle=shuffle,
        seed=args.seed,
        num_workers=workers,
        persistent_workers=workers > 0,
        output="plain",
    )


def parameter_digest(model: nn.Module) -> str:
    """A fingerprint of every parameter bit: equal on all ranks when DDP kept them in step."""
    digest = hashlib.sha256()
    for name, value in model.state_dict().items():
        digest.update(name.encode())
        digest.update(value.detach().contiguous().numpy().tobytes())
    return digest.hexdigest()


def main(args: argparse.Namespace) -> Dict[str, object]:
    dist.init_process_group("gloo")
    rank, world_size = dist.get_rank(), dist.get_world_size()
    # The model is tiny: one thread per rank by default, as in train_gnn.py (the ranks are the
    # parallelism).
    train_gnn.set_torch_threads(args.torch_threads, say=rank == 0)
    torch.manual_seed(args.seed)

    data_dir = Path(
        args.data_dir
        or Path(tempfile.gettempdir())
        / (f"velmora-train-ddp-{args.customers}-{args.products}-{args.transactions}-{args.seed}")
    )
    # What the graph and seeds are built from: a folder built from other values is refused.
    params = {
        "customers": args.customers,
        "products": args.products,
        "transactions": args.transactions,
        "seed": args.seed,
    }
    graph = load_or_build(
        data_dir / "graph",
        lambda: build_shop(args, data_dir),
        per_machine=args.per_machine,
        params=params,
    )
    seeds = np.load(data_dir / "seeds.npz")
    train_y = torch.from_numpy(seeds["train_y"])

    model = train_gnn.HeteroMeanGNN(
        {t: int(x.shape[1]) for t, x in graph.x.items()},
        [(src, rel, dst) for src, rel, dst in graph.edge_types],
        timed=graph.node_time,
        hidden=args.hidden,
    )
    # Edge types with a fan-out of 0 in a hop leave some parameters without a gradient.
    ddp = DistributedDataParallel(model, find_unused_parameters=True)
    optimizer = torch.optim.Adam(ddp.parameters(), lr=args.lr)
    loss_fn = nn.BCEWithLogitsLoss()
    loader = make_loader(
        graph, seeds["train_nodes"], seeds["train_times"], args, shuffle=True, workers=args.workers
    )

    steps = (
        len(loader) * args.epochs
        if args.steps is None
        else min(args.steps, len(loader) * args.epochs)
    )
    if rank == 0:
        print(
            f"{world_size} ranks, {args.workers} DataLoader workers each; "
            f"{len(seeds['train_y']):,} training seeds, {len(loader)} batches of "
            f"{args.batch_size} per rank and epoch; {steps} steps",
            flush=True,
        )
    losses: List[float] = []  # this rank's
    mean_losses: List[float] = []  # averaged over the ranks
    seen: Dict[int, List[int]] = {}
    progress = train_gnn.Progress(steps, enabled=rank == 0 and not args.no_progress)
    started = time.perf_counter()
    for epoch in range(args.epochs):
        if len(losses) == steps:
            break
        loader.set_epoch(epoch)
        model.train()
        for batch in loader:
            seen.setdefault(epoch, []).extend(batch.input_id.tolist())
            optimizer.zero_grad()
            loss = loss_fn(ddp(batch), train_y[batch.input_id])
            loss.backward()  # DDP averages the gradients over the ranks here
            optimizer.step()
            mean = loss.detach().clone()
            dist.all_reduce(mean)
            losses.append(loss.item())
            mean_losses.append(mean.item() / world_size)
            progress.update(mean_losses[-1])
            if len(losses) == steps:
                break
    progress.close()
    elapsed = time.perf_counter() - started

    # Held-out: every rank scores its share (in order, padded to equal shares), and the shares
    # are gathered; the padding repeats a few seeds, which the input ids identify.
    model.eval()
    evaluation = make_loader(
        graph, seeds["eval_nodes"], seeds["eval_times"], args, shuffle=False, workers=0
    )
    ids, scores = [], []
    with torch.no_grad():
        for batch in evaluation:
            ids.append(batch.input_id)
            scores.append(model(batch))
    local = torch.stack((torch.cat(ids).double(), torch.cat(scores).double()))
    shares = [torch.empty_like(local) for _ in range(world_size)]
    dist.all_gather(shares, local)
    gathered = torch.cat(shares, dim=1)
    order, first = np.unique(gathered[0].numpy().astype(np.int64), return_index=True)
    all_scores = gathered[1][torch.from_numpy(first)].float()
    labels = torch.from_numpy(seeds["eval_y"])[torch.from_numpy(order)]
    eval_loss = float(loss_fn(all_scores, labels))
    eval_auc = train_gnn.auc(all_scores, labels)
    baseline_auc = train_gnn.auc(torch.from_numpy(seeds["baseline"][order]), labels)
    tenth = max(1, len(mean_losses) // 10)
    if rank == 0:
        print(
            f"{len(losses)} steps in {elapsed:.1f} s on {world_size} ranks: training loss "
            f"{np.mean(mean_losses[:tenth]):.4f} -> {np.mean(mean_losses[-tenth:]):.4f}; "
            f"held-out loss {eval_loss:.4f}, AUC {eval_auc:.3f} over {order.size:,} seeds "
            f"(purchases-in-the-last-year baseline: AUC {baseline_auc:.3f})",
            flush=True,
        )
    record = {
        "rank": rank,
        "world_size": world_size,
        "losses": losses,
        "mean_losses": mean_losses,
        "seen": {str(epoch): ids for epoch, ids in seen.items()},
        "num_train_seeds": int(len(seeds["train_y"])),
        "parameters": parameter_digest(model),
        "eval_loss": eval_loss,
        "eval_auc": eval_auc,
    }
    if args.record:
        Path(args.record).mkdir(parents=True, exist_ok=True)
        (Path(args.record) / f"rank{rank}.json").write_text(json.dumps(record))
    # A gloo thread lets go of the gather's tensors only after the gather has returned, and
    # takes the interpreter lock to do so; the group's end, when DDP lets go of it, waits for
    # that thread while holding the lock, and now and then the process hung there at exit. The
    # barrier's wait, without the lock, lets the thread finish first (a barrier holds no
    # tensors).
    dist.barrier()
    dist.destroy_process_group()
    return record


def parse_args(argv: Optional[List[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--steps", type=int, help="stop after this many steps (every rank)")
    parser.add_argument("--batch-size", type=int, default=256, help="seeds per batch and rank")
    parser.add_argument("--workers", type=int, default=0, help="DataLoader workers per rank")
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--lr", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--customers", type=int, default=20_000)
    parser.add_argument("--products", type=int, default=2_000)
    parser.add_argument("--transactions", type=int, default=300_000)
    parser.add_argument(
        "--data-dir",
        help="folder of the saved graph and seeds (every rank "
        "must see it; default: one in the temporary directory)",
    )
    parser.add_argument(
        "--per-machine",
        action="store_true",
        help="--data-dir is on each "
        "machine's local disk: the first rank of every machine writes it",
    )
    parser.add_argument(
        "--record",
        help="write each rank's losses, seeds seen and parameter "
        "digest to this folder as rank<r>.json",
    )
    parser.add_argument("--no-progress", action="store_true")
    parser.add_argument(
        "--torch-threads", type=int, default=1, help="torch's threads per rank (default 1)"
    )
    return parser.parse_args(argv)


if __name__ == "__main__":
    main(parse_args())
