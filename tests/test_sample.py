"""NeighborSampler.sample on small graphs, with every expected array worked out by hand.

The fixtures (cycle, star, shop) are described in conftest.py.
"""

import numpy as np
import pytest
from conftest import CYCLE_GRAPH, NONE, int64
from sampling_model import MT19937Stream, assert_same_result, expected_result, floyd_positions

import velmora

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def sample_cycle(sampler, fan_outs, seeds, seed_time=NONE):
    return sampler.sample({"n__next__n": fan_outs}, {}, "n", int64(seeds), seed_time)


def star_result(leaves, num_hubs=1, batches=None, cols=None):
    """The result of one hop from `num_hubs` hub seeds that took `leaves`, each new."""
    batches = [0] * len(leaves) if batches is None else batches
    return expected_result(
        rows={"leaf__to__hub": list(range(len(leaves)))},
        cols={"leaf__to__hub": [0] * len(leaves) if cols is None else cols},
        nodes={"hub": [0] * num_hubs, "leaf": leaves},
        batch={"hub": list(range(num_hubs)), "leaf": batches},
        num_nodes={"hub": [num_hubs, 0], "leaf": [0, len(leaves)]},
        num_edges={"leaf__to__hub": [len(leaves)]},
    )


def sample_star(sampler, fan_outs, seeds=(0,), seed_time=NONE):
    return sampler.sample({"leaf__to__hub": fan_outs}, {}, "hub", int64(seeds), seed_time)


# Two hops from node 0 on the cycle, taking every in-neighbour: 0 reaches 5 and 1; 5 reaches 4
# and 0 (the seed itself: an edge to local index 0, no new node); 1 reaches 0 and 2.
CYCLE_TWO_HOPS_FROM_0 = expected_result(
    rows={"n__next__n": [1, 2, 3, 0, 0, 4]},
    cols={"n__next__n": [0, 0, 1, 1, 2, 2]},
    nodes={"n": [0, 5, 1, 4, 2]},
    batch={"n": [0, 0, 0, 0, 0]},
    num_nodes={"n": [1, 2, 2]},
    num_edges={"n__next__n": [2, 4]},
)


# ---------------------------------------------------------------------------------------------
# 1. Take every neighbour: k < 0 or k >= degree (every cycle node has degree 2).


@pytest.mark.parametrize(
    "fan_outs",
    [[-1, -1], [2, 2], [3, 100], [-7, 2]],
    ids=["negative", "equal-to-degree", "above-degree", "mixed"],
)
def test_take_all_on_the_cycle(cycle, fan_outs):
    assert_same_result(sample_cycle(cycle, fan_outs, [0]), CYCLE_TWO_HOPS_FROM_0)


def test_fan_out_zero_records_a_zero_count_and_nothing_else(cycle):
    expected = expected_result(
        rows={"n__next__n": []},
        cols={"n__next__n": []},
        nodes={"n": [0]},
        batch={"n": [0]},
        num_nodes={"n": [1, 0, 0]},
        num_edges={"n__next__n": [0, 0]},
    )
    assert_same_result(sample_cycle(cycle, [0, -1], [0]), expected)


def test_two_seeds_reaching_the_same_node_get_one_copy_each(cycle):
    # Seeds 0 and 2 both reach node 1 in hop 0: locals 3 (batch 0) and 4 (batch 1), and each
    # copy is expanded for its own seed in hop 1, where the seeds' own ids map back to locals
    # 0 and 1 of their batch.
    expected = expected_result(
        rows={"n__next__n": [2, 3, 4, 5, 6, 0, 0, 7, 8, 1, 1, 9]},
        cols={"n__next__n": [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5]},
        nodes={"n": [0, 2, 5, 1, 1, 3, 4, 2, 0, 4]},
        batch={"n": [0, 1, 0, 0, 1, 1, 0, 0, 1, 1]},
        num_nodes={"n": [2, 4, 4]},
        num_edges={"n__next__n": [4, 8]},
    )
    assert_same_result(sample_cycle(cycle, [-1, -1], [0, 2]), expected)


# Seeds 3 and 3 on the cycle, one hop taking every in-neighbour: two seeds, each with its own
# copies of nodes 2 and 4.
def repeated_seed_3_result():
    return expected_result(
        rows={"n__next__n": [2, 3, 4, 5]},
        cols={"n__next__n": [0, 0, 1, 1]},
        nodes={"n": [3, 3, 2, 4, 2, 4]},
        batch={"n": [0, 1, 0, 0, 1, 1]},
        num_nodes={"n": [2, 4]},
        num_edges={"n__next__n": [4]},
    )


def test_repeated_seed_ids_are_separate_seeds(cycle):
    assert_same_result(sample_cycle(cycle, [-1], [3, 3]), repeated_seed_3_result())


def test_repeated_edge_gives_two_edges_to_one_node(star):
    sampler = star(leaves=[7, 3, 7])
    expected = expected_result(
        rows={"leaf__to__hub": [0, 1, 0]},
        cols={"leaf__to__hub": [0, 0, 0]},
        nodes={"hub": [0], "leaf": [7, 3]},
        batch={"hub": [0], "leaf": [0, 0]},
        num_nodes={"hub": [1, 0], "leaf": [0, 2]},
        num_edges={"leaf__to__hub": [3]},
    )
    assert_same_result(sample_star(sampler, [-1]), expected)


# ---------------------------------------------------------------------------------------------
# 2. Floyd's draw of k out of the degree, checked against MT19937 outputs made by NumPy.


def test_numpy_reproduces_the_standard_mt19937():
    # The 10000th output of std::mt19937 with its default seed is 4123659995.
    stream = MT19937Stream(5489)
    first = stream.next()
    for _ in range(9998):
        stream.next()
    assert (first, stream.next()) == (3499211612, 4123659995)


@pytest.mark.parametrize(
    "seed, collides",
    [(5489, False), (123, False), (8, True), (75, True), (-1, True)],
    ids=["5489", "123", "8-second-draw-collides", "75-second-draw-collides", "minus-1-collides"],
)
def test_floyd_two_of_five(star, seed, collides):
    # Degree 5, k = 2: j = 3 then j = 4. The first position is y1 % 4, the second y2 % 5
    # unless that is taken already, and then it is 4.
    stream = MT19937Stream(seed)
    y1, y2 = stream.next(), stream.next()
    first = y1 % 4
    second = 4 if y2 % 5 == first else y2 % 5
    assert (y2 % 5 == first) == collides

    leaves = [14, 13, 12, 11, 10]  # leaf id = 14 - position
    result = sample_star(star(leaves=leaves, seed=seed), [2])
    assert_same_result(result, star_result([leaves[first], leaves[second]]))


@pytest.mark.parametrize(
    "degree, k",
    [(40, 3), (40, 35), (40, 39), (99_999, 5), (100_000, 5), (1_000, 200)],
    ids=["40-draw-3", "40-draw-35", "40-draw-39", "99999-draw-5", "100000-draw-5",
         "1000-draw-200"],
)
def test_floyd_draws_in_draw_order(star, degree, k):
    leaves = np.arange(degree, dtype=np.int64)[::-1].copy()
    positions = floyd_positions(MT19937Stream(77), degree, k)
    assert len(set(positions)) == k
    result = sample_star(star(leaves=leaves, seed=77), [k])
    assert_same_result(result, star_result(leaves[positions].tolist()))


def test_generator_position_carries_over_between_calls(star):
    leaves = [14, 13, 12, 11, 10]
    sampler = star(leaves=leaves, seed=2024)
    stream = MT19937Stream(2024)
    for fan_out in [2, -1, 0, 5, 3, 4, 1, 7]:
        # Take-all (k < 0, k >= 5) and k = 0 use no output; the other draws continue the stream.
        positions = floyd_positions(stream, 5, fan_out)
        result = sample_star(sampler, [fan_out])
        assert_same_result(result, star_result([leaves[p] for p in positions]))


def test_same_seed_and_calls_give_the_same_bits(star):
    leaves = list(range(30))
    first, second = star(leaves=leaves, seed=-7), star(leaves=leaves, seed=-7)
    for fan_out in [3, 10, 29, 1]:
        assert_same_result(sample_star(first, [fan_out], seeds=[0, 0]),
                           sample_star(second, [fan_out], seeds=[0, 0]))


def test_default_seed_is_123(star):
    leaves = [14, 13, 12, 11, 10]
    positions = floyd_positions(MT19937Stream(123), 5, 3)
    sampler = velmora.NeighborSampler(
        ["hub", "leaf"], [("leaf", "to", "hub")],
        {"leaf__to__hub": int64([0, 5])}, {"leaf__to__hub": int64(leaves)}, {},
    )
    assert_same_result(sample_star(sampler, [3]), star_result([leaves[p] for p in positions]))


# ---------------------------------------------------------------------------------------------
# 3. Temporal, count-based: the latest k in-neighbours not later than the seed's time.


@pytest.mark.parametrize(
    "seed_time, fan_out, taken",
    [
        (7, 2, [1, 2]),
        (6, 2, [0, 1]),
        (8, 1, [2]),
        (7, -1, [0, 1, 2]),
        (7, 3, [0, 1, 2]),
        (100, 9, [0, 1, 2]),
        (4, 5, [0, 1]),
        (0, 2, []),
        (1, 2, [0]),
        (7, 0, []),
        (INT64_MIN, -1, []),
        (INT64_MAX, 2, [1, 2]),
    ],
    ids=["times-4-7", "7-later-by-1", "latest-1", "all-negative", "k-equals-degree",
         "k-above-degree", "k-above-admissible", "none-admissible", "equal-time-admitted",
         "fan-out-0", "int64-min", "int64-max"],
)
def test_temporal_latest_k(star, seed_time, fan_out, taken):
    # Leaves 0, 1, 2 have times 1, 4, 7; no random draw is made, so the generator is untouched.
    sampler = star(leaves=[0, 1, 2], times=[1, 4, 7], seed=9)
    result = sample_star(sampler, [fan_out], seed_time=int64([seed_time]))
    assert_same_result(result, star_result(taken))
    non_temporal = sample_star(sampler, [1], seed_time=NONE)
    assert_same_result(non_temporal, star_result([floyd_positions(MT19937Stream(9), 3, 1)[0]]))


def test_each_seed_is_cut_at_its_own_time(star, seed_layout):
    sampler = star(leaves=[0, 1, 2], times=[1, 4, 7])
    result = sample_star(sampler, [2], seeds=[0, 0, 0], seed_time=seed_layout(int64([7, 4, 1])))
    assert_same_result(result, star_result([1, 2, 0, 1, 0], num_hubs=3,
                                           batches=[0, 0, 1, 1, 2], cols=[0, 0, 1, 1, 2]))


def test_seeds_without_seed_time_are_timed_by_their_own_node_time(shop):
    # Customers 0 and 1 have times 5 and 6: customer 0 takes t0 (1) and t1 (4) but not t2 (7);
    # customer 1 takes t3 (2) and t4 (5).
    num_neighbors = {
        "transaction__made_by__customer": [-1],
        "customer__makes__transaction": [0],
        "product__in__transaction": [0],
        "transaction__of__product": [0],
    }
    expected = expected_result(
        rows={"transaction__made_by__customer": [0, 1, 2, 3], "customer__makes__transaction": [],
              "product__in__transaction": [], "transaction__of__product": []},
        cols={"transaction__made_by__customer": [0, 0, 1, 1], "customer__makes__transaction": [],
              "product__in__transaction": [], "transaction__of__product": []},
        nodes={"customer": [0, 1], "transaction": [0, 1, 3, 4], "product": []},
        batch={"customer": [0, 1], "transaction": [0, 0, 1, 1], "product": []},
        num_nodes={"customer": [2, 0], "transaction": [0, 4], "product": [0, 0]},
        num_edges={"transaction__made_by__customer": [4], "customer__makes__transaction": [0],
                   "product__in__transaction": [0], "transaction__of__product": [0]},
    )
    seeds = int64([0, 1])
    assert_same_result(shop.sample(num_neighbors, {}, "customer", seeds, NONE), expected)
    assert_same_result(shop.sample(num_neighbors, {}, "customer", seeds, int64([5, 6])), expected)


# ---------------------------------------------------------------------------------------------
# 4. Windows (seed time + start, seed time + end]: leaves 0 .. 4 with times 85, 90, 95, 100, 101
# and seed time 100.

OBJECT_NONE_0 = np.empty((1, 2), dtype=object)
OBJECT_NONE_0[0] = [None, 0]


@pytest.mark.parametrize(
    "window, taken",
    [
        (int64([[-10, 0]]), [2, 3]),
        ([[-10, 0]], [2, 3]),
        ([(-15, -5)], [1, 2]),
        (OBJECT_NONE_0, [0, 1, 2, 3]),
        ([[None, 0]], [0, 1, 2, 3]),
        (np.array([[0, 1]], dtype=np.int32), [4]),
        (np.array([[np.int64(-10), np.uint8(0)]], dtype=object), [2, 3]),
        (np.array([[np.float32(-10.7), 0]], dtype=object), [2, 3]),
        ([[False, True]], [4]),
        ([[-1000, 1000]], [0, 1, 2, 3, 4]),
        ([[0, 0]], []),
        ([[5, 0]], []),
        ([[None, -16]], []),
    ],
    ids=["int64-array", "nested-list", "list-of-tuples", "object-array-none", "nested-list-none",
         "int32-array", "numpy-integer-scalars", "float32-truncated", "bools",
         "wider-than-all", "empty-window", "start-after-end", "before-all"],
)
def test_window(star, window, taken):
    sampler = star(leaves=[0, 1, 2, 3, 4], times=[85, 90, 95, 100, 101])
    result = sampler.sample({}, {"leaf__to__hub": window}, "hub", int64([0]), int64([100]))
    assert_same_result(result, star_result(taken))


@pytest.mark.parametrize(
    "seed_time, window, taken",
    [
        (INT64_MAX, [[None, 5]], [0, 1, 2, 3, 4]),
        (INT64_MAX, [[1, INT64_MAX]], []),
        (INT64_MIN, [[INT64_MIN, INT64_MAX]], []),
        (100, [[INT64_MIN, INT64_MAX]], [0, 1, 2, 3, 4]),
        (-100, [[INT64_MIN, 195]], [0, 1, 2]),
    ],
    ids=["upper-above-range", "lower-above-range", "upper-minus-1", "whole-range",
         "lower-below-range-upper-95"],
)
def test_window_bounds_outside_the_int64_range(star, seed_time, window, taken):
    sampler = star(leaves=[0, 1, 2, 3, 4], times=[85, 90, 95, 100, 101])
    result = sampler.sample({}, {"leaf__to__hub": window}, "hub", int64([0]), int64([seed_time]))
    assert_same_result(result, star_result(taken))


# Three hops from customers 0 (seed time 8) and 2 (seed time 9) of the shop:
# hop 0, window (-5, 0]: customer 0 takes t1 (4) and t2 (7), not t0 (1); customer 2 takes t5.
# hop 1, every product of those transactions (products have no times): t1 -> 1, 2; t2 -> 0;
#        t5 -> 0, 2.
# hop 2, the latest 2 transactions of each product not later than the seed's time:
#        batch 0 (8): p1 -> t4, t4 (a repeated edge: one node); p2 -> t3, t1; p0 -> t0, t2;
#        batch 1 (9): p0 -> t2, t5; p2 -> t1, t5.
SHOP_WINDOW_CALL = dict(
    num_neighbors={
        "customer__makes__transaction": [0, 0, 0],
        "product__in__transaction": [-1, -1, -1],
        "transaction__of__product": [2, 2, 2],
    },
    sampling_time_offsets={"transaction__made_by__customer": [[-5, 0], [None, 0], [None, 0]]},
    entity_table="customer",
    seed_node=int64([0, 2]),
    seed_time=int64([8, 9]),
)
SHOP_WINDOW_RESULT = expected_result(
    rows={"transaction__made_by__customer": [0, 1, 2], "customer__makes__transaction": [],
          "product__in__transaction": [0, 1, 2, 3, 4],
          "transaction__of__product": [3, 3, 4, 0, 5, 1, 6, 2, 7, 2]},
    cols={"transaction__made_by__customer": [0, 0, 1], "customer__makes__transaction": [],
          "product__in__transaction": [0, 0, 1, 2, 2],
          "transaction__of__product": [0, 0, 1, 1, 2, 2, 3, 3, 4, 4]},
    nodes={"customer": [0, 2], "transaction": [1, 2, 5, 4, 3, 0, 2, 1], "product": [1, 2, 0, 0, 2]},
    batch={"customer": [0, 1], "transaction": [0, 0, 1, 0, 0, 0, 1, 1], "product": [0, 0, 0, 1, 1]},
    num_nodes={"customer": [2, 0, 0, 0], "transaction": [0, 3, 0, 5], "product": [0, 0, 5, 0]},
    num_edges={"transaction__made_by__customer": [3, 0, 0],
               "customer__makes__transaction": [0, 0, 0],
               "product__in__transaction": [0, 5, 0], "transaction__of__product": [0, 0, 10]},
)


def test_windows_timed_and_untimed_sources_over_three_hops(shop):
    assert_same_result(shop.sample(**SHOP_WINDOW_CALL), SHOP_WINDOW_RESULT)


def test_no_reference_times(shop):
    # Seeds are products, which have no node times, and seed_time is empty: every edge type is
    # expanded without time restriction (t4 is taken twice by product 1 although timed), and the
    # window edge type takes nothing in hop 2 although customers 0 and 1 have transactions.
    num_neighbors = {
        "customer__makes__transaction": [-1, -1, -1],
        "product__in__transaction": [0, 0, 0],
        "transaction__of__product": [-1, -1, -1],
    }
    offsets = {"transaction__made_by__customer": [[None, 0], [None, 0], [None, 0]]}
    expected = expected_result(
        rows={"transaction__made_by__customer": [], "customer__makes__transaction": [0, 1],
              "product__in__transaction": [], "transaction__of__product": [0, 1, 1]},
        cols={"transaction__made_by__customer": [], "customer__makes__transaction": [0, 1],
              "product__in__transaction": [], "transaction__of__product": [0, 0, 0]},
        nodes={"customer": [0, 1], "transaction": [1, 4], "product": [1]},
        batch={"customer": [0, 0], "transaction": [0, 0], "product": [0]},
        num_nodes={"customer": [0, 0, 2, 0], "transaction": [0, 2, 0, 0], "product": [1, 0, 0, 0]},
        num_edges={"transaction__made_by__customer": [0, 0, 0],
                   "customer__makes__transaction": [0, 2, 0],
                   "product__in__transaction": [0, 0, 0], "transaction__of__product": [3, 0, 0]},
    )
    assert_same_result(shop.sample(num_neighbors, offsets, "product", int64([1]), NONE), expected)


def test_without_node_times_seed_time_is_not_read(cycle):
    # No node times at all: seed_time is neither compared with seed_node nor used.
    result = sample_cycle(cycle, [-1, -1], [0], seed_time=int64([-5, 7, 1]))
    assert_same_result(result, CYCLE_TWO_HOPS_FROM_0)


# ---------------------------------------------------------------------------------------------
# 5. Degenerate calls.


@pytest.mark.parametrize("dtype", [np.int64, np.float64], ids=["int64", "float64"])
def test_empty_seed_node_still_runs_every_hop(shop, dtype):
    call = {**SHOP_WINDOW_CALL, "seed_node": np.array([], dtype=dtype), "seed_time": NONE}
    keys = list(SHOP_WINDOW_RESULT[0])
    types = ["customer", "transaction", "product"]
    expected = expected_result(
        rows={k: [] for k in keys}, cols={k: [] for k in keys},
        nodes={t: [] for t in types}, batch={t: [] for t in types},
        num_nodes={t: [0, 0, 0, 0] for t in types}, num_edges={k: [0, 0, 0] for k in keys},
    )
    assert_same_result(shop.sample(**call), expected)


def test_sampler_without_edge_types_returns_the_seeds():
    sampler = velmora.NeighborSampler(["a", "b"], [], {}, {}, {})
    expected = expected_result(
        rows={}, cols={}, nodes={"a": [], "b": [4, 2, 4]}, batch={"a": [], "b": [0, 1, 2]},
        num_nodes={"a": [0], "b": [3]}, num_edges={},
    )
    assert_same_result(sampler.sample({}, {}, "b", int64([4, 2, 4]), NONE), expected)


# ---------------------------------------------------------------------------------------------
# 6. The result arrays and the input arrays.


def test_result_arrays_are_fresh_writable_and_owned(cycle):
    first = sample_cycle(cycle, [-1, -1], [0])
    second = sample_cycle(cycle, [-1, -1], [0])
    for part_a, part_b in zip(first, second):
        assert part_a is not part_b
        for key, array in part_a.items():
            assert type(array) is np.ndarray
            assert array.dtype == np.int64 and array.dtype.isnative
            assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
            assert not np.shares_memory(array, part_b[key])
            array[...] = -99  # scribbling on a result changes nothing later
    assert_same_result(second, CYCLE_TWO_HOPS_FROM_0)
    assert_same_result(sample_cycle(cycle, [-1, -1], [0]), CYCLE_TWO_HOPS_FROM_0)


def test_seed_node_layouts_are_read_as_values(cycle, seed_layout):
    seeds = seed_layout(int64([3, 3]))
    assert_same_result(
        cycle.sample({"n__next__n": [-1]}, {}, "n", seeds, NONE), repeated_seed_3_result()
    )


def test_fan_out_layouts_are_read_as_values(cycle, seed_layout):
    fan_outs = seed_layout(int64([-1, 2]))
    assert_same_result(cycle.sample({"n__next__n": fan_outs}, {}, "n", int64([0]), NONE),
                       CYCLE_TWO_HOPS_FROM_0)


# ---------------------------------------------------------------------------------------------
# 7. Type lists with repetitions, and source types outside node_types.


def test_source_type_outside_node_types_is_recorded_but_not_reported():
    # Type "x" is no node type: its nodes get local indices (per batch) for the edges, but
    # appear in no per-node-type result and are never expanded.
    sampler = velmora.NeighborSampler(
        ["a"], [("x", "r", "a")], {"x__r__a": int64([0, 2])}, {"x__r__a": int64([4, 7])}, {})
    expected = expected_result(
        rows={"x__r__a": [0, 1, 2, 3]},
        cols={"x__r__a": [0, 0, 1, 1]},
        nodes={"a": [0, 0]},
        batch={"a": [0, 1]},
        num_nodes={"a": [2, 0, 0]},
        num_edges={"x__r__a": [4, 0]},
    )
    assert_same_result(sampler.sample({"x__r__a": [-1, -1]}, {}, "a", int64([0, 0]), NONE),
                       expected)


def test_repeated_node_type_runs_its_end_of_hop_step_twice():
    # The second entry finds the frontier already moved on: it records 0 and leaves the
    # frontier empty, so hop 1 expands nothing.
    sampler = velmora.NeighborSampler(**{**CYCLE_GRAPH, "node_types": ["n", "n"]})
    expected = expected_result(
        rows={"n__next__n": [1, 2]},
        cols={"n__next__n": [0, 0]},
        nodes={"n": [0, 5, 1]},
        batch={"n": [0, 0, 0]},
        num_nodes={"n": [1, 2, 0, 0, 0]},
        num_edges={"n__next__n": [2, 0]},
    )
    assert_same_result(sample_cycle(sampler, [-1, -1], [0]), expected)


def test_repeated_edge_type_is_expanded_once_per_entry():
    sampler = velmora.NeighborSampler(
        **{**CYCLE_GRAPH, "edge_types": [("n", "next", "n"), ("n", "next", "n")]})
    expected = expected_result(
        rows={"n__next__n": [1, 2, 1, 2]},
        cols={"n__next__n": [0, 0, 0, 0]},
        nodes={"n": [0, 5, 1]},
        batch={"n": [0, 0, 0]},
        num_nodes={"n": [1, 2]},
        num_edges={"n__next__n": [2, 2]},
    )
    assert_same_result(sample_cycle(sampler, [-1], [0]), expected)


def test_arguments_by_keyword_in_any_order_and_entity_table_as_bytes(cycle):
    result = cycle.sample(seed_time=NONE, seed_node=int64([0]), entity_table=b"n",
                          sampling_time_offsets={}, num_neighbors={"n__next__n": [-1, -1]})
    assert_same_result(result, CYCLE_TWO_HOPS_FROM_0)
