"""Building a NeighborSampler: the argument forms it accepts, the errors it raises and their
order, the views it keeps of the caller's arrays, and the seeding of its random engine."""

import collections
import collections.abc
import gc
import re
import types

import numpy as np
import pytest
from conftest import as_lists

from velmora import NeighborSampler

INIT_REFUSED = (
    "__init__(): incompatible constructor arguments. The following argument types are "
    "supported:\n    1. velmora.NeighborSampler(node_types: list[str], "
    "edge_types: list[tuple[str, str, str]], colptr: dict, row: dict, node_time: object, "
    "seed: int = 123)\n\nInvoked with: "
)

# A customer/product graph small enough to follow by hand.
#   users 0, 1 (times 5, 6); items 0, 1, 2 (times 1, 2, 3)
#   item__bought_by__user: user 0 <- items 0, 1; user 1 <- item 2
#   user__buys__item:      item 0 <- user 0; item 1 <- user 0; item 2 <- user 1
BOUGHT = "item__bought_by__user"
BUYS = "user__buys__item"
NODE_TYPES = ["user", "item"]
EDGE_TYPES = [("item", "bought_by", "user"), ("user", "buys", "item")]
COLPTR = {BOUGHT: [0, 2, 3], BUYS: [0, 1, 2, 3]}
ROW = {BOUGHT: [0, 1, 2], BUYS: [0, 0, 1]}
NODE_TIME = {"user": [5, 6], "item": [1, 2, 3]}

CALL = dict(
    num_neighbors={BOUGHT: [-1, -1], BUYS: [-1, -1]},
    sampling_time_offsets={},
    entity_table="user",
    seed_node=np.array([0, 1]),
    seed_time=np.array([2, 10]),
)
# User 0 at time 2 reaches items 0 and 1, which see user 0 only later (5). User 1 at time 10
# reaches item 2, which leads back to user 1 itself (6 <= 10): an edge, no new node.
TEMPORAL_RESULT = [
    {BOUGHT: [0, 1, 2], BUYS: [1]},
    {BOUGHT: [0, 0, 1], BUYS: [2]},
    {"user": [0, 1], "item": [0, 1, 2]},
    {"user": [0, 1], "item": [0, 0, 1]},
    {"user": [2, 0, 0], "item": [0, 3, 0]},
    {BOUGHT: [3, 0], BUYS: [0, 1]},
]
# Without node times, seed_time is not read and every neighbour is taken.
STATIC_RESULT = [
    {BOUGHT: [0, 1, 2], BUYS: [0, 0, 1]},
    {BOUGHT: [0, 0, 1], BUYS: [0, 1, 2]},
    {"user": [0, 1], "item": [0, 1, 2]},
    {"user": [0, 1], "item": [0, 0, 1]},
    {"user": [2, 0, 0], "item": [0, 3, 0]},
    {BOUGHT: [3, 0], BUYS: [0, 3]},
]


def arrays(mapping):
    return {key: np.array(values, dtype=np.int64) for key, values in mapping.items()}


def graph(**changes):
    """Constructor arguments of the customer/product graph, with some replaced."""
    arguments = dict(
        node_types=list(NODE_TYPES),
        edge_types=list(EDGE_TYPES),
        colptr=arrays(COLPTR),
        row=arrays(ROW),
        node_time=arrays(NODE_TIME),
    )
    arguments.update(changes)
    return arguments


def sample_lists(sampler, **changes):
    return as_lists(sampler.sample(**{**CALL, **changes}))


# ---------------------------------------------------------------------------------------------
# Accepted argument forms.


class PlainSequence(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param({"node_types": tuple(NODE_TYPES)}, id="node_types-tuple"),
        pytest.param({"node_types": PlainSequence(NODE_TYPES)}, id="node_types-sequence"),
        pytest.param({"node_types": [b"user", bytearray(b"item")]}, id="node_types-bytes"),
        pytest.param(
            {"edge_types": [list(edge_type) for edge_type in EDGE_TYPES]},
            id="edge_types-inner-lists",
        ),
        pytest.param(
            {"edge_types": PlainSequence(PlainSequence(e) for e in EDGE_TYPES)},
            id="edge_types-sequences",
        ),
        pytest.param(
            {
                "edge_types": [
                    (b"item", bytearray(b"bought_by"), "user"),
                    ("user", b"buys", b"item"),
                ]
            },
            id="edge_types-bytes",
        ),
        pytest.param({"colptr": COLPTR, "row": ROW, "node_time": NODE_TIME}, id="values-lists"),
        pytest.param(
            {"colptr": DictSubclass(arrays(COLPTR)), "row": collections.OrderedDict(arrays(ROW))},
            id="colptr-row-dict-subclasses",
        ),
        pytest.param({"node_time": DictSubclass(arrays(NODE_TIME))}, id="node_time-dict-subclass"),
        pytest.param({"node_time": list(arrays(NODE_TIME).items())}, id="node_time-pairs"),
        pytest.param(
            {"node_time": types.MappingProxyType(arrays(NODE_TIME))}, id="node_time-mapping"
        ),
        pytest.param(
            {"node_time": (item for item in arrays(NODE_TIME).items())}, id="node_time-generator"
        ),
        pytest.param(
            {"node_time": {"item": NODE_TIME["item"], "user": NODE_TIME["user"]}},
            id="node_time-other-order",
        ),
    ],
)
def test_accepted_forms_build_the_same_sampler(changes):
    assert sample_lists(NeighborSampler(**graph(**changes))) == TEMPORAL_RESULT


def test_empty_node_time_means_no_times():
    for empty in ({}, [], ()):
        assert sample_lists(NeighborSampler(**graph(node_time=empty))) == STATIC_RESULT


def test_node_time_may_name_only_some_node_types():
    # Items have times, users none. At time 1 user 0 sees item 0 only (item 1 is at 2); the
    # users behind the items have no times and are all taken, though user 0 is at 5.
    sampler = NeighborSampler(**graph(node_time={"item": np.array([1, 2, 3])}))
    assert sample_lists(sampler, seed_time=np.array([1, 10])) == [
        {BOUGHT: [0, 1], BUYS: [0, 1]},
        {BOUGHT: [0, 1], BUYS: [0, 1]},
        {"user": [0, 1], "item": [0, 2]},
        {"user": [0, 1], "item": [0, 1]},
        {"user": [2, 0, 0], "item": [0, 2, 0]},
        {BOUGHT: [2, 0], BUYS: [0, 2]},
    ]


def test_three_character_string_is_an_edge_type():
    sampler = NeighborSampler(["u", "i"], ["iru"], {"i__r__u": [0, 1]}, {"i__r__u": [0]}, {})
    result = sample_lists(
        sampler,
        num_neighbors={"i__r__u": [-1]},
        entity_table="u",
        seed_node=np.array([0]),
        seed_time=np.array([], dtype=np.int64),
    )
    assert result == [
        {"i__r__u": [0]},
        {"i__r__u": [0]},
        {"u": [0], "i": [0]},
        {"u": [0], "i": [0]},
        {"u": [1, 0], "i": [0, 1]},
        {"i__r__u": [1]},
    ]


def test_empty_values_of_any_dtype_give_empty_views():
    sampler = NeighborSampler(
        **graph(
            colptr={**arrays(COLPTR), BOUGHT: []},
            row={**arrays(ROW), BOUGHT: np.array([], dtype=np.float64)},
            node_time={"user": np.zeros(0, dtype=np.float32), "item": np.array(NODE_TIME["item"])},
        )
    )
    # The colptr view has no element, so a user seed cannot be expanded along BOUGHT.
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            f"Node id 0 of type 'user' is outside the colptr of edge type '{BOUGHT}', "
            "which has 0 entries (node ids must lie in [0, 0))."
        ),
    ):
        sampler.sample(**CALL)
    # An empty node_time of the entity table gives a seed no time of its own.
    no_hops = {BOUGHT: [], BUYS: []}
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "Seed 0 has node id 0, which is outside the node_time of type 'user' with 0 entries."
        ),
    ):
        sampler.sample(**{**CALL, "num_neighbors": no_hops, "seed_time": np.array([], np.int64)})


def test_colliding_edge_type_keys_share_one_entry():
    # (a__b, c, d) and (a, b__c, d) are both a__b__c__d: one colptr and row entry serves both,
    # and each triple is expanded from it along its own source type.
    sampler = NeighborSampler(
        ["a__b", "a", "d"],
        [("a__b", "c", "d"), ("a", "b__c", "d")],
        {"a__b__c__d": [0, 1]},
        {"a__b__c__d": [0]},
        {},
    )
    result = sample_lists(
        sampler,
        num_neighbors={"a__b__c__d": [-1]},
        entity_table="d",
        seed_node=np.array([0]),
        seed_time=np.array([], dtype=np.int64),
    )
    assert result[:4] == [
        {"a__b__c__d": [0, 0]},
        {"a__b__c__d": [0, 0]},
        {"a__b": [0], "a": [0], "d": [0]},
        {"a__b": [0], "a": [0], "d": [0]},
    ]


# ---------------------------------------------------------------------------------------------
# Refusals of the binding layer.


class FailingSequence(PlainSequence):
    def __init__(self, items, fail):
        super().__init__(items)
        self.fail = fail

    def __len__(self):
        if self.fail == "len":
            raise ZeroDivisionError("len failed")
        return super().__len__()

    def __getitem__(self, i):
        if self.fail == "item":
            raise ZeroDivisionError("item failed")
        return super().__getitem__(i)


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param({"seed": 2**31}, id="seed-2**31"),
        pytest.param({"seed": np.int64(2**31)}, id="seed-numpy-int64-2**31"),
        pytest.param({"seed": -(2**31) - 1}, id="seed--2**31-1"),
        pytest.param({"seed": 1.0}, id="seed-float"),
        pytest.param({"seed": np.float64(1.0)}, id="seed-numpy-float64"),
        pytest.param({"seed": None}, id="seed-None"),
        pytest.param({"seed": "1"}, id="seed-str"),
        pytest.param({"node_types": "user"}, id="node_types-one-string"),
        pytest.param({"node_types": b"user"}, id="node_types-bytes"),
        pytest.param({"node_types": {"user", "item"}}, id="node_types-set"),
        pytest.param({"node_types": ["user", 1]}, id="node_types-int-item"),
        pytest.param({"node_types": ["user", "\udcff"]}, id="node_types-lone-surrogate"),
        pytest.param({"edge_types": [("item", "bought_by")]}, id="edge_type-of-2"),
        pytest.param({"edge_types": [("item", "bought_by", "user", "x")]}, id="edge_type-of-4"),
        pytest.param({"edge_types": ["ab"]}, id="edge_type-two-characters"),
        pytest.param({"edge_types": [b"iru"]}, id="edge_type-bytes-of-ints"),
        pytest.param({"edge_types": ("item", "bought_by", "user")}, id="edge_types-one-triple"),
        pytest.param({"colptr": list(arrays(COLPTR).items())}, id="colptr-pairs"),
        pytest.param({"colptr": types.MappingProxyType(arrays(COLPTR))}, id="colptr-mapping"),
        pytest.param({"row": None}, id="row-None"),
        # Every argument is converted before node_time is handed to dict().
        pytest.param({"colptr": None, "node_time": None}, id="colptr-before-node_time"),
        pytest.param({"seed": 1.0, "node_time": None}, id="seed-before-node_time"),
    ],
)
def test_binding_refuses(changes):
    with pytest.raises(TypeError, match="^" + re.escape(INIT_REFUSED)):
        NeighborSampler(**graph(**changes))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda g: NeighborSampler(*g.values(), 1, 2), id="too-many-positional"),
        pytest.param(lambda g: NeighborSampler(**g, sed=1), id="unexpected-keyword"),
        pytest.param(
            lambda g: NeighborSampler(**{k: v for k, v in g.items() if k != "node_time"}),
            id="missing-node_time",
        ),
    ],
)
def test_binding_refuses_the_wrong_arguments(call):
    with pytest.raises(TypeError, match="^" + re.escape(INIT_REFUSED)):
        call(graph())


@pytest.mark.parametrize(
    "node_time",
    [
        pytest.param(None, id="None"),
        pytest.param(5, id="int"),
        pytest.param([1], id="list-of-int"),
        pytest.param([("user", [5, 6], 0)], id="triple"),
        pytest.param("ab", id="str"),
    ],
)
def test_node_time_fails_as_dict_fails(node_time):
    with pytest.raises(Exception) as expected:
        dict(node_time)
    with pytest.raises(expected.type, match="^" + re.escape(str(expected.value)) + "$"):
        NeighborSampler(**graph(node_time=node_time))


class Unprintable:
    def __str__(self):
        raise ZeroDivisionError("str failed")


class NoArray:
    def __array__(self, dtype=None, copy=None):
        raise ZeroDivisionError("array failed")


class NoKeys(collections.abc.Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise ZeroDivisionError("iteration failed")

    def __len__(self):
        return 1


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param({"node_types": FailingSequence(NODE_TYPES, "len")}, "len failed", id="len"),
        pytest.param({"node_types": FailingSequence(NODE_TYPES, "item")}, "item failed", id="item"),
        pytest.param(
            {"edge_types": [EDGE_TYPES[0], FailingSequence(EDGE_TYPES[1], "item")]},
            "item failed",
            id="edge-type-item",
        ),
        pytest.param({"colptr": {Unprintable(): [0]}}, "str failed", id="key-str"),
        pytest.param({"row": {BOUGHT: NoArray()}}, "array failed", id="value-array"),
        pytest.param({"node_time": NoKeys()}, "iteration failed", id="node_time-mapping"),
    ],
)
def test_exceptions_of_the_callers_objects_propagate(changes, message):
    with pytest.raises(ZeroDivisionError, match="^" + re.escape(message) + "$"):
        NeighborSampler(**graph(**changes))


def test_value_that_numpy_cannot_convert_raises_numpys_error():
    ragged = graph(colptr={BOUGHT: [[0], [1, 2]], BUYS: COLPTR[BUYS]})
    if np.lib.NumpyVersion(np.__version__) < "1.24.0":
        # Before 1.24 NumPy made an object array of a ragged list, with a warning, and the
        # dtype check refuses that array.
        with pytest.warns(np.VisibleDeprecationWarning, match="ragged"):
            with pytest.raises(RuntimeError, match="colptr must have dtype int64"):
                NeighborSampler(**ragged)
        return
    with pytest.raises(ValueError, match="inhomogeneous"):
        NeighborSampler(**ragged)


def test_key_that_cannot_be_encoded_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        NeighborSampler(**graph(node_time={"\udcff": [1]}))


# ---------------------------------------------------------------------------------------------
# Errors of the dictionary checks and the lookups, and the order in which they are found.

BAD_KEY = {"nope": [0]}
BAD_VALUE = [0.5]


def test_tuple_key_is_reported_by_its_printed_form():
    colptr = {("item", "bought_by", "user"): [0, 2, 3], BUYS: [0, 1, 2, 3]}
    with pytest.raises(
        RuntimeError,
        match=re.escape("Invalid type '('item', 'bought_by', 'user')' found in colptr."),
    ):
        NeighborSampler(**graph(colptr=colptr))


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param(
            {"row": {**ROW, "nope": [0]}}, "Invalid type 'nope' found in row.", id="row-extra-key"
        ),
        pytest.param(
            {"colptr": {**COLPTR, "Item__bought_by__user": [0]}},
            "Invalid type 'Item__bought_by__user' found in colptr.",
            id="colptr-case",
        ),
        pytest.param(
            {"node_time": {"User": [5, 6]}}, "Invalid type 'User' found in node_time.", id="case"
        ),
        pytest.param(
            {"node_time": {"user ": [5, 6]}},
            "Invalid type 'user ' found in node_time.",
            id="trailing-blank",
        ),
        pytest.param(
            {"node_time": {b"user": [5, 6]}},
            "Invalid type 'b'user'' found in node_time.",
            id="bytes-key",
        ),
        pytest.param(
            {"node_time": {BOUGHT: [5, 6]}},
            f"Invalid type '{BOUGHT}' found in node_time.",
            id="edge-key-in-node_time",
        ),
        pytest.param(
            {"colptr": {BOUGHT: BAD_VALUE}},
            f"Type '{BOUGHT}' in colptr must have dtype int64.",
            id="float-list",
        ),
        pytest.param(
            {"row": {BUYS: np.array([0], dtype=np.uint64)}},
            f"Type '{BUYS}' in row must have dtype int64.",
            id="uint64",
        ),
        pytest.param(
            {"row": {BUYS: np.array([0], dtype=np.int32)}},
            f"Type '{BUYS}' in row must have dtype int64.",
            id="int32",
        ),
        pytest.param(
            {"node_time": {"item": np.array([True])}},
            "Type 'item' in node_time must have dtype int64.",
            id="bool",
        ),
        pytest.param(
            {"node_time": {"item": np.array([1], dtype="datetime64[s]")}},
            "Type 'item' in node_time must have dtype int64.",
            id="datetime64",
        ),
        pytest.param(
            {"colptr": {BOUGHT: [[0, 2, 3]]}}, f"Type '{BOUGHT}' in colptr is not 1D.", id="2-D"
        ),
        pytest.param(
            {"colptr": {BOUGHT: np.zeros((0, 2), dtype=np.int64)}},
            f"Type '{BOUGHT}' in colptr is not 1D.",
            id="empty-2-D",
        ),
        pytest.param({"row": {BOUGHT: 3}}, f"Type '{BOUGHT}' in row is not 1D.", id="scalar"),
        pytest.param(
            {"node_time": {"user": None}}, "Type 'user' in node_time is not 1D.", id="None"
        ),
    ],
)
def test_dictionary_check_errors(changes, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        NeighborSampler(**graph(**changes))


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param(
            {"colptr": BAD_KEY, "row": BAD_KEY, "node_time": {"nope": [0]}},
            "Invalid type 'nope' found in colptr.",
            id="colptr-before-row-and-node_time",
        ),
        pytest.param(
            {"row": {BUYS: BAD_VALUE}, "node_time": {"nope": [0]}},
            f"Type '{BUYS}' in row must have dtype int64.",
            id="row-before-node_time",
        ),
        pytest.param(
            {"colptr": {"nope": BAD_VALUE}},
            "Invalid type 'nope' found in colptr.",
            id="key-before-value",
        ),
        pytest.param(
            {"colptr": {BUYS: BAD_VALUE, "nope": [0]}},
            f"Type '{BUYS}' in colptr must have dtype int64.",
            id="first-entry-bad-value",
        ),
        pytest.param(
            {"colptr": {"nope": [0], BUYS: BAD_VALUE}},
            "Invalid type 'nope' found in colptr.",
            id="first-entry-bad-key",
        ),
        pytest.param(
            {"colptr": {BUYS: [[0]], BOUGHT: BAD_VALUE}},
            f"Type '{BUYS}' in colptr is not 1D.",
            id="first-of-two-bad-values",
        ),
        # Missing edge types are looked up only after all three dictionaries passed.
        pytest.param(
            {"colptr": {}, "row": {}, "node_time": {"user": BAD_VALUE}},
            "Type 'user' in node_time must have dtype int64.",
            id="checks-before-lookups",
        ),
    ],
)
def test_first_fault_is_reported(changes, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        NeighborSampler(**graph(**changes))


@pytest.mark.parametrize(
    "changes, missing",
    [
        pytest.param({"colptr": {BUYS: COLPTR[BUYS]}}, BOUGHT, id="colptr"),
        pytest.param({"row": {BOUGHT: ROW[BOUGHT]}}, BUYS, id="row"),
        # Edge types in order, colptr then row for each: the first type's row is missing
        # before the second type's colptr.
        pytest.param(
            {"colptr": {BOUGHT: COLPTR[BOUGHT]}, "row": {BUYS: ROW[BUYS]}},
            BOUGHT,
            id="row-of-first-before-colptr-of-second",
        ),
    ],
)
def test_missing_edge_type_raises_key_error(changes, missing):
    with pytest.raises(KeyError) as error:
        NeighborSampler(**graph(**changes))
    assert error.value.args == (missing,)


class PrintsAs:
    """A key that is not a str but whose str() is a given name."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_key_matched_by_its_str_is_not_found_by_the_lookup():
    # The check matches the key's str(); the lookup of the edge type then asks for the str key.
    colptr = {PrintsAs(BOUGHT): COLPTR[BOUGHT], BUYS: COLPTR[BUYS]}
    with pytest.raises(KeyError) as error:
        NeighborSampler(**graph(colptr=colptr))
    assert error.value.args == (BOUGHT,)


def test_int_node_time_key_passes_the_check_but_gives_no_times():
    sampler = NeighborSampler(
        ["1"], [("1", "r", "1")], {"1__r__1": [0, 1]}, {"1__r__1": [0]}, {1: [7]}
    )
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "'sampling_time_offsets' contains '1__r__1' but 1 is not included in 'node_time'."
        ),
    ):
        sampler.sample(
            num_neighbors={},
            sampling_time_offsets={"1__r__1": [[0, 1]]},
            entity_table="1",
            seed_node=np.array([0]),
            seed_time=np.array([1]),
        )


# ---------------------------------------------------------------------------------------------
# Views of the caller's arrays.


def strided(values):
    """Every second element of a larger array; the elements between are junk."""
    base = np.full(2 * len(values), -7, dtype=np.int64)
    base[::2] = values
    view = base[::2]
    assert not view.flags.c_contiguous
    return view


def reversed_view(values):
    """A negative-stride view that shows `values` in order."""
    view = np.array(values[::-1], dtype=np.int64)[::-1]
    assert view.strides == (-8,)
    return view


def byte_swapped(values):
    view = np.array(values, dtype=">i8")
    assert not view.dtype.isnative
    return view


def unaligned(values):
    buffer = b"\x00" + np.array(values, dtype=np.int64).tobytes()
    view = np.frombuffer(buffer, dtype=np.int64, offset=1)
    assert not view.flags.aligned
    return view


def strided_byte_swapped(values):
    base = np.full(3 * len(values), -7, dtype=">i8")
    base[::3] = values
    return base[::3]


LAYOUTS = [strided, reversed_view, byte_swapped, unaligned, strided_byte_swapped]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("field", ["colptr", "row", "node_time"])
def test_any_layout_reads_as_the_array_shows(field, layout):
    values = {"colptr": COLPTR, "row": ROW, "node_time": NODE_TIME}[field]
    laid_out = {key: layout(v) for key, v in values.items()}
    assert sample_lists(NeighborSampler(**graph(**{field: laid_out}))) == TEMPORAL_RESULT


def build_and_forget(form):
    """A sampler whose arguments nobody else holds once this returns."""
    if form == "lists":
        arguments = graph(colptr=COLPTR, row=ROW, node_time=NODE_TIME)
    else:
        layout = {
            "arrays": np.array,
            "strided": strided,
            "byte_swapped": byte_swapped,
            "unaligned": unaligned,
        }[form]
        arguments = graph(
            colptr={k: layout(v) for k, v in COLPTR.items()},
            row={k: layout(v) for k, v in ROW.items()},
            node_time={k: layout(v) for k, v in NODE_TIME.items()},
        )
    return NeighborSampler(**arguments)


@pytest.mark.parametrize("form", ["arrays", "lists", "strided", "byte_swapped", "unaligned"])
def test_views_outlive_the_callers_dictionaries_and_arrays(form):
    sampler = build_and_forget(form)
    gc.collect()
    # Fresh allocations of the same sizes, likely to land where freed arrays were.
    clutter = [np.full(n, -1, dtype=np.int64) for n in (2, 3, 4) for _ in range(50)]
    assert sample_lists(sampler) == TEMPORAL_RESULT
    assert sample_lists(sampler) == TEMPORAL_RESULT
    del clutter


@pytest.mark.parametrize(
    "layout, items_of_user_1",
    [
        pytest.param(np.array, [1], id="contiguous-shared"),
        # Any other layout was copied when the sampler was built.
        pytest.param(strided, [2], id="strided-copied"),
        pytest.param(byte_swapped, [2], id="byte-swapped-copied"),
    ],
)
def test_in_place_changes_reach_only_a_shared_array(layout, items_of_user_1):
    row = {key: layout(values) for key, values in ROW.items()}
    sampler = NeighborSampler(**graph(row=row, node_time={}))
    row[BOUGHT][2] = 1  # user 1 now bought item 1 instead of item 2
    result = sample_lists(sampler, num_neighbors={BOUGHT: [-1], BUYS: [0]})
    assert result[2] == {"user": [0, 1], "item": [0, 1] + items_of_user_1}


class SwapsOnLookup(dict):
    """Shows the checks one value when iterated and hands out another when looked up."""

    def __init__(self, entries, looked_up):
        super().__init__(entries)
        self.looked_up = looked_up

    def __getitem__(self, key):
        return self.looked_up


@pytest.mark.parametrize(
    "looked_up, message",
    [
        pytest.param(
            [0.0, 2.0, 3.0], f"Type '{BOUGHT}' in colptr must have dtype int64.", id="float"
        ),
        pytest.param(
            np.zeros((3, 3), dtype=np.int64), f"Type '{BOUGHT}' in colptr is not 1D.", id="2-D"
        ),
    ],
)
def test_value_handed_out_by_the_lookup_is_checked_too(looked_up, message):
    colptr = SwapsOnLookup(arrays(COLPTR), looked_up)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        NeighborSampler(**graph(colptr=colptr))


# ---------------------------------------------------------------------------------------------
# The random engine.

# A star without times: node 0 has the in-neighbours 10, 11, 12, 13, 14 (degree 5).
STAR = dict(
    node_types=["a"],
    edge_types=[("a", "to", "a")],
    colptr={"a__to__a": np.array([0, 5])},
    row={"a__to__a": np.array([10, 11, 12, 13, 14])},
    node_time={},
)
STAR_CALL = dict(
    num_neighbors={"a__to__a": [2]},
    sampling_time_offsets={},
    entity_table="a",
    seed_node=np.array([0]),
    seed_time=np.array([], dtype=np.int64),
)


def mt19937_outputs(seed, n):
    """The first n outputs of std::mt19937 seeded with `seed`, computed by NumPy."""
    generator = np.random.MT19937(0)
    generator._legacy_seeding(seed)
    return [int(generator.random_raw()) for _ in range(n)]


def test_numpy_reproduces_the_standard_mt19937():
    assert mt19937_outputs(5489, 1) == [3499211612]


def floyd_two_of_five(y0, y1):
    first = y0 % 4
    second = y1 % 5
    return [first, 4 if second == first else second]


@pytest.mark.parametrize(
    "seed, engine_seed",
    [
        pytest.param(-1, 4294967295, id="-1"),  # its second draw collides and takes position 4
        pytest.param(-(2**31), 2**31, id="-2**31"),
        pytest.param(2**31 - 1, 2**31 - 1, id="2**31-1"),
        pytest.param(0, 0, id="0"),
        pytest.param(True, 1, id="True"),
        pytest.param(np.int64(7), 7, id="numpy-int64"),
        pytest.param(np.int32(-5), 2**32 - 5, id="numpy-int32"),
        pytest.param(np.uint8(200), 200, id="numpy-uint8"),
        pytest.param(np.float32(7.9), 7, id="numpy-float32-truncated"),
    ],
)
def test_seed_drives_floyds_draw_from_mt19937(seed, engine_seed):
    sampler = NeighborSampler(**STAR, seed=seed)
    outputs = mt19937_outputs(engine_seed, 4)
    # The engine's position carries over: the second call uses outputs 2 and 3.
    for y0, y1 in (outputs[0:2], outputs[2:4]):
        positions = floyd_two_of_five(y0, y1)
        assert sample_lists(sampler, **STAR_CALL)[:3] == [
            {"a__to__a": [1, 2]},
            {"a__to__a": [0, 0]},
            {"a": [0] + [10 + p for p in positions]},
        ]


def test_seed_minus_one_draws_positions_three_then_four():
    # The first two outputs of mt19937(4294967295) are 419326371 and 479346978: 3 modulo 4,
    # then 3 modulo 5, taken already, so the second position is 4.
    assert mt19937_outputs(4294967295, 2) == [419326371, 479346978]
    result = sample_lists(NeighborSampler(**STAR, seed=-1), **STAR_CALL)
    assert result[2] == {"a": [0, 13, 14]}


# 24 nodes; node v has the eight in-neighbours v + 1, ..., v + 8 (mod 24).
WIDE = dict(
    node_types=["a"],
    edge_types=[("a", "to", "a")],
    colptr={"a__to__a": np.arange(0, 24 * 8 + 1, 8)},
    row={"a__to__a": (np.arange(24)[:, None] + np.arange(1, 9)).ravel() % 24},
    node_time={},
)
WIDE_CALLS = [
    dict(STAR_CALL, num_neighbors={"a__to__a": [3, 2]}, seed_node=np.array([0, 1, 2])),
    dict(STAR_CALL, num_neighbors={"a__to__a": [5]}, seed_node=np.array([2, 2])),
    dict(STAR_CALL, num_neighbors={"a__to__a": [1, 1, 1]}, seed_node=np.array([1])),
]


def run_wide(sampler):
    return [as_lists(sampler.sample(**call)) for call in WIDE_CALLS]


@pytest.mark.parametrize(
    "first, second",
    [
        pytest.param({"seed": 9}, {"seed": 9}, id="equal-seeds"),
        pytest.param({}, {"seed": 123}, id="default-is-123"),
    ],
)
def test_equal_seeds_give_equal_call_sequences(first, second):
    assert run_wide(NeighborSampler(**WIDE, **first)) == run_wide(NeighborSampler(**WIDE, **second))


def test_different_seeds_differ():
    runs = [run_wide(NeighborSampler(**WIDE, seed=seed)) for seed in (1, 2)]
    assert runs[0] != runs[1]
