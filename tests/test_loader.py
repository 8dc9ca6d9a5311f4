"""velmora_gnn.NeighborLoader: the fields of its batches, the arguments it refuses, its workers.

Skipped without torch; the HeteroData cases also need torch_geometric.
"""

from __future__ import annotations

import datetime
import doctest
import pickle
import re
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from conftest import SHOP_GRAPH  # noqa: E402

import velmora  # noqa: E402
import velmora_gnn  # noqa: E402
from velmora_gnn import HeteroBatch, NeighborLoader  # noqa: E402
from velmora_gnn._sampling import batch_seed  # noqa: E402
from velmora_gnn._shared_arrays import ShareableArray  # noqa: E402

MADE_BY = ("transaction", "made_by", "customer")
MAKES = ("customer", "makes", "transaction")
IN = ("product", "in", "transaction")
OF = ("transaction", "of", "product")
FEATURES = {
    "customer": np.array([[10.0], [11.0], [12.0]], dtype=np.float32),
    "transaction": np.arange(20.0, 26.0, dtype=np.float32).reshape(6, 1),
    "product": np.array([[30.0], [31.0], [32.0]], dtype=np.float32),
}
NUM_NODES = {"customer": 3, "transaction": 6, "product": 3}


def destinations(colptr):
    return np.repeat(np.arange(len(colptr) - 1), np.diff(colptr))


def shop_graph() -> velmora_gnn.Graph:
    """The shop graph of conftest.py, with one feature per node."""
    return velmora_gnn.Graph(
        **{k: SHOP_GRAPH[k] for k in ("node_types", "edge_types", "colptr", "row", "node_time")},
        num_nodes=NUM_NODES,
        x=FEATURES,
    )


def shop_hetero_data():
    """The same graph as PyG stores it, with labels on the customers."""
    pytest.importorskip("torch_geometric")
    from torch_geometric.data import HeteroData

    data = HeteroData()
    for t in SHOP_GRAPH["node_types"]:
        data[t].x = torch.from_numpy(FEATURES[t])
        if t in SHOP_GRAPH["node_time"]:
            data[t].time = torch.from_numpy(SHOP_GRAPH["node_time"][t])
    data["customer"].y = torch.tensor([0.0, 1.0, 0.0])
    for edge_type in SHOP_GRAPH["edge_types"]:
        key = "__".join(edge_type)
        colptr, row = SHOP_GRAPH["colptr"][key], SHOP_GRAPH["row"][key]
        data[edge_type].edge_index = torch.from_numpy(np.stack([row, destinations(colptr)]))
    return data


def field(batch, key, name):
    """`batch[key][name]` of a HeteroData, or the same field of a HeteroBatch."""
    if not isinstance(batch, HeteroBatch):
        return batch[key][name]
    if name in ("input_id", "seed_time", "batch_size"):
        return getattr(batch, name)
    if name in (
        "n_id",
        "batch",
        "x",
        "time",
        "edge_index",
        "e_id",
        "num_sampled_nodes",
        "num_sampled_edges",
    ):
        return getattr(batch, name)[key]
    if isinstance(key, tuple):
        return batch.edge_attrs[name][key]
    return batch.node_attrs[name][key]


def as_list(value):
    return value.tolist() if isinstance(value, torch.Tensor) else value


# Customers 0 and 1 at time 6, two hops of fan-out 2, the latest transactions:
# hop 1: customer 0 takes t0 (time 1) and t1 (4), not t2 (7); customer 1 takes t3 (2), t4 (5);
# hop 2: each transaction's customer (the seed again) and its products: t0 -> 0, t1 -> 1, 2,
#        t3 -> 2, t4 -> 1 twice (a repeated edge, one node).
# e_id: each edge's position in its edge type's edge list (the CSC order, here).
EXPECTED = {
    ("customer", "n_id"): [0, 1],
    ("customer", "batch"): [0, 1],
    ("customer", "x"): [[10.0], [11.0]],
    ("customer", "time"): [5, 6],
    ("customer", "num_sampled_nodes"): [2, 0, 0],
    ("customer", "input_id"): [0, 1],
    ("customer", "seed_time"): [6, 6],
    ("customer", "batch_size"): 2,
    ("transaction", "n_id"): [0, 1, 3, 4],
    ("transaction", "batch"): [0, 0, 1, 1],
    ("transaction", "x"): [[20.0], [21.0], [23.0], [24.0]],
    ("transaction", "time"): [1, 4, 2, 5],
    ("transaction", "num_sampled_nodes"): [0, 4, 0],
    ("product", "n_id"): [0, 1, 2, 2, 1],
    ("product", "batch"): [0, 0, 0, 1, 1],
    ("product", "x"): [[30.0], [31.0], [32.0], [32.0], [31.0]],
    ("product", "num_sampled_nodes"): [0, 0, 5],
    # Row 0 the sampled neighbour (source type), row 1 the node it was sampled for.
    (MADE_BY, "edge_index"): [[0, 1, 2, 3], [0, 0, 1, 1]],
    (MADE_BY, "e_id"): [0, 1, 3, 4],
    (MADE_BY, "num_sampled_edges"): [4, 0],
    (MAKES, "edge_index"): [[0, 0, 1, 1], [0, 1, 2, 3]],
    (MAKES, "e_id"): [0, 1, 3, 4],
    (MAKES, "num_sampled_edges"): [0, 4],
    (IN, "edge_index"): [[0, 1, 2, 3, 4, 4], [0, 1, 1, 2, 3, 3]],
    (IN, "e_id"): [0, 1, 2, 4, 5, 6],
    (IN, "num_sampled_edges"): [0, 6],
    (OF, "edge_index"): [[], []],
    (OF, "e_id"): [],
    (OF, "num_sampled_edges"): [0, 0],
}


@pytest.mark.parametrize(
    "make_data, output",
    [(shop_hetero_data, "hetero_data"), (shop_hetero_data, "plain"), (shop_graph, "plain")],
    ids=["HeteroData-to-HeteroData", "HeteroData-to-plain", "Graph-to-plain"],
)
def test_batch_fields_on_a_hand_checked_sample(make_data, output):
    data = make_data()
    loader = NeighborLoader(
        data,
        [2, 2],
        input_nodes=("customer", [0, 1]),
        input_time=torch.tensor([6, 6]),
        time_attr="time",
        temporal_strategy="last",
        batch_size=2,
        output=output,
    )
    (batch,) = list(loader)
    for (key, name), expected in EXPECTED.items():
        value = field(batch, key, name)
        assert as_list(value) == expected, (key, name)
        if name in ("edge_index", "e_id"):
            assert value.dtype == torch.int64 and value.shape[0] == (
                2 if name == "edge_index" else len(expected)
            )
    if make_data is shop_hetero_data:
        assert as_list(field(batch, "customer", "y")) == [0.0, 1.0]
    if output == "hetero_data":
        assert "time" not in batch["product"]
        assert batch["transaction"].num_nodes == 4


# -- the same batches as velmora's own sample call ---------------------------------------------


@pytest.fixture(scope="module")
def shop_tables():
    """A generated shop as pandas tables, with datetime64 times."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(0)
    start = np.datetime64("2024-01-01T00:00:00", "s")
    customers = pd.DataFrame(
        {
            "customer_id": np.arange(100, 160),
            "joined": start + rng.integers(0, 10**6, 60).astype("m8[s]"),
        }
    )
    products = pd.DataFrame({"sku": np.arange(40), "price": rng.random(40)})
    sales = pd.DataFrame(
        {
            "customer_id": rng.integers(100, 160, 900),
            "sku": rng.integers(0, 40, 900),
            "at": start + np.sort(rng.integers(10**6, 3 * 10**6, 900)).astype("m8[s]"),
            "amount": rng.random(900),
        }
    )
    return dict(
        tables={"customer": customers, "product": products, "sale": sales},
        primary_keys={"customer": "customer_id", "product": "sku"},
        foreign_keys={"sale": {"customer_id": "customer", "sku": "product"}},
        time_columns={"customer": "joined", "sale": "at"},
        feature_columns={"customer": [], "product": ["price"], "sale": ["amount"]},
    )


def seed_batches(num_seeds=70, seed=3):
    rng = np.random.default_rng(seed)
    nodes = rng.integers(0, 60, num_seeds)
    times = np.datetime64("2024-01-01T00:00:00", "s") + rng.integers(
        10**6, 3 * 10**6, num_seeds
    ).astype("m8[s]")
    return nodes, times


def test_batches_are_velmoras_sample_of_their_seeds(shop_tables):
    graph = velmora_gnn.from_tables(**shop_tables)
    nodes, times = seed_batches()
    windows = {("sale", "customer_id", "customer"): [(-500_000, 0), (None, 0)]}
    loader = NeighborLoader(
        graph,
        [3, 2],
        input_nodes=("customer", nodes),
        input_time=times,
        time_windows=windows,
        temporal_strategy="last",
        batch_size=32,
        shuffle=True,
        seed=5,
        output="plain",
    )
    sampler = graph.sampler()
    num_neighbors = {
        velmora_gnn.edge_type_key(e): np.array([3, 2]) for e in graph.edge_types if e not in windows
    }
    offsets = {velmora_gnn.edge_type_key(e): np.array(w, dtype=object) for e, w in windows.items()}
    seen = []
    for batch in loader:
        seeds = batch.input_id.numpy()
        seen.extend(seeds.tolist())
        seed_time = times[seeds].astype(np.int64)
        rows, cols, n_id, of_seed, counts, edge_counts = sampler.sample(
            num_neighbors, offsets, "customer", nodes[seeds], seed_time
        )
        assert batch.seed_time.tolist() == seed_time.tolist()
        for t in graph.node_types:
            assert batch.n_id[t].tolist() == n_id[t].tolist(), t
            assert batch.batch[t].tolist() == of_seed[t].tolist(), t
            assert batch.num_sampled_nodes[t] == counts[t].tolist(), t
            assert np.array_equal(batch.x[t].numpy(), graph.x[t][n_id[t]]), t
            if t in graph.node_time:
                assert np.array_equal(batch.time[t].numpy(), graph.node_time[t][n_id[t]]), t
        assert batch.time.keys() == graph.node_time.keys()
        for e in graph.edge_types:
            key = velmora_gnn.edge_type_key(e)
            assert batch.edge_index[e].tolist() == [rows[key].tolist(), cols[key].tolist()], e
            assert batch.num_sampled_edges[e] == edge_counts[key].tolist(), e
            # A table's edge is named by the sale row whose foreign key made it.
            sale_end = 0 if e[0] == "sale" else 1
            sales = batch.n_id["sale"][batch.edge_index[e][sale_end]]
            assert batch.e_id[e].tolist() == sales.tolist(), e
    assert sorted(seen) == list(range(len(nodes))) and seen != sorted(seen)  # shuffled, once each


def test_datetime_input_time_is_read_in_the_graphs_unit(shop_tables):
    pd = pytest.importorskip("pandas")
    graph = velmora_gnn.from_tables(**shop_tables)
    assert graph.time_unit == "s"
    nodes, times = seed_batches(num_seeds=5)
    loader = NeighborLoader(
        graph,
        [1],
        input_nodes=("customer", nodes),
        input_time=pd.Series(times.astype("M8[ms]")),
        temporal_strategy="last",
        batch_size=5,
        output="plain",
    )
    assert next(iter(loader)).seed_time.tolist() == times.astype(np.int64).tolist()

    # A seed time that the graph's unit cannot hold is refused, never wrapped into the past.
    ns_graph = velmora_gnn.from_edge_lists(
        {("a", "r", "a"): ([0], [0])}, {"a": 1}, node_time={"a": np.array([0], "M8[ns]")}
    )
    with pytest.raises(ValueError, match=r"^input_time holds 9999-12-31T00:00:00 at position 0"):
        NeighborLoader(
            ns_graph,
            [1],
            input_nodes=("a", np.array([0])),
            input_time=np.array(["9999-12-31"], "M8[s]"),
            temporal_strategy="last",
            output="plain",
        )


def test_sampling_without_time_draws_from_the_batch_seed():
    graph = shop_graph()
    untimed = velmora_gnn.Graph(
        graph.node_types, graph.edge_types, graph.num_nodes, graph.colptr, graph.row, x=graph.x
    )
    loader = NeighborLoader(
        untimed, [1, 1], input_nodes="customer", disjoint=True, batch_size=2, seed=9, output="plain"
    )
    for index, batch in enumerate(loader):
        sampler = velmora.NeighborSampler(
            **{**graph.sampler_args(), "node_time": {}}, seed=batch_seed(9, 0, index)
        )
        keys = [velmora_gnn.edge_type_key(e) for e in graph.edge_types]
        expected = sampler.sample(
            {k: np.array([1, 1]) for k in keys},
            {},
            "customer",
            batch.n_id["customer"][: batch.batch_size].numpy(),
            np.empty(0, np.int64),
        )
        for t in graph.node_types:
            assert batch.n_id[t].tolist() == expected[2][t].tolist(), (index, t)
        assert batch.seed_time is None and "customer" not in batch.time


# -- edge ids and edge attributes --------------------------------------------------------------


def shuffled_hetero_data(seed=0):
    """A generated shop as a HeteroData whose edge lists are in random order (so an edge's
    place in the sampler's CSC arrays is not its place in the data), with edge attributes of
    three shapes: (E, 3), (E,), and (2, E), which PyG concatenates along its last axis."""
    pytest.importorskip("torch_geometric")
    from torch_geometric.data import HeteroData

    rng = np.random.default_rng(seed)
    sizes = {"customer": 30, "transaction": 400, "product": 20}
    data = HeteroData()
    for t, n in sizes.items():
        data[t].x = torch.from_numpy(rng.random((n, 2), dtype=np.float32))
    data["customer"].time = torch.from_numpy(rng.integers(0, 50, 30))
    data["transaction"].time = torch.from_numpy(rng.integers(0, 100, 400))
    buyer = rng.integers(0, 30, 400)
    # Each transaction holds one to three products, some of them twice (repeated edges).
    held = rng.integers(0, 3, 400) + 1
    basket = np.repeat(np.arange(400), held)
    product = rng.integers(0, 20, basket.size)
    pairs = {
        MADE_BY: (np.arange(400), buyer),
        MAKES: (buyer, np.arange(400)),
        IN: (product, basket),
        OF: (basket, product),
    }
    for edge_type, (src, dst) in pairs.items():
        order = rng.permutation(src.size)
        store = data[edge_type]
        store.edge_index = torch.from_numpy(np.stack([src[order], dst[order]]))
        store.edge_attr = torch.from_numpy(rng.random((src.size, 3), dtype=np.float32))
        store.edge_weight = torch.from_numpy(rng.random(src.size))
        store.pair_index = torch.from_numpy(rng.integers(0, 10**6, (2, src.size)))
    return data


EDGE_ID_CASES = {
    "in-process": dict(num_workers=0),
    "in-process-plain": dict(num_workers=0, output="plain"),
    "two-workers": dict(num_workers=2),
    "two-workers-gathered-in-main": dict(num_workers=2, filter_per_worker=False, output="plain"),
}


@pytest.mark.parametrize("arguments", list(EDGE_ID_CASES.values()), ids=list(EDGE_ID_CASES))
def test_e_id_names_the_datas_own_edges_and_edge_attributes_follow_it(arguments):
    data = shuffled_hetero_data()
    common = dict(
        input_nodes=("customer", np.arange(30).repeat(2)),
        input_time=torch.arange(60) + 40,
        time_attr="time",
        batch_size=16,
        seed=4,
    )
    reference = [
        {e: b[e].e_id.tolist() for e in data.edge_types}
        for b in NeighborLoader(data, [3, 2, 2], **common)
    ]
    seen = []
    for batch in NeighborLoader(data, [3, 2, 2], **common, **arguments):
        e_ids = {}
        for e in data.edge_types:
            src, _, dst = e
            e_id = field(batch, e, "e_id")
            edge_index = field(batch, e, "edge_index")
            assert e_id.dtype == torch.int64 and e_id.shape == (edge_index.shape[1],)
            # The data's edge e_id[i] joins the two nodes of the sampled edge i.
            ends = torch.stack(
                [field(batch, src, "n_id")[edge_index[0]], field(batch, dst, "n_id")[edge_index[1]]]
            )
            assert torch.equal(data[e].edge_index[:, e_id], ends), e
            assert torch.equal(field(batch, e, "edge_attr"), data[e].edge_attr[e_id]), e
            assert torch.equal(field(batch, e, "edge_weight"), data[e].edge_weight[e_id]), e
            assert torch.equal(field(batch, e, "pair_index"), data[e].pair_index[:, e_id]), e
            e_ids[e] = e_id.tolist()
        seen.append(e_ids)
    assert seen == reference  # the same edges with any number of workers
    assert all(sum(len(b[e]) for b in seen) > 100 for e in data.edge_types)


def test_an_edge_id_map_of_another_length_is_refused():
    graph = shop_graph()
    graph.edge_id = {"transaction__of__product": np.array([0, 1])}
    with pytest.raises(
        ValueError,
        match=re.escape(
            "edge_id of edge type 'transaction__of__product' has shape (2,), but its row has "
            "9 entries"
        ),
    ):
        NeighborLoader(graph, [1], input_nodes="customer", temporal_strategy="last")


class RecordingSampler:
    """velmora_gnn's sampler, keeping what every call returned."""

    calls: list = []

    def __init__(self, *args, **kwargs):
        from velmora_gnn._native import Sampler

        self.sampler = Sampler(*args, **kwargs)

    def sample(self, *args, **kwargs):
        out = self.sampler.sample(*args, **kwargs)
        RecordingSampler.calls.append(out)
        return out


def test_in_process_batches_use_the_samplers_arrays_without_a_copy(monkeypatch):
    pytest.importorskip("velmora_gnn._native")
    from velmora_gnn import _sampling

    monkeypatch.setattr(_sampling, "SAMPLER", RecordingSampler)
    monkeypatch.setattr(RecordingSampler, "calls", [])
    # The shop graph's edge ids are the positions in row, so e_id is the sampler's array too.
    loader = NeighborLoader(
        shop_graph(), [2, 2], input_nodes="customer", batch_size=2, seed=1, output="plain"
    )
    batches = list(loader)
    assert len(batches) == len(RecordingSampler.calls) == 2
    shared = 0
    for batch, (edge_index, *_, positions) in zip(batches, RecordingSampler.calls):
        for e in batch.edge_index:
            key = velmora_gnn.edge_type_key(e)
            assert batch.edge_index[e].tolist() == edge_index[key].tolist(), e
            if edge_index[key].size:  # (an empty tensor has no memory to share)
                assert batch.edge_index[e].data_ptr() == edge_index[key].ctypes.data, e
                assert batch.e_id[e].data_ptr() == positions[key].ctypes.data, e
                shared += 1
    assert shared >= 3


# -- temporal strategies -------------------------------------------------------------------------


def star_graph():
    """One user who viewed 100 items, item i at time i, given in random order."""
    items = np.random.default_rng(1).permutation(100)
    return velmora_gnn.from_edge_lists(
        {("item", "viewed_by", "user"): (items, np.zeros(100, dtype=np.int64))},
        num_nodes={"user": 1, "item": 100},
        node_time={"user": [0], "item": np.arange(100)},
    )


STAR_SEED_TIMES = np.array([2] * 20 + [30] * 100 + [99] * 100)


def star_draws(temporal_strategy, seed=7, num_workers=0):
    """Per seed of STAR_SEED_TIMES, the times of the 5 items drawn for it."""
    loader = NeighborLoader(
        star_graph(),
        [5],
        input_nodes=("user", np.zeros(STAR_SEED_TIMES.size, dtype=np.int64)),
        input_time=STAR_SEED_TIMES,
        temporal_strategy=temporal_strategy,
        batch_size=40,
        seed=seed,
        num_workers=num_workers,
        output="plain",
    )
    draws = []
    for batch in loader:
        items = batch.n_id["item"].numpy()
        of_seed = batch.batch["item"].numpy()
        draws.extend(sorted(items[of_seed == i].tolist()) for i in range(batch.batch_size))
    return draws


def test_uniform_draws_among_the_neighbours_not_later_than_the_seed():
    last, uniform = star_draws("last"), star_draws("uniform")
    for seed_time, latest, drawn in zip(STAR_SEED_TIMES, last, uniform):
        admissible = list(range(min(seed_time + 1, 100)))
        assert latest == admissible[-5:]
        # Five distinct items not later than the seed, or all of them where there are fewer.
        assert len(set(drawn)) == len(drawn) == min(5, len(admissible))
        assert set(drawn) <= set(admissible)
    drawn_at = {
        t: {i for d, s in zip(uniform, STAR_SEED_TIMES) if s == t for i in d} for t in (30, 99)
    }
    assert drawn_at[30] == set(range(31))  # every admissible item is drawn some time
    assert len(drawn_at[99]) > 90
    assert uniform[20:] != last[20:]


def test_uniform_draws_are_the_seeds_whatever_the_number_of_workers():
    first = star_draws("uniform", seed=7)
    assert star_draws("uniform", seed=7, num_workers=2) == first
    assert star_draws("uniform", seed=8) != first


# -- reading the arguments ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "input_nodes, seeds, input_id",
    [
        ("customer", [0, 1, 2], [0, 1, 2]),
        (("customer", None), [0, 1, 2], [0, 1, 2]),
        (("customer", torch.tensor([False, True, True])), [1, 2], [1, 2]),
        (("customer", np.array([2, 0])), [2, 0], [0, 1]),
    ],
    ids=["node-type", "type-and-None", "mask", "ids"],
)
def test_input_nodes_and_input_id_as_pyg_reads_them(input_nodes, seeds, input_id):
    loader = NeighborLoader(
        shop_graph(),
        [1],
        input_nodes=input_nodes,
        batch_size=3,
        temporal_strategy="last",
        output="plain",
    )
    (batch,) = list(loader)
    assert batch.n_id["customer"][: batch.batch_size].tolist() == seeds
    assert batch.input_id.tolist() == input_id
    # No input_time: every seed at its own node time.
    assert batch.seed_time.tolist() == SHOP_GRAPH["node_time"]["customer"][seeds].tolist()


def test_batch_size_drop_last_sampler_and_transform():
    graph = shop_graph()
    common = dict(input_nodes="customer", temporal_strategy="last", output="plain")
    assert [b.batch_size for b in NeighborLoader(graph, [1], batch_size=2, **common)] == [2, 1]
    loader = NeighborLoader(graph, [1], batch_size=2, drop_last=True, **common)
    assert len(loader) == 1 and [b.batch_size for b in loader] == [2]
    loader = NeighborLoader(graph, [1], batch_size=2, sampler=[2, 0, 1], **common)
    assert [b.input_id.tolist() for b in loader] == [[2, 0], [1]]
    loader = NeighborLoader(graph, [1], batch_size=3, transform=lambda b: b.batch_size, **common)
    assert list(loader) == [3]


def test_with_the_modules_sampler_edge_attributes_are_left_out_with_a_warning(monkeypatch):
    from velmora_gnn import _sampling

    monkeypatch.setattr(_sampling, "SAMPLER", velmora.NeighborSampler)
    data = shop_hetero_data()
    data[MADE_BY].edge_attr = torch.ones(6, 2)
    with pytest.warns(
        UserWarning,
        match=re.escape(
            "NeighborLoader leaves out the edge attributes 'edge_attr' of ('transaction', "
            "'made_by', 'customer'), and its batches have no e_id: it samples with "
            "velmora.NeighborSampler"
        ),
    ):
        loader = NeighborLoader(
            data,
            [2, 2],
            input_nodes="customer",
            time_attr="time",
            temporal_strategy="last",
            batch_size=3,
        )
    batch = next(iter(loader))
    assert "edge_attr" not in batch[MADE_BY] and "e_id" not in batch[MADE_BY]
    assert batch[MADE_BY].edge_index.tolist() == [[0, 1, 2, 3], [0, 0, 1, 1]]
    del data[MADE_BY].edge_attr
    with pytest.raises(
        ValueError,
        match=re.escape(
            "NeighborLoader does not support temporal_strategy='uniform': it samples with "
            "velmora.NeighborSampler"
        ),
    ):
        NeighborLoader(data, [2], input_nodes="customer", time_attr="time")
    # Nor does it sample with replacement, by weight or in shared subgraphs.
    data[MADE_BY].w = torch.ones(6)
    for arguments, name in (
        (dict(replace=True), "replace=True"),
        (dict(weight_attr="w"), "weight_attr='w'"),
        (dict(time_attr=None), "disjoint=False"),
    ):
        kwargs = dict(input_nodes="customer", time_attr="time", temporal_strategy="last")
        with pytest.raises(ValueError, match=re.escape(f"does not support {name}: it samples")):
            NeighborLoader(data, [2], **{**kwargs, **arguments})


GRAPH_ONLY = dict(input_nodes="customer", temporal_strategy="last")
REFUSED = {
    "induced": (dict(subgraph_type="induced"), ValueError, "subgraph_type='induced'"),
    "unknown-subgraph_type": (
        dict(subgraph_type="sideways"),
        ValueError,
        "subgraph_type='sideways'",
    ),
    "directed-False": (
        dict(directed=False),
        ValueError,
        "subgraph_type='induced': an induced subgraph is one shared subgraph",
    ),
    "weight_attr": (dict(weight_attr="w"), ValueError, "weight_attr='w'"),
    "strategy-typo": (
        dict(temporal_strategy="latest"),
        ValueError,
        "temporal_strategy must be 'uniform' or 'last'",
    ),
    "neighbor_sampler": (dict(neighbor_sampler=object()), ValueError, "neighbor_sampler="),
    "transform_sampler_output": (
        dict(transform_sampler_output=len),
        ValueError,
        "transform_sampler_output=",
    ),
    "batch_sampler": (dict(batch_sampler=[[0]]), ValueError, "batch_sampler=[[0]]"),
    "unknown-keyword": (dict(batch_szie=4), TypeError, "unexpected keyword argument 'batch_szie'"),
    "output": (dict(output="dict"), ValueError, "output must be 'auto', 'hetero_data' or 'plain'"),
    "batch_size": (dict(batch_size=0), ValueError, "batch_size must be a positive integer"),
    "shuffle-and-sampler": (dict(shuffle=True, sampler=[0]), ValueError, "mutually exclusive"),
    "seed": (dict(seed=1.5), TypeError, "seed must be an integer or None"),
    "no-input_nodes": (dict(input_nodes=None), ValueError, "input_nodes must name the seed node"),
    "input-tensor-without-type": (
        dict(input_nodes=torch.tensor([0])),
        ValueError,
        "input_nodes must name the seed node type",
    ),
    "unknown-node-type": (
        dict(input_nodes="user"),
        ValueError,
        "input_nodes names the node type 'user'",
    ),
    "ids-out-of-range": (
        dict(input_nodes=("customer", [0, 3])),
        ValueError,
        "input_nodes holds ids outside [0, 3)",
    ),
    "mask-length": (
        dict(input_nodes=("customer", [True, False])),
        ValueError,
        "The mask in input_nodes has shape (2,), but node type 'customer' has 3",
    ),
    "float-ids": (
        dict(input_nodes=("customer", [0.5])),
        TypeError,
        "input_nodes must hold integers",
    ),
    "input_time-length": (
        dict(input_time=[1, 2]),
        ValueError,
        "input_time has 2 entries, but input_nodes gives 3 seeds",
    ),
    "datetime-input_time": (
        dict(input_time=np.array(["2024-01-01"] * 3, "M8[s]")),
        ValueError,
        "input_time holds datetimes, but the graph's node times are plain",
    ),
    "fan-out-missing": (
        dict(num_neighbors={MADE_BY: [1]}),
        ValueError,
        "num_neighbors has no fan-outs for the edge type ('customer', 'makes', 'transaction')",
    ),
    "unknown-edge-type": (
        dict(num_neighbors={("a", "b", "c"): [1]}),
        ValueError,
        "num_neighbors names the edge type ('a', 'b', 'c')",
    ),
    "hop-counts": (
        dict(num_neighbors={MADE_BY: [1, 1], MAKES: [1], IN: [1], OF: [1]}),
        ValueError,
        "hops must be the same across all edge types in num_neighbors and time_windows "
        "(got [1, 2])",
    ),
    "float-fan-out": (
        dict(num_neighbors=[1.5]),
        ValueError,
        "must be a list of integers, one per hop",
    ),
    "num_neighbors-type": (dict(num_neighbors=3), TypeError, "num_neighbors must be a list"),
    "window-and-fan-out": (
        dict(
            num_neighbors={MADE_BY: [1], MAKES: [1], IN: [1], OF: [1]},
            time_windows={MADE_BY: [(-5, 0)]},
        ),
        ValueError,
        "is in both num_neighbors and time_windows",
    ),
    "window-untimed-source": (
        dict(time_windows={IN: [(-5, 0)]}),
        ValueError,
        "its source type 'product' has no node times",
    ),
    "window-shape": (
        dict(time_windows={MADE_BY: [(-5, 0, 1)]}),
        TypeError,
        "time_windows of ('transaction', 'made_by', 'customer') must be a list of (start, end)",
    ),
    "window-float": (dict(time_windows={MADE_BY: [(-5, 0.5)]}), TypeError, "integer ends"),
}


@pytest.mark.parametrize("arguments, error, message", list(REFUSED.values()), ids=list(REFUSED))
def test_refused_arguments_name_themselves(arguments, error, message):
    arguments = {"num_neighbors": [1], **GRAPH_ONLY, **arguments}
    with pytest.raises(error, match=re.escape(message)):
        NeighborLoader(shop_graph(), **arguments)


HETERO_REFUSED = {
    "weight_attr-missing": (
        dict(weight_attr="w"),
        ValueError,
        "weight_attr='w' is not an edge attribute of any edge type of data",
    ),
    "time_attr-on-nodes-and-edges": (
        dict(time_attr="time", edge_time=True),
        ValueError,
        "The time attribute 'time' holds both node-level and edge-level times",
    ),
    "input_time-without-time_attr": (
        dict(time_attr=None, disjoint=True, input_time=[1, 2, 3]),
        ValueError,
        "'input_time' is set while 'time_attr' is not",
    ),
    "time_attr-missing": (
        dict(time_attr="when"),
        ValueError,
        "time_attr='when' is not an attribute of data",
    ),
    "seeds-without-times": (
        dict(input_nodes="product"),
        ValueError,
        "The seed type 'product' has no node times: give the seeds' reference times in input_time",
    ),
    "windows-without-time": (
        dict(time_attr=None, disjoint=True, time_windows={MADE_BY: [(-5, 0)]}),
        ValueError,
        "time_windows need temporal sampling",
    ),
}


@pytest.mark.parametrize(
    "arguments, error, message", list(HETERO_REFUSED.values()), ids=list(HETERO_REFUSED)
)
def test_refused_hetero_data_arguments(arguments, error, message):
    arguments = {"num_neighbors": [1], "time_attr": "time", **GRAPH_ONLY, **arguments}
    data = shop_hetero_data()
    if arguments.pop("edge_time", False):
        data[MADE_BY].time = torch.zeros(data[MADE_BY].num_edges, dtype=torch.int64)
    with pytest.raises(error, match=re.escape(message)):
        NeighborLoader(data, **arguments)


# -- reproducibility and workers ----------------------------------------------------------------


def batch_arrays(batch):
    """Every tensor of a HeteroBatch as a NumPy copy, by field and key."""
    out = {"input_id": batch.input_id.numpy().copy(), "seed_time": batch.seed_time.numpy().copy()}
    for name in ("n_id", "batch", "x", "time", "edge_index", "e_id"):
        for key, value in getattr(batch, name).items():
            out[(name, key)] = value.numpy().copy()
    out["counts"] = (batch.num_sampled_nodes, batch.num_sampled_edges)
    return out


def assert_same_batches(first, second):
    assert len(first) == len(second)
    for a, b in zip(first, second):
        assert a.keys() == b.keys()
        for key in a:
            if key == "counts":
                assert a[key] == b[key]
            else:
                assert a[key].dtype == b[key].dtype and np.array_equal(a[key], b[key]), key


@pytest.mark.parametrize("temporal_strategy", ["last", "uniform"])
def test_tables_to_saved_graph_to_the_same_batches_in_two_workers(
    shop_tables, tmp_path, temporal_strategy
):
    graph = velmora_gnn.from_tables(**shop_tables)
    velmora_gnn.check_graph(graph)
    graph.save(tmp_path / "shop")
    mapped = velmora_gnn.Graph.load(tmp_path / "shop")
    assert all(isinstance(a, np.memmap) for a in [*mapped.row.values(), *mapped.x.values()])
    nodes, times = seed_batches()

    def epochs(num_workers, **kwargs):
        loader = NeighborLoader(
            mapped,
            [4, 3],
            input_nodes=("customer", nodes),
            input_time=times,
            temporal_strategy=temporal_strategy,
            batch_size=8,
            shuffle=True,
            seed=11,
            num_workers=num_workers,
            output="plain",
            **kwargs,
        )
        # Batches are kept alive together: a worker's buffer must not be filled again while
        # its batch is still held.
        first, second = list(loader), list(loader)
        return [batch_arrays(b) for b in first], [batch_arrays(b) for b in second], first

    main_first, main_second, _ = epochs(0)
    workers_first, workers_second, kept = epochs(2, persistent_workers=True)
    assert_same_batches(main_first, workers_first)
    assert_same_batches(main_second, workers_second)
    assert [b["input_id"].tolist() for b in main_first] != [
        b["input_id"].tolist() for b in main_second
    ]  # each epoch its own order
    assert_same_batches(main_first, [batch_arrays(b) for b in kept])  # intact after epoch 2
    # Gathering in the main process instead (filter_per_worker=False) gives the same batches.
    gathered_in_main, _, _ = epochs(2, filter_per_worker=False)
    assert_same_batches(main_first, gathered_in_main)


def test_a_worker_batch_is_one_buffer_and_kept_batches_stay_intact(shop_tables):
    graph = velmora_gnn.from_tables(**shop_tables)
    nodes, times = seed_batches(num_seeds=200)
    arguments = dict(
        input_nodes=("customer", nodes),
        input_time=times,
        temporal_strategy="last",
        batch_size=4,
        output="plain",
    )
    reference = [batch_arrays(b) for b in NeighborLoader(graph, [4, 3], **arguments)]
    kept = {}
    for index, batch in enumerate(NeighborLoader(graph, [4, 3], num_workers=1, **arguments)):
        tensors = [
            batch.input_id,
            batch.seed_time,
            *batch.n_id.values(),
            *batch.x.values(),
            *batch.edge_index.values(),
        ]
        starts = [t.data_ptr() for t in tensors if t.numel()]
        ends = [t.data_ptr() + t.numel() * t.element_size() for t in tensors if t.numel()]
        assert max(ends) - min(starts) < 2**16  # one small buffer, not a segment per tensor
        if index % 10 == 0:
            kept[index] = batch  # the others are dropped, and their buffers filled again
    for index, batch in kept.items():
        assert_same_batches([reference[index]], [batch_arrays(batch)])


@pytest.mark.parametrize("shared", [False, True], ids=["private", "shared"])
def test_a_pooled_buffer_is_filled_again_only_once_its_batch_is_gone(shared):
    from multiprocessing.reduction import ForkingPickler

    from velmora_gnn._packing import BufferLayout, BufferPool, PackedBatch

    pool = BufferPool(shared=shared, max_buffers=2)
    layout = BufferLayout()
    layout.add(("n_id", "a"), np.int64, (100,))

    def batch():
        buffer, raw, pooled = pool.take(layout.nbytes)
        packed = PackedBatch(buffer, raw, layout.entries, {}, {}, True, pooled=pooled and shared)
        # A shared buffer is used in the main process, after crossing there.
        return pickle.loads(ForkingPickler.dumps(packed)) if shared else packed, raw.ctypes.data

    first, first_at = batch()
    (view,) = first.unpack().values()
    del first
    second, second_at = batch()
    assert second_at != first_at  # the first batch's view is still held
    del view
    third, third_at = batch()
    assert third_at == first_at  # nothing refers to the first batch any more
    fourth, fourth_at = batch()  # both pooled buffers in use: a one-off
    assert fourth_at not in (first_at, second_at) and not fourth.pooled


def test_arrays_pickle_into_workers_as_file_maps_or_one_shared_copy(tmp_path):
    from multiprocessing.reduction import ForkingPickler

    np.save(tmp_path / "a.npy", np.arange(10, dtype=np.int64))
    mapped = np.load(tmp_path / "a.npy", mmap_mode="r")
    in_memory = np.arange(6, dtype=np.float32).reshape(3, 2)
    originals = [mapped, in_memory, mapped[2:5]]  # a slice of a map is not a whole file
    handles = [ShareableArray(a) for a in originals]
    copies = [pickle.loads(ForkingPickler.dumps(h)) for h in handles]
    assert isinstance(copies[0], np.memmap) and copies[0].filename == mapped.filename
    assert handles[0]._shared is None and handles[2]._shared is not None
    for original, copy in zip(originals, copies):
        assert copy.dtype == original.dtype and np.array_equal(copy, original)
    # The in-memory array went to shared memory once: pickling again sends the same segment.
    shared = handles[1]._shared
    pickle.loads(ForkingPickler.dumps(handles[1]))
    assert shared is not None and handles[1]._shared is shared


def test_a_shared_file_map_pickles_as_its_file_and_a_private_one_as_shared_memory(tmp_path):
    from multiprocessing.reduction import ForkingPickler

    from velmora_gnn._shared_arrays import shared_place

    np.save(tmp_path / "a.npy", np.arange(4, dtype=np.int64))
    writable = np.load(tmp_path / "a.npy", mmap_mode="r+")  # the file's own pages
    private = np.load(tmp_path / "a.npy", mmap_mode="c")  # copy-on-write: this process's pages
    into_worker = [
        pickle.loads(ForkingPickler.dumps(ShareableArray(a))) for a in (writable, private)
    ]
    assert isinstance(into_worker[0], np.memmap) and into_worker[0].filename == writable.filename
    assert not isinstance(into_worker[1], np.memmap) and shared_place(into_worker[1]) is not None
    writable[0] = 10  # what the main process writes into the file reaches the worker's map
    assert into_worker[0].tolist() == [10, 1, 2, 3]


def test_set_epoch_makes_the_next_pass_that_epoch():
    def loader():
        return NeighborLoader(
            shop_graph(),
            [1],
            input_nodes=("customer", [0, 1, 2, 0, 1, 2]),
            batch_size=2,
            shuffle=True,
            seed=3,
            output="plain",
        )

    walked = loader()
    assert walked.num_inputs == 6 and walked.epoch == 0
    passes = [[batch_arrays(b) for b in walked] for _ in range(3)]
    assert walked.epoch == 3
    resumed = loader()
    resumed.set_epoch(2)
    assert_same_batches([batch_arrays(b) for b in resumed], passes[2])
    resumed.set_epoch(np.int64(0))
    assert_same_batches([batch_arrays(b) for b in resumed], passes[0])
    assert resumed.epoch == 1
    for bad in (-1, 1.0, True):
        with pytest.raises(ValueError, match=re.escape(f"non-negative integer, not {bad!r}")):
            resumed.set_epoch(bad)


def test_same_seed_same_batches_other_seed_other_order():
    graph = shop_graph()

    def orders(seed):
        loader = NeighborLoader(
            graph,
            [1],
            input_nodes=("customer", [0, 1, 2, 0, 1, 2]),
            temporal_strategy="last",
            batch_size=2,
            shuffle=True,
            seed=seed,
            output="plain",
        )
        return [[b.input_id.tolist() for b in loader] for _ in range(3)]

    assert orders(1) == orders(1)
    assert orders(1) != orders(2)


def test_the_loader_docs_print_what_they_show(capsys):
    page = Path(__file__).resolve().parents[1] / "docs" / "loader.md"
    result = doctest.testfile(
        str(page), module_relative=False, optionflags=doctest.NORMALIZE_WHITESPACE
    )
    assert result.attempted > 0
    assert result.failed == 0, capsys.readouterr().out


# -- workers and arrays changed in place ---------------------------------------------------------


def own_features(data):
    """`data` with feature tables of its own (not the module's FEATURES)."""
    if isinstance(data, velmora_gnn.Graph):
        data.x = {t: table.copy() for t, table in data.x.items()}
    else:
        for t in data.node_types:
            data[t].x = data[t].x.clone()
    return data


def features(data):
    """The feature table of every node type, as the data holds it now."""
    if isinstance(data, velmora_gnn.Graph):
        return data.x
    return {t: data[t].x for t in data.node_types}


@pytest.mark.parametrize(
    "make_data, context, persistent",
    [
        (shop_graph, "spawn", False),
        (shop_hetero_data, "forkserver", False),
        (shop_hetero_data, "spawn", True),
        (shop_graph, "fork", True),
    ],
    ids=[
        "graph-spawn",
        "hetero_data-forkserver",
        "hetero_data-spawn-persistent",
        "graph-fork-persistent",
    ],
)
def test_workers_see_features_changed_in_place_between_epochs(make_data, context, persistent):
    # A training loop that refreshes features (embeddings) in place between epochs: every
    # epoch's batches must hold the features as they are then, as without workers.
    data = own_features(make_data())
    loader = NeighborLoader(
        data,
        [2, 2],
        input_nodes=("customer", [0, 1, 2]),
        input_time=torch.tensor([6, 6, 9]),
        time_attr="time",
        temporal_strategy="last",
        batch_size=2,
        num_workers=1,
        multiprocessing_context=context,
        persistent_workers=persistent,
        output="plain",
    )
    for epoch in range(2):
        batches = list(loader)
        for batch in batches:
            for t, table in features(data).items():
                expected = np.asarray(table)[batch.n_id[t].numpy()]
                assert np.array_equal(batch.x[t].numpy(), expected), (epoch, t)
        for table in features(data).values():
            table += 100  # in place, through the data the loader was given


def test_moving_to_shared_memory_keeps_one_memory_per_array(tmp_path):
    from velmora_gnn._shared_arrays import ArraySlot, move_to_shared_memory, shared_place

    np.save(tmp_path / "a.npy", np.arange(4, dtype=np.int64))
    mapped = np.load(tmp_path / "a.npy", mmap_mode="r")
    times = torch.tensor([5, 6, 8])
    caller = {"x": torch.ones(3, 2, dtype=torch.bfloat16), "time": times, "map": mapped}
    own = {"time": times.numpy(), "ids": np.arange(3), "map": mapped}  # the loader's views
    slots = [ArraySlot(caller, k, public=True) for k in caller] + [ArraySlot(own, k) for k in own]
    copied = move_to_shared_memory(slots)
    assert copied == 3 * 2 * 2 + 3 * 8 + 3 * 8  # the map stays a map; the times move once
    assert caller["map"] is mapped and own["map"] is mapped
    assert caller["x"].dtype == torch.bfloat16 and caller["x"].is_shared()
    assert caller["x"].tolist() == [[1.0, 1.0]] * 3
    assert caller["time"].is_shared() and caller["time"].data_ptr() == own["time"].ctypes.data
    assert shared_place(own["ids"]) is not None and own["ids"].tolist() == [0, 1, 2]
    caller["time"] += 10  # in place, through the caller's data: the loader's view sees it
    assert own["time"].tolist() == [15, 16, 18]
    # A second loader over the same data (its views made before the first one moved it)
    # finds the same shared memory instead of making a copy of its own.
    later = {"time": times}
    assert move_to_shared_memory([ArraySlot(later, "time", public=True)]) == 0
    assert later["time"].data_ptr() == own["time"].ctypes.data


def bfloat16_graph():
    graph = shop_graph()
    graph.x = {t: torch.from_numpy(table).to(torch.bfloat16) for t, table in FEATURES.items()}
    return graph


def low_precision_hetero_data(dtype):
    def make():
        data = shop_hetero_data()
        for t in data.node_types:
            data[t].x = data[t].x.to(dtype)
        data[MADE_BY].edge_attr = torch.arange(12.0).reshape(6, 2).to(dtype)
        return data

    return make


@pytest.mark.parametrize(
    "make_data, num_workers",
    [
        (bfloat16_graph, 0),
        (low_precision_hetero_data(torch.bfloat16), 0),
        (low_precision_hetero_data(torch.float8_e4m3fn), 0),
        (low_precision_hetero_data(torch.bfloat16), 1),
    ],
    ids=["graph-bfloat16", "hetero_data-bfloat16", "hetero_data-float8", "workers-bfloat16"],
)
def test_attributes_of_dtypes_numpy_lacks_are_gathered_in_their_dtype(make_data, num_workers):
    data = make_data()
    loader = NeighborLoader(
        data,
        [2, 2],
        input_nodes=("customer", [0, 1]),
        input_time=torch.tensor([6, 6]),
        time_attr="time",
        temporal_strategy="last",
        batch_size=2,
        num_workers=num_workers,
        output="plain",
    )
    (batch,) = list(loader)
    tables = data.x if isinstance(data, velmora_gnn.Graph) else features(data)
    for t, table in tables.items():
        assert batch.x[t].dtype == table.dtype, t
        assert torch.equal(batch.x[t].float(), table[batch.n_id[t]].float()), t
    if not isinstance(data, velmora_gnn.Graph):
        edge_attr = batch.edge_attrs["edge_attr"][MADE_BY]
        assert edge_attr.dtype == data[MADE_BY].edge_attr.dtype
        expected = data[MADE_BY].edge_attr[batch.e_id[MADE_BY]]
        assert torch.equal(edge_attr.float(), expected.float())


# -- time windows as timedeltas ------------------------------------------------------------------


def windowed_edges(graph, windows):
    loader = NeighborLoader(
        graph,
        [1, 1],
        input_nodes="customer",
        time_windows={MADE_BY: windows},
        temporal_strategy="last",
        batch_size=3,
        output="plain",
    )
    (batch,) = list(loader)
    return {e: batch.edge_index[e].tolist() for e in batch.edge_index}


def graph_in(unit):
    graph = shop_graph()
    graph.time_unit = unit
    return graph


pd = pytest.importorskip("pandas")
# Each the windows [(-3, 0), (None, 0)] of a graph whose times count seconds (no time in it is
# more than 100 s before another, so a start of -100 s is as good as None).
TIMEDELTA_WINDOWS = {
    "numpy": [(np.timedelta64(-3, "s"), np.timedelta64(0, "s")), (None, np.timedelta64(0, "s"))],
    "numpy-finer-unit": [(np.timedelta64(-3000, "ms"), 0), (None, np.timedelta64(0, "ns"))],
    "numpy-unit-multiple": [(np.timedelta64(-1, "3s"), 0), (None, 0)],
    "datetime": [(datetime.timedelta(seconds=-3), datetime.timedelta(0)), (None, 0)],
    "pandas": [(pd.Timedelta(-3, "s"), pd.Timedelta(0)), (None, pd.Timedelta(0, "ms"))],
    "numpy-array": np.array([[-3, 0], [-100, 0]], dtype="m8[s]"),
}


@pytest.mark.parametrize("windows", TIMEDELTA_WINDOWS.values(), ids=list(TIMEDELTA_WINDOWS))
def test_timedelta_windows_count_in_the_graphs_time_unit(windows):
    graph = graph_in("s")
    expected = windowed_edges(graph, [(-3, 0), (None, 0)])
    assert expected != windowed_edges(graph, [(-1, 0), (None, 0)])  # the window tells
    assert windowed_edges(graph, windows) == expected


WINDOW_ERRORS = {
    "plain-number-times": (
        None,
        [(np.timedelta64(-3, "s"), 0)],
        "holds the timedelta -3 seconds, but the graph's node times are plain numbers",
    ),
    "not-whole-units": (
        "s",
        [(np.timedelta64(-1500, "ms"), 0)],
        "holds the timedelta -1500 milliseconds, which is not a whole number of the graph's "
        "time unit 's'",
    ),
    "overflow": (
        "ns",
        [(datetime.timedelta(days=-(10**8)), 0)],
        "does not fit in the int64 counts of the graph's time unit 'ns'",
    ),
    "int-overflow": ("s", [(-(2**63) - 1, 0)], "does not fit in the int64 counts"),
    "not-a-time": (
        "s",
        [(np.timedelta64("NaT"), 0)],
        "holds NaT (a missing timedelta)",
    ),
    "pandas-not-a-time": ("s", [(pd.NaT, 0)], "holds NaT (a missing timedelta)"),
    "generic-unit": ("s", [(np.timedelta64(-3), 0)], "holds a timedelta64 without a unit"),
    "months": ("s", [(np.timedelta64(-1, "M"), 0)], "months and years have no fixed length"),
}


@pytest.mark.parametrize("unit, windows, message", WINDOW_ERRORS.values(), ids=list(WINDOW_ERRORS))
def test_timedelta_windows_that_do_not_count_in_the_graphs_unit_are_refused(unit, windows, message):
    with pytest.raises(ValueError, match=re.escape(message)) as error:
        windowed_edges(graph_in(unit), [*windows, (None, 0)])
    assert "time_windows of ('transaction', 'made_by', 'customer')" in str(error.value)


def test_a_plain_batch_moves_every_tensor_to_a_device():
    data = shop_hetero_data()
    data[MADE_BY].edge_attr = torch.ones(6, 2)
    loader = NeighborLoader(
        data, [2, 2], input_nodes="customer", time_attr="time", batch_size=3, output="plain"
    )
    batch = next(iter(loader))
    counts = (batch.num_sampled_nodes, batch.num_sampled_edges)
    assert batch.to("meta") is batch  # moved in place, as PyG's HeteroData.to moves
    tensors = [batch.input_id, batch.seed_time]
    for name in ("n_id", "batch", "edge_index", "x", "time", "e_id"):
        tensors += getattr(batch, name).values()
    for attrs in (batch.node_attrs, batch.edge_attrs):
        tensors += [t for by_type in attrs.values() for t in by_type.values()]
    # input_id, seed_time; n_id, batch, x of 3 types; edge_index, e_id of 4; 2 times; y; edge_attr
    assert len(tensors) == 2 + 3 * 3 + 4 * 2 + 2 + 1 + 1
    assert {t.device.type for t in tensors} == {"meta"}
    assert (batch.num_sampled_nodes, batch.num_sampled_edges) == counts


@pytest.mark.parametrize("make_data", [shop_graph, shop_hetero_data], ids=["graph", "hetero_data"])
def test_a_loader_made_earlier_reads_what_a_later_one_moved_to_shared_memory(make_data):
    # A validation loader in the main process, then a training loader with persistent
    # workers over the same data (which moves the data's arrays into shared memory).
    data = own_features(make_data())
    arguments = dict(input_nodes="customer", time_attr="time", batch_size=3, output="plain")
    earlier = NeighborLoader(data, [2, 2], **arguments)
    later = NeighborLoader(data, [2, 2], num_workers=1, persistent_workers=True, **arguments)
    for table in features(data).values():
        table += 100
    for loader in (earlier, later):
        (batch,) = list(loader)
        for t, table in features(data).items():
            assert np.array_equal(batch.x[t].numpy(), np.asarray(table)[batch.n_id[t].numpy()])


_X, _Y = torch.zeros(3, 1), torch.ones(3)


def _store_of_kind(kind):
    """A PyG store holding x, y and num_nodes: a fresh node store, one that has cached the
    kinds of its attributes, an edge store, or a Data's global store."""
    from torch_geometric.data import Data, HeteroData

    if kind == "global":
        data = Data(x=_X, y=_Y)
        data.num_nodes = 3
        return data._store
    data = HeteroData()
    store = data[MADE_BY] if kind == "edge" else data["customer"]
    store.x, store.y, store.num_nodes = _X, _Y, 3
    if kind == "cached":
        assert store.is_node_attr("x") and store.is_node_attr("y")
    return store


@pytest.mark.parametrize("kind", ["fresh", "cached", "edge", "global"])
@pytest.mark.parametrize(
    "fields",
    [
        {"n_id": "tensor", "x": "tensor", "num_nodes": 5},
        {"y": None, "absent": None, "batch_size": 2},
        {"edge_index": "tensor", "e_id": "tensor", "num_sampled_edges": [1, 2]},
        {"_private": 1, "keys": "tensor"},
    ],
    ids=["new-and-replaced", "none-removes", "edge-fields", "private-and-method-names"],
)
def test_fields_written_at_once_are_what_pyg_assignment_makes(kind, fields):
    pytest.importorskip("torch_geometric")
    from velmora_gnn._assembly import _write_fields

    values = {k: torch.arange(4) if v == "tensor" else v for k, v in fields.items()}
    by_pyg, at_once = _store_of_kind(kind), _store_of_kind(kind)
    for key, value in values.items():
        setattr(by_pyg, key, value)
    _write_fields(at_once, values)
    # The same fields in the same order, the same objects, the same cached kinds left.
    assert [(k, id(v)) for k, v in at_once._mapping.items()] == [
        (k, id(v)) for k, v in by_pyg._mapping.items()
    ]
    assert at_once.__dict__.get("_private") == by_pyg.__dict__.get("_private")
    assert at_once.__dict__.get("_cached_attr") == by_pyg.__dict__.get("_cached_attr")
