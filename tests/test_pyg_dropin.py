"""velmora_gnn's loader where PyG's is expected: a DataLoader that PyG's loaders compose with, a
sampler that PyG's loaders take, Data and (FeatureStore, GraphStore) data, every attribute
sliced as PyG slices it, and torch's global generator left where PyG's loader leaves it.

Skipped without torch and torch_geometric.
"""

from __future__ import annotations

import re
import warnings

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import torch_geometric.loader as pyg_loader
    from torch_geometric.data import Data, HeteroData
    from torch_geometric.sampler import BaseSampler
    from torch_geometric.testing import MyFeatureStore, MyGraphStore

from test_loader import MADE_BY, shop_hetero_data  # noqa: E402

from velmora_gnn import NeighborLoader, VelmoraSampler  # noqa: E402

TEMPORAL = dict(input_nodes="customer", time_attr="time", temporal_strategy="last")


def ring_data() -> Data:
    """Five nodes; node v's in-neighbours are v - 1 and v + 2 (mod 5), edge e has attribute
    e, node v features (v, 10 v) and label v."""
    src = torch.tensor([4, 2, 0, 3, 1, 4, 2, 0, 3, 1])
    dst = torch.tensor([0, 0, 1, 1, 2, 2, 3, 3, 4, 4])
    x = torch.stack([torch.arange(5.0), 10 * torch.arange(5.0)], dim=1)
    return Data(
        x=x,
        y=torch.arange(5),
        edge_index=torch.stack([src, dst]),
        edge_attr=torch.arange(10.0),
        time=torch.tensor([0, 1, 2, 3, 4]),
    )


def batch_arrays(batch):
    """Every tensor of a Data or HeteroData batch as lists, by (store key, attribute)."""
    out = {}
    stores = batch.stores if isinstance(batch, HeteroData) else [batch._store]
    for store in stores:
        owner = getattr(store, "_key", None)
        for name, value in store.items():
            if isinstance(value, torch.Tensor):
                out[(owner, name)] = value.tolist()
            elif isinstance(value, (int, list)):
                out[(owner, name)] = value
    return out


def check_sliced_like_pyg(data: Data, batch: Data) -> None:
    """A Data batch holds the sampled nodes' and edges' rows of every attribute, and its
    edges are edges of the data."""
    n_id, e_id = batch.n_id, batch.e_id
    assert batch.x.tolist() == data.x[n_id].tolist()
    assert batch.y.tolist() == data.y[n_id].tolist()
    assert batch.time.tolist() == data.time[n_id].tolist()
    assert batch.edge_attr.tolist() == data.edge_attr[e_id].tolist()
    assert data.edge_index[:, e_id].tolist() == n_id[batch.edge_index].tolist()


# -- a DataLoader, as PyG's ------------------------------------------------------------------


def test_the_loader_is_a_dataloader_over_its_input_positions():
    data = shop_hetero_data()
    loader = NeighborLoader(data, [2, 2], batch_size=2, **TEMPORAL)
    assert isinstance(loader, torch.utils.data.DataLoader)
    assert list(loader.dataset) == [0, 1, 2] and loader.batch_size == 2
    batches = list(loader)
    # loader(index) is the batch of those positions; here the same as iterating gives it.
    assert batch_arrays(loader([0, 1])) == batch_arrays(batches[0])
    assert batch_arrays(loader(torch.tensor([2]))) == batch_arrays(batches[1])
    assert batch_arrays(loader.filter_fn(loader.collate_fn([2]))) == batch_arrays(batches[1])
    with pytest.raises(IndexError, match=re.escape("outside [0, 3)")):
        loader([3])


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(lambda loader: pyg_loader.CachedLoader(loader), id="CachedLoader"),
        pytest.param(lambda loader: pyg_loader.PrefetchLoader(loader), id="PrefetchLoader"),
        pytest.param(
            lambda loader: [
                first for first, _ in pyg_loader.ZipLoader([loader, loader], batch_size=2)
            ],
            id="ZipLoader",
        ),
    ],
)
def test_pyg_wrappers_give_the_loaders_batches(wrap):
    data = shop_hetero_data()
    loader = NeighborLoader(data, [2, 2], batch_size=2, **TEMPORAL)
    expected = [batch_arrays(b) for b in loader]
    assert [batch_arrays(b) for b in wrap(loader)] == expected


def test_zip_loader_with_spawned_workers_finishes_batches_here_or_says_so():
    data = shop_hetero_data()
    loader = NeighborLoader(data, [2, 2], batch_size=2, seed=0, **TEMPORAL)
    expected = [batch_arrays(b) for b in loader]
    spawned = dict(num_workers=1, multiprocessing_context="spawn", timeout=120)
    zipped = pyg_loader.ZipLoader([loader], batch_size=2, filter_per_worker=False, **spawned)
    assert [batch_arrays(b) for (b,) in zipped] == expected
    zipped = pyg_loader.ZipLoader([loader], batch_size=2, filter_per_worker=True, **spawned)
    with pytest.raises(RuntimeError, match="give the loader that wraps it filter_per_worker=False"):
        list(zipped)


def test_a_loader_let_go_of_goes_at_once():
    """Without the garbage collector: nothing of the loader refers back to it (its sampler's
    threads and buffers go with it)."""
    import gc
    import weakref

    loader = NeighborLoader(shop_hetero_data(), [2, 2], batch_size=2, **TEMPORAL)
    next(iter(loader))
    assert batch_arrays(loader.collate_fn([0])) == batch_arrays(loader([0]))
    gone = weakref.ref(loader)
    gc.disable()
    try:
        del loader
        assert gone() is None
    finally:
        gc.enable()


def pyg_node_loader(data, sampler, **kwargs):
    return pyg_loader.NodeLoader(data, node_sampler=sampler, **kwargs)


def pyg_neighbor_loader(data, sampler, **kwargs):
    return pyg_loader.NeighborLoader(data, [1], neighbor_sampler=sampler, **kwargs)


@pytest.mark.parametrize(
    "make", [pyg_node_loader, pyg_neighbor_loader], ids=["NodeLoader", "NeighborLoader"]
)
def test_pyg_loaders_sample_with_the_sampler(make):
    data = shop_hetero_data()
    data[MADE_BY].edge_attr = torch.arange(6.0) * 10
    sampler = VelmoraSampler(data, [2, 2], time_attr="time", temporal_strategy="last")
    assert isinstance(sampler, BaseSampler)
    ours = NeighborLoader(data, [9], batch_size=2, neighbor_sampler=sampler, **TEMPORAL)
    theirs = make(data, sampler, input_nodes="customer", batch_size=2)
    for mine, pygs in zip(ours, theirs, strict=True):
        # PyG's loader sets seed_time only from input_time; ours from the seeds' own times.
        del mine["customer"].seed_time
        assert batch_arrays(pygs) == batch_arrays(mine)


def test_the_loader_refuses_a_sampler_it_cannot_use():
    data = shop_hetero_data()
    other = VelmoraSampler(shop_hetero_data(), [1], time_attr="time")
    with pytest.raises(ValueError, match="neighbor_sampler was made over other data"):
        NeighborLoader(data, [1], neighbor_sampler=other, **TEMPORAL)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from torch_geometric.sampler import NeighborSampler

        pygs = NeighborSampler(data, [1])
    with pytest.raises(ValueError, match="does not support neighbor_sampler=.*VelmoraSampler"):
        NeighborLoader(data, [1], neighbor_sampler=pygs, **TEMPORAL)


# -- torch's global generator ------------------------------------------------------------------


def draws_since(state, after) -> int:
    """How many 64-bit draws (as a DataLoader takes its seeds) lead from `state` to `after`."""
    torch.set_rng_state(state)
    for count in range(8):
        if torch.equal(torch.get_rng_state(), after):
            return count
        torch.empty((), dtype=torch.int64).random_()
    raise AssertionError("the generator moved by other than a few seed draws")


@pytest.mark.parametrize("shuffle", [False, True], ids=["in-order", "shuffled"])
def test_the_global_generator_moves_no_more_than_with_pyg(shuffle):
    data = ring_data()
    state = torch.get_rng_state()
    loader = NeighborLoader(data, [1], batch_size=2, shuffle=shuffle, disjoint=True)
    assert torch.equal(torch.get_rng_state(), state)  # building it draws nothing
    list(loader)
    ours = draws_since(state, torch.get_rng_state())
    # What PyG's NodeLoader draws besides its sampler's own draws: a DataLoader's pass.
    list(torch.utils.data.DataLoader(range(5), batch_size=2, shuffle=shuffle))
    pygs = draws_since(state, torch.get_rng_state())
    assert ours <= pygs


def test_without_a_seed_batches_do_not_depend_on_the_number_of_workers():
    data = ring_data()

    def batches(workers):
        torch.manual_seed(3)
        loader = NeighborLoader(
            data, [1, 1], batch_size=2, shuffle=True, disjoint=True, num_workers=workers
        )
        return [batch_arrays(b) for b in loader]

    assert batches(2) == batches(0)


# -- every attribute sliced ----------------------------------------------------------------


def test_a_tensor_frame_is_sliced_to_the_sampled_nodes():
    torch_frame = pytest.importorskip("torch_frame")
    data = shop_hetero_data()
    values = torch.arange(6.0).view(6, 1) + 100
    data["transaction"].tf = torch_frame.TensorFrame(
        {torch_frame.stype.numerical: values}, {torch_frame.stype.numerical: ["amount"]}
    )
    for batch in NeighborLoader(data, [2, 2], batch_size=2, **TEMPORAL):
        frame = batch["transaction"].tf
        assert frame.num_rows == batch["transaction"].n_id.numel()
        assert frame.feat_dict[torch_frame.stype.numerical].tolist() == (
            values[batch["transaction"].n_id].tolist()
        )


@pytest.mark.parametrize(
    "owner, label",
    [
        pytest.param("customer", "data['customer'].names", id="node"),
        pytest.param(MADE_BY, "data[('transaction', 'made_by', 'customer')].names", id="edge"),
    ],
)
def test_a_list_attribute_is_refused_by_name(owner, label):
    data = shop_hetero_data()
    store = data[owner]
    count = store.num_nodes if isinstance(owner, str) else store.num_edges
    store.names = [f"n{i}" for i in range(count)]
    with pytest.raises(TypeError, match=re.escape(f"{label} is a list with one entry per")):
        NeighborLoader(data, [1], batch_size=2, **TEMPORAL)


# -- a homogeneous Data ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param(dict(disjoint=True), id="untimed"),
        pytest.param(dict(time_attr="time", temporal_strategy="last"), id="timed"),
    ],
)
def test_a_data_gives_data_batches_with_pygs_fields(kwargs):
    data = ring_data()
    loader = NeighborLoader(data, [2, 1], batch_size=2, seed=1, **kwargs)
    batches = list(loader)
    assert [b.input_id.tolist() for b in batches] == [[0, 1], [2, 3], [4]]
    for batch in batches:
        assert type(batch) is Data
        check_sliced_like_pyg(data, batch)
        assert batch.batch_size == batch.input_id.numel()
        assert batch.n_id[: batch.batch_size].tolist() == batch.input_id.tolist()
        assert sum(batch.num_sampled_nodes) == batch.num_nodes == batch.n_id.numel()
        assert sum(batch.num_sampled_edges) == batch.edge_index.size(1)
        assert batch.batch.tolist()[: batch.batch_size] == list(range(batch.batch_size))
    if "time_attr" in kwargs:  # seeds at their own times: node 0 (time 0) reaches nothing,
        # node 1 (time 1) its in-neighbour 0 only, and node 0 nothing further.
        assert batches[0].n_id.tolist() == [0, 1, 0]
        assert batches[0].edge_index.tolist() == [[2], [1]]


def test_a_data_takes_pygs_input_nodes():
    data = ring_data()
    mask = torch.tensor([False, True, False, True, False])
    for input_nodes, expected in [
        (None, [0, 1, 2, 3, 4]),
        (mask, [1, 3]),
        (torch.tensor([4]), [4]),
    ]:
        loader = NeighborLoader(data, [1], input_nodes=input_nodes, batch_size=5, disjoint=True)
        assert next(iter(loader)).n_id[: len(expected)].tolist() == expected


# -- (FeatureStore, GraphStore) ------------------------------------------------------------------


def as_stores(data, layout):
    feature_store, graph_store = MyFeatureStore(), MyGraphStore()
    for t in data.node_types:
        for name in ("x", "time"):
            if name in data[t]:
                feature_store.put_tensor(data[t][name], group_name=t, attr_name=name, index=None)
    for e in data.edge_types:
        edge_index = data[e].edge_index
        size = (data[e[0]].num_nodes, data[e[2]].num_nodes)
        if layout == "csc":  # the edges sorted by destination, as a CSC store holds them
            edge_index = edge_index[:, torch.argsort(edge_index[1] * 100 + edge_index[0])]
        graph_store.put_edge_index(edge_index, edge_type=e, layout="coo", size=size)
    return feature_store, graph_store


@pytest.mark.parametrize("layout", ["coo", "csc"])
def test_stores_give_the_batches_of_the_data_they_hold(layout):
    data = shop_hetero_data()
    del data["customer"].y  # (stores hold x and time here)
    stores = as_stores(data, layout)
    expected = NeighborLoader(data, [2, 2], batch_size=2, **TEMPORAL)
    loader = NeighborLoader(stores, [2, 2], batch_size=2, **TEMPORAL)
    for mine, theirs in zip(loader, expected, strict=True):
        for t in data.node_types:
            assert mine[t].n_id.tolist() == theirs[t].n_id.tolist(), t
            assert mine[t].x.tolist() == theirs[t].x.tolist(), t
        for e in data.edge_types:
            assert mine[e].edge_index.tolist() == theirs[e].edge_index.tolist(), e


def test_stores_without_types_give_data_batches():
    data = ring_data()
    feature_store, graph_store = MyFeatureStore(), MyGraphStore()
    feature_store.put_tensor(data.x, group_name=None, attr_name="x", index=None)
    graph_store.put_edge_index(data.edge_index, edge_type=None, layout="coo", size=(5, 5))
    loader = NeighborLoader((feature_store, graph_store), [2], batch_size=2, disjoint=True)
    for batch in loader:
        assert type(batch) is Data
        assert batch.x.tolist() == data.x[batch.n_id].tolist()
        assert data.edge_index[:, batch.e_id].tolist() == batch.n_id[batch.edge_index].tolist()


# -- bidirectional subgraphs -------------------------------------------------------------------


def mixed_hetero_data() -> HeteroData:
    """Every way an edge type finds its reverse: by a 'rev_' name ((a, to, b)), by its ends
    being of one type ((a, knows, a)), as the only edge type the other way round ((c, in, a)
    and (a, holds, c)), and none ((b, likes, a) and (a, liked_by, b): two edge types from a
    to b). Every node has a time; edge attributes on a joined and an unjoined edge type."""
    g = torch.Generator().manual_seed(3)
    data = HeteroData()
    sizes = {"a": 6, "b": 5, "c": 4}
    for t, n in sizes.items():
        data[t].x = torch.arange(n, dtype=torch.float32).view(-1, 1)
        data[t].time = torch.randint(0, 6, (n,), generator=g)

    def edges(src, dst, count):
        return torch.stack(
            [
                torch.randint(0, sizes[src], (count,), generator=g),
                torch.randint(0, sizes[dst], (count,), generator=g),
            ]
        )

    data["a", "to", "b"].edge_index = edges("a", "b", 15)
    data["b", "rev_to", "a"].edge_index = data["a", "to", "b"].edge_index.flip(0)
    data["a", "knows", "a"].edge_index = edges("a", "a", 14)
    data["a", "knows", "a"].w = torch.arange(14.0)
    data["c", "in", "a"].edge_index = edges("c", "a", 9)
    data["a", "holds", "c"].edge_index = edges("a", "c", 7)
    data["b", "likes", "a"].edge_index = edges("b", "a", 10)
    data["b", "likes", "a"].w = torch.arange(10.0)
    data["a", "liked_by", "b"].edge_index = edges("a", "b", 8)
    return data


def undirected_ring_data() -> Data:
    """ring_data() with every edge in both directions: sampled subgraphs hold an edge and
    its reversal, which the bidirectional batch merges."""
    data = ring_data()
    data.edge_index = torch.cat([data.edge_index, data.edge_index.flip(0)], dim=1)
    data.edge_attr = torch.arange(20.0)
    return data


BIDIRECTIONAL_DATA = {
    "hetero": (mixed_hetero_data, "a", 2),
    "homogeneous": (undirected_ring_data, None, 2),
}


def to_bidirectional(out):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # PyG's own, of (b, likes, a)
        return out.to_bidirectional()


@pytest.mark.parametrize(
    "make, input_type, batch_size", list(BIDIRECTIONAL_DATA.values()), ids=list(BIDIRECTIONAL_DATA)
)
def test_bidirectional_batches_are_pygs_conversion_of_the_directional_ones(
    make, input_type, batch_size
):
    """PyG's NodeLoader over our directional sampler, converting every sampler output with
    PyG's own to_bidirectional, gives the batches our bidirectional loader gives."""
    data = make()
    kwargs = dict(time_attr="time", temporal_strategy="last")
    inputs = dict(input_nodes=input_type, batch_size=batch_size)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ours = NeighborLoader(data, [3, 2], subgraph_type="bidirectional", **inputs, **kwargs)
    unjoined = sorted(str(w.message).split("edge type ")[1].split(" directed")[0] for w in caught)
    if input_type is not None:
        assert unjoined == ["('a', 'liked_by', 'b')", "('b', 'likes', 'a')"]
    else:
        assert unjoined == []
    directional = VelmoraSampler(data, [3, 2], **kwargs)
    theirs = pyg_loader.NodeLoader(
        data,
        node_sampler=directional,
        transform_sampler_output=to_bidirectional,
        input_time=None,
        **inputs,
    )
    count = 0
    for mine, pygs in zip(ours, theirs, strict=True):
        del (mine if input_type is None else mine[input_type]).seed_time
        assert batch_arrays(mine) == batch_arrays(pygs)
        count += 1
    assert count == 3
    # The sampler itself hands PyG's loader the converted output.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        sampler = VelmoraSampler(data, [3, 2], subgraph_type="bidirectional", **kwargs)
    via_sampler = pyg_loader.NodeLoader(data, node_sampler=sampler, **inputs)
    assert [batch_arrays(b) for b in via_sampler] == [batch_arrays(b) for b in theirs]


def test_a_bidirectional_batch_by_hand():
    """ring_data(), seeds 0 and 3 at their own times, the latest in-neighbour per hop: seed
    0's in-neighbours 4 and 2 are later than it; seed 3 takes 2 (edge 6), which takes 1
    (edge 4). Local nodes: 0, 3, 2, 1. Both ways, sorted by (destination, source), each
    reversal with the id of the edge it reverses."""
    data = ring_data()
    loader = NeighborLoader(
        data,
        [1, 1],
        input_nodes=torch.tensor([0, 3]),
        time_attr="time",
        temporal_strategy="last",
        batch_size=2,
        subgraph_type="bidirectional",
    )
    batch = next(iter(loader))
    assert batch.n_id.tolist() == [0, 3, 2, 1]
    assert batch.edge_index.tolist() == [[2, 1, 3, 2], [1, 2, 2, 3]]
    assert batch.e_id.tolist() == [6, 6, 4, 4]
    assert batch.edge_attr.tolist() == [6.0, 6.0, 4.0, 4.0]
    # The counts per hop describe the directed edges only, and are left out (as PyG does).
    assert "num_sampled_nodes" not in batch and "num_sampled_edges" not in batch
