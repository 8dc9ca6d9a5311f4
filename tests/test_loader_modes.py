"""The sampling modes PyG's loaders take, through velmora_gnn's loaders: shared subgraphs
(disjoint=False) and induced ones, draws with replacement, weighted draws (weight_attr) and edge-level times
(time_attr naming an edge attribute).

Where PyG's batches are deterministic (every neighbour, or the latest ones) the tests work the
batch out by hand; where PyG draws, a chi-square statistic checks the distribution of many
draws (with a fixed seed, so a passing test stays passing).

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
    import torch_geometric.loader as pyg_loader
    from torch_geometric.data import Data, HeteroData

from test_pyg_dropin import batch_arrays  # noqa: E402

from velmora_gnn import NeighborLoader, VelmoraSampler  # noqa: E402


def chi_square_p(observed, expected_share) -> float:
    """The p-value of Pearson's chi-square statistic of counts against shares."""
    from math import exp, lgamma, log

    observed = np.asarray(observed, dtype=np.float64)
    expected = observed.sum() * np.asarray(expected_share, dtype=np.float64)
    statistic = float(((observed - expected) ** 2 / expected).sum())
    dof = len(observed) - 1
    # Upper tail of the chi-square distribution: the regularized gamma Q(dof/2, x/2), by its
    # series (enough for the few degrees of freedom here).
    a, x = dof / 2, statistic / 2
    term = total = 1 / a
    for n in range(1, 500):
        term *= x / (a + n)
        total += term
    lower = exp(-x + a * log(x) - lgamma(a)) * total if x > 0 else 0.0
    return 1.0 - lower


# -- shared subgraphs ------------------------------------------------------------------------


def small_data() -> Data:
    """Edges 1->0, 2->0, 3->1, 0->1, 4->2 (ids 0..4); node v has feature v."""
    return Data(
        edge_index=torch.tensor([[1, 2, 3, 0, 4], [0, 0, 1, 1, 2]]),
        x=torch.arange(5.0).view(-1, 1),
        edge_attr=10 * torch.arange(5.0),
        num_nodes=5,
    )


def small_hetero_data() -> HeteroData:
    """small_data() as node type 'n' with its edges (n, to, n), and users u0, u1 that follow
    n1 and n0 (edges u->n)."""
    data = HeteroData()
    data["n"].x = torch.arange(5.0).view(-1, 1)
    data["u"].x = 100 + torch.arange(2.0).view(-1, 1)
    data["n", "to", "n"].edge_index = small_data().edge_index
    data["u", "follows", "n"].edge_index = torch.tensor([[0, 1], [1, 0]])
    return data


def test_a_shared_subgraph_by_hand():
    """Seeds 0 and 1, every neighbour: seed 0 takes 1 (already a seed) and 2, seed 1 takes 3
    and 0; hop 2 expands only the new nodes 2 and 3: 2 takes 4. Each node once, in the order
    first reached; no batch vector."""
    data = small_data()
    batch = next(
        iter(NeighborLoader(data, [-1, -1], input_nodes=torch.tensor([0, 1]), batch_size=2))
    )
    assert batch.n_id.tolist() == [0, 1, 2, 3, 4]
    assert batch.edge_index.tolist() == [[1, 2, 3, 0, 4], [0, 0, 1, 1, 2]]
    assert batch.e_id.tolist() == [0, 1, 2, 3, 4]
    assert batch.edge_attr.tolist() == [0.0, 10.0, 20.0, 30.0, 40.0]
    assert batch.num_sampled_nodes == [2, 2, 1] and batch.num_sampled_edges == [4, 1]
    assert "batch" not in batch
    assert batch.x[: batch.batch_size].view(-1).tolist() == [0.0, 1.0]


def test_a_shared_heterogeneous_subgraph_by_hand():
    """Seeds n0, n1, one hop of every neighbour: (n, to, n) as in the homogeneous case, and
    the users that follow them, u1 (of n0) first."""
    batch = next(
        iter(
            NeighborLoader(
                small_hetero_data(), [-1], input_nodes=("n", torch.tensor([0, 1])), batch_size=2
            )
        )
    )
    assert batch["n"].n_id.tolist() == [0, 1, 2, 3]
    assert batch["u"].n_id.tolist() == [1, 0]
    assert batch["n", "to", "n"].edge_index.tolist() == [[1, 2, 3, 0], [0, 0, 1, 1]]
    assert batch["u", "follows", "n"].edge_index.tolist() == [[0, 1], [0, 1]]
    assert batch["u", "follows", "n"].e_id.tolist() == [1, 0]
    assert "batch" not in batch["n"] and "batch" not in batch["u"]


def test_an_induced_subgraph_by_hand():
    """small_data() and an edge 3->2 (id 5): seeds 0 and 1 reach 2 and 3 in one hop; the
    induced subgraph has every edge between 0, 1, 2, 3, 3->2 too but not 4->2, by
    destination; PyG's induced batches have no counts per hop."""
    data = small_data()
    data.edge_index = torch.cat([data.edge_index, torch.tensor([[3], [2]])], dim=1)
    data.edge_attr = 10 * torch.arange(6.0)
    loader = NeighborLoader(
        data, [-1], input_nodes=torch.tensor([0, 1]), batch_size=2, subgraph_type="induced"
    )
    batch = next(iter(loader))
    assert batch.n_id.tolist() == [0, 1, 2, 3]
    assert batch.edge_index.tolist() == [[1, 2, 3, 0, 3], [0, 0, 1, 1, 2]]
    assert batch.e_id.tolist() == [0, 1, 2, 3, 5]
    assert batch.edge_attr.tolist() == [0.0, 10.0, 20.0, 30.0, 50.0]
    assert "num_sampled_nodes" not in batch and "num_sampled_edges" not in batch


@pytest.mark.parametrize("how", ["directional", "induced"])
@pytest.mark.parametrize("kind", ["homogeneous", "hetero"])
def test_pygs_node_loader_gives_the_same_shared_batches(kind, how):
    data = small_data() if kind == "homogeneous" else small_hetero_data()
    inputs = None if kind == "homogeneous" else "n"
    ours = NeighborLoader(data, [-1, -1], input_nodes=inputs, batch_size=2, subgraph_type=how)
    sampler = VelmoraSampler(data, [-1, -1], subgraph_type=how)
    theirs = pyg_loader.NodeLoader(data, node_sampler=sampler, input_nodes=inputs, batch_size=2)
    for mine, pygs in zip(ours, theirs, strict=True):
        assert batch_arrays(mine) == batch_arrays(pygs)


# -- draws: with replacement, and by weight ------------------------------------------------


def star(weights=None) -> Data:
    """Node 0 with in-neighbours 1, 2, 3, 4 (edge e from node e + 1), each with weight
    weights[e]."""
    data = Data(edge_index=torch.tensor([[1, 2, 3, 4], [0, 0, 0, 0]]), num_nodes=5)
    if weights is not None:
        data.w = torch.tensor(weights, dtype=torch.float64)
    return data


SEEDS = 2000


def draws(data, fan_out, **kwargs):
    """The edge ids drawn for each of SEEDS seeds at node 0, one subgraph each."""
    loader = NeighborLoader(
        data,
        [fan_out],
        input_nodes=torch.zeros(SEEDS, dtype=torch.int64),
        batch_size=SEEDS,
        disjoint=True,
        seed=7,
        **kwargs,
    )
    batch = next(iter(loader))
    owner = batch.batch[batch.edge_index[1]]
    return [batch.e_id[owner == s].tolist() for s in range(SEEDS)]


def test_draws_with_replacement_are_independent_and_uniform():
    """Two draws of four neighbours with replacement: each neighbour a quarter of all draws,
    and the two draws of a seed the same neighbour a quarter of the time (without
    replacement, never)."""
    picks = draws(star(), 2, replace=True)
    assert all(len(p) == 2 for p in picks)
    counts = np.bincount([e for p in picks for e in p], minlength=4)
    assert chi_square_p(counts, [0.25] * 4) > 1e-3
    repeated = sum(p[0] == p[1] for p in picks)
    assert chi_square_p([repeated, SEEDS - repeated], [0.25, 0.75]) > 1e-3
    assert all(p[0] != p[1] for p in draws(star(), 2))


def test_weighted_draws_follow_the_weights():
    """One draw by weights 0, 1, 2, 5: the first neighbour never, the others 1:2:5."""
    picks = draws(star([0.0, 1.0, 2.0, 5.0]), 1, weight_attr="w")
    counts = np.bincount([e for p in picks for e in p], minlength=4)
    assert counts[0] == 0 and counts.sum() == SEEDS
    assert chi_square_p(counts[1:], [1 / 8, 2 / 8, 5 / 8]) > 1e-3
    # Every neighbour: all of those of positive weight, as PyG's kernel takes them.
    assert {tuple(sorted(p)) for p in draws(star([0.0, 1.0, 2.0, 5.0]), -1, weight_attr="w")} == {
        (0, 1, 2, 3)
    }


def pair_counts(data, **kwargs):
    """How often each pair of neighbours of node 0 is drawn by a fan-out of 2, one seed per
    batch of a shared subgraph, over SEEDS batches."""
    loader = NeighborLoader(
        data,
        [2],
        input_nodes=torch.zeros(SEEDS // 2, dtype=torch.int64),
        batch_size=1,
        seed=11,
        **kwargs,
    )
    counts: dict = {}
    for batch in loader:
        assert "batch" not in batch and batch.num_nodes == 3
        pair = tuple(sorted(batch.e_id.tolist()))
        counts[pair] = counts.get(pair, 0) + 1
    return counts


PAIRS = [(a, b) for a in range(4) for b in range(a + 1, 4)]


def test_shared_draws_take_every_pair_of_neighbours_alike():
    counts = pair_counts(star())
    assert set(counts) <= set(PAIRS)
    assert chi_square_p([counts.get(p, 0) for p in PAIRS], [1 / 6] * 6) > 1e-3


def test_weighted_draws_without_replacement_are_drawn_one_after_another():
    """Two draws by weights 1, 2, 3, 4 without replacement, each among the neighbours not
    drawn yet: {i, j} with probability w_i w_j / W (1 / (W - w_i) + 1 / (W - w_j))."""
    w = [1.0, 2.0, 3.0, 4.0]
    total = sum(w)
    share = [w[a] * w[b] / total * (1 / (total - w[a]) + 1 / (total - w[b])) for a, b in PAIRS]
    counts = pair_counts(star(w), weight_attr="w")
    assert abs(sum(share) - 1) < 1e-12
    assert chi_square_p([counts.get(p, 0) for p in PAIRS], share) > 1e-3


# -- edge-level times ------------------------------------------------------------------------


def timed_path() -> Data:
    """A path 0 - 1 - 2 - 3 - 4 both ways; the edges' times are not in their order."""
    return Data(
        edge_index=torch.tensor([[0, 1, 1, 2, 2, 3, 3, 4], [1, 0, 2, 1, 3, 2, 4, 3]]),
        edge_time=torch.tensor([5, 0, 7, 2, 1, 6, 3, 4]),
        num_nodes=5,
    )


def test_edge_times_by_hand():
    """Seeds 1, 2, 3 at times 4, 4, 1, the latest edge per hop not later than the seed: node
    1 has in-edges at 5 and 2 (edge 3, from 2); node 2 at 7 and 6, none; node 3 at 1 and 4,
    so 1 (edge 4, from 2). The nodes reached (2, twice) have no edge early enough."""
    loader = NeighborLoader(
        timed_path(),
        [1, 1],
        input_nodes=torch.tensor([1, 2, 3]),
        input_time=torch.tensor([4, 4, 1]),
        time_attr="edge_time",
        temporal_strategy="last",
        batch_size=3,
    )
    batch = next(iter(loader))
    assert batch.n_id.tolist() == [1, 2, 3, 2, 2]
    assert batch.batch.tolist() == [0, 1, 2, 0, 2]
    assert batch.edge_index.tolist() == [[3, 4], [0, 2]]
    assert batch.e_id.tolist() == [3, 4]
    assert batch.edge_time.tolist() == [2, 1]
    assert batch.seed_time.tolist() == [4, 4, 1]


@pytest.mark.parametrize("strategy", ["last", "uniform"])
def test_no_edge_later_than_its_seed_on_a_heterogeneous_graph(strategy):
    data = HeteroData()
    data["A"].num_nodes = 5
    data["A", "to", "A"].edge_index = timed_path().edge_index
    data["A", "to", "A"].edge_time = timed_path().edge_time
    loader = NeighborLoader(
        data,
        [2, 2],
        input_nodes="A",
        input_time=torch.tensor([4, 4, 4, 0, 6]),
        time_attr="edge_time",
        temporal_strategy=strategy,
        batch_size=1,
        seed=1,
    )
    for batch in loader:
        store = batch["A", "to", "A"]
        assert store.edge_time.tolist() == timed_path().edge_time[store.e_id].tolist()
        assert all(t <= int(batch["A"].seed_time) for t in store.edge_time.tolist())


def test_edge_times_need_the_seeds_times():
    with pytest.raises(ValueError, match="give the seeds' reference times in input_time"):
        NeighborLoader(timed_path(), [1], time_attr="edge_time")


@pytest.mark.parametrize("time_attr", ["edge_time", "time"], ids=["edge-times", "node-times"])
def test_weights_with_times_and_the_latest_neighbours_are_refused_when_the_loader_is_made(
    time_attr,
):
    data = timed_path()
    data.time = torch.arange(data.num_nodes)
    data.weight = torch.ones(data.edge_index.size(1))
    arguments = dict(
        input_nodes=torch.tensor([2]),
        input_time=torch.tensor([4]),
        time_attr=time_attr,
        weight_attr="weight",
    )
    with pytest.raises(ValueError, match="does not support weight_attr='weight'.*'uniform'"):
        NeighborLoader(data, [1], temporal_strategy="last", **arguments)
    batch = next(iter(NeighborLoader(data, [1], temporal_strategy="uniform", **arguments)))
    assert batch.n_id.numel() >= 1
