"""Batches from DataLoader workers: a worker's pool buffer crosses to the main process once,
and later batches in it are read from the mapping the main process kept.

Skipped without torch.
"""

from __future__ import annotations

import gc

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from test_loader import shop_graph  # noqa: E402

from velmora_gnn import NeighborLoader  # noqa: E402
from velmora_gnn._packing import _KEPT  # noqa: E402


@pytest.mark.parametrize("persistent", [False, True], ids=["per-pass", "persistent"])
def test_a_workers_buffer_is_mapped_once_and_let_go_with_its_worker(monkeypatch, persistent):
    from torch.multiprocessing import reductions

    # Every shared storage received is looked up in torch's cache of mappings first.
    mapped = []
    original = reductions.storage_from_cache

    def counting(*args):
        mapped.append(1)
        return original(*args)

    monkeypatch.setattr(reductions, "storage_from_cache", counting)
    before = set(_KEPT)  # (other tests' loaders may still be alive)
    seeds = np.zeros(24, dtype=np.int64)  # every batch the same size: one buffer fits all
    loader = NeighborLoader(
        shop_graph(),
        [2, 2],
        input_nodes=("customer", seeds),
        batch_size=2,
        seed=0,
        output="plain",
        num_workers=1,
        persistent_workers=persistent,
        multiprocessing_context="fork",
        timeout=60,
    )
    for _ in range(2):
        batches = 0
        for batch in loader:
            assert batch.n_id["customer"].tolist()[:2] == [0, 0]
            batches += 1
            del batch
        assert batches == 12
    # A descriptor per buffer of the pool (a few: the batches in flight), not per batch.
    assert 0 < len(mapped) <= (4 if persistent else 8)

    def kept():
        return set(_KEPT) - before

    assert bool(kept()) == persistent  # per-pass workers exit, and their buffers go
    del loader
    gc.collect()
    assert not kept()  # persistent ones go with the loader


@pytest.mark.parametrize("persistent", [False, True], ids=["per-pass", "persistent"])
def test_the_link_loaders_worker_buffers_are_mapped_once_too(monkeypatch, persistent):
    pytest.importorskip("torch_geometric")
    from test_link_loader import BUYS, shop
    from torch.multiprocessing import reductions

    from velmora_gnn import LinkNeighborLoader

    mapped = []
    original = reductions.storage_from_cache

    def counting(*args):
        mapped.append(1)
        return original(*args)

    monkeypatch.setattr(reductions, "storage_from_cache", counting)
    before = set(_KEPT)
    data = shop()
    pairs = torch.tensor([[0] * 24, [1] * 24])  # every batch the same pairs: one buffer fits all
    times = torch.full((24,), 20)
    loader = LinkNeighborLoader(
        data,
        [2, 2],
        edge_label_index=(BUYS, pairs),
        edge_label_time=times,
        time_attr="time",
        temporal_strategy="last",
        batch_size=2,
        seed=0,
        num_workers=1,
        persistent_workers=persistent,
        multiprocessing_context="fork",
        timeout=60,
    )
    expected = [batch["customer"].n_id.tolist() for batch in loader]
    for _ in range(2):
        got = []
        for batch in loader:
            got.append(batch["customer"].n_id.tolist())
            assert (
                batch["customer"].x.tolist() == data["customer"].x[batch["customer"].n_id].tolist()
            )
            del batch
        assert got == expected and len(got) == 12
    assert 0 < len(mapped) <= (6 if persistent else 12)

    def kept():
        return set(_KEPT) - before

    assert bool(kept()) == persistent
    del loader
    gc.collect()
    assert not kept()
