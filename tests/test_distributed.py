"""Training under torch.distributed: each rank's share of the seeds, and two gloo ranks training.

The split tests build every rank's loader in this process (a rank and world size need no
process group); the training test forks two ranks that run examples/train_ddp.py over gloo on
the loopback interface. Skipped without torch.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import socket
import sys
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from conftest import CYCLE_GRAPH  # noqa: E402
from torch.utils.data import DistributedSampler  # noqa: E402

from velmora_gnn import Graph  # noqa: E402
from velmora_gnn.distributed import DistributedNeighborLoader, load_or_build  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def cycle_graph() -> Graph:
    return Graph(
        CYCLE_GRAPH["node_types"],
        CYCLE_GRAPH["edge_types"],
        {"n": 6},
        CYCLE_GRAPH["colptr"],
        CYCLE_GRAPH["row"],
    )


def cycle_loader(rank, world_size, num_seeds=6, **kwargs):
    """Random draws on the six-node ring (one neighbour, then one of its neighbours), so that
    a batch shows which sampler seed made it. Seed position i is node i % 6."""
    options = dict(
        input_nodes=("n", np.arange(num_seeds) % 6), disjoint=True, batch_size=2, output="plain"
    )
    options.update(kwargs)
    return DistributedNeighborLoader(
        cycle_graph(), [1, 1], rank=rank, world_size=world_size, **options
    )


def pass_over(loader):
    """One pass as plain lists: the seeds' positions, and each batch's nodes and edges."""
    return [
        (b.input_id.tolist(), b.n_id["n"].tolist(), b.edge_index[("n", "next", "n")].tolist())
        for b in loader
    ]


def positions(batches):
    return [p for ids, _, _ in batches for p in ids]


@pytest.mark.parametrize(
    "num_seeds, world_size, uneven, shuffle",
    [
        pytest.param(12, 3, "pad", True, id="even-shuffled"),
        pytest.param(13, 4, "pad", True, id="padded-shuffled"),
        pytest.param(13, 4, "drop", True, id="dropped-shuffled"),
        pytest.param(7, 2, "pad", False, id="padded-in-order"),
        pytest.param(3, 4, "pad", True, id="fewer-seeds-than-ranks"),
    ],
)
def test_ranks_split_each_epoch_as_distributed_sampler(num_seeds, world_size, uneven, shuffle):
    loaders = [
        cycle_loader(r, world_size, num_seeds, shuffle=shuffle, uneven=uneven, seed=5)
        for r in range(world_size)
    ]
    for epoch in (0, 1, 7):  # two passes, then one after set_epoch(7)
        if epoch == 7:
            for loader in loaders:
                loader.set_epoch(7)
        shares = []
        for rank, loader in enumerate(loaders):
            split = DistributedSampler(
                range(num_seeds),
                num_replicas=world_size,
                rank=rank,
                shuffle=shuffle,
                seed=5,
                drop_last=uneven == "drop",
            )
            split.set_epoch(epoch)
            share = positions(pass_over(loader))
            assert share == list(split)
            shares.append(share)
        # Equal shares, so that every rank runs as many steps as the others.
        assert len({len(share) for share in shares}) == 1
        seen = [p for share in shares for p in share]
        if uneven == "pad":
            assert sorted(set(seen)) == list(range(num_seeds))
            assert len(seen) == -(-num_seeds // world_size) * world_size
        else:
            assert len(set(seen)) == len(seen) == num_seeds - num_seeds % world_size


def test_batches_depend_on_seed_epoch_and_rank_only():
    # Epoch 2 reached by two passes, by set_epoch on a fresh loader, and with two workers.
    walked = cycle_loader(1, 2, 12, shuffle=True, seed=9)
    pass_over(walked), pass_over(walked)
    resumed = cycle_loader(1, 2, 12, shuffle=True, seed=9)
    resumed.set_epoch(2)
    workers = cycle_loader(1, 2, 12, shuffle=True, seed=9, num_workers=2)
    workers.set_epoch(2)
    reference = pass_over(walked)
    assert pass_over(resumed) == reference
    assert pass_over(workers) == reference
    assert walked.epoch == resumed.epoch == 3
    # Another job seed gives other draws; on the ring every pair of draws is a path, so
    # compare the edges the batches sampled.
    other = cycle_loader(1, 2, 12, shuffle=True, seed=10)
    other.set_epoch(2)
    assert pass_over(other) != reference


def test_ranks_draw_from_streams_of_their_own():
    # Both ranks sample the same node (every seed is node 0) at the same batch indices: with
    # one shared stream their draws would be identical batch for batch.
    draws = []
    for rank in (0, 1):
        loader = cycle_loader(rank, 2, 40, input_nodes=("n", np.zeros(40, dtype=np.int64)))
        draws.append([nodes for _, nodes, _ in pass_over(loader)])
    assert draws[0] != draws[1]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        pytest.param(
            {}, RuntimeError, "there is no torch.distributed process group", id="no-rank-no-group"
        ),
        pytest.param(
            dict(rank=2, world_size=2),
            ValueError,
            "rank must lie in [0, world_size)",
            id="rank-out-of-range",
        ),
        pytest.param(
            dict(rank=0, world_size=2, uneven="round"),
            ValueError,
            "uneven must be 'pad' or 'drop'",
            id="uneven",
        ),
        pytest.param(
            dict(rank=0, world_size=2, sampler=range(6)),
            ValueError,
            "takes no sampler",
            id="sampler",
        ),
        pytest.param(
            dict(rank=0, world_size=2, seed=None),
            TypeError,
            "seed must be an integer",
            id="seed-none",
        ),
    ],
)
def test_refuses_what_would_split_wrongly(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        DistributedNeighborLoader(cycle_graph(), [1], input_nodes="n", disjoint=True, **kwargs)


def test_load_or_build_builds_once_then_maps(tmp_path):
    calls = []

    def build():
        calls.append(1)
        return cycle_graph()

    first = load_or_build(tmp_path / "g", build)
    second = load_or_build(tmp_path / "g", build)
    assert calls == [1]
    for graph in (first, second):
        assert isinstance(graph.row["n__next__n"], np.memmap)
        np.testing.assert_array_equal(graph.row["n__next__n"], CYCLE_GRAPH["row"]["n__next__n"])


def build_in_turn(folder, builds, both_building, start, results):
    """One of two processes (jobs) building one folder at once. A build waits a moment for the
    other process's build to start too: both would build if nothing kept them apart."""
    import threading

    def build():
        builds.put(os.getpid())
        with contextlib.suppress(threading.BrokenBarrierError):
            both_building.wait(timeout=1.0)
        return cycle_graph()

    try:
        start.wait()
        graph = load_or_build(folder, build)
        results.put((graph.row["n__next__n"].tolist(), graph.colptr["n__next__n"].tolist()))
    except BaseException as error:
        results.put(repr(error))
        raise


def test_two_jobs_building_one_folder_build_once(tmp_path):
    import multiprocessing

    context = multiprocessing.get_context("fork")
    builds, results = context.Queue(), context.Queue()
    both_building, start = context.Barrier(2), context.Barrier(2)
    jobs = [
        context.Process(
            target=build_in_turn, args=(tmp_path / "g", builds, both_building, start, results)
        )
        for _ in range(2)
    ]
    for job in jobs:
        job.start()
    got = [results.get(timeout=60) for _ in jobs]
    for job in jobs:
        job.join()
    expected = (
        CYCLE_GRAPH["row"]["n__next__n"].tolist(),
        CYCLE_GRAPH["colptr"]["n__next__n"].tolist(),
    )
    assert got == [expected, expected]
    assert [job.exitcode for job in jobs] == [0, 0]
    assert builds.get(timeout=1) in {job.pid for job in jobs}
    assert builds.empty(), "both processes built the graph"
    same = Graph.load(tmp_path / "g")
    np.testing.assert_array_equal(same.row["n__next__n"], CYCLE_GRAPH["row"]["n__next__n"])


def test_load_or_build_says_what_it_reuses(tmp_path, caplog):
    calls = []

    def build():
        calls.append(1)
        return cycle_graph()

    folder = tmp_path / "g"
    load_or_build(folder, build, params={"nodes": 6, "window": (1, 2)})
    manifest = json.loads((folder / "graph.json").read_text())
    assert manifest["params"] == {"nodes": 6, "window": [1, 2]}
    assert manifest["built_by"].endswith("test_load_or_build_says_what_it_reuses.<locals>.build")
    saved_at = manifest["saved_at"]

    caplog.set_level("INFO", logger="velmora_gnn")
    load_or_build(folder, build, params={"window": [1, 2], "nodes": 6})  # the same params
    assert calls == [1]
    [record] = caplog.records
    assert record.levelname == "INFO" and f"saved at {saved_at}" in record.getMessage()

    caplog.clear()
    load_or_build(folder, build)  # no params: reused, with a warning that says from what
    [record] = caplog.records
    assert record.levelname == "WARNING"
    assert "params={'nodes': 6, 'window': [1, 2]}) without checking" in record.getMessage()

    with pytest.raises(
        ValueError,
        match=re.escape(
            "holds a graph built from params={'nodes': 6, 'window': [1, 2]} (saved at "
            f"{saved_at} by "
        ),
    ) as error:
        load_or_build(folder, build, params={"nodes": 7, "window": [1, 2]})
    assert "not from params={'nodes': 7, 'window': [1, 2]}" in str(error.value)
    assert calls == [1]

    # A folder saved without params (by Graph.save) is reused with a warning.
    cycle_graph().save(tmp_path / "plain")
    caplog.clear()
    load_or_build(tmp_path / "plain", build, params={"nodes": 6})
    [record] = caplog.records
    assert record.levelname == "WARNING" and "the folder records no params" in record.getMessage()
    assert calls == [1]

    with pytest.raises(TypeError, match="params must be JSON values"):
        load_or_build(folder, build, params={"graph": cycle_graph()})


# ------------------------------------------------------------------------------------------
# Two ranks over gloo, running the DDP example.

SMALL_SHOP = [
    "--customers",
    "300",
    "--products",
    "30",
    "--transactions",
    "4000",
    "--batch-size",
    "64",
    "--epochs",
    "1",
    "--no-progress",
]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_rank(rank, world_size, port, argv):
    # A forked rank: what torchrun would put into its environment, on the loopback interface.
    os.environ.update(
        RANK=str(rank),
        LOCAL_RANK=str(rank),
        WORLD_SIZE=str(world_size),
        LOCAL_WORLD_SIZE=str(world_size),
        MASTER_ADDR="127.0.0.1",
        MASTER_PORT=str(port),
        GLOO_SOCKET_IFNAME="lo",
    )
    sys.path.insert(0, str(EXAMPLES))
    import train_ddp

    train_ddp.main(train_ddp.parse_args(argv))


def train_two_ranks(tmp_path, name, workers):
    record = tmp_path / name
    argv = SMALL_SHOP + [
        "--data-dir",
        str(tmp_path / "data"),
        "--record",
        str(record),
        "--workers",
        str(workers),
    ]
    # Forked, not spawned: the ranks start at once instead of each importing torch anew. DDP
    # imports torch._dynamo when it wraps its first model (seconds): once here, for both runs.
    import torch._dynamo  # noqa: F401

    torch.multiprocessing.start_processes(
        run_rank, args=(2, free_port(), argv), nprocs=2, start_method="fork"
    )
    return [json.loads((record / f"rank{r}.json").read_text()) for r in range(2)]


def test_two_ranks_train_in_step_and_reproducibly(tmp_path):
    first = train_two_ranks(tmp_path, "first", workers=0)
    # The second run maps the graph the first one saved, and samples in a worker per rank.
    second = train_two_ranks(tmp_path, "second", workers=1)

    shares = [set(rank["seen"]["0"]) for rank in first]
    assert shares[0].isdisjoint(shares[1])
    num_seeds = first[0]["num_train_seeds"]
    assert num_seeds % 2 == 0, "an odd seed count would pad one seed onto both ranks"
    assert shares[0] | shares[1] == set(range(num_seeds))
    assert all(len(rank["seen"]["0"]) == num_seeds // 2 for rank in first)

    assert first[0]["parameters"] == first[1]["parameters"]
    assert len(first[0]["losses"]) == num_seeds // 2 // 64 + (num_seeds // 2 % 64 > 0)
    for a, b in zip(first, second):
        assert a["losses"] == b["losses"]
        assert a["parameters"] == b["parameters"]
    # Each rank trained on its own batches: its losses are its own.
    assert first[0]["losses"] != first[1]["losses"]
