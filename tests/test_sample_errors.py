"""The errors of NeighborSampler.sample: exact type and message, in the order the checks run.

Most cases start from one valid call on the shop graph (conftest.py) and spoil one argument;
the graph-array checks use small broken graphs built here.
"""

import re

import numpy as np
import pytest
from conftest import NONE, SHOP_GRAPH, int64
from sampling_model import assert_same_result

import velmora

MADE_BY = "transaction__made_by__customer"
MAKES = "customer__makes__transaction"
IN = "product__in__transaction"
OF = "transaction__of__product"

# Two hops from customers 0 and 2; valid as it stands.
FAN_OUTS = {MAKES: [0, 0], IN: [-1, -1], OF: [2, 2]}
WINDOWS = {MADE_BY: [[-5, 0], [None, 0]]}
BASE_CALL = dict(
    num_neighbors=FAN_OUTS,
    sampling_time_offsets=WINDOWS,
    entity_table="customer",
    seed_node=int64([0, 2]),
    seed_time=int64([8, 9]),
)

TYPE_ERROR = "sample(): incompatible function arguments."
CAST_ERROR = "Unable to cast Python instance of type "


class Case:
    """A spoilt call: `changes` replace arguments of BASE_CALL.

    `stage` says how far the call gets: "arguments" (refused before any sampling, so the random
    generator cannot have moved) or "hops" (fails inside the hop loop).
    """

    def __init__(self, changes, error, message, stage="arguments", prefix=False):
        self.call = {**BASE_CALL, **changes}
        self.error = error
        self.pattern = "^" + re.escape(message) + ("" if prefix else "$")
        self.stage = stage


def with_windows(windows):
    return {"sampling_time_offsets": windows}


def with_fan_outs(**changes):
    return {"num_neighbors": {**FAN_OUTS, **changes}}


def object_array(rows):
    array = np.empty((len(rows), 2), dtype=object)
    for i, row in enumerate(rows):
        array[i] = row
    return array


SHOP_CASES = {
    # The binding refuses arguments of the wrong Python type.
    "seed_node-list": Case({"seed_node": [0, 2]}, TypeError, TYPE_ERROR, prefix=True),
    "seed_time-list": Case({"seed_time": [8, 9]}, TypeError, TYPE_ERROR, prefix=True),
    "num_neighbors-not-dict": Case(
        {"num_neighbors": list(FAN_OUTS.items())}, TypeError, TYPE_ERROR, prefix=True),
    "offsets-none": Case({"sampling_time_offsets": None}, TypeError, TYPE_ERROR, prefix=True),
    "entity_table-int": Case({"entity_table": 0}, TypeError, TYPE_ERROR, prefix=True),
    # num_neighbors: keys, then ranks and dtypes, entry by entry in dict order.
    "fan-out-unknown-key": Case(
        with_fan_outs(customer__buys__product=[1]), RuntimeError,
        "Invalid type 'customer__buys__product' found in num_neighbors."),
    "fan-out-tuple-key": Case(
        {"num_neighbors": {("customer", "makes", "transaction"): [1]}}, RuntimeError,
        "Invalid type '('customer', 'makes', 'transaction')' found in num_neighbors."),
    "fan-out-key-case": Case(
        {"num_neighbors": {"Customer__makes__transaction": [1]}}, RuntimeError,
        "Invalid type 'Customer__makes__transaction' found in num_neighbors."),
    "fan-out-key-before-value": Case(
        {"num_neighbors": {"unknown": [[1.5]]}}, RuntimeError,
        "Invalid type 'unknown' found in num_neighbors."),
    "fan-out-2d": Case(
        with_fan_outs(customer__makes__transaction=[[0, 0]]), RuntimeError,
        f"Type '{MAKES}' in num_neighbors is not 1D."),
    "fan-out-scalar": Case(
        with_fan_outs(customer__makes__transaction=2), RuntimeError,
        f"Type '{MAKES}' in num_neighbors is not 1D."),
    "fan-out-none": Case(
        with_fan_outs(customer__makes__transaction=None), RuntimeError,
        f"Type '{MAKES}' in num_neighbors is not 1D."),
    "fan-out-floats": Case(
        with_fan_outs(customer__makes__transaction=[1.0, 2.0]), RuntimeError,
        f"Type '{MAKES}' in num_neighbors must have dtype int64."),
    "fan-out-int32": Case(
        with_fan_outs(customer__makes__transaction=np.array([1, 2], dtype=np.int32)),
        RuntimeError, f"Type '{MAKES}' in num_neighbors must have dtype int64."),
    "fan-out-uint64": Case(
        with_fan_outs(customer__makes__transaction=np.array([1, 2], dtype=np.uint64)),
        RuntimeError, f"Type '{MAKES}' in num_neighbors must have dtype int64."),
    "fan-out-bool": Case(
        with_fan_outs(customer__makes__transaction=[True, False]), RuntimeError,
        f"Type '{MAKES}' in num_neighbors must have dtype int64."),
    "fan-out-first-bad-entry": Case(
        {"num_neighbors": {OF: [0.5], "unknown": [1]}}, RuntimeError,
        f"Type '{OF}' in num_neighbors must have dtype int64."),
    # sampling_time_offsets: keys and rank (any dtype), after num_neighbors.
    "window-unknown-key": Case(
        with_windows({**WINDOWS, "unknown": [[0, 1]]}), RuntimeError,
        "Invalid type 'unknown' found in sampling_time_offsets."),
    "window-1d": Case(
        with_windows({MADE_BY: [-5, 0]}), RuntimeError,
        f"Type '{MADE_BY}' in sampling_time_offsets is not 2D."),
    "fan-outs-checked-before-windows": Case(
        {"num_neighbors": {"unknown": [1]}, "sampling_time_offsets": {"unknown": [1]}},
        RuntimeError, "Invalid type 'unknown' found in num_neighbors."),
    # seed_node, then seed_time.
    "seed_node-2d": Case({"seed_node": int64([[0, 2]])}, RuntimeError, "seed_node is not 1D."),
    "seed_node-float": Case(
        {"seed_node": np.array([0.0, 2.0])}, RuntimeError, "seed_node must have dtype int64."),
    "seed_node-int32": Case(
        {"seed_node": np.array([0, 2], dtype=np.int32)}, RuntimeError,
        "seed_node must have dtype int64."),
    "seed_time-2d": Case({"seed_time": int64([[8, 9]])}, RuntimeError, "seed_time is not 1D."),
    "seed_time-float": Case(
        {"seed_time": np.array([8.0, 9.0])}, RuntimeError, "seed_time must have dtype int64."),
    "seed_node-before-seed_time": Case(
        {"seed_node": np.array([0.0]), "seed_time": int64([[8]])}, RuntimeError,
        "seed_node must have dtype int64."),
    "windows-before-seed_node": Case(
        {"seed_node": np.array([0.0]), "sampling_time_offsets": {MADE_BY: [1, 2]}},
        RuntimeError, f"Type '{MADE_BY}' in sampling_time_offsets is not 2D."),
    # The entity table, the seed count, and the edge type pass.
    "entity-table-case": Case(
        {"entity_table": "Customer"}, RuntimeError, "Invalid entity table 'Customer'."),
    "entity-table-blank": Case(
        {"entity_table": "customer "}, RuntimeError, "Invalid entity table 'customer '."),
    "entity-before-size": Case(
        {"entity_table": "shop", "seed_time": int64([8])}, RuntimeError,
        "Invalid entity table 'shop'."),
    "size-mismatch": Case(
        {"seed_time": int64([8])}, RuntimeError, "'seed_node' and 'seed_time' size mismatch."),
    "in-both-dicts": Case(
        with_fan_outs(transaction__made_by__customer=[1, 1]), RuntimeError,
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. "
        f"'{MADE_BY}' appears in both."),
    "in-both-dicts-first-edge-type": Case(
        {"num_neighbors": {OF: [1], IN: [1], MAKES: [1]},
         "sampling_time_offsets": {MADE_BY: [[0, 1]], OF: [[0, 1]], MAKES: [[0, 1]]}},
        RuntimeError,
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. "
        f"'{MAKES}' appears in both."),
    "in-neither-dict": Case(
        {"num_neighbors": {MAKES: [0, 0], OF: [2, 2]}}, KeyError, f"'{IN}'"),
    "both-dicts-empty": Case(
        {"num_neighbors": {}, "sampling_time_offsets": {}}, KeyError, f"'{MADE_BY}'"),
    "window-source-without-times": Case(
        {"num_neighbors": {MAKES: [0], OF: [1]},
         "sampling_time_offsets": {MADE_BY: [[0, 1]], IN: [[None, 0]]},
         "seed_time": NONE},
        RuntimeError,
        f"'sampling_time_offsets' contains '{IN}' but product is not included in 'node_time'."),
    "window-three-columns": Case(
        with_windows({MADE_BY: [[-5, 0, 1]]}), RuntimeError,
        f"'sampling_time_offsets' at '{MADE_BY}' does not have shape (N, 2)."),
    "window-times-checked-before-shape": Case(
        {"num_neighbors": {MAKES: [0], OF: [1]},
         "sampling_time_offsets": {MADE_BY: [[0, 1]], IN: [[0, 1, 2]]}},
        RuntimeError,
        f"'sampling_time_offsets' contains '{IN}' but product is not included in 'node_time'."),
    "seed-outside-node_time": Case(
        {"seed_node": int64([0, 7]), "seed_time": NONE}, RuntimeError,
        "Seed 1 has node id 7, which is outside the node_time of type 'customer' with 3 "
        "entries."),
    "negative-seed-outside-node_time": Case(
        {"seed_node": int64([-1, 0]), "seed_time": NONE}, RuntimeError,
        "Seed 0 has node id -1, which is outside the node_time of type 'customer' with 3 "
        "entries."),
    # Inside the hop loop.
    "seed-outside-colptr": Case(
        {"seed_node": int64([0, 3])}, RuntimeError,
        f"Node id 3 of type 'customer' is outside the colptr of edge type '{MADE_BY}', which has "
        "4 entries (node ids must lie in [0, 3)).", stage="hops"),
    "negative-seed-outside-colptr": Case(
        {"seed_node": int64([-1, 0])}, RuntimeError,
        f"Node id -1 of type 'customer' is outside the colptr of edge type '{MADE_BY}', which "
        "has 4 entries (node ids must lie in [0, 3)).", stage="hops"),
    "fan-out-list-too-short": Case(
        with_fan_outs(customer__makes__transaction=[0]), RuntimeError,
        f"The fan-out list of '{MAKES}' in num_neighbors has 1 entries, but the call runs 2 "
        "hops.", stage="hops"),
    "fan-out-list-empty": Case(
        with_fan_outs(customer__makes__transaction=[]), RuntimeError,
        f"The fan-out list of '{MAKES}' in num_neighbors has 0 entries, but the call runs 2 "
        "hops.", stage="hops"),
    "window-array-too-few-rows": Case(
        {**with_fan_outs(product__in__transaction=[-1, -1, -1]),
         **with_windows({MADE_BY: int64([[-5, 0], [-5, 0]])})}, IndexError,
        "index 2 is out of bounds for axis 0 with size 2", stage="hops"),
    "window-list-too-few-rows": Case(
        with_windows({MADE_BY: [[-5, 0]]}), IndexError, "list index out of range",
        stage="hops"),
    "window-rows-read-without-reference-times": Case(
        {"entity_table": "product", "seed_node": int64([0]), "seed_time": NONE,
         **with_windows({MADE_BY: [[-5, 0]]})}, IndexError, "list index out of range",
        stage="hops"),
    "window-float-offset": Case(
        with_windows({MADE_BY: [[-5, 0], [-5.0, 0]]}), RuntimeError,
        CAST_ERROR + "<class 'float'>", stage="hops", prefix=True),
    "window-float64-array": Case(
        with_windows({MADE_BY: np.array([[-5.0, 0.0], [-5.0, 0.0]])}), RuntimeError,
        CAST_ERROR + "<class 'numpy.float64'>", stage="hops", prefix=True),
    "window-none-end-offset": Case(
        with_windows({MADE_BY: object_array([[-5, 0], [None, None]])}), RuntimeError,
        CAST_ERROR + "<class 'NoneType'>", stage="hops", prefix=True),
}


@pytest.fixture(params=list(SHOP_CASES.values()), ids=list(SHOP_CASES))
def shop_case(request):
    return request.param


def test_error(shop, shop_case):
    with pytest.raises(shop_case.error, match=shop_case.pattern):
        shop.sample(**shop_case.call)


# After a failed call: the same sampler gives what a fresh one gives, for a call that takes
# every neighbour and, when the failure came before any sampling, for one that draws.
TAKE_ALL_CALL = dict(
    num_neighbors={MAKES: [-1, -1], IN: [-1, -1], OF: [-1, -1]},
    sampling_time_offsets={MADE_BY: [[None, 0], [None, 0]]},
    entity_table="customer",
    seed_node=int64([0, 1, 2]),
    seed_time=int64([7, 9, 9]),
)
DRAW_CALL = dict(
    num_neighbors={MAKES: [1, 1], IN: [1, 1], OF: [1, 2]},
    sampling_time_offsets={MADE_BY: [[None, 0], [None, 0]]},
    entity_table="product",
    seed_node=int64([0, 1, 2, 0]),
    seed_time=NONE,
)


def test_a_failed_call_leaves_nothing_behind(shop, shop_case):
    fresh = velmora.NeighborSampler(**SHOP_GRAPH)
    with pytest.raises(shop_case.error):
        shop.sample(**shop_case.call)
    if shop_case.stage == "arguments":
        # Refused before sampling: the generator has not moved either.
        assert_same_result(shop.sample(**DRAW_CALL), fresh.sample(**DRAW_CALL))
    assert_same_result(shop.sample(**TAKE_ALL_CALL), fresh.sample(**TAKE_ALL_CALL))


def test_failure_after_draws_leaves_nothing_behind(shop):
    # Hop 0 draws (non-temporal) and records edges, then hop 1 finds the fan-out list too
    # short. The next call's result holds nothing of the first.
    fresh = velmora.NeighborSampler(**SHOP_GRAPH)
    failing = {**DRAW_CALL, "num_neighbors": {MAKES: [1, 1], IN: [1], OF: [1, 2]}}
    with pytest.raises(RuntimeError, match="^The fan-out list of 'product__in__transaction'"):
        shop.sample(**failing)
    assert_same_result(shop.sample(**TAKE_ALL_CALL), fresh.sample(**TAKE_ALL_CALL))


# ---------------------------------------------------------------------------------------------
# Graphs that break their own layout: every read is checked against the array it reads.


def broken_star(colptr, leaves, times=None):
    """A star (conftest.py) with a hand-made colptr, possibly over several hubs."""
    return velmora.NeighborSampler(
        node_types=["hub", "leaf"],
        edge_types=[("leaf", "to", "hub")],
        colptr={"leaf__to__hub": int64(colptr)},
        row={"leaf__to__hub": int64(leaves)},
        node_time={} if times is None else {"leaf": int64(times)},
    )


def star_call(fan_out=-1, seeds=(0,), seed_time=NONE, window=None):
    if window is None:
        return dict(num_neighbors={"leaf__to__hub": [fan_out]}, sampling_time_offsets={},
                    entity_table="hub", seed_node=int64(seeds), seed_time=seed_time)
    return dict(num_neighbors={}, sampling_time_offsets={"leaf__to__hub": window},
                entity_table="hub", seed_node=int64(seeds), seed_time=seed_time)


def invalid_colptr(node, start, stop, row_size):
    return (f"Invalid colptr of edge type 'leaf__to__hub' at node {node}: colptr[{node}] = "
            f"{start} and colptr[{node + 1}] = {stop}, but 0 <= colptr[v] <= colptr[v + 1] <= "
            f"len(row) = {row_size} must hold.")


def outside_node_time(node, position, size):
    return (f"Node id {node} at position {position} of the row of edge type 'leaf__to__hub' is "
            f"outside the node_time of type 'leaf', which has {size} entries.")


UNSORTED = "Found invalid non-sorted temporal neighborhood"

GRAPH_CASES = {
    "seed-beyond-colptr": (
        dict(colptr=[0, 2, 2], leaves=[0, 1]), star_call(seeds=[1, 2]),
        "Node id 2 of type 'hub' is outside the colptr of edge type 'leaf__to__hub', which "
        "has 3 entries (node ids must lie in [0, 2))."),
    "empty-colptr": (
        dict(colptr=[], leaves=[]), star_call(),
        "Node id 0 of type 'hub' is outside the colptr of edge type 'leaf__to__hub', which "
        "has 0 entries (node ids must lie in [0, 0))."),
    "colptr-negative": (
        dict(colptr=[-1, 2], leaves=[0, 1]), star_call(), invalid_colptr(0, -1, 2, 2)),
    "colptr-decreasing": (
        dict(colptr=[0, 2, 1], leaves=[0, 1]), star_call(seeds=[0, 1]),
        invalid_colptr(1, 2, 1, 2)),
    "colptr-beyond-row": (
        dict(colptr=[0, 3], leaves=[0, 1]), star_call(), invalid_colptr(0, 0, 3, 2)),
    # Degree 4, seed time 10: the search probes positions 2 and 3 and the sortedness check
    # 0 and 3, so position 1 is only taken, and it is checked all the same.
    "row-id-probed": (
        dict(colptr=[0, 4], leaves=[0, 1, 5, 2], times=[1, 2, 3]),
        star_call(seed_time=int64([10])), outside_node_time(5, 2, 3)),
    "row-id-only-taken": (
        dict(colptr=[0, 4], leaves=[0, 7, 1, 2], times=[1, 2, 3]),
        star_call(seed_time=int64([10])), outside_node_time(7, 1, 3)),
    "row-id-negative": (
        dict(colptr=[0, 2], leaves=[-1, 0], times=[1]),
        star_call(seed_time=int64([10])), outside_node_time(-1, 0, 1)),
    "row-id-in-window": (
        dict(colptr=[0, 4], leaves=[0, 7, 1, 2], times=[1, 2, 3]),
        star_call(seed_time=int64([10]), window=[[None, 0]]), outside_node_time(7, 1, 3)),
    "unsorted-latest-k": (
        dict(colptr=[0, 2], leaves=[0, 1], times=[5, 3]),
        star_call(fan_out=1, seed_time=int64([10])), UNSORTED),
    "unsorted-window": (
        dict(colptr=[0, 3], leaves=[0, 1, 2], times=[5, 3, 4]),
        star_call(seed_time=int64([10]), window=[[None, 0]]), UNSORTED),
}


@pytest.mark.parametrize("graph, call, message", list(GRAPH_CASES.values()), ids=list(GRAPH_CASES))
def test_broken_graph(graph, call, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        broken_star(**graph).sample(**call)


def test_row_id_beyond_colptr_fails_when_it_is_expanded():
    # A ring whose node 2 names an in-neighbour 6 that has no column: taken in hop 0, it
    # fails only in hop 1, when it is expanded.
    sampler = velmora.NeighborSampler(
        ["n"], [("n", "next", "n")], {"n__next__n": int64([0, 1, 2, 3])},
        {"n__next__n": int64([2, 0, 6])}, {})
    one_hop = sampler.sample({"n__next__n": [-1]}, {}, "n", int64([2]), NONE)
    assert one_hop[2]["n"].tolist() == [2, 6]
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "Node id 6 of type 'n' is outside the colptr of edge type 'n__next__n', which has 4 "
            "entries (node ids must lie in [0, 3)).") + "$"):
        sampler.sample({"n__next__n": [-1, -1]}, {}, "n", int64([2]), NONE)


def test_only_the_endpoints_of_a_stretch_are_compared(star):
    # Times 1, 9, 4, 6 with seed time 10: first (1) and last (6) are in order, so no error.
    sampler = star(leaves=[0, 1, 2, 3], times=[1, 9, 4, 6])
    result = sampler.sample(**star_call(seed_time=int64([10])))
    assert result[2]["leaf"].tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("window", [None, [[None, 0]]], ids=["latest-k", "window"])
def test_a_single_admissible_neighbour_is_not_checked_for_order(star, window):
    # Times 2, 9, 1 with seed time 5: the search stops after position 0, and a stretch of one
    # has nothing to compare.
    sampler = star(leaves=[0, 1, 2], times=[2, 9, 1])
    result = sampler.sample(**star_call(seed_time=int64([5]), window=window))
    assert result[2]["leaf"].tolist() == [0]


def test_destination_type_outside_node_types_fails_at_the_first_hop():
    sampler = velmora.NeighborSampler(
        ["hub", "leaf"], [("leaf", "to", "ghost")], {"leaf__to__ghost": int64([0, 1])},
        {"leaf__to__ghost": int64([0])}, {})
    with pytest.raises(IndexError, match="^unordered_map::at$"):
        sampler.sample({"leaf__to__ghost": [1]}, {}, "hub", int64([0]), NONE)
    # With no hops there is no frontier lookup, and the call succeeds.
    result = sampler.sample({"leaf__to__ghost": []}, {}, "hub", int64([0]), NONE)
    assert result[5]["leaf__to__ghost"].tolist() == []


def test_without_node_times_a_taken_row_id_is_not_checked(star):
    result = star(leaves=[0, 99, -4]).sample(**star_call())
    assert result[2]["leaf"].tolist() == [0, 99, -4]


# ---------------------------------------------------------------------------------------------
# The first failing node of a long frontier. The frontier is located in chunks of many nodes,
# each check at its own stage (the neighbourhood bounds, then the time searches, then the
# endpoints and the taken ids); whatever the stage, a call fails at the first node in frontier
# order that any check refuses, with the draws of the nodes before it made and no others.

# Hubs 0 .. 99 have the leaves 3h, 3h + 1, 3h + 2 (timed by their ids); hubs 100 .. 103 are
# broken, each in its own way, and node 999 is outside the colptr.
GOOD_HUBS = 100
BROKEN_NEIGHBOURHOODS = [
    [300, 301, 9999, 302],  # 100: the first probe of the time search has no time
    [305, 303, 304],        # 101: the endpoints are out of time order
    [306, 9999, 307, 308],  # 102: a neighbour that the search never probes has no time
]
LEAVES = [leaf for h in range(GOOD_HUBS) for leaf in (3 * h, 3 * h + 1, 3 * h + 2)]
for neighbourhood in BROKEN_NEIGHBOURHOODS:
    LEAVES += neighbourhood
COLPTR = list(range(0, 3 * GOOD_HUBS + 1, 3))
for neighbourhood in BROKEN_NEIGHBOURHOODS:
    COLPTR.append(COLPTR[-1] + len(neighbourhood))
COLPTR.append(len(LEAVES) + 5)  # 103: its neighbourhood ends past the row
NUM_LEAVES = 309

FIRST_ERROR = {
    100: outside_node_time(9999, COLPTR[100] + 2, NUM_LEAVES),
    101: UNSORTED,
    102: outside_node_time(9999, COLPTR[102] + 1, NUM_LEAVES),
    103: invalid_colptr(103, COLPTR[103], COLPTR[104], len(LEAVES)),
    999: "Node id 999 of type 'hub' is outside the colptr of edge type 'leaf__to__hub', which "
         "has 105 entries (node ids must lie in [0, 104)).",
}


def long_frontier(broken):
    """Seeds 0 .. 99 with the broken ones of `broken` (position -> hub) put in."""
    seeds = list(range(GOOD_HUBS))
    for position, hub in sorted(broken.items()):
        seeds.insert(position, hub)
    return seeds


@pytest.mark.parametrize("broken", [
    {0: 999}, {0: 100}, {5: 100, 9: 999}, {3: 101, 7: 100}, {3: 100, 7: 101}, {2: 102, 4: 103},
    {2: 103, 4: 100}, {6: 102, 8: 100}, {63: 101, 64: 100}, {70: 100, 71: 102, 80: 999},
], ids=["refused-first", "probe-first", "probe-before-refused", "endpoints-before-probe",
        "probe-before-endpoints", "taken-before-refused", "refused-before-probe",
        "taken-before-probe", "across-chunks", "later-chunk"])
@pytest.mark.parametrize("window", [None, [[None, 0]]], ids=["latest-k", "window"])
def test_a_long_frontier_fails_at_its_first_broken_node(broken, window):
    sampler = broken_star(COLPTR, LEAVES, times=list(range(NUM_LEAVES)))
    seeds = long_frontier(broken)
    message = FIRST_ERROR[seeds[min(broken)]]
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        sampler.sample(**star_call(seeds=seeds, seed_time=int64([1000] * len(seeds)),
                                   window=window))


@pytest.mark.parametrize("position", [0, 10, 70])
@pytest.mark.parametrize("hub", [999, 103], ids=["outside-colptr", "invalid-colptr"])
def test_a_failed_draw_leaves_the_generator_after_the_nodes_before_it(position, hub):
    failing = broken_star(COLPTR, LEAVES)
    twin = broken_star(COLPTR, LEAVES)
    seeds = long_frontier({position: hub})
    with pytest.raises(RuntimeError, match="^" + re.escape(FIRST_ERROR[hub]) + "$"):
        failing.sample(**star_call(fan_out=1, seeds=seeds))
    twin.sample(**star_call(fan_out=1, seeds=seeds[:position]))
    next_call = star_call(fan_out=2, seeds=range(GOOD_HUBS))
    assert_same_result(failing.sample(**next_call), twin.sample(**next_call))
