"""Graphs from relational tables (pandas) and from PyG's HeteroData."""

import re
import sys

import numpy as np
import pytest

from velmora_gnn import check_graph, from_edge_lists, from_hetero_data, from_tables

pd = pytest.importorskip("pandas")


def shop_tables():
    """Customers keyed by strings (not row numbers), products keyed 0, 1, 2, and transactions
    with one null product key. Node ids are row positions: customer 0 is "c2"."""
    return {
        "customer": pd.DataFrame({"cid": ["c2", "c0", "c1"], "signup": [3, 1, 2]}),
        "product": pd.DataFrame({"pid": [0, 1, 2], "price": [1.5, 2.0, 4.0]}),
        "transaction": pd.DataFrame(
            {
                "cid": ["c0", "c2", "c0", "c1", "c0"],
                "pid": [1, None, 1, 0, 2],
                "time": [9, 5, 4, 7, 4],
            }
        ),
    }


SHOP_KEYS = {
    "primary_keys": {"customer": "cid", "product": "pid"},
    "foreign_keys": {"transaction": {"cid": "customer", "pid": "product"}},
    "time_columns": {"customer": "signup", "transaction": "time"},
}


def test_tables_give_a_node_type_per_table_and_two_edge_types_per_foreign_key():
    graph = from_tables(shop_tables(), **SHOP_KEYS, feature_columns={"product": ["price"]})
    assert graph.node_types == ["customer", "product", "transaction"]
    assert graph.num_nodes == {"customer": 3, "product": 3, "transaction": 5}
    assert graph.edge_types == [
        ("transaction", "cid", "customer"),
        ("customer", "rev_cid", "transaction"),
        ("transaction", "pid", "product"),
        ("product", "rev_pid", "transaction"),
    ]
    arrays = {
        key: (graph.colptr[key].tolist(), graph.row[key].tolist(), graph.edge_id[key].tolist())
        for key in graph.colptr
    }
    assert arrays == {
        # customer 1 ("c0") has transactions 0, 2, 4 of times 9, 4, 4: by time, ties in order.
        "transaction__cid__customer": ([0, 1, 4, 5], [1, 2, 4, 0, 3], [1, 2, 4, 0, 3]),
        "customer__rev_cid__transaction": ([0, 1, 2, 3, 4, 5], [1, 0, 1, 2, 1], [0, 1, 2, 3, 4]),
        # Transaction 1 has no product: no edge, and edge ids stay the transactions' rows.
        "transaction__pid__product": ([0, 1, 3, 4], [3, 2, 0, 4], [3, 2, 0, 4]),
        "product__rev_pid__transaction": ([0, 1, 1, 2, 3, 4], [1, 1, 0, 2], [0, 2, 3, 4]),
    }
    assert {t: v.tolist() for t, v in graph.node_time.items()} == {
        "customer": [3, 1, 2],
        "transaction": [9, 5, 4, 7, 4],
    }
    assert graph.x["product"].dtype == np.float32
    assert graph.x["product"].tolist() == [[1.5], [2.0], [4.0]]
    check_graph(graph)


def test_tables_with_datetime_columns_and_nullable_keys():
    tables = shop_tables()
    tables["customer"]["signup"] = pd.to_datetime([3, 1, 2], unit="s").astype("datetime64[s]")
    tables["transaction"]["time"] = pd.to_datetime([9, 5, 4, 7, 4], unit="s").astype(
        "datetime64[ms]"
    )
    tables["transaction"]["pid"] = pd.array([1, None, 1, 0, 2], dtype="Int64")
    graph = from_tables(tables, **SHOP_KEYS)
    assert graph.time_unit == "ms"
    assert graph.node_time["customer"].tolist() == [3000, 1000, 2000]
    expected = from_tables(shop_tables(), **SHOP_KEYS)
    for key in expected.row:
        assert graph.row[key].tolist() == expected.row[key].tolist()


def with_change(change):
    tables = shop_tables()
    change(tables)
    return tables


@pytest.mark.parametrize(
    "tables, keys, error, message",
    [
        pytest.param(
            with_change(lambda t: t["transaction"].loc.__setitem__((3, "cid"), "c9")),
            SHOP_KEYS,
            ValueError,
            "The foreign key transaction.cid -> customer holds 'c9' at row 3, which is "
            "not a primary key of the table it refers to.",
            id="dangling-key",
        ),
        pytest.param(
            with_change(lambda t: t["transaction"].loc.__setitem__((4, "pid"), 3)),
            SHOP_KEYS,
            ValueError,
            "The foreign key transaction.pid -> product holds 3 at row 4, which is not "
            "a primary key of the table it refers to.",
            id="dangling-row-number",
        ),
        pytest.param(
            with_change(lambda t: t["transaction"].loc.__setitem__((4, "pid"), 0.5)),
            SHOP_KEYS,
            ValueError,
            "The foreign key transaction.pid -> product holds 0.5, which is no integer key.",
            id="fractional-key",
        ),
        pytest.param(
            with_change(lambda t: t["customer"].loc.__setitem__((2, "cid"), "c0")),
            SHOP_KEYS,
            ValueError,
            "The primary key customer.cid must be unique and not null, but holds 'c0' "
            "more than once.",
            id="duplicate-primary-key",
        ),
        pytest.param(
            shop_tables(),
            {**SHOP_KEYS, "time_columns": {"product": "listed"}},
            ValueError,
            "time_columns of table 'product' names the column 'listed', which it does not have.",
            id="missing-column",
        ),
        pytest.param(
            shop_tables(),
            {**SHOP_KEYS, "foreign_keys": {"transaction": {"cid": "store"}}},
            ValueError,
            "The foreign key 'cid' of table 'transaction' "
            "refers to the table 'store', which is not in tables.",
            id="unknown-parent",
        ),
        pytest.param(
            shop_tables(),
            {**SHOP_KEYS, "primary_keys": {"store": "sid"}},
            ValueError,
            "primary_keys names the table 'store', which is not in tables.",
            id="unknown-table",
        ),
        pytest.param(
            {"customer": [1, 2]},
            {},
            TypeError,
            "The table 'customer' must be a pandas DataFrame, not list.",
            id="not-a-dataframe",
        ),
    ],
)
def test_refuses_inconsistent_tables(tables, keys, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        from_tables(tables, **keys)


# ---------------------------------------------------------------------------------------------
# HeteroData.


@pytest.fixture(scope="module")
def hetero_data_class():
    pytest.importorskip("torch")
    before = set(sys.modules)
    pytest.importorskip("torch_geometric")
    from torch_geometric.data import HeteroData

    yield HeteroData
    # torch_geometric imports tqdm.auto, and a module in sys.modules is found even when a test
    # hides its package (sys.modules["tqdm"] = None) to take the path without tqdm. Leave the
    # interpreter's tqdm modules as they were.
    for name in set(sys.modules) - before:
        if name.startswith("tqdm."):
            del sys.modules[name]


@pytest.fixture
def hetero_data(hetero_data_class):
    import torch

    data = hetero_data_class()
    data["user"].x = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    data["user"].time = torch.tensor([5, 6, 7])
    data["item"].num_nodes = 4
    data["item"].time = torch.tensor([30, 10, 20, 10])
    data["item", "rated_by", "user"].edge_index = torch.tensor([[0, 1, 2, 3, 1], [0, 0, 0, 2, 2]])
    data["user", "rates", "item"].edge_index = torch.tensor([[0, 0, 0, 2, 2], [0, 1, 2, 3, 1]])
    return data


def test_hetero_data_as_pyg_stores_it(hetero_data):
    graph = from_hetero_data(hetero_data)
    assert graph.node_types == ["user", "item"]
    assert graph.edge_types == [("item", "rated_by", "user"), ("user", "rates", "item")]
    assert graph.num_nodes == {"user": 3, "item": 4}
    # Row 0 of edge_index is the source, row 1 the destination: user 0's neighbours are items
    # 0, 1, 2 of times 30, 10, 20, sorted by time.
    assert graph.colptr["item__rated_by__user"].tolist() == [0, 3, 3, 5]
    assert graph.row["item__rated_by__user"].tolist() == [1, 2, 0, 3, 1]
    assert graph.node_time["item"].tolist() == [30, 10, 20, 10]
    # Features are the tensor's memory, not a copy.
    assert np.shares_memory(graph.x["user"], hetero_data["user"].x.numpy())
    check_graph(graph)

    # Round trip: every CSC position leads back to its column of edge_index.
    for edge_type in hetero_data.edge_types:
        key = "__".join(edge_type)
        edge_index = hetero_data[edge_type].edge_index.numpy()
        colptr = graph.colptr[key]
        dst = np.repeat(np.arange(colptr.size - 1), np.diff(colptr))
        assert edge_index[:, graph.edge_id[key]].tolist() == [graph.row[key].tolist(), dst.tolist()]

    same = from_edge_lists(
        {e: hetero_data[e].edge_index.numpy() for e in hetero_data.edge_types},
        {"user": 3, "item": 4},
        node_time={t: hetero_data[t].time.numpy() for t in hetero_data.node_types},
    )
    for key in same.row:
        assert graph.row[key].tolist() == same.row[key].tolist()


def test_hetero_data_time_attribute_and_refusals(hetero_data):
    import torch

    hetero_data["user"].ts = hetero_data["user"].time
    with pytest.warns(
        UserWarning, match=re.escape("leaves out data['user'].time, data['item'].time:")
    ):
        graph = from_hetero_data(hetero_data, time_attr="ts")
    assert list(graph.node_time) == ["user"]  # items carry no "ts": untimed

    hetero_data["item", "rated_by", "user"].time = torch.tensor([1, 2, 3, 4, 5])
    message = (
        "data[('item', 'rated_by', 'user')] has edge times ('time'); velmora samples by "
        "node times only. Give the times to the source nodes instead."
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        from_hetero_data(hetero_data)
    with pytest.raises(
        TypeError, match=re.escape("data must be a torch_geometric HeteroData, not dict.")
    ):
        from_hetero_data({})


def test_hetero_data_errors_name_the_attribute(hetero_data):
    import torch

    hetero_data["item"].time = torch.tensor([0.5, 1.0, 2.0, 3.0])
    with pytest.raises(
        TypeError, match=re.escape("data['item'].time must hold integers, not float32.")
    ):
        from_hetero_data(hetero_data)


def test_hetero_data_attributes_a_graph_cannot_hold_are_named(hetero_data):
    import torch

    hetero_data["user"].y = torch.tensor([0, 1, 0])
    hetero_data["user"].train_mask = torch.tensor([True, False, True])
    hetero_data["user", "rates", "item"].edge_attr = torch.arange(5.0)
    with pytest.warns(UserWarning) as caught:
        graph = from_hetero_data(hetero_data)
    [warning] = caught
    message = str(warning.message)
    assert message.startswith(
        "from_hetero_data leaves out data['user'].y, data['user'].train_mask, "
        "data[('user', 'rates', 'item')].edge_attr: a Graph holds node features (x), node "
        "times ('time') and edges only."
    )
    assert warning.filename == __file__  # the caller's line, not the package's
    # What it can hold, it carries; edge_id leads back to the left-out edge attributes.
    assert np.shares_memory(graph.x["user"], hetero_data["user"].x.numpy())
    assert graph.node_time["item"].tolist() == [30, 10, 20, 10]
    edge_attr = hetero_data["user", "rates", "item"].edge_attr.numpy()
    assert edge_attr[graph.edge_id["user__rates__item"]].tolist() == [0.0, 1.0, 4.0, 2.0, 3.0]

    # Asked not to warn, it does not (filterwarnings=error would fail here).
    from_hetero_data(hetero_data, warn_dropped=False)


def test_hetero_data_features_numpy_cannot_hold_are_refused_by_name(hetero_data):
    import torch

    hetero_data["user"].x = hetero_data["user"].x.to(torch.bfloat16)
    with pytest.raises(TypeError, match=r"^data\['user'\]\.x has dtype torch\.bfloat16, which"):
        from_hetero_data(hetero_data)
