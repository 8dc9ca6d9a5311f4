"""LinkNeighborLoader and VelmoraSampler.sample_from_edges: the subgraphs around both ends of
every pair (and of its negatives), PyG's labels and triplet indices in local indices, time
respected, and the same batches whatever the number of workers.

PyG's own sampling kernels are not installed, so PyG's LinkNeighborLoader cannot sample here:
batches are checked against a hand-worked graph, against PyG's LinkLoader driven by our
sampler, and against the node loader's subgraphs of the same seeds.

Skipped without torch and torch_geometric.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from torch_geometric.data import Data, HeteroData
    from torch_geometric.loader import LinkLoader
    from torch_geometric.sampler import EdgeSamplerInput, NegativeSampling

from velmora_gnn import (  # noqa: E402
    LinkNeighborLoader,
    NeighborLoader,
    VelmoraSampler,
    from_hetero_data,
)
from velmora_gnn.link_loader import _pass_seed  # noqa: E402

BUYS = ("customer", "buys", "product")
BOUGHT_BY = ("product", "bought_by", "customer")


def shop(num_customers=6, num_products=8, num_edges=30, seed=3) -> HeteroData:
    """Customers and products with times, purchases both ways (edge e has attribute e)."""
    rng = np.random.default_rng(seed)
    data = HeteroData()
    data["customer"].x = torch.arange(num_customers, dtype=torch.float32).view(-1, 1)
    data["customer"].time = torch.from_numpy(rng.integers(0, 10, num_customers))
    data["product"].x = 100 + torch.arange(num_products, dtype=torch.float32).view(-1, 1)
    data["product"].time = torch.from_numpy(rng.integers(0, 10, num_products))
    src = torch.from_numpy(rng.integers(0, num_customers, num_edges))
    dst = torch.from_numpy(rng.integers(0, num_products, num_edges))
    data[BUYS].edge_index = torch.stack([src, dst])
    data[BUYS].edge_attr = torch.arange(num_edges, dtype=torch.float32)
    data[BOUGHT_BY].edge_index = torch.stack([dst, src])
    return data


def ring(num_nodes=9) -> Data:
    """Node v's in-neighbours are v - 1 and v + 3 (mod n); node v has time v % 5."""
    v = torch.arange(num_nodes)
    src = torch.cat([(v - 1) % num_nodes, (v + 3) % num_nodes])
    dst = torch.cat([v, v])
    return Data(
        x=v.float().view(-1, 1),
        time=v % 5,
        edge_index=torch.stack([src, dst]),
        edge_attr=torch.arange(2 * num_nodes, dtype=torch.float32),
    )


def hetero_pairs():
    """Pairs of shop(), each at a time no earlier than its ends' (some at exactly it)."""
    src = torch.tensor([0, 1, 2, 3, 4, 5, 0, 2])
    dst = torch.tensor([1, 3, 5, 7, 0, 2, 4, 6])
    data = shop()
    ends = torch.maximum(data["customer"].time[src], data["product"].time[dst])
    return torch.stack([src, dst]), ends + torch.tensor([0, 1, 0, 2, 3, 0, 1, 0])


def homo_pairs():
    src, dst = torch.tensor([0, 2, 4, 6, 8, 1]), torch.tensor([3, 5, 7, 1, 0, 4])
    ends = torch.maximum(ring().time[src], ring().time[dst])
    return torch.stack([src, dst]), ends + torch.tensor([0, 1, 0, 0, 2, 0])


def arrays(batch):
    """Every tensor and list of a batch, by (store key, attribute)."""
    stores = batch.stores if isinstance(batch, HeteroData) else [batch._store]
    out = {}
    for store in stores:
        for name, value in store.items():
            if isinstance(value, torch.Tensor):
                out[(getattr(store, "_key", None), name)] = value.tolist()
            elif isinstance(value, list):
                out[(getattr(store, "_key", None), name)] = value
    return out


def loader(kind, neg_sampling=None, strategy="last", **kwargs):
    if kind == "hetero":
        pairs, times = hetero_pairs()
        return LinkNeighborLoader(
            shop(),
            [2, 2],
            edge_label_index=(BUYS, pairs),
            edge_label_time=times,
            time_attr="time",
            temporal_strategy=strategy,
            neg_sampling=neg_sampling,
            **{"batch_size": 3, "seed": 5, **kwargs},
        )
    pairs, times = homo_pairs()
    return LinkNeighborLoader(
        ring(),
        [2, 2],
        edge_label_index=pairs,
        edge_label_time=times,
        time_attr="time",
        temporal_strategy=strategy,
        neg_sampling=neg_sampling,
        disjoint=True,
        **{"batch_size": 3, "seed": 5, **kwargs},
    )


def stores_of(batch, kind):
    """(source store, destination store, label store) of a batch."""
    if kind == "hetero":
        return batch["customer"], batch["product"], batch[BUYS]
    return batch, batch, batch


CASES = {
    f"{kind}-{neg or 'positives'}-{strategy}": (kind, neg, strategy)
    for kind in ("hetero", "homo")
    for neg in (None, "binary", "triplet")
    for strategy in ("last", "uniform")
}


# -- a hand-worked graph ---------------------------------------------------------------------


def test_hand_worked_pair_and_its_negative():
    """Customers c0 (time 0), c1 (time 1), c2 (time 5); products p0 (time 0), p1 (time 1),
    p2 (time 5). Purchases c0-p0, c0-p1, c1-p1, c2-p1, c1-p2. The pair (c0, p1) at time 1,
    with every neighbour taken for one hop: c0 reaches p0 and p1 (p2 is no neighbour of it),
    p1 reaches c0 and c1 (c2 is later than 1)."""
    data = HeteroData()
    data["customer"].time = torch.tensor([0, 1, 5])
    data["customer"].num_nodes = 3
    data["product"].time = torch.tensor([0, 1, 5])
    data["product"].num_nodes = 3
    src, dst = torch.tensor([0, 0, 1, 2, 1]), torch.tensor([0, 1, 1, 1, 2])
    data[BUYS].edge_index = torch.stack([src, dst])
    data[BOUGHT_BY].edge_index = torch.stack([dst, src])
    batch = next(
        iter(
            LinkNeighborLoader(
                data,
                [-1],
                edge_label_index=(BUYS, torch.tensor([[0], [1]])),
                edge_label_time=torch.tensor([1]),
                time_attr="time",
                temporal_strategy="last",
                batch_size=1,
            )
        )
    )
    customers, products = batch["customer"], batch["product"]
    assert customers.n_id[0] == 0 and products.n_id[0] == 1  # the seeds come first
    assert sorted(customers.n_id[1:].tolist()) == [0, 1]
    assert sorted(products.n_id[1:].tolist()) == [0, 1]
    assert customers.num_sampled_nodes == [1, 2] and products.num_sampled_nodes == [1, 2]
    assert batch[BUYS].edge_label_index.tolist() == [[0], [0]]
    assert batch[BUYS].edge_label_time.tolist() == [1]
    # Every sampled edge points into a seed, from a node first reached in the hop.
    for edge_type, seed_type in ((BUYS, "product"), (BOUGHT_BY, "customer")):
        index = batch[edge_type].edge_index
        assert index[1].tolist() == [0, 0]
        neighbour_type = edge_type[0]
        found = batch[neighbour_type].n_id[index[0]].tolist()
        e_id = batch[edge_type].e_id
        assert found == data[edge_type].edge_index[0, e_id].tolist()
        assert (data[edge_type].edge_index[1, e_id] == batch[seed_type].n_id[0]).all()


# -- time ----------------------------------------------------------------------------------


@pytest.mark.parametrize("kind, neg, strategy", list(CASES.values()), ids=list(CASES))
def test_no_node_later_than_its_pairs_time(kind, neg, strategy):
    data = shop() if kind == "hetero" else ring()
    _, label_time = hetero_pairs() if kind == "hetero" else homo_pairs()
    for batch in loader(kind, neg, strategy):
        input_id = (batch[BUYS] if kind == "hetero" else batch).input_id
        pair_time = label_time[input_id]
        for t in ["customer", "product"] if kind == "hetero" else [None]:
            store = batch if t is None else batch[t]
            times = (data if t is None else data[t]).time[store.n_id]
            assert (times <= pair_time[store.batch]).all(), (t, store.n_id, store.batch)
            assert store.time.tolist() == times.tolist()


def test_negatives_are_not_later_than_their_pair():
    """Products 0-3 have time 0, products 4-7 time 100: pairs at time 10 only ever get one of
    the first four as a negative (and all four turn up)."""
    data = shop()
    data["product"].time = torch.tensor([0, 0, 0, 0, 100, 100, 100, 100])
    data["customer"].time = torch.zeros(6, dtype=torch.int64)
    pairs = torch.tensor([[0, 1, 2, 3, 4, 5] * 10, [0, 1, 2, 3, 0, 1] * 10])
    seen = set()
    for mode in ("binary", "triplet"):
        for batch in LinkNeighborLoader(
            data,
            [1],
            edge_label_index=(BUYS, pairs),
            edge_label_time=torch.full((60,), 10),
            time_attr="time",
            temporal_strategy="last",
            neg_sampling=NegativeSampling(mode, 2),
            batch_size=20,
            seed=1,
        ):
            products = batch["product"]
            seeds = products.n_id[: products.num_sampled_nodes[0]]
            seen |= set(seeds.tolist())
    assert seen == {0, 1, 2, 3}


WEIGHTS = {
    # weights of the 8 products (None: uniform); the expected share of each among the draws
    "uniform": (None, [1 / 8] * 8),
    "weighted": (torch.tensor([4.0, 0, 2, 0, 1, 1, 0, 0]), [0.5, 0, 0.25, 0, 0.125, 0.125, 0, 0]),
}


@pytest.mark.parametrize("weight, share", list(WEIGHTS.values()), ids=list(WEIGHTS))
def test_negatives_follow_pygs_distribution(weight, share):
    """Without times, PyG draws negative destinations with replacement, uniformly or by
    dst_weight: a chi-square statistic of 4200 draws stays under its 0.1% tail (fixed seed)."""
    pairs = torch.tensor([[0, 1, 2, 3, 4, 5] * 100, [0, 1, 2, 3, 4, 5] * 100])
    data = shop()
    counts = torch.zeros(8)
    for batch in LinkNeighborLoader(
        data,
        [1],
        edge_label_index=(BUYS, pairs),
        neg_sampling=NegativeSampling("triplet", 7, dst_weight=weight),
        disjoint=True,
        batch_size=100,
        seed=11,
    ):
        negatives = batch["product"].n_id[batch["product"].dst_neg_index].reshape(-1)
        counts += torch.bincount(negatives, minlength=8)
    expected = torch.tensor(share) * counts.sum()
    assert counts.sum() == 4200
    assert (counts[expected == 0] == 0).all()
    kept = expected > 0
    chi2 = float((((counts - expected) ** 2)[kept] / expected[kept]).sum())
    # 0.999 quantiles of the chi-square distribution with 7 and 3 degrees of freedom.
    assert chi2 < (24.32 if weight is None else 16.27), (counts, expected)


# -- labels and indices ----------------------------------------------------------------------


@pytest.mark.parametrize("kind, neg, strategy", list(CASES.values()), ids=list(CASES))
def test_labels_and_indices_point_at_the_pairs(kind, neg, strategy):
    pairs, label_time = hetero_pairs() if kind == "hetero" else homo_pairs()
    for batch in loader(kind, neg, strategy):
        src_store, dst_store, labels = stores_of(batch, kind)
        input_id = labels.input_id
        count = input_id.numel()
        if neg == "triplet":
            assert src_store.n_id[src_store.src_index].tolist() == pairs[0, input_id].tolist()
            assert dst_store.n_id[dst_store.dst_pos_index].tolist() == pairs[1, input_id].tolist()
            assert src_store.seed_time.tolist() == label_time[input_id].tolist()
            negatives = dst_store.dst_neg_index
            assert negatives.shape == (count,)
            # Each negative is a seed of the destination type, in its own pair's subgraph.
            assert (negatives < dst_store.num_sampled_nodes[0]).all()
            assert dst_store.batch[negatives].tolist() == list(range(count))
            assert "edge_label_index" not in labels
            continue
        index = labels.edge_label_index
        num_labels = count if neg is None else 2 * count
        assert index.shape == (2, num_labels)
        assert src_store.n_id[index[0, :count]].tolist() == pairs[0, input_id].tolist()
        assert dst_store.n_id[index[1, :count]].tolist() == pairs[1, input_id].tolist()
        times = label_time[input_id]
        assert labels.edge_label_time.tolist() == times.repeat(num_labels // count).tolist()
        if neg is None:
            assert "edge_label" not in labels or labels.edge_label is None
        else:
            assert labels.edge_label.tolist() == [1.0] * count + [0.0] * count
            # Both ends of a negative pair are seeds of its batch index.
            for store, row in ((src_store, 0), (dst_store, 1)):
                assert store.batch[index[row]].tolist() == list(range(count)) * 2


def test_given_labels_are_shifted_past_the_negatives_label():
    """As in PyG: with binary negatives, labels starting at 0 are moved up by one, and the
    negatives are labelled 0."""
    pairs, times = hetero_pairs()
    batch = next(
        iter(
            LinkNeighborLoader(
                shop(),
                [1],
                edge_label_index=(BUYS, pairs),
                edge_label=torch.tensor([0, 1, 0, 1, 0, 1, 0, 1]),
                edge_label_time=times,
                time_attr="time",
                temporal_strategy="last",
                neg_sampling="binary",
                batch_size=4,
            )
        )
    )
    assert batch[BUYS].edge_label.tolist() == [1, 2, 1, 2, 0, 0, 0, 0]


# -- against PyG's loader and the node loader -----------------------------------------------


@pytest.mark.parametrize("kind", ["hetero", "homo"])
def test_same_batches_as_pygs_link_loader_on_our_sampler(kind):
    """Without negatives and with the latest neighbours, nothing is drawn: PyG's LinkLoader
    over the same sampler gives the same batches, and so does a velmora_gnn.Graph."""
    ours = loader(kind, None, "last")
    data = ours.data
    pairs, times = hetero_pairs() if kind == "hetero" else homo_pairs()
    sampler = VelmoraSampler(
        data, [2, 2], time_attr="time", temporal_strategy="last", disjoint=True
    )
    theirs = LinkLoader(
        data,
        sampler,
        edge_label_index=(BUYS, pairs) if kind == "hetero" else pairs,
        edge_label_time=times,
        batch_size=3,
    )
    got = [arrays(b) for b in ours]
    assert got == [arrays(b) for b in theirs]
    if kind == "hetero":
        graph = from_hetero_data(data, warn_dropped=False)
        over_graph = LinkNeighborLoader(
            graph,
            [2, 2],
            edge_label_index=(BUYS, pairs),
            edge_label_time=times,
            time_attr="time",
            temporal_strategy="last",
            batch_size=3,
        )
        no_edge_attrs = [{k: v for k, v in b.items() if k != (BUYS, "edge_attr")} for b in got]
        assert [arrays(b) for b in over_graph] == no_edge_attrs


def pygs_bidirectional(out):
    return out.to_bidirectional()


@pytest.mark.parametrize("kind", ["hetero", "homo"])
@pytest.mark.parametrize("neg", [None, "binary", "triplet"])
def test_bidirectional_batches_are_pygs_conversion_of_the_directional_ones(kind, neg):
    """PyG's LinkLoader over our directional sampler, converting each output with PyG's own
    to_bidirectional, gives our bidirectional loader's batches (negatives and all)."""
    ours = loader(kind, neg, "last", subgraph_type="bidirectional")
    data = ours.data
    pairs, times = hetero_pairs() if kind == "hetero" else homo_pairs()
    # The negatives of our loader's first pass: those of its sampler's seed for that pass.
    sampler = VelmoraSampler(
        data,
        [2, 2],
        time_attr="time",
        temporal_strategy="last",
        disjoint=True,
        seed=_pass_seed(5, 0),
    )
    theirs = LinkLoader(
        data,
        sampler,
        edge_label_index=(BUYS, pairs) if kind == "hetero" else pairs,
        edge_label_time=times,
        neg_sampling=neg,
        transform_sampler_output=pygs_bidirectional,
        batch_size=3,
    )
    got = [arrays(b) for b in ours]
    assert got == [arrays(b) for b in theirs]
    assert not any(name.startswith("num_sampled") for batch in got for _, name in batch)


def test_a_homogeneous_link_batch_is_the_node_loaders_batch_of_both_ends():
    pairs, times = homo_pairs()
    links = next(iter(loader("homo", None, "last", batch_size=6)))
    nodes = next(
        iter(
            NeighborLoader(
                ring(),
                [2, 2],
                input_nodes=torch.cat([pairs[0], pairs[1]]),
                input_time=torch.cat([times, times]),
                time_attr="time",
                temporal_strategy="last",
                disjoint=True,
                batch_size=12,
            )
        )
    )
    for name in ("n_id", "edge_index", "e_id", "x", "time", "edge_attr"):
        assert links[name].tolist() == nodes[name].tolist(), name
    assert links.batch.tolist() == (nodes.batch % 6).tolist()
    assert links.num_sampled_nodes == nodes.num_sampled_nodes


def test_each_pairs_subgraph_is_its_ends_subgraphs_together():
    """On two node types, a pair's nodes and edges are exactly those of its source's subgraph
    and its destination's, as the node loader samples them, each at the pair's time."""
    data = shop()
    pairs, times = hetero_pairs()
    links = next(iter(loader("hetero", None, "last", batch_size=8)))

    def subgraph(batch, index):
        nodes = sorted(
            (t, int(n))
            for t in data.node_types
            for n, b in zip(batch[t].n_id, batch[t].batch)
            if b == index
        )
        edges = sorted(
            (e, int(e_id))
            for e in data.edge_types
            for e_id, dst in zip(batch[e].e_id, batch[e].edge_index[1])
            if batch[e[2]].batch[dst] == index
        )
        return nodes, edges

    ends = [
        next(
            iter(
                NeighborLoader(
                    data,
                    [2, 2],
                    input_nodes=(node_type, pairs[end]),
                    input_time=times,
                    time_attr="time",
                    temporal_strategy="last",
                    batch_size=8,
                )
            )
        )
        for end, node_type in ((0, "customer"), (1, "product"))
    ]
    for i in range(8):
        (src_nodes, src_edges), (dst_nodes, dst_edges) = (subgraph(b, i) for b in ends)
        assert subgraph(links, i) == (sorted(src_nodes + dst_nodes), sorted(src_edges + dst_edges))


@pytest.mark.parametrize("strategy", ["last", "uniform"])
def test_merged_local_indices_join_the_right_nodes(strategy):
    """Every sampled edge of a two-type batch joins, in local indices, the nodes the data's
    edge joins, both in one pair's subgraph; seeds come first, in pair order."""
    data = shop()
    pairs, _ = hetero_pairs()
    for batch in loader("hetero", "binary", strategy, batch_size=4):
        for e in data.edge_types:
            index, e_id = batch[e].edge_index, batch[e].e_id
            assert (batch[e[0]].batch[index[0]] == batch[e[2]].batch[index[1]]).all()
            assert (data[e].edge_index[0, e_id] == batch[e[0]].n_id[index[0]]).all()
            assert (data[e].edge_index[1, e_id] == batch[e[2]].n_id[index[1]]).all()
            assert sum(batch[e].num_sampled_edges) == index.shape[1]
        input_id = batch[BUYS].input_id
        count = input_id.numel()
        assert batch["customer"].n_id[:count].tolist() == pairs[0, input_id].tolist()
        assert batch["product"].n_id[:count].tolist() == pairs[1, input_id].tolist()
        for t in data.node_types:
            assert sum(batch[t].num_sampled_nodes) == batch[t].n_id.numel()


# -- reproducibility -------------------------------------------------------------------------


@pytest.mark.parametrize("kind, neg, strategy", list(CASES.values()), ids=list(CASES))
def test_same_batches_whatever_the_number_of_workers(kind, neg, strategy):
    def run(num_workers):
        torch.manual_seed(0)
        return [
            arrays(b) for b in loader(kind, neg, strategy, shuffle=True, num_workers=num_workers)
        ]

    assert run(0) == run(2)


def test_a_seed_gives_the_same_negatives_and_a_new_epoch_new_ones():
    def negatives(seed, epochs=1):
        made = loader("hetero", "binary", "uniform", seed=seed, batch_size=8)
        for _ in range(epochs):
            batch = next(iter(made))
        return batch["product"].n_id[8:16].tolist()

    assert negatives(1) == negatives(1)
    assert negatives(1) != negatives(2)
    assert negatives(1) != negatives(1, epochs=2)


@pytest.mark.parametrize("filter_per_worker", [True, False], ids=["filter-in-worker", "in-main"])
def test_persistent_workers_draw_each_epoch_anew_as_without_workers(filter_per_worker):
    """Two passes: with one persistent worker, the batches of no workers, each pass's own
    (the worker takes every batch's pass seed with the batch)."""

    def passes(**kwargs):
        made = loader(
            "hetero",
            "binary",
            "uniform",
            seed=3,
            batch_size=4,
            filter_per_worker=filter_per_worker,
            **kwargs,
        )
        return [[arrays(b) for b in made] for _ in range(2)]

    without = passes()
    assert without[0] != without[1]
    assert passes(num_workers=1, persistent_workers=True) == without


def test_sample_from_edges_without_a_seed_draws_from_torchs_generator():
    data = shop()
    sampler = VelmoraSampler(data, [1], time_attr="time", temporal_strategy="last")
    pairs, times = hetero_pairs()
    inputs = EdgeSamplerInput(None, pairs[0], pairs[1], None, times, BUYS)
    negatives = NegativeSampling("binary", 3)

    def draw():
        torch.manual_seed(4)
        return sampler.sample_from_edges(inputs[torch.arange(8)], negatives).node["product"]

    assert draw().tolist() == draw().tolist()


# -- errors ----------------------------------------------------------------------------------


ERRORS = {
    "time-without-time-attr": (dict(time_attr=None), ValueError, "time_attr"),
    "time-attr-without-times": (dict(edge_label_time=None), ValueError, "edge_label_time"),
    "triplet-with-labels": (
        dict(neg_sampling="triplet", edge_label=torch.ones(8)),
        ValueError,
        "edge_label",
    ),
    "seed-not-an-integer": (dict(seed=1.5), TypeError, "seed"),
}


@pytest.mark.parametrize("changes, error, word", list(ERRORS.values()), ids=list(ERRORS))
def test_refused_arguments_are_named(changes, error, word):
    pairs, times = hetero_pairs()
    arguments = dict(
        edge_label_index=(BUYS, pairs),
        edge_label_time=times,
        time_attr="time",
        temporal_strategy="last",
        batch_size=4,
    )
    with pytest.raises(error, match=word):
        LinkNeighborLoader(shop(), [1], **{**arguments, **changes})


def test_pairs_are_needed_over_a_graph():
    graph = from_hetero_data(shop(), warn_dropped=False)
    with pytest.raises(ValueError, match="edge_label_index"):
        LinkNeighborLoader(graph, [1], edge_label_index=BUYS, batch_size=2)


# -- shared subgraphs ------------------------------------------------------------------------


def untimed_ring_loader(neg_sampling=None, **kwargs):
    pairs, _ = homo_pairs()
    data = ring()
    del data.time
    return LinkNeighborLoader(
        data,
        [2],
        edge_label_index=pairs,
        neg_sampling=neg_sampling,
        **{"batch_size": 3, "seed": 5, **kwargs},
    )


def test_shared_pairs_by_hand():
    """Pairs (0, 3), (2, 5), (4, 7) without negatives, one shared subgraph: its seeds are the
    six ends, each once and sorted, and edge_label_index points into them."""
    batch = next(iter(untimed_ring_loader()))
    assert batch.n_id[:6].tolist() == [0, 2, 3, 4, 5, 7]
    assert batch.edge_label_index.tolist() == [[0, 1, 3], [2, 4, 5]]
    assert len(set(batch.n_id.tolist())) == batch.num_nodes
    assert "batch" not in batch


@pytest.mark.parametrize("neg", ["binary", "triplet"])
def test_shared_pairs_with_negatives_point_at_their_ends(neg):
    for batch in untimed_ring_loader(neg):
        n_id = batch.n_id
        assert len(set(n_id.tolist())) == batch.num_nodes  # each node once
        pairs = homo_pairs()[0][:, batch.input_id]
        if neg == "binary":
            ends = n_id[batch.edge_label_index]
            assert ends[:, : pairs.shape[1]].tolist() == pairs.tolist()
            assert batch.edge_label.tolist() == [1.0] * pairs.shape[1] + [0.0] * pairs.shape[1]
        else:
            assert n_id[batch.src_index].tolist() == pairs[0].tolist()
            assert n_id[batch.dst_pos_index].tolist() == pairs[1].tolist()
            assert batch.dst_neg_index.shape == (pairs.shape[1],)


WRITES = ("author", "writes", "paper")
WRITTEN_BY = ("paper", "written_by", "author")


def papers() -> HeteroData:
    """Authors 0..2 and papers 0..2 without times: paper 0 by authors 0 and 1, paper 1 by
    author 1, paper 2 by author 2 (edges 0..3 in this order), and the reverse relation."""
    data = HeteroData()
    data["author"].x = torch.arange(3, dtype=torch.float32).view(-1, 1)
    data["paper"].x = 10 + torch.arange(3, dtype=torch.float32).view(-1, 1)
    authors, written = torch.tensor([0, 1, 1, 2]), torch.tensor([0, 0, 1, 2])
    data[WRITES].edge_index = torch.stack([authors, written])
    data[WRITTEN_BY].edge_index = torch.stack([written, authors])
    return data


def test_shared_pairs_of_two_node_types_by_hand():
    """Pairs (author 1, paper 2), (1, 0), (2, 2) in one shared subgraph: the seeds are each
    type's ends once, sorted (authors 1, 2; papers 0, 2), expanded together in the first hop.
    Papers 0 and 2 reach authors 0 (new), 1 and 2; authors 1 and 2 reach papers 0, 1 (new)
    and 2."""
    pairs = torch.tensor([[1, 1, 2], [2, 0, 2]])
    (batch,) = LinkNeighborLoader(papers(), [-1], edge_label_index=(WRITES, pairs), batch_size=3)
    assert batch["author"].n_id.tolist() == [1, 2, 0]
    assert batch["paper"].n_id.tolist() == [0, 2, 1]
    assert batch[WRITES].edge_label_index.tolist() == [[0, 0, 1], [1, 0, 1]]
    assert batch[WRITES].edge_index.tolist() == [[2, 0, 1], [0, 0, 1]]
    assert batch[WRITES].e_id.tolist() == [0, 1, 3]
    assert batch[WRITTEN_BY].edge_index.tolist() == [[0, 2, 1], [0, 0, 1]]
    assert batch[WRITTEN_BY].e_id.tolist() == [1, 2, 3]
    assert batch["paper"].x.view(-1).tolist() == [10.0, 12.0, 11.0]
    assert batch["author"].num_sampled_nodes == [2, 1]
    assert batch["paper"].num_sampled_nodes == [2, 1]
    assert "batch" not in batch["author"]


def untimed_shop():
    data = shop()
    for t in ("customer", "product"):
        del data[t].time
    return data


def shared_shop_loader(neg_sampling=None, **kwargs):
    return LinkNeighborLoader(
        untimed_shop(),
        kwargs.pop("num_neighbors", [2, 2]),
        edge_label_index=(BUYS, hetero_pairs()[0]),
        neg_sampling=neg_sampling,
        **{"batch_size": 3, "seed": 5, **kwargs},
    )


@pytest.mark.parametrize("neg", [None, "binary", "triplet"], ids=["positives", "binary", "triplet"])
def test_shared_pairs_of_two_node_types_point_at_their_ends(neg):
    for batch in shared_shop_loader(neg):
        src, dst, label = stores_of(batch, "hetero")
        for store in (src, dst):
            assert len(set(store.n_id.tolist())) == store.num_nodes  # each node once
        pairs = hetero_pairs()[0][:, label.input_id]
        count = pairs.shape[1]
        if neg == "triplet":
            # (PyG keeps the triplets' indices in the stores of their node types.)
            assert src.n_id[src.src_index].tolist() == pairs[0].tolist()
            assert dst.n_id[dst.dst_pos_index].tolist() == pairs[1].tolist()
            assert dst.dst_neg_index.shape == (count,)
            ends = torch.cat([dst.dst_pos_index, dst.dst_neg_index])
            sources = src.src_index
        else:
            index = label.edge_label_index
            assert src.n_id[index[0, :count]].tolist() == pairs[0].tolist()
            assert dst.n_id[index[1, :count]].tolist() == pairs[1].tolist()
            if neg == "binary":
                assert label.edge_label.tolist() == [1.0] * count + [0.0] * count
            ends, sources = index[1], index[0]
        # The seeds come first in each type: every end, each once, sorted.
        seeds_dst = torch.unique(dst.n_id[ends])
        seeds_src = torch.unique(src.n_id[sources])
        assert dst.n_id[: seeds_dst.numel()].tolist() == seeds_dst.tolist()
        assert src.n_id[: seeds_src.numel()].tolist() == seeds_src.tolist()
        assert dst.num_sampled_nodes[0] == seeds_dst.numel()
        assert src.num_sampled_nodes[0] == seeds_src.numel()


def test_a_shared_sample_of_two_types_joins_what_each_types_seeds_reach():
    """With every neighbour taken nothing is drawn: the customers and products of a shared
    two-type batch are those that the sources' shared sample and the destinations' reach
    together, and so are its edges."""
    data = untimed_shop()
    pairs = hetero_pairs()[0]
    (links,) = shared_shop_loader(num_neighbors=[-1, -1], batch_size=8)

    def reached(node_type, seeds):
        (batch,) = NeighborLoader(
            data, [-1, -1], input_nodes=(node_type, seeds), batch_size=seeds.numel()
        )
        nodes = {t: set(batch[t].n_id.tolist()) for t in data.node_types}
        edges = {e: set(batch[e].e_id.tolist()) for e in data.edge_types}
        return nodes, edges

    (src_nodes, src_edges), (dst_nodes, dst_edges) = (
        reached("customer", pairs[0].unique()),
        reached("product", pairs[1].unique()),
    )
    for t in data.node_types:
        assert set(links[t].n_id.tolist()) == src_nodes[t] | dst_nodes[t], t
    for e in data.edge_types:
        assert sorted(links[e].e_id.tolist()) == sorted(src_edges[e] | dst_edges[e]), e


@pytest.mark.parametrize("neg", [None, "binary", "triplet"], ids=["positives", "binary", "triplet"])
def test_shared_two_type_batches_as_pygs_link_loader_converts_them(neg):
    """PyG's LinkLoader over our directional shared sampler, with PyG's own to_bidirectional
    on each output, gives our bidirectional loader's batches; induced batches hold every edge
    of the graph between their nodes."""
    data = untimed_shop()
    pairs = hetero_pairs()[0]
    ours = shared_shop_loader(neg, subgraph_type="bidirectional")
    sampler = VelmoraSampler(data, [2, 2], seed=_pass_seed(5, 0))
    theirs = LinkLoader(
        data,
        sampler,
        edge_label_index=(BUYS, pairs),
        neg_sampling=neg,
        transform_sampler_output=pygs_bidirectional,
        batch_size=3,
    )
    assert [arrays(b) for b in ours] == [arrays(b) for b in theirs]
    for batch in shared_shop_loader(neg, subgraph_type="induced"):
        for e in data.edge_types:
            src_ids, dst_ids = batch[e[0]].n_id, batch[e[2]].n_id
            index = data[e].edge_index
            inside = torch.isin(index[0], src_ids) & torch.isin(index[1], dst_ids)
            assert sorted(batch[e].e_id.tolist()) == torch.nonzero(inside).view(-1).tolist(), e
            ends = torch.stack([src_ids[batch[e].edge_index[0]], dst_ids[batch[e].edge_index[1]]])
            assert ends.tolist() == index[:, batch[e].e_id].tolist(), e


@pytest.mark.parametrize("neg", [None, "binary", "triplet"], ids=["positives", "binary", "triplet"])
def test_shared_two_type_batches_are_the_same_whatever_the_number_of_workers(neg):
    def run(num_workers):
        torch.manual_seed(0)
        made = shared_shop_loader(neg, num_neighbors=[1, 1], shuffle=True, num_workers=num_workers)
        return [arrays(b) for b in made]

    assert run(0) == run(2)


def test_stores_give_the_batches_of_the_data_they_hold():
    from test_pyg_dropin import as_stores

    pairs, times = hetero_pairs()
    stores = as_stores(shop(), "coo")
    ours = LinkNeighborLoader(
        stores,
        [2, 2],
        edge_label_index=(BUYS, pairs),
        edge_label_time=times,
        time_attr="time",
        temporal_strategy="last",
        batch_size=3,
    )
    for mine, theirs in zip(ours, loader("hetero", None, "last"), strict=True):
        for t in ("customer", "product"):
            assert mine[t].n_id.tolist() == theirs[t].n_id.tolist(), t
            assert mine[t].x.tolist() == theirs[t].x.tolist(), t
        for name in ("edge_label_index", "edge_label_time", "input_id"):
            assert mine[BUYS][name].tolist() == theirs[BUYS][name].tolist(), name
        assert mine[BUYS].edge_index.tolist() == theirs[BUYS].edge_index.tolist()


def test_a_data_without_edges_gives_its_pairs_ends_alone():
    pairs = torch.tensor([[0, 2, 4], [1, 2, 9]])
    loader = LinkNeighborLoader(Data(num_nodes=10), [], edge_label_index=pairs, batch_size=3)
    (batch,) = list(loader)
    assert batch.n_id.tolist() == [0, 1, 2, 4, 9]
    assert batch.n_id[batch.edge_label_index].tolist() == pairs.tolist()
    assert batch.edge_index is None  # (as PyG leaves it: the data has none)


def test_time_attr_without_pair_times_says_what_pygs_says():
    pairs, _ = hetero_pairs()
    with pytest.raises(ValueError, match="'time_attr' is set while 'edge_label_time' is not set"):
        LinkNeighborLoader(shop(), [1], edge_label_index=(BUYS, pairs), time_attr="time")
