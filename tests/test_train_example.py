"""The PyTorch examples: HeteroBatch, the training loop, DataLoader workers, the subgraph picture.

Skipped when torch is not installed (`pip install ".[train]"`).
"""

from __future__ import annotations

import pathlib
import pickle
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import velmora  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import dataloader_workers as dw  # noqa: E402
import train_gnn  # noqa: E402
from hetero_batch import HeteroBatch, to_hetero_batch  # noqa: E402
from relational_graph import (  # noqa: E402
    DAY,
    EDGE_TYPES,
    RelationalGraph,
    edge_type_key,
    make_relational_graph,
)

SMALL = dict(num_customers=300, num_products=40, num_transactions=6_000)

# Two customers and three transactions: t0 (time 1) and t1 (time 2) by customer 0, t2 (time 3)
# by customer 1. Both customers are seeds at time 2, so t2 is in customer 1's future.
MADE_BY = ("transaction", "made_by", "customer")
MAKES = ("customer", "makes", "transaction")
TINY = dict(
    node_types=["customer", "transaction"],
    edge_types=[MADE_BY, MAKES],
    colptr={"transaction__made_by__customer": np.array([0, 2, 3]),
            "customer__makes__transaction": np.array([0, 1, 2, 3])},
    row={"transaction__made_by__customer": np.array([0, 1, 2]),
         "customer__makes__transaction": np.array([0, 0, 1])},
    node_time={"customer": np.array([0, 0]), "transaction": np.array([1, 2, 3])},
)
TINY_FEATURES = {"customer": np.array([[10.0], [11.0]], dtype=np.float32),
                 "transaction": np.array([[20.0], [21.0], [22.0]], dtype=np.float32)}


@pytest.fixture
def tiny_batch():
    sampler = velmora.NeighborSampler(**TINY, seed=0)
    out = sampler.sample({"transaction__made_by__customer": np.array([2, 0]),
                          "customer__makes__transaction": np.array([0, 1])},
                         {}, "customer", np.array([0, 1]), np.array([2, 2]))
    batch = to_hetero_batch(out, TINY["edge_types"], "customer", np.array([2, 2]),
                            features=TINY_FEATURES, node_time=TINY["node_time"],
                            y=np.array([1.0, 0.0], dtype=np.float32))
    return out, batch


def assert_batches_equal(a: HeteroBatch, b: HeteroBatch):
    assert a.input_type == b.input_type
    for name in ("n_id", "batch", "x", "time", "edge_index", "num_sampled_nodes",
                 "num_sampled_edges"):
        left, right = getattr(a, name), getattr(b, name)
        assert list(left) == list(right), name
        for key in left:
            assert left[key].dtype == right[key].dtype, (name, key)
            assert torch.equal(left[key], right[key]), (name, key)
    assert torch.equal(a.seed_time, b.seed_time)
    assert (a.y is None and b.y is None) or torch.equal(a.y, b.y)


def test_hetero_batch_fields_on_a_hand_checked_sample(tiny_batch):
    out, batch = tiny_batch
    assert batch.num_seeds == 2
    assert batch.n_id["customer"].tolist() == [0, 1]
    assert batch.n_id["transaction"].tolist() == [0, 1]  # t2 is later than its seed's time
    assert batch.batch["transaction"].tolist() == [0, 0]
    # Row 0 is the drawn neighbour, row 1 the node it was drawn for, both local indices.
    assert batch.edge_index[MADE_BY].tolist() == [[0, 1], [0, 0]]
    assert batch.edge_index[MAKES].tolist() == [[0, 0], [0, 1]]
    assert batch.num_sampled_nodes["transaction"].tolist() == [0, 2, 0]
    assert batch.num_sampled_edges[MAKES].tolist() == [0, 2]
    assert batch.x["transaction"].tolist() == [[20.0], [21.0]]
    assert batch.time["transaction"].tolist() == [1, 2]
    assert batch.y.tolist() == [1.0, 0.0]
    # Node ids and batch vectors are velmora's own arrays, not copies.
    nodes, seeds_of = out[2], out[3]
    for t in TINY["node_types"]:
        assert batch.n_id[t].numpy().ctypes.data == nodes[t].ctypes.data
        assert batch.batch[t].numpy().ctypes.data == seeds_of[t].ctypes.data


def test_a_pickled_batch_is_one_buffer_and_unpacks_equal(tiny_batch):
    _, batch = tiny_batch
    batch.x["empty"] = torch.zeros((0, 3))
    copy = pickle.loads(pickle.dumps(batch))
    assert_batches_equal(copy, batch)
    storages = {t.untyped_storage().data_ptr() for t in [*copy.n_id.values(), *copy.x.values(),
                                                         *copy.edge_index.values()] if t.numel()}
    assert len(storages) == 1
    batch.y = None
    assert pickle.loads(pickle.dumps(batch)).y is None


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

    graph = make_relational_graph(**SMALL, seed=0)
    cutoffs, _ = train_gnn.split_cutoffs(graph)
    nodes, times, y = train_gnn.make_seeds(graph, cutoffs)
    make_batch = train_gnn.BatchSampler(graph, train_gnn.make_features(graph),
                                        train_gnn.NUM_NEIGHBORS)
    batch = make_batch(nodes[::7], times[::7], y[::7])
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
    graph = make_relational_graph(**SMALL, seed=1)
    cutoffs, _ = train_gnn.split_cutoffs(graph)
    nodes, times, y = train_gnn.make_seeds(graph, cutoffs[-2:])
    dw.save_graph(graph, train_gnn.make_features(graph), tmp_path, nodes, times, y)
    dataset = dw.SeedBatches(tmp_path, 128, train_gnn.NUM_NEIGHBORS)
    in_main = list(dw.make_loader(dataset, num_workers=0))
    in_workers = list(dw.make_loader(dataset, num_workers=2))
    assert len(in_main) == len(in_workers) == len(dataset) > 2
    for a, b in zip(in_main, in_workers):
        assert_batches_equal(a, b)
    # The sampler stays behind when the dataset is sent to a worker.
    assert dataset._opened is not None and pickle.loads(pickle.dumps(dataset))._opened is None
    mapped = dw.load_graph(tmp_path)
    assert all(isinstance(a, np.memmap) and not a.flags.writeable for a in mapped["row"].values())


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
