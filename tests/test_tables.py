"""from_tables on the tables users actually have: keys read from JSON or a database (objects and
None), columns of one name twice, reverse relations that meet a real column, text where numbers
belong. Each either builds the graph a clean table would give or fails naming table and column."""

import re

import numpy as np
import pytest

from velmora_gnn import check_graph, from_tables

pd = pytest.importorskip("pandas")


def edges(graph):
    return {
        key: (graph.colptr[key].tolist(), graph.row[key].tolist(), graph.edge_id[key].tolist())
        for key in graph.colptr
    }


# Parents keyed by row numbers, by other integers, and without a primary key at all: the same
# child rows refer to the same parent rows in each.
PARENT_KEYS = {
    "row-numbers": ([0, 1, 2], {"p": "k"}, [2, None, 0, None]),
    "other-integers": ([10, 11, 12], {"p": "k"}, [12, None, 10, None]),
    "no-primary-key": ([0, 1, 2], {}, [2, None, 0, None]),
}


@pytest.mark.parametrize("parent", PARENT_KEYS)
@pytest.mark.parametrize(
    "column",
    [
        pytest.param(lambda values: pd.Series(values, dtype=object), id="objects-and-None"),
        pytest.param(lambda values: pd.Series(values, dtype="Int64"), id="nullable-Int64"),
        pytest.param(lambda values: pd.Series(values, dtype=float), id="floats-and-NaN"),
    ],
)
def test_a_foreign_key_with_nulls_is_read_alike_for_every_parent(parent, column):
    keys, primary_keys, values = PARENT_KEYS[parent]
    tables = {"p": pd.DataFrame({"k": keys}), "c": pd.DataFrame({"fk": column(values)})}
    graph = from_tables(tables, primary_keys, {"c": {"fk": "p"}})
    # Child rows 0 and 2 refer to parent rows 2 and 0; rows 1 and 3 have no parent.
    assert edges(graph) == {
        "c__fk__p": ([0, 1, 1, 2], [2, 0], [2, 0]),
        "p__rev_fk__c": ([0, 1, 1, 2, 2], [2, 0], [0, 2]),
    }
    check_graph(graph)


@pytest.mark.parametrize("parent", PARENT_KEYS)
@pytest.mark.parametrize("dtype", [object, "Int64", float])
def test_an_all_null_foreign_key_gives_no_edges(parent, dtype):
    keys, primary_keys, _ = PARENT_KEYS[parent]
    tables = {
        "p": pd.DataFrame({"k": keys}),
        "c": pd.DataFrame({"fk": pd.Series([None] * 2, dtype=dtype)}),
    }
    graph = from_tables(tables, primary_keys, {"c": {"fk": "p"}})
    assert edges(graph) == {"c__fk__p": ([0, 0, 0, 0], [], []), "p__rev_fk__c": ([0, 0, 0], [], [])}


@pytest.mark.parametrize("parent", PARENT_KEYS)
@pytest.mark.parametrize(
    "values, message",
    [
        pytest.param(
            ["x", None], "The foreign key c.fk -> p holds 'x' at row 0, which is not", id="text"
        ),
        pytest.param(
            [True, None], "The foreign key c.fk -> p holds True at row 0, which is not", id="bool"
        ),
        pytest.param([1.5, None], "The foreign key c.fk -> p holds 1.5", id="fraction"),
    ],
)
def test_an_object_foreign_key_of_no_integers_is_refused_for_every_parent(parent, values, message):
    keys, primary_keys, _ = PARENT_KEYS[parent]
    tables = {
        "p": pd.DataFrame({"k": keys}),
        "c": pd.DataFrame({"fk": pd.Series(values, dtype=object)}),
    }
    with pytest.raises((TypeError, ValueError), match=f"^{re.escape(message)}"):
        from_tables(tables, primary_keys, {"c": {"fk": "p"}})


def test_a_reverse_relation_that_meets_a_real_foreign_key_is_refused():
    # post.reply_to refers to comment, whose column rev_reply_to refers back to post: the
    # reverse of the first would be the edge type of the second.
    tables = {
        "post": pd.DataFrame({"reply_to": [0, 1]}),
        "comment": pd.DataFrame({"rev_reply_to": [1, 0]}),
    }
    message = (
        "The foreign key comment.rev_reply_to -> post and the reverse of the foreign key "
        "post.reply_to -> comment would both be the edge type ('comment', 'rev_reply_to', 'post'); "
        "rename the column rev_reply_to of table 'comment'."
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        from_tables(
            tables,
            foreign_keys={"post": {"reply_to": "comment"}, "comment": {"rev_reply_to": "post"}},
        )
    # Given in the other order, the same two relations meet the same way.
    with pytest.raises(
        ValueError, match="would both be the edge type \\('comment', 'rev_reply_to', 'post'\\)"
    ):
        from_tables(
            tables,
            foreign_keys={"comment": {"rev_reply_to": "post"}, "post": {"reply_to": "comment"}},
        )


TWICE = pd.DataFrame([[0, 1, 2.0], [1, 0, 3.0]], columns=["k", "k", "x"])


@pytest.mark.parametrize(
    "tables, keys, message",
    [
        pytest.param(
            {"p": TWICE, "c": pd.DataFrame({"fk": [0]})},
            dict(primary_keys={"p": "k"}, foreign_keys={"c": {"fk": "p"}}),
            "primary_keys of table 'p' names the column 'k', which the table has 2 of.",
            id="primary-key",
        ),
        pytest.param(
            {"p": pd.DataFrame({"x": [0, 1]}), "c": TWICE},
            dict(foreign_keys={"c": {"k": "p"}}),
            "foreign_keys of table 'c' names the column 'k', which the table has 2 of.",
            id="foreign-key",
        ),
        pytest.param(
            {"p": TWICE},
            dict(time_columns={"p": "k"}),
            "time_columns of table 'p' names the column 'k', which the table has 2 of.",
            id="time",
        ),
        pytest.param(
            {"p": TWICE},
            dict(feature_columns={"p": ["x", "k"]}),
            "feature_columns of table 'p' names the column 'k', which the table has 2 of.",
            id="feature",
        ),
        pytest.param(
            {"p": TWICE},
            dict(feature_columns={"p": ["x", "y"]}),
            "feature_columns of table 'p' names the column 'y', which it does not have.",
            id="missing-feature",
        ),
    ],
)
def test_columns_named_twice_or_not_at_all(tables, keys, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        from_tables(tables, **keys)


PRODUCTS = pd.DataFrame(
    {
        "price": [1.5, 2.0],
        "stock": pd.Series([3, None], dtype="Int64"),
        "on_sale": [True, False],
        "weight": pd.Series([0.5, None], dtype=object),  # numbers as a database driver gives them
        "name": ["pen", "ink"],
        "code": ["12", "34"],
        "listed": pd.to_datetime(["2024-01-01", "2024-02-01"]),
        "colour": pd.Categorical(["red", "blue"]),
    }
)


@pytest.mark.parametrize(
    "columns, expected",
    [
        pytest.param("price", [[1.5], [2.0]], id="one-name"),
        pytest.param(["price"], [[1.5], [2.0]], id="list-of-one"),
        pytest.param(("on_sale", "price"), [[1.0, 1.5], [0.0, 2.0]], id="tuple-bools"),
        pytest.param(["stock", "weight"], [[3.0, 0.5], [np.nan, np.nan]], id="nulls-become-nan"),
    ],
)
def test_feature_columns(columns, expected):
    graph = from_tables({"product": PRODUCTS}, feature_columns={"product": columns})
    assert graph.x["product"].dtype == np.float32
    np.testing.assert_array_equal(graph.x["product"], np.array(expected, dtype=np.float32))


@pytest.mark.parametrize(
    "column, message",
    [
        pytest.param(
            "name",
            "The feature column product.name holds text ('pen' at row 0), not numbers; features "
            "are numbers, so encode it first.",
            id="text",
        ),
        pytest.param(
            "code",
            "The feature column product.code holds text ('12' at row 0), not numbers; features "
            "are numbers, so encode it first.",
            id="digits-as-text",
        ),
        pytest.param(
            "listed",
            "The feature column product.listed holds datetime64[us] values, not numbers; features "
            "are numbers, so encode it first.",
            id="datetimes",
        ),
        pytest.param(
            "colour",
            "The feature column product.colour holds category values, not numbers; features are "
            "numbers, so encode it first.",
            id="categories",
        ),
    ],
)
def test_feature_columns_of_no_numbers_are_refused(column, message):
    message = message.replace("datetime64[us]", str(PRODUCTS["listed"].dtype))
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        from_tables({"product": PRODUCTS}, feature_columns={"product": ["price", column]})


def test_a_text_time_column_says_what_times_are():
    tables = {"order": pd.DataFrame({"time": ["2024-01-01", "2024-01-02"]})}
    dtype = tables["order"]["time"].dtype
    message = (
        f"The time column order.time must hold integers, not {dtype}. Times are integers or "
        "datetimes (read dates written as text with pandas.to_datetime)."
    )
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        from_tables(tables, time_columns={"order": "time"})
