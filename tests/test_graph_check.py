"""check_graph: one broken graph per invariant, with the exact message, over the shop graph of
conftest.py; and the disorder that sample itself lets through."""

import re

import numpy as np
import pytest
from conftest import SHOP_GRAPH, int64

from velmora_gnn import Graph, GraphError, check_graph

SHOP_NUM_NODES = {"customer": 3, "transaction": 6, "product": 3}
MADE_BY = "transaction__made_by__customer"
OF = "transaction__of__product"
IN = "product__in__transaction"


def shop_graph() -> Graph:
    return Graph(
        node_types=SHOP_GRAPH["node_types"],
        edge_types=SHOP_GRAPH["edge_types"],
        num_nodes=SHOP_NUM_NODES,
        colptr={k: v.copy() for k, v in SHOP_GRAPH["colptr"].items()},
        row={k: v.copy() for k, v in SHOP_GRAPH["row"].items()},
        node_time={k: v.copy() for k, v in SHOP_GRAPH["node_time"].items()},
    )


def test_accepts_the_shop_graph():
    check_graph(shop_graph())


def set_item(mapping, key, value):
    mapping[key] = value


# Each case breaks one invariant of the shop graph (transaction times 1, 4, 7, 2, 5, 9;
# customer 0's transactions 0, 1, 2; product 1's transactions 1, 4, 4 at positions 3 to 5).
BROKEN = [
    pytest.param(lambda g: g.num_nodes.pop("product"),
                 "Node type 'product' has no entry in num_nodes.", id="node-type-uncounted"),
    pytest.param(lambda g: set_item(g.node_time, "customer", int64([5, 6])),
                 "node_time of 'customer' has 2 entries, but the type has 3 nodes.",
                 id="node-time-length"),
    pytest.param(lambda g: set_item(g.node_time, "customer", np.array([5, 6, 8], np.int32)),
                 "node_time of 'customer' has dtype int32, not int64.", id="node-time-dtype"),
    pytest.param(lambda g: set_item(g.node_time, "store", int64([1])),
                 "node_time names the node type 'store', which is not in node_types.",
                 id="node-time-unknown-type"),
    pytest.param(lambda g: set_item(g.x, "product", np.zeros((2, 4))),
                 "x of 'product' has shape (2, 4), but the type has 3 nodes.", id="x-rows"),
    pytest.param(lambda g: g.edge_types.append(("transaction", "made_by", "customer")),
                 f"Edge type '{MADE_BY}' appears more than once in edge_types.",
                 id="repeated-edge-type"),
    pytest.param(lambda g: g.edge_types.append(("store", "sells", "product")),
                 "Edge type 'store__sells__product' names the node type 'store', which is not "
                 "in node_types.", id="unknown-source-type"),
    pytest.param(lambda g: g.row.pop(OF), f"Edge type '{OF}' has no row.", id="row-missing"),
    pytest.param(lambda g: set_item(g.row, OF, g.row[OF].astype(np.int32)),
                 f"row of edge type '{OF}' has dtype int32, not int64.", id="row-dtype"),
    pytest.param(lambda g: set_item(g.colptr, OF, g.colptr[OF].reshape(2, 2)),
                 f"colptr of edge type '{OF}' has shape (2, 2), not one dimension.",
                 id="colptr-2d"),
    pytest.param(lambda g: set_item(g.colptr, OF, [0, 3, 6, 9]),
                 f"colptr of edge type '{OF}' is a list, not a NumPy array.", id="colptr-list"),
    pytest.param(lambda g: set_item(g.colptr, OF, int64([0, 3, 9])),
                 f"Edge type '{OF}': colptr has 3 entries, but node type 'product' has 3 nodes, "
                 f"so it needs 4.", id="colptr-length"),
    pytest.param(lambda g: set_item(g.colptr, OF, int64([1, 3, 6, 9])),
                 f"Edge type '{OF}', node 0: colptr[0] = 1, but colptr must start at 0.",
                 id="colptr-start"),
    pytest.param(lambda g: set_item(g.colptr, OF, int64([0, 6, 3, 9])),
                 f"Edge type '{OF}', node 1: colptr[1] = 6 > colptr[2] = 3, but colptr must not "
                 f"decrease.", id="colptr-decreases"),
    pytest.param(lambda g: set_item(g.colptr, OF, int64([0, 3, 6, 8])),
                 f"Edge type '{OF}': colptr ends at 8, but row has 9 entries.", id="colptr-end"),
    pytest.param(lambda g: g.row[IN].__setitem__(4, 3),
                 f"Edge type '{IN}', node 3, position 4: row[4] = 3 is not a node of type "
                 f"'product', which has 3 nodes.", id="row-above-range"),
    pytest.param(lambda g: g.row[IN].__setitem__(0, -1),
                 f"Edge type '{IN}', node 0, position 0: row[0] = -1 is not a node of type "
                 f"'product', which has 3 nodes.", id="row-negative"),
    pytest.param(lambda g: set_item(g.edge_id, OF, int64([0, 1])),
                 f"Edge type '{OF}': edge_id has shape (2,), but row has 9 entries.",
                 id="edge-id-length"),
    pytest.param(lambda g: g.row[MADE_BY].__setitem__([1, 2], [2, 1]),
                 f"Edge type '{MADE_BY}', node 0, position 2: the neighbourhood is not sorted by "
                 f"time: row[2] = 1 has time 4, earlier than the time 7 of row[1] = 2.",
                 id="time-order-middle"),
    pytest.param(lambda g: g.row[OF].__setitem__([3, 5], [4, 1]),
                 f"Edge type '{OF}', node 1, position 5: the neighbourhood is not sorted by time: "
                 f"row[5] = 1 has time 4, earlier than the time 5 of row[4] = 4.",
                 id="time-order-last"),
]


@pytest.mark.parametrize("breaks, message", BROKEN)
def test_names_the_first_broken_invariant(breaks, message):
    graph = shop_graph()
    breaks(graph)
    with pytest.raises(GraphError, match=f"^{re.escape(message)}$"):
        check_graph(graph)


def test_a_drop_in_time_between_two_neighbourhoods_is_no_disorder():
    # Node 0's last neighbour is later than node 2's first (node 1 in between has none).
    graph = Graph(["u", "i"], [("i", "to", "u")], {"u": 3, "i": 3},
                  colptr={"i__to__u": int64([0, 2, 2, 3])}, row={"i__to__u": int64([0, 2, 1])},
                  node_time={"i": int64([1, 2, 9])})
    check_graph(graph)
    assert issubclass(GraphError, ValueError)


def test_finds_the_disorder_that_sample_lets_through():
    # Times 1, 9, 4, 6 under one user, seed time 5: the binary search cuts after position 2,
    # sample compares only the two ends of the cut (1 <= 4), and the two latest it takes are
    # items 1 and 2, item 1 of time 9, later than the seed.
    graph = Graph(["user", "item"], [("item", "viewed_by", "user")], {"user": 1, "item": 4},
                  colptr={"item__viewed_by__user": int64([0, 4])},
                  row={"item__viewed_by__user": int64([0, 1, 2, 3])},
                  node_time={"item": int64([1, 9, 4, 6])})
    result = graph.sampler().sample({"item__viewed_by__user": [2]}, {}, "user", int64([0]),
                                    int64([5]))
    assert result[2]["item"].tolist() == [1, 2]
    with pytest.raises(GraphError, match=re.escape("node 0, position 2: the neighbourhood is "
                                                   "not sorted by time")):
        check_graph(graph)
