"""The link-prediction and recommendation examples: the ranking metrics, the repeat purchases,
the pairs' times, the candidates, the two towers' vectors, and short runs end to end.

Skipped without torch and torch_geometric (`pip install ".[pyg]"`).
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import link_prediction as lp  # noqa: E402
import recommend  # noqa: E402
import train_gnn  # noqa: E402
import train_pyg  # noqa: E402
from relational_graph import (  # noqa: E402
    CUSTOMER,
    PRODUCT,
    TRANSACTION,
    edge_type_key,
    make_relational_graph,
)
from torch_geometric.data import HeteroData  # noqa: E402

SMALL = dict(num_customers=300, num_products=40, num_transactions=6_000)

# -- ranking metrics ---------------------------------------------------------------------------

METRIC_CASES = {
    # ranked (best first), relevant, k, AP@k, recall@k
    "hits at ranks 1 and 3": ([1, 2, 3, 4], [1, 3], 4, (1 + 2 / 3) / 2, 1.0),
    "cut at k": ([1, 2, 3, 4], [1, 3], 2, 1 / 2, 1 / 2),
    "more relevant than k": ([5, 6, 7], [5, 6, 7, 8], 2, 1.0, 2 / 4),
    "late hit": ([4, 3, 2, 1], [1], 4, 1 / 4, 1.0),
    "no hit": ([1, 2, 3], [9], 3, 0.0, 0.0),
    "nothing relevant": ([1, 2, 3], [], 3, 0.0, 0.0),
}


@pytest.mark.parametrize(
    "ranked, relevant, k, ap, recall", list(METRIC_CASES.values()), ids=list(METRIC_CASES)
)
def test_average_precision_and_recall_at_k(ranked, relevant, k, ap, recall):
    ranked, relevant = np.array(ranked), np.array(relevant, dtype=np.int64)
    assert lp.average_precision_at_k(ranked, relevant, k) == pytest.approx(ap)
    assert lp.recall_at_k(ranked, relevant, k) == pytest.approx(recall)


def test_ranking_orders_by_score_and_gives_ties_no_credit():
    candidates = {7: np.array([3, 1, 2]), 8: np.array([5, 6])}
    relevant = {7: np.array([3]), 8: np.array([5])}
    # Customer 7 ranks its relevant product second (AP 1/2); customer 8's scores tie, and a
    # tie must not put the relevant candidate, listed first, on top.
    scores = {7: np.array([0.5, 0.9, 0.1]), 8: np.array([1.0, 1.0])}
    metrics = lp.ranking_metrics(scores, candidates, relevant, k=1)
    assert metrics == {"map@1": 0.0, "recall@1": 0.0}
    metrics = lp.ranking_metrics(scores, candidates, relevant, k=2)
    assert metrics == pytest.approx({"map@2": (1 / 2 + 1 / 2) / 2, "recall@2": 1.0})


# -- the graph with repeat purchases -----------------------------------------------------------


@pytest.fixture(scope="module")
def shop():
    return make_relational_graph(**SMALL, seed=4)


def purchases_by_customer(graph):
    """Per customer, the products of its purchases in time order."""
    out = {}
    for c, p in zip(graph.transaction_customer.tolist(), graph.transaction_product.tolist()):
        out.setdefault(c, []).append(p)
    return out


def test_all_repeats_keep_each_customer_on_its_first_product(shop):
    repeated = purchases_by_customer(lp.with_repeat_purchases(shop, 1.0, seed=1))
    original = purchases_by_customer(shop)
    assert repeated.keys() == original.keys()
    for c, products in repeated.items():
        assert products == [original[c][0]] * len(products), c


def test_no_repeats_leave_the_graph_as_it_is(shop):
    same = lp.with_repeat_purchases(shop, 0.0, seed=1)
    for key in shop.row:
        assert np.array_equal(same.row[key], shop.row[key]), key
        assert np.array_equal(same.colptr[key], shop.colptr[key]), key


def test_a_repeat_is_of_a_product_bought_before_and_the_graph_stays_consistent(shop):
    graph = lp.with_repeat_purchases(shop, 0.5, seed=1)
    changed = graph.transaction_product != shop.transaction_product
    assert 0 < changed.sum() < changed.size
    customer, product = graph.transaction_customer, graph.transaction_product
    for t in np.flatnonzero(changed):
        earlier = (customer[:t] == customer[t]) & (product[:t] == product[t])
        assert earlier.any(), t
    # The product side lists each product's purchases in time order, and a product is still
    # listed before its first sale.
    key = edge_type_key(("transaction", "buys", "product"))
    colptr, row = graph.colptr[key], graph.row[key]
    for p in range(graph.num_nodes[PRODUCT]):
        sales = row[colptr[p] : colptr[p + 1]]
        assert np.array_equal(sales, np.flatnonzero(product == p)), p
        if sales.size:
            assert graph.node_time[PRODUCT][p] <= graph.node_time[TRANSACTION][sales[0]], p


@pytest.mark.parametrize("share", [-0.1, 1.5], ids=["negative", "above one"])
def test_share_out_of_range_is_refused(shop, share):
    with pytest.raises(ValueError, match="share"):
        lp.with_repeat_purchases(shop, share)


# -- pairs and candidates ----------------------------------------------------------------------


def test_a_training_pairs_subgraph_is_sampled_before_its_purchase(shop):
    cut = shop.time_end - lp.WINDOW
    pairs, times = lp.training_pairs(shop, cut)
    when = shop.node_time[TRANSACTION]
    assert pairs.shape == (2, int((when < cut).sum()))
    data = train_pyg.to_hetero_data(shop, train_gnn.make_features(shop))
    loader = lp.make_loader(data, pairs, times, 64, negatives=True, seed=0, shuffle=True)
    batch = next(iter(loader))
    labels = batch[lp.BUYS]
    purchase_time = torch.from_numpy(when[when < cut])[labels.input_id]
    store = batch[TRANSACTION]
    # Strictly earlier: the purchase itself, at its own time, would give the answer away.
    assert torch.all(store.time < purchase_time[store.batch])
    assert torch.all(labels.edge_label_time[: labels.input_id.numel()] < purchase_time)


def test_purchases_between_are_each_customers_distinct_products_in_the_window(shop):
    when = shop.node_time[TRANSACTION]
    start, end = int(when[100]), int(when[400])
    bought = lp.purchases_between(shop, start, end)
    inside = (when > start) & (when <= end)
    expected = {}
    for c, p in zip(shop.transaction_customer[inside], shop.transaction_product[inside]):
        expected.setdefault(int(c), set()).add(int(p))
    assert {c: sorted(p.tolist()) for c, p in bought.items()} == {
        c: sorted(p) for c, p in expected.items()
    }


@pytest.mark.parametrize("size", [0, 6, 40], ids=["all", "six", "as many as products"])
def test_candidates_hold_the_relevant_products_and_distinct_others(size):
    relevant = {3: np.array([4, 9]), 5: np.array([0])}
    sets = lp.candidate_sets(relevant, 40, size, np.random.default_rng(0))
    for c, products in relevant.items():
        candidates = sets[c]
        assert np.isin(products, candidates).all(), c
        assert np.unique(candidates).size == candidates.size == (size if 0 < size < 40 else 40)
        assert ((0 <= candidates) & (candidates < 40)).all()


# -- end to end --------------------------------------------------------------------------------


def test_link_prediction_runs_and_reports_both_rankings(capsys):
    result = lp.main(steps=3, batch_size=64, eval_customers=20, candidates=15, **SMALL)
    assert len(result["losses"]) == 3 and all(np.isfinite(result["losses"]))
    for name in ("model", "popularity"):
        assert set(result[name]) == {"map@10", "recall@10"}, name
        assert all(0.0 <= v <= 1.0 for v in result[name].values()), name
    out = capsys.readouterr().out
    assert "model: map@10" in out and "popularity: map@10" in out


# -- recommendation --------------------------------------------------------------------------


def test_bpr_loss_compares_each_pairs_bought_product_with_its_negative():
    batch = HeteroData()
    batch[CUSTOMER].src_index = torch.tensor([0, 1])
    batch[PRODUCT].dst_pos_index = torch.tensor([2, 0])
    batch[PRODUCT].dst_neg_index = torch.tensor([1, 1])
    h = {
        CUSTOMER: torch.tensor([[1.0, 0.0], [0.0, 2.0]]),
        PRODUCT: torch.tensor([[0.0, 1.0], [0.0, 0.0], [3.0, 0.0]]),
    }
    # Customer 0: bought scores 3, negative 0; customer 1: bought 2, negative 0.
    expected = (np.log1p(np.exp(-3.0)) + np.log1p(np.exp(-2.0))) / 2
    assert float(recommend.bpr_loss(h, batch)) == pytest.approx(expected)


def test_a_batch_without_times_is_refused():
    batch = HeteroData()
    batch[CUSTOMER].x = torch.zeros(2, 1)
    with pytest.raises(ValueError, match="seed_time"):
        recommend.seed_times(batch)


@pytest.mark.parametrize("subgraph_type", ["bidirectional", "directional"])
def test_evaluation_vectors_are_the_training_pairs_end_vectors(shop, subgraph_type):
    """A customer's and a product's vectors at evaluation, from the node loader, are those its
    end of a training pair gets at the same time: the towers see the same subgraphs."""
    data = train_pyg.to_hetero_data(shop, train_gnn.make_features(shop))
    torch.manual_seed(0)
    model = recommend.TwoTower(data.metadata(), shop.num_nodes[PRODUCT], hidden=8)
    at = shop.time_end - lp.WINDOW
    pairs = torch.tensor([[3, 8, 3, 150], [5, 0, 17, 5]])
    loader = recommend.LinkNeighborLoader(
        data,
        num_neighbors=lp.NUM_NEIGHBORS,
        edge_label_index=(lp.BUYS, pairs),
        edge_label_time=torch.full((4,), at),
        time_attr="time",
        temporal_strategy="last",
        subgraph_type=subgraph_type,
        neg_sampling="triplet",
        batch_size=4,
        seed=0,
    )
    batch = next(iter(loader))
    with torch.no_grad():
        model(batch)  # sets the lazy input sizes
        h = model(batch)
    ends = {
        CUSTOMER: h[CUSTOMER][batch[CUSTOMER].src_index],
        PRODUCT: h[PRODUCT][batch[PRODUCT].dst_pos_index],
    }
    for row, node_type in ((0, CUSTOMER), (1, PRODUCT)):
        nodes = pairs[row].numpy()
        got = recommend.vectors(model, data, node_type, nodes, at, subgraph_type, batch_size=3)
        assert torch.allclose(got, ends[node_type], atol=1e-5), node_type


def test_recommendation_runs_and_reports_both_rankings(capsys):
    result = recommend.main(steps=3, batch_size=64, eval_customers=20, **SMALL)
    assert len(result["losses"]) == 3 and all(np.isfinite(result["losses"]))
    for name in ("model", "popularity"):
        assert set(result[name]) == {"map@10", "recall@10"}, name
        assert all(0.0 <= v <= 1.0 for v in result[name].values()), name
    out = capsys.readouterr().out
    assert "subgraph_type='bidirectional'" in out and "ranking all 40 products" in out
