"""Python code that runs in the middle of a call: dunder methods of the arguments and dict
subclasses. Whatever it does (call sample again, drop references, rewrite the graph arrays in
place, hand out another value), the call completes or raises an ordinary exception, and the
sampler stays correct."""

import gc
import re

import numpy as np
import pytest
from conftest import TRIANGLE_KEY as KEY
from conftest import make_triangle, triangle_arrays

import velmora

NESTED_CALL = (
    "NeighborSampler.sample is already running on this sampler: a call from inside "
    "it (from a callback of one of its arguments) is refused."
)

# Seed 0 at time 10 along the triangle (conftest.py), one neighbour per hop, two hops: 0 <- 1 <- 2.
SEEDS = np.array([0])
SEED_TIME = np.array([10])
EXPECTED = (
    {KEY: [1, 2]},
    {KEY: [0, 1]},
    {"a": [0, 1, 2]},
    {"a": [0, 0, 0]},
    {"a": [1, 1, 1]},
    {KEY: [1, 1]},
)


def assert_result(result, expected=EXPECTED):
    assert len(result) == 6
    for got, want in zip(result, expected):
        assert list(got) == list(want)
        for key in want:
            np.testing.assert_array_equal(got[key], np.asarray(want[key], dtype=np.int64))
            assert got[key].dtype == np.int64


def plain_call(sampler):
    return sampler.sample({KEY: [1, 1]}, {}, "a", SEEDS, SEED_TIME)


class OnHop(dict):
    """A dict whose n-th __getitem__ runs `action` first (the call looks a key up once while it
    sets up, then once per hop)."""

    def __init__(self, items, action, at):
        super().__init__(items)
        self.action, self.at, self.lookups = action, at, 0

    def __getitem__(self, key):
        self.lookups += 1
        if self.lookups in self.at:
            self.action()
        return super().__getitem__(key)


class Index:
    """An integer whose __index__ runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


class Key:
    """A dictionary key equal to `text`, whose __str__ runs `action` first."""

    def __init__(self, text, action):
        self.text, self.action = text, action

    def __str__(self):
        self.action()
        return self.text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return other == self.text


class ArrayLike:
    """An object that NumPy turns into `values` through __array__, after running `action`."""

    def __init__(self, values, action):
        self.values, self.action = values, action

    def __array__(self, dtype=None, copy=None):
        self.action()
        return np.asarray(self.values, dtype=np.int64)


# The four ways in which a call lets Python code run, each as (num_neighbors,
# sampling_time_offsets) for the two-hop call of EXPECTED, with `action` run inside.
def via_index(action):
    return {}, {KEY: [[None, 0], [None, Index(0, action)]]}


def via_str(action):
    return {Key(KEY, action): [1, 1]}, {}


def via_array(action):
    return {KEY: ArrayLike([1, 1], action)}, {}


def via_getitem_num_neighbors(action):
    return OnHop({KEY: [1, 1]}, action, at={3}), {}


def via_getitem_offsets(action):
    return {}, OnHop({KEY: [[None, 0], [None, 0]]}, action, at={3})


CALLBACKS = pytest.mark.parametrize(
    "arguments",
    [
        via_index,
        via_str,
        via_array,
        via_getitem_num_neighbors,
        via_getitem_offsets,
    ],
    ids=[
        "__index__ of a window entry",
        "__str__ of a key",
        "__array__ of a fan-out list",
        "__getitem__ of num_neighbors",
        "__getitem__ of sampling_time_offsets",
    ],
)


@CALLBACKS
def test_a_nested_call_is_refused_and_the_outer_call_completes(arguments):
    sampler = make_triangle()
    refusals = []

    def call_again():
        with pytest.raises(RuntimeError, match=re.escape(NESTED_CALL)):
            plain_call(sampler)
        refusals.append(True)

    num_neighbors, offsets = arguments(call_again)
    assert_result(sampler.sample(num_neighbors, offsets, "a", SEEDS, SEED_TIME))
    assert refusals
    assert_result(plain_call(sampler))


@CALLBACKS
def test_a_nested_call_whose_refusal_propagates_fails_the_outer_call_cleanly(arguments):
    sampler = make_triangle()
    num_neighbors, offsets = arguments(lambda: plain_call(sampler))
    # pybind11's integer conversion swallows the error of __index__ and reports the entry as
    # not convertible; the other callbacks pass the refusal itself on.
    with pytest.raises(
        RuntimeError, match=re.escape(NESTED_CALL) + "|Unable to cast Python instance"
    ):
        sampler.sample(num_neighbors, offsets, "a", SEEDS, SEED_TIME)
    assert_result(plain_call(sampler))


@CALLBACKS
def test_a_call_on_another_sampler_from_a_callback_runs(arguments):
    sampler, other = make_triangle(), make_triangle()
    inner = []
    num_neighbors, offsets = arguments(lambda: inner.append(plain_call(other)))
    assert_result(sampler.sample(num_neighbors, offsets, "a", SEEDS, SEED_TIME))
    assert inner
    for result in inner:
        assert_result(result)


@CALLBACKS
def test_dropping_every_other_reference_to_the_arrays_mid_call(arguments):
    arrays = triangle_arrays()
    sampler = make_triangle(arrays)
    seeds, seed_time = SEEDS.copy(), SEED_TIME.copy()

    def drop():
        arrays.clear()
        gc.collect()

    num_neighbors, offsets = arguments(drop)
    assert_result(sampler.sample(num_neighbors, offsets, "a", seeds, seed_time))
    assert_result(plain_call(sampler))


def test_a_callback_that_empties_its_own_dictionary_mid_call():
    sampler = make_triangle()
    offsets = {}
    offsets[KEY] = [[None, 0], [None, Index(0, offsets.clear)]]
    assert_result(sampler.sample({}, offsets, "a", SEEDS, SEED_TIME))
    assert offsets == {}


def write(array, position, value):
    def action():
        array[position] = value

    return action


# In-place writes between hop 0 and hop 1, while hop 1 reads its window: hop 1 expands node 1,
# whose in-neighbours are row[colptr[1]:colptr[2]] = [2].
@pytest.mark.parametrize(
    "array, position, value, message",
    [
        (
            "colptr",
            2,
            2**62,
            "Invalid colptr of edge type 'a__r__a' at node 1: colptr[1] = 1 and colptr[2] = "
            "4611686018427387904, but 0 <= colptr[v] <= colptr[v + 1] <= len(row) = 3 must hold.",
        ),
        (
            "colptr",
            1,
            -(2**63),
            "Invalid colptr of edge type 'a__r__a' at node 1: colptr[1] = -9223372036854775808 and "
            "colptr[2] = 2, but 0 <= colptr[v] <= colptr[v + 1] <= len(row) = 3 must hold.",
        ),
        (
            "colptr",
            1,
            3,
            "Invalid colptr of edge type 'a__r__a' at node 1: colptr[1] = 3 and colptr[2] = 2, but "
            "0 <= colptr[v] <= colptr[v + 1] <= len(row) = 3 must hold.",
        ),
        (
            "row",
            1,
            2**63 - 1,
            "Node id 9223372036854775807 at position 1 of the row of edge type 'a__r__a' is outside "
            "the node_time of type 'a', which has 3 entries.",
        ),
        (
            "row",
            1,
            -1,
            "Node id -1 at position 1 of the row of edge type 'a__r__a' is outside the node_time of "
            "type 'a', which has 3 entries.",
        ),
    ],
    ids=[
        "huge colptr",
        "int64 min colptr",
        "decreasing colptr",
        "row id past node_time",
        "negative row id",
    ],
)
def test_writing_the_graph_in_place_between_hops_is_caught_as_read(array, position, value, message):
    arrays = triangle_arrays()
    sampler = make_triangle(arrays)
    saved = arrays[array].copy()
    _, offsets = via_index(write(arrays[array], position, value))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        sampler.sample({}, offsets, "a", SEEDS, SEED_TIME)
    # The arrays are shared: once they are valid again, so are the results.
    arrays[array][:] = saved
    assert_result(plain_call(sampler))


def test_writing_row_in_place_without_node_times_is_caught_in_the_next_hop():
    arrays = triangle_arrays()
    sampler = make_triangle(arrays, timed=False)
    # Hop 1 takes row[1] = 2**40 unchecked; hop 2 expands it.
    num_neighbors = OnHop({KEY: [1, 1, 1]}, write(arrays["row"], 1, 2**40), at={3})
    message = (
        "Node id 1099511627776 of type 'a' is outside the colptr of edge type 'a__r__a', "
        "which has 4 entries (node ids must lie in [0, 3))."
    )
    with pytest.raises(RuntimeError, match=re.escape(message)):
        sampler.sample(num_neighbors, {}, "a", SEEDS, np.array([], dtype=np.int64))


def test_unsorting_node_times_between_hops_is_caught():
    arrays = triangle_arrays()
    arrays["row"] = np.array([1, 2, 0, 1])  # node 2 has in-neighbours 0 and 1
    arrays["colptr"] = np.array([0, 1, 2, 4])
    sampler = make_triangle(arrays)
    # From seed 0, hop 2 expands node 2; before it, node 0 gets time 5, later than node 1.
    num_neighbors = OnHop({KEY: [-1, -1, -1]}, write(arrays["node_time"], 0, 5), at={4})
    sampler.sample({KEY: [-1, -1, -1]}, {}, "a", SEEDS, SEED_TIME)
    with pytest.raises(RuntimeError, match="^Found invalid non-sorted temporal neighborhood$"):
        sampler.sample(num_neighbors, {}, "a", SEEDS, SEED_TIME)


class SecondLookup(dict):
    """A dict that hands out `later` from its second __getitem__ of a key on."""

    def __init__(self, items, later):
        super().__init__(items)
        self.later, self.lookups = later, 0

    def __getitem__(self, key):
        self.lookups += 1
        return super().__getitem__(key) if self.lookups == 1 else self.later


@pytest.mark.parametrize(
    "argument, valid, later, error, message",
    [
        (
            "num_neighbors",
            [1, 1],
            np.array([1.0, 1.0]),
            RuntimeError,
            "Type 'a__r__a' in num_neighbors must have dtype int64.",
        ),
        (
            "num_neighbors",
            [1, 1],
            np.ones((2, 2), dtype=np.int64),
            RuntimeError,
            "Type 'a__r__a' in num_neighbors is not 1D.",
        ),
        (
            "num_neighbors",
            [1, 1],
            [1],
            RuntimeError,
            "The fan-out list of 'a__r__a' in num_neighbors has 1 entries, but the call runs 2 hops.",
        ),
        (
            "sampling_time_offsets",
            [[None, 0], [None, 0]],
            np.array([[0.5, 1.0]] * 2),
            RuntimeError,
            "Unable to cast Python instance of type <class 'numpy.float64'>",
        ),
        (
            "sampling_time_offsets",
            [[None, 0], [None, 0]],
            np.zeros(2, dtype=np.int64),
            IndexError,
            "invalid index to scalar variable.",
        ),
        (
            "sampling_time_offsets",
            [[None, 0], [None, 0]],
            None,
            TypeError,
            "'NoneType' object is not subscriptable",
        ),
    ],
    ids=[
        "fan-outs become float",
        "fan-outs become 2-D",
        "fan-outs become short",
        "window becomes float",
        "window becomes 1-D",
        "window becomes None",
    ],
)
def test_a_dict_subclass_that_changes_its_value_at_the_second_lookup(
    argument, valid, later, error, message
):
    sampler = make_triangle()
    arguments = {"num_neighbors": {}, "sampling_time_offsets": {}}
    arguments[argument] = SecondLookup({KEY: valid}, later)
    with pytest.raises(error, match=re.escape(message)):
        sampler.sample(
            arguments["num_neighbors"], arguments["sampling_time_offsets"], "a", SEEDS, SEED_TIME
        )
    assert_result(plain_call(sampler))


def test_a_window_table_that_becomes_1d_at_the_first_lookup_is_refused():
    sampler = make_triangle()
    offsets = SecondLookup({KEY: [[None, 0]]}, np.zeros(2, dtype=np.int64))
    offsets.lookups = 1  # the call's own first lookup already sees the new value
    with pytest.raises(
        RuntimeError, match=re.escape("Type 'a__r__a' in sampling_time_offsets is not 2D.")
    ):
        sampler.sample({}, offsets, "a", SEEDS, SEED_TIME)


@pytest.mark.parametrize("argument", ["colptr", "row", "node_time"])
@pytest.mark.parametrize(
    "later, message",
    [
        (np.array([0.0, 1.0, 2.0, 3.0]), "Type '{key}' in {argument} must have dtype int64."),
        (np.zeros((2, 2), dtype=np.int64), "Type '{key}' in {argument} is not 1D."),
    ],
    ids=["float", "2-D"],
)
def test_a_constructor_dict_that_changes_its_value_after_the_check(argument, later, message):
    arrays = triangle_arrays()
    dictionaries = {
        "colptr": {KEY: arrays["colptr"]},
        "row": {KEY: arrays["row"]},
        "node_time": {"a": arrays["node_time"]},
    }
    key = "a" if argument == "node_time" else KEY
    # The check iterates the dictionary; the construction reads it through __getitem__.
    dictionaries[argument] = SecondLookup(dictionaries[argument], later)
    dictionaries[argument].lookups = 1
    with pytest.raises(RuntimeError, match=re.escape(message.format(key=key, argument=argument))):
        velmora.NeighborSampler(["a"], [("a", "r", "a")], **dictionaries)


def test_a_constructor_dict_that_drops_its_values_as_they_are_read():
    class Popping(dict):
        def __getitem__(self, key):
            value = np.array(super().pop(key))  # a fresh array: the sampler holds the only ref
            gc.collect()
            return value

    arrays = triangle_arrays()
    sampler = velmora.NeighborSampler(
        ["a"],
        [("a", "r", "a")],
        Popping({KEY: arrays["colptr"].tolist()}),
        Popping({KEY: arrays["row"].tolist()}),
        Popping({"a": arrays["node_time"].tolist()}),
    )
    del arrays
    gc.collect()
    assert_result(plain_call(sampler))


@pytest.mark.parametrize("array", ["seed_node", "seed_time"])
@pytest.mark.parametrize("dtype", [np.int32, np.int8, np.float64])
def test_a_callback_that_changes_the_dtype_of_a_seed_array(array, dtype):
    """The array object stays the one the call holds while its dtype, element count and data
    change under it (the way unpickling fills an array in place): the seeds are checked as read."""
    sampler = make_triangle()
    seeds = {"seed_node": np.array([0, 1] * 8), "seed_time": np.array([10] * 16)}

    def retype():
        seeds[array].__setstate__(seeds[array].astype(dtype).__reduce__()[2])

    num_neighbors = OnHop({KEY: [1, 1]}, retype, at={1})
    with pytest.raises(RuntimeError, match=re.escape(f"{array} must have dtype int64.")):
        sampler.sample(num_neighbors, {}, "a", seeds["seed_node"], seeds["seed_time"])
    assert_result(plain_call(sampler))


def test_a_callback_that_byte_swaps_the_seeds_in_place():
    """Still int64, so the seeds are read in index order with their bytes swapped."""
    sampler = make_triangle()
    seed_node = np.array([0, 1])

    def retype():
        # The same bytes, now read as big-endian int64.
        seed_node.__setstate__(seed_node.view(">i8").__reduce__()[2])

    num_neighbors = OnHop({KEY: [1, 1]}, retype, at={1})
    with pytest.raises(
        RuntimeError,
        match=re.escape("Node id 72057594037927936 of type 'a' is outside the colptr of edge type"),
    ):
        sampler.sample(num_neighbors, {}, "a", seed_node, np.array([10, 10]))


def test_a_callback_that_reinitialises_the_sampler_changes_nothing():
    """pybind11 ignores a second __init__; the running call keeps its sampler."""
    sampler = make_triangle()
    other = triangle_arrays()
    other["row"] = np.array([2, 0, 1])

    def reinit():
        sampler.__init__(
            ["a"],
            [("a", "r", "a")],
            {KEY: other["colptr"]},
            {KEY: other["row"]},
            {"a": other["node_time"]},
        )

    num_neighbors, offsets = via_index(reinit)
    assert_result(sampler.sample(num_neighbors, offsets, "a", SEEDS, SEED_TIME))
    assert_result(plain_call(sampler))
