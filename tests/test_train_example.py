"""The PyTorch examples: the training loop, DataLoader workers, the PyG script, the picture.

Skipped when torch is not installed (`pip install ".[torch]"`); the PyG script's test also
needs torch_geometric.
"""

from __future__ import annotations

import ast
import inspect
import pathlib
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import velmora_gnn  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import dataloader_workers as dw  # noqa: E402
import train_gnn  # noqa: E402
from relational_graph import (  # noqa: E402
    DAY,
    EDGE_TYPES,
    RelationalGraph,
    edge_type_key,
    make_relational_graph,
)

SMALL = dict(num_customers=300, num_products=40, num_transactions=6_000)

def batch_arrays(batch: velmora_gnn.HeteroBatch) -> dict:
    """Every tensor of a batch as NumPy, by field and key."""
    out = {"input_id": batch.input_id.numpy(), "seed_time": batch.seed_time.numpy()}
    for name in ("n_id", "batch", "x", "time", "edge_index"):
        out.update({(name, key): t.numpy() for key, t in getattr(batch, name).items()})
    return out


def timeline_graph(purchase_days):
    """One customer and one product; the customer buys on the given days."""
    times = np.array(purchase_days, dtype=np.int64) * DAY
    n = times.size
    keys = [edge_type_key(e) for e in EDGE_TYPES]  # made_by, makes, buys, bought_in
    return RelationalGraph(
        node_types=["customer", "product", "transaction"],
        edge_types=list(EDGE_TYPES),
        colptr=dict(zip(keys, [np.array([0, n]), np.arange(n + 1), np.array([0, n]), np.arange(n + 1)])),
        row=dict(zip(keys, [np.arange(n), np.zeros(n, np.int64), np.arange(n), np.zeros(n, np.int64)])),
        node_time={"customer": np.zeros(1, np.int64), "product": np.zeros(1, np.int64),
                   "transaction": times},
        num_nodes={"customer": 1, "product": 1, "transaction": n},
        time_start=0,
        time_end=200 * DAY,
    )


def test_labels_come_from_the_30_days_after_the_seed_time_only():
    graph = timeline_graph([5, 20, 50])
    cutoffs = [4, 10, 20, 21, 49, 50, 79]
    nodes, times, labels = train_gnn.make_seeds(graph, [c * DAY for c in cutoffs])
    # Day 4: no purchase yet, so no seed. A purchase at the cutoff itself is past, not label;
    # day 50 is still inside (20, 50] and (21, 51]; after day 50 nothing follows.
    assert (times // DAY).tolist() == [10, 20, 21, 49, 50, 79]
    assert labels.tolist() == [1.0, 1.0, 1.0, 1.0, 0.0, 0.0]
    assert nodes.tolist() == [0] * 6


def test_one_training_step_runs_and_learns_nothing_from_the_future(capsys):
    result = train_gnn.main(steps=1, batch_size=64, show_progress=False, **SMALL)
    assert len(result["losses"]) == 1 and np.isfinite(result["losses"][0])
    assert 0.0 <= result["eval_auc"] <= 1.0
    assert "1 steps in" in capsys.readouterr().out

    shop = make_relational_graph(**SMALL, seed=0)
    cutoffs, _ = train_gnn.split_cutoffs(shop)
    nodes, times, y = train_gnn.make_seeds(shop, cutoffs)
    graph = train_gnn.to_graph(shop, train_gnn.make_features(shop))
    # The package builds the generator's own arrays.
    for key in shop.row:
        assert np.array_equal(graph.row[key], shop.row[key]), key
        assert np.array_equal(graph.colptr[key], shop.colptr[key]), key
    batch = next(iter(train_gnn.make_loader(graph, nodes[::7], times[::7], 512)))
    assert batch.time.keys() == set(graph.node_types)
    for t, node_times in batch.time.items():
        assert torch.all(node_times <= batch.seed_time[batch.batch[t]]), t


def test_progress_without_tqdm_prints_the_loss_every_tenth_of_the_way(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    progress = train_gnn.Progress(20)
    for step in range(20):
        progress.update(step / 100)
    progress.close()
    lines = capsys.readouterr().err.splitlines()
    assert lines == [f"train: step {i}/20, loss {(i - 1) / 100:.4f}" for i in range(2, 21, 2)]


def test_workers_sample_the_same_batches_as_the_main_process(tmp_path):
    shop = make_relational_graph(**SMALL, seed=1)
    cutoffs, _ = train_gnn.split_cutoffs(shop)
    nodes, times, _ = train_gnn.make_seeds(shop, cutoffs[-2:])
    folder = dw.save_graph(tmp_path, **SMALL, seed=1)
    in_main = [batch_arrays(b) for b in dw.make_loader(folder, nodes, times, 128, workers=0)]
    loader = dw.make_loader(folder, nodes, times, 128, workers=2)
    in_workers = [batch_arrays(b) for b in loader]
    assert len(in_main) == len(in_workers) == len(loader) > 2
    for a, b in zip(in_main, in_workers):
        assert a.keys() == b.keys()
        for key in a:
            assert np.array_equal(a[key], b[key]), key
    # Every process reads the graph from the files, never a copy of its own.
    mapped = loader.graph
    assert all(isinstance(a, np.memmap) and not a.flags.writeable
               for a in [*mapped.row.values(), *mapped.colptr.values(), *mapped.x.values()])


def test_pyg_script_trains_with_only_the_loader_import_changed():
    pytest.importorskip("torch_geometric")
    from torch.utils.data import DataLoader
    from torch_geometric.loader import NeighborLoader as PyGNeighborLoader

    import train_pyg

    losses = train_pyg.main(steps=30, batch_size=128, **SMALL)
    assert len(losses) == 30 and all(np.isfinite(losses))
    assert np.mean(losses[-10:]) < np.mean(losses[:10])
    # The script is a PyG script: velmora_gnn is imported for NeighborLoader alone, and the
    # loader is called with arguments PyG's NeighborLoader takes.
    tree = ast.parse(inspect.getsource(train_pyg))
    imports = [node for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)
               and node.module and node.module.startswith("velmora")]
    assert [(i.module, [a.name for a in i.names]) for i in imports] == [
        ("velmora_gnn", ["NeighborLoader"])]
    (call,) = [node for node in ast.walk(tree) if isinstance(node, ast.Call)
               and getattr(node.func, "id", None) == "NeighborLoader"]
    accepted = (set(inspect.signature(PyGNeighborLoader).parameters)
                | set(inspect.signature(DataLoader).parameters))
    assert {k.arg for k in call.keywords} <= accepted


def test_draw_subgraph_puts_hop_h_on_ring_h_plus_1(tmp_path):
    pytest.importorskip("matplotlib")
    import draw_subgraph

    path = tmp_path / "subgraph.png"
    run = draw_subgraph.main(str(path))
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    positions, depth, edges = draw_subgraph.radial_layout(run["graph"], run["sample"])
    num_nodes = run["sample"][4]
    for t, counts in num_nodes.items():
        hops = draw_subgraph.hops_of(counts)
        for i, h in enumerate(hops):
            x, y = positions[(t, i)]
            assert depth[(t, i)] == h + 1
            assert np.hypot(x, y) == pytest.approx(h + 1)
    assert len(edges) == sum(int(c.sum()) for c in run["sample"][5].values())
