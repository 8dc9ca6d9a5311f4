"""The sampling modes of velmora_gnn._native.Sampler: shared subgraphs (disjoint=False), draws
with replacement, edge weights and edge times.

- hand-checked calls on tiny graphs (every neighbour in CSC order when the fan-out covers the
  neighbourhood, shared numbering in the order first reached, nothing later than the seed);
- velmora's own results where a mode must give them (weights that never draw, edge times equal
  to the source nodes' times);
- every mode and combination bit for bit the same at 1, 2, 3 and 8 threads, failing calls and
  the generator's position after each call included;
- the draws' distributions, by a chi-square statistic with a fixed seed;
- the errors of bad arguments.
"""

import itertools
import math
import re

import numpy as np
import pytest
from conftest import CYCLE_GRAPH, NONE, SHOP_GRAPH, as_lists, int64
from threaded_loop import every_call_threaded  # noqa: F401

import velmora

_native = pytest.importorskip("velmora_gnn._native")

KEY = "n__next__n"
STAR = "leaf__to__hub"
THREADS = [1, 2, 3, 8]


def star_graph(leaves, leaf_times=None, **extras):
    """One hub (node 0 of type "hub") whose in-neighbours are `leaves`, in this order."""
    leaves = int64(leaves)
    return _native.Sampler(
        ["hub", "leaf"],
        [("leaf", "to", "hub")],
        {STAR: int64([0, len(leaves)])},
        {STAR: leaves},
        {} if leaf_times is None else {"leaf": int64(leaf_times)},
        **extras,
    )


def hub_seeds(count):
    return int64([0] * count)


# ---------------------------------------------------------------------------------------------
# Hand-checked calls.

# The cycle from seeds 0, 3, 0 with every neighbour for two hops, in one shared subgraph: the
# seeds keep their three positions; hop 0 reaches 5, 1 (from 0), 2, 4 (from 3), and 5, 1 again
# from the repeated seed; hop 1 expands 5, 1, 2, 4 and reaches only nodes already numbered
# (0 at its first position).
SHARED_CYCLE = [
    {KEY: [3, 4, 5, 6, 3, 4, 6, 0, 0, 5, 4, 1, 1, 3]},
    {KEY: [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6]},
    {"n": [0, 3, 0, 5, 1, 2, 4]},
    {"n": [0, 1, 2, 0, 0, 1, 1]},  # the seed through which each node was first reached
    {"n": [3, 4, 0]},
    {KEY: [6, 8]},
    {KEY: [0, 1, 6, 7, 0, 1, 10, 11, 2, 3, 4, 5, 8, 9]},
]


HALVES = {"edge_weight": {KEY: np.full(12, 0.5)}}


@pytest.mark.parametrize(
    "extras, replace, fan_out",
    [
        ({}, False, -1),
        ({}, False, 2),
        (HALVES, False, -1),
        (HALVES, False, 2),
        ({}, True, -1),
        (HALVES, True, -1),
    ],
    ids=["all", "degree", "weighted-all", "weighted-degree", "replace-all", "weighted-replace-all"],
)
def test_shared_subgraph_numbers_nodes_in_the_order_first_reached(extras, replace, fan_out):
    sampler = _native.Sampler(**CYCLE_GRAPH, **extras)
    result = sampler.sample(
        {KEY: [fan_out, fan_out]},
        {},
        "n",
        int64([0, 3, 0]),
        NONE,
        disjoint=False,
        replace=replace,
        return_edge_ids=True,
    )
    assert as_lists(result) == SHARED_CYCLE


def shop_sampler(**extras):
    return _native.Sampler(**SHOP_GRAPH, **extras)


SHOP_CALL = dict(
    num_neighbors={
        "transaction__made_by__customer": [-1, 5, -1],
        "customer__makes__transaction": [3, -1, -1],
        "product__in__transaction": [-1, -1, 2],
        "transaction__of__product": [-1, 3, -1],
    },
    sampling_time_offsets={},
    entity_table="customer",
    seed_node=int64([0, 1, 2, 0]),
    seed_time=int64([5, 6, 8, 7]),
)


def edge_time_from_node_time(graph):
    """Every edge's time: its source node's, as edge-level time would store it."""
    times = {}
    for source, relation, destination in graph["edge_types"]:
        key = f"{source}__{relation}__{destination}"
        if source in graph["node_time"]:
            times[key] = graph["node_time"][source][graph["row"][key]]
    return times


@pytest.mark.parametrize(
    "extras",
    [
        # (Weighted edge types with times take no latest neighbours: those of untimed
        # sources only, whose fan-outs cover their neighbourhoods.)
        {"edge_weight": {"product__in__transaction": np.ones(9)}},
        {"edge_time": edge_time_from_node_time(SHOP_GRAPH)},
    ],
    ids=["weights-that-never-draw", "edge-time-equal-to-node-time"],
)
def test_the_modes_loop_gives_velmora_results_where_nothing_is_drawn(extras):
    """Every count covers its neighbourhood or takes the latest: nothing random, so the new
    loop must reproduce velmora's disjoint temporal batches exactly (and PyG's, which they
    match)."""
    expected = velmora.NeighborSampler(**SHOP_GRAPH).sample(**SHOP_CALL)
    got = shop_sampler(**extras).sample(**SHOP_CALL)
    assert as_lists(got) == as_lists(expected)


def test_edge_time_admits_only_edges_not_later_than_the_seed():
    # Leaves 10 .. 14 reach the hub along edges of times 1, 3, 3, 6, 9 (no node times at all).
    sampler = star_graph([10, 11, 12, 13, 14], edge_time={STAR: int64([1, 3, 3, 6, 9])})
    for seed_time, latest_two in [(0, []), (1, [10]), (3, [11, 12]), (8, [12, 13]), (9, [13, 14])]:
        nodes = sampler.sample({STAR: [2]}, {}, "hub", int64([0]), int64([seed_time]))[2]
        assert nodes["leaf"].tolist() == latest_two, seed_time
    # 'uniform' draws among the admissible ones only.
    for _ in range(20):
        nodes = sampler.sample(
            {STAR: [2]}, {}, "hub", int64([0]), int64([5]), temporal_strategy="uniform"
        )[2]
        assert set(nodes["leaf"].tolist()) < {10, 11, 12} and len(nodes["leaf"]) == 2
    # A window (2, 6] by edge time: the edges of times 3, 3 and 6.
    nodes = sampler.sample({}, {STAR: [[-4, 0]]}, "hub", int64([0]), int64([6]))[2]
    assert nodes["leaf"].tolist() == [11, 12, 13]


def test_edge_times_out_of_order_are_refused():
    sampler = star_graph([10, 11, 12], edge_time={STAR: int64([5, 1, 2])})
    with pytest.raises(RuntimeError, match="Found invalid non-sorted temporal neighborhood"):
        sampler.sample({STAR: [1]}, {}, "hub", int64([0]), int64([9]))


def test_a_neighbour_drawn_twice_is_one_node_with_two_edges_in_a_shared_subgraph():
    sampler = star_graph([7])
    rows, cols, nodes = sampler.sample(
        {STAR: [3]}, {}, "hub", int64([0, 0]), NONE, disjoint=False, replace=True
    )[:3]
    assert nodes["leaf"].tolist() == [7]
    assert rows[STAR].tolist() == [0] * 6 and cols[STAR].tolist() == [0, 0, 0, 1, 1, 1]
    # Disjoint: one node per seed, three edges each.
    rows, cols, nodes = sampler.sample({STAR: [3]}, {}, "hub", int64([0, 0]), NONE, replace=True)[
        :3
    ]
    assert nodes["leaf"].tolist() == [7, 7] and rows[STAR].tolist() == [0, 0, 0, 1, 1, 1]


def test_replace_with_the_latest_strategy_draws_among_the_latest_k():
    sampler = star_graph([10, 11, 12, 13, 14], leaf_times=[0] * 10 + [1, 2, 3, 4, 5])
    seen = set()
    for _ in range(30):
        rows, _, nodes = sampler.sample(
            {STAR: [2]}, {}, "hub", int64([0]), int64([4]), replace=True
        )[:3]
        assert len(rows[STAR]) == 2
        seen.update(nodes["leaf"].tolist())
    assert seen == {12, 13}


def test_zero_weights_are_never_drawn():
    sampler = star_graph([10, 11, 12, 13], edge_weight={STAR: np.array([0.0, 1.0, 0.0, 2.0])})
    for replace in (False, True):
        nodes = sampler.sample({STAR: [3]}, {}, "hub", hub_seeds(50), NONE, replace=replace)[2]
        assert set(nodes["leaf"].tolist()) == {11, 13}, replace
    # Without replacement only two can be taken; all in CSC order once the fan-out covers the
    # neighbourhood, as PyG takes it.
    rows = sampler.sample({STAR: [3]}, {}, "hub", int64([0]), NONE)[0]
    assert len(rows[STAR]) == 2
    nodes = sampler.sample({STAR: [4]}, {}, "hub", int64([0]), NONE)[2]
    assert nodes["leaf"].tolist() == [10, 11, 12, 13]


# ---------------------------------------------------------------------------------------------
# The same at every thread count.


def random_modes_graph(seed, num_nodes=700, degree=5):
    """Two node types with times, three edge types, neighbourhoods sorted by time; edge times
    (sorted per column) and weights (some zero) for every edge type."""
    rng = np.random.default_rng(seed)
    node_time = {t: rng.integers(0, 50, num_nodes) for t in ("a", "b")}
    edge_types = [("a", "to", "b"), ("b", "to", "a"), ("a", "self", "a")]
    colptr, row, edge_time, edge_weight = {}, {}, {}, {}
    for src, rel, dst in edge_types:
        key = f"{src}__{rel}__{dst}"
        degrees = rng.integers(0, 2 * degree, num_nodes)
        colptr[key] = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
        ids = rng.integers(0, num_nodes, colptr[key][-1])
        times = node_time[src][ids]
        for v in range(num_nodes):  # each column by time
            s = slice(colptr[key][v], colptr[key][v + 1])
            order = np.argsort(times[s], kind="stable")
            ids[s] = ids[s][order]
        row[key] = ids.astype(np.int64)
        edge_time[key] = np.sort(rng.integers(0, 50, len(ids)))  # sorted, so per column too
        for v in range(num_nodes):
            s = slice(colptr[key][v], colptr[key][v + 1])
            edge_time[key][s] = np.sort(rng.integers(0, 50, s.stop - s.start))
        edge_weight[key] = rng.random(len(ids)) * (rng.random(len(ids)) > 0.2)
    graph = dict(
        node_types=["a", "b"],
        edge_types=edge_types,
        colptr=colptr,
        row=row,
        node_time=node_time,
    )
    return graph, edge_time, edge_weight


MODES = list(
    itertools.product(
        [True, False],  # disjoint
        [False, True],  # replace
        [False, True],  # weighted
        [False, True],  # edge time
        ["last", "uniform"],
    )
)


def mode_id(mode):
    disjoint, replace, weighted, timed, strategy = mode
    return "-".join(
        [
            "disjoint" if disjoint else "shared",
            "replace" if replace else "distinct",
            "weighted" if weighted else "uniform",
            "edge-time" if timed else "no-edge-time",
            strategy,
        ]
    )


def calls_of(mode, num_seeds, rng):
    disjoint = mode[0]
    seeds = rng.integers(0, 700, num_seeds).astype(np.int64)
    times = rng.integers(0, 50, num_seeds).astype(np.int64) if disjoint else NONE
    fan_outs = {"a__to__b": [4, 2], "b__to__a": [3, -1], "a__self__a": [-1, 2]}
    call = dict(
        num_neighbors=fan_outs,
        sampling_time_offsets={},
        entity_table="b",
        seed_node=seeds,
        seed_time=times,
        disjoint=disjoint,
        replace=mode[1],
        temporal_strategy=mode[4],
        return_edge_ids=True,
    )
    window = dict(call, num_neighbors={"a__to__b": [4, 2], "a__self__a": [-1, 2]})
    window["sampling_time_offsets"] = {"b__to__a": int64([[-20, 0], [-10, 5]])}
    if not disjoint:  # in place of the windows, which need times: the induced subgraph
        window = dict(call, seed_node=seeds[:50], induced=True)
    # Two refused seeds, in different chunks of the first pass: the first one's error comes,
    # however the chunks are spread over threads.
    bad = seeds.copy()
    bad[40], bad[550] = 700, 701
    failing = dict(call, seed_node=bad)
    return [call, window, failing, call]


def outcome(sampler, call):
    try:
        return [
            {key: value.tobytes() for key, value in part.items()} for part in sampler.sample(**call)
        ]
    except Exception as error:  # noqa: BLE001 - every error must match
        return (type(error), str(error))


@pytest.mark.parametrize("mode", MODES, ids=[mode_id(m) for m in MODES])
def test_every_mode_is_the_same_at_every_thread_count(mode):
    graph, edge_time, edge_weight = random_modes_graph(seed=5)
    disjoint, _, weighted, timed, strategy = mode
    # Shared subgraphs sample without times; so do weighted disjoint 'last' calls, which are
    # refused with times (test_weighted_latest_neighbours_are_refused).
    untimed = not disjoint or (weighted and strategy == "last")
    if untimed:
        graph = dict(graph, node_time={})
    extras = {}
    if weighted:
        extras["edge_weight"] = edge_weight
    if timed:
        extras["edge_time"] = edge_time
    calls = calls_of(mode, 600, np.random.default_rng(1))
    if untimed:
        calls = [dict(call, seed_time=NONE) for call in calls]
    expected = None
    for num_threads in THREADS:
        sampler = _native.Sampler(**graph, seed=9, num_threads=num_threads, **extras)
        got = [outcome(sampler, call) for call in calls]
        assert isinstance(got[0], list), num_threads
        assert got[2][0] is RuntimeError and got[2][1].startswith("Node id 700 "), num_threads
        if expected is None:
            expected = got
        assert got == expected, num_threads
    # The generator moves on from call to call: the repeated call draws anew where anything
    # is drawn ('last' in a disjoint temporal call takes the latest, weighted or not).
    if mode[1] or not mode[0] or mode[4] == "uniform":
        assert expected[3] != expected[0]


# ---------------------------------------------------------------------------------------------
# The draws' distributions: 20,000 seeds on one hub of four leaves (disjoint, so each seed's
# draws are its own), two draws each, counted by outcome and compared with the exact
# probabilities by a chi-square statistic. The bound is the 0.999 quantile of the chi-square
# distribution with (outcomes - 1) degrees of freedom: a correct sampler fails one run in a
# thousand, and the seed is fixed.
CHI2_999 = {2: 13.82, 5: 20.52, 11: 31.26, 15: 37.70}
WEIGHTS = np.array([1.0, 2.0, 3.0, 4.0])
SEEDS = 20000


def sequential_subset_probabilities(weights, k):
    """P(subset) under k draws one after another, each among those not yet drawn with
    probability in proportion to its weight."""
    probabilities = {}
    for order in itertools.permutations(range(len(weights)), k):
        p, left = 1.0, weights.sum()
        for i in order:
            p *= weights[i] / left
            left -= weights[i]
        key = tuple(sorted(order))
        probabilities[key] = probabilities.get(key, 0.0) + p
    return probabilities


def counted(sampler, replace, seed_time=None, strategy="last", ordered=None):
    """Outcomes by count: ordered pairs with replacement (or when `ordered`), else sets."""
    result = sampler.sample(
        {STAR: [2]},
        {},
        "hub",
        hub_seeds(SEEDS),
        NONE if seed_time is None else np.full(SEEDS, seed_time, dtype=np.int64),
        replace=replace,
        return_edge_ids=True,
        temporal_strategy=strategy,
    )
    ids = result[-1][STAR].reshape(SEEDS, 2)
    ordered = replace if ordered is None else ordered
    keys = [tuple(pair) if ordered else tuple(sorted(pair)) for pair in ids.tolist()]
    counts = {}
    for key in keys:
        counts[key] = counts.get(key, 0) + 1
    return counts


def chi_square(counts, probabilities):
    assert set(counts) <= set(probabilities)
    total = sum(counts.values())
    return sum(
        (counts.get(key, 0) - total * p) ** 2 / (total * p) for key, p in probabilities.items()
    )


def uniform_pairs(n, replace):
    if replace:
        return {pair: 1 / n**2 for pair in itertools.product(range(n), repeat=2)}
    return {pair: 1 / math.comb(n, 2) for pair in itertools.combinations(range(n), 2)}


def weighted_pairs(weights):
    """P(first, second) of two independent draws in proportion to `weights`."""
    total = weights.sum()
    return {
        (i, j): weights[i] * weights[j] / total**2
        for i, j in itertools.product(range(len(weights)), repeat=2)
    }


@pytest.mark.parametrize(
    "extras, replace, expected",
    [
        ({}, False, uniform_pairs(4, False)),
        ({}, True, uniform_pairs(4, True)),
        ({"edge_weight": {STAR: WEIGHTS}}, False, sequential_subset_probabilities(WEIGHTS, 2)),
        ({"edge_weight": {STAR: WEIGHTS}}, True, weighted_pairs(WEIGHTS)),
        # Equal weights at either end of the double range draw as equal weights do.
        ({"edge_weight": {STAR: np.full(4, 5e-324)}}, False, uniform_pairs(4, False)),
        ({"edge_weight": {STAR: np.full(4, 5e-324)}}, True, uniform_pairs(4, True)),
        ({"edge_weight": {STAR: np.full(4, 1e308)}}, False, uniform_pairs(4, False)),
        ({"edge_weight": {STAR: np.full(4, 1e308)}}, True, uniform_pairs(4, True)),
        ({"edge_weight": {STAR: WEIGHTS * 4e307}}, True, weighted_pairs(WEIGHTS)),
    ],
    ids=[
        "uniform",
        "uniform-replace",
        "weighted",
        "weighted-replace",
        "subnormal-weights",
        "subnormal-weights-replace",
        "huge-weights",
        "huge-weights-replace",
        "huge-unequal-weights-replace",
    ],
)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_draws_follow_their_distribution(extras, replace, expected, num_threads):
    sampler = star_graph([10, 11, 12, 13], seed=4, num_threads=num_threads, **extras)
    counts = counted(sampler, replace)
    assert chi_square(counts, expected) < CHI2_999[len(expected) - 1], counts


def test_fewer_positive_weights_than_k_come_in_the_order_drawn():
    # Two of four leaves have weight, k = 2: both are taken, the heavier first three times in
    # four, as two draws one after another take them.
    weights = np.array([0.0, 1.0, 3.0, 0.0])
    sampler = star_graph([10, 11, 12, 13], seed=4, edge_weight={STAR: weights})
    counts = counted(sampler, replace=False, ordered=True)
    assert chi_square(counts, {(1, 2): 0.25, (2, 1): 0.75}) < CHI2_999[2], counts


def test_uniform_edge_time_draws_evenly_among_the_admissible_edges():
    sampler = star_graph([10, 11, 12, 13], seed=4, edge_time={STAR: int64([1, 2, 3, 4])})
    counts = counted(sampler, replace=False, seed_time=3, strategy="uniform")
    assert chi_square(counts, uniform_pairs(3, False)) < CHI2_999[2], counts


# ---------------------------------------------------------------------------------------------
# Errors.


class LaterLookups(dict):
    """A dict that hands out `later` from the second lookup of a key on: two edge_types
    entries of one key then get different arrays."""

    def __init__(self, items, later):
        super().__init__(items)
        self.later, self.seen = later, set()

    def __getitem__(self, key):
        if key in self.seen:
            return self.later
        self.seen.add(key)
        return super().__getitem__(key)


def twice_the_cycle():
    """Two entries of the cycle's key whose arrays differ: the first entry gets the cycle's,
    the last one a row of two edges into node 0 (from 3 and 4), which the key samples from."""
    return dict(
        CYCLE_GRAPH,
        edge_types=[("n", "next", "n")] * 2,
        colptr=LaterLookups(CYCLE_GRAPH["colptr"], int64([0, 2, 2, 2, 2, 2, 2])),
        row=LaterLookups(CYCLE_GRAPH["row"], int64([3, 4])),
    )


@pytest.mark.parametrize(
    "extras, error, message",
    [
        (
            {"edge_weight": {KEY: np.array([1.0, -1.0] * 6)}},
            ValueError,
            r"edge_weight\['n__next__n'\] has -1.0 at position 1: weights must be finite and "
            r"at least 0.",
        ),
        (
            {"edge_weight": {KEY: np.array([1.0] * 11 + [np.nan])}},
            ValueError,
            r"edge_weight\['n__next__n'\] has nan at position 11",
        ),
        (
            {"edge_weight": {KEY: np.array([np.inf] * 12)}},
            ValueError,
            r"has inf at position 0",
        ),
        (
            {"edge_weight": {KEY: np.ones(11)}},
            ValueError,
            r"edge_weight\['n__next__n'\] has 11 entries, but the row of edge type 'n__next__n' "
            r"has 12",
        ),
        (
            {"edge_time": {KEY: int64([1] * 13)}},
            ValueError,
            r"edge_time\['n__next__n'\] has 13 entries",
        ),
        (
            {"edge_time": {"n__prev__n": int64([1] * 12)}},
            ValueError,
            r"edge_time has the key 'n__prev__n', which is no edge type's key.",
        ),
        (
            {"edge_weight": {KEY: np.ones(12, dtype=np.int64)}},
            TypeError,
            r"edge_weight\['n__next__n'\] must have dtype float64, not int64.",
        ),
        (
            {"edge_time": {KEY: np.ones(12)}},
            TypeError,
            r"edge_time\['n__next__n'\] must have dtype int64, not float64.",
        ),
        (
            {"edge_time": {KEY: [1] * 12}},
            TypeError,
            r"edge_time\['n__next__n'\] must be a NumPy array of dtype int64, not list.",
        ),
        (
            {"edge_time": {KEY: int64([[1] * 12])}},
            ValueError,
            r"edge_time\['n__next__n'\] must be one-dimensional",
        ),
        ({"edge_weight": [1.0]}, TypeError, r"edge_weight must be a dict keyed as row is"),
        (
            # As long as the first entry's row, not the last one's, which the key samples.
            {"graph": twice_the_cycle, "edge_time": {KEY: int64([1] * 12)}},
            ValueError,
            r"edge_time\['n__next__n'\] has 12 entries, but the row of edge type 'n__next__n' "
            r"has 2",
        ),
    ],
    ids=[
        "negative-weight",
        "nan-weight",
        "infinite-weight",
        "weights-too-short",
        "times-too-long",
        "unknown-key",
        "integer-weights",
        "float-times",
        "list-times",
        "two-dimensional-times",
        "weights-not-a-dict",
        "times-of-a-shared-key-for-its-first-entry",
    ],
)
def test_bad_edge_arrays_are_refused_at_construction(extras, error, message):
    extras = dict(extras)
    graph = extras.pop("graph", lambda: CYCLE_GRAPH)()
    with pytest.raises(error, match=message):
        _native.Sampler(**graph, **extras)


@pytest.mark.parametrize(
    "times, replace",
    [("edge_time", False), ("edge_time", True), ("leaf_times", False), ("leaf_times", True)],
    ids=["edge-times", "edge-times-replace", "node-times", "node-times-replace"],
)
def test_weighted_latest_neighbours_are_refused(times, replace):
    """The latest k leave weights nothing to choose: a timed 'last' call of a weighted edge
    type is refused before it draws, and 'uniform' draws by weight among the admissible."""
    weights = {STAR: np.array([1000.0, 1000.0, 1000.0, 0.0])}
    extras = {"edge_time": {STAR: int64([1, 2, 3, 4])}} if times == "edge_time" else {}
    leaf_times = [1, 2, 3, 4] if times == "leaf_times" else None

    def sampler():
        return star_graph([0, 1, 2, 3], leaf_times, edge_weight=weights, seed=6, **extras)

    call = dict(
        num_neighbors={STAR: [1]},
        sampling_time_offsets={},
        entity_table="hub",
        seed_node=hub_seeds(200),
        seed_time=np.full(200, 10, dtype=np.int64),
        replace=replace,
        return_edge_ids=True,
    )
    refusing = sampler()
    with pytest.raises(ValueError, match=r"^Edge type 'leaf__to__hub' has edge weights, .*'last'"):
        refusing.sample(**call)
    uniform = dict(call, temporal_strategy="uniform")
    # Nothing drawn by the refused call: the next one draws as a fresh sampler's first call.
    assert as_lists(refusing.sample(**uniform)) == as_lists(sampler().sample(**uniform))
    assert set(refusing.sample(**uniform)[-1][STAR].tolist()) == {0, 1, 2}
    # Without seed times, and in a time window, the weights and 'last' go together.
    assert len(refusing.sample(**dict(call, seed_time=NONE))[0][STAR]) == 200
    window = dict(call, num_neighbors={}, sampling_time_offsets={STAR: int64([[-9, 0]])})
    assert refusing.sample(**window)[-1][STAR].tolist() == [1, 2, 3] * 200


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("extras", [{}, HALVES], ids=["uniform", "weighted"])
def test_draws_with_replacement_that_cannot_fit_are_refused_before_they_start(extras, num_threads):
    sampler = _native.Sampler(**CYCLE_GRAPH, num_threads=num_threads, **extras)
    # Hop 1 expands the two nodes that hop 0 drew from seeds 0 and 3: 2**56 draws each, of 32
    # bytes at least, make 2**62 bytes, more than any machine has.
    message = (
        "'n__next__n' draws 72057594037927936 neighbours with replacement (num_neighbors at "
        "hop 1) for each of 2 nodes with neighbours: the draws alone would take "
        "4611686018427387904 bytes, more than the "
    )
    with pytest.raises(MemoryError, match="^" + re.escape(message) + r"\d+ bytes of memory"):
        sampler.sample({KEY: [1, 2**56]}, {}, "n", int64([0, 3]), NONE, replace=True)
    # A frontier without neighbours draws nothing, whatever the fan-out; the sampler is unharmed.
    empty = _native.Sampler(**dict(CYCLE_GRAPH, colptr={KEY: int64([0] * 7)}, row={KEY: NONE}))
    assert empty.sample({KEY: [2**56]}, {}, "n", int64([0]), NONE, replace=True)[0][KEY].size == 0
    rows = sampler.sample({KEY: [1, 3]}, {}, "n", int64([0]), NONE, replace=True)[0][KEY]
    assert len(rows) == 1 + 3


def test_shared_subgraphs_with_seed_times_are_refused():
    sampler = _native.Sampler(**SHOP_GRAPH)
    call = dict(SHOP_CALL, disjoint=False)
    with pytest.raises(ValueError, match=r"disjoint=False .* needs disjoint=True"):
        sampler.sample(**call)
    # Times from the entity type's node_time count too.
    with pytest.raises(ValueError, match=r"disjoint=False"):
        sampler.sample(**dict(call, seed_time=NONE))
    # The sampler is unharmed, and a shared call without times on an untimed type runs.
    assert as_lists(sampler.sample(**SHOP_CALL)) == as_lists(
        velmora.NeighborSampler(**SHOP_GRAPH).sample(**SHOP_CALL)
    )
    only_products = {key: [0] for key in SHOP_GRAPH["row"]}
    only_products["transaction__of__product"] = [-1]
    rows, cols, nodes = sampler.sample(
        only_products, {}, "product", int64([0, 1]), NONE, disjoint=False
    )[:3]
    assert nodes["transaction"].tolist() == [0, 2, 5, 1, 4]
    assert rows["transaction__of__product"].tolist() == [0, 1, 2, 3, 4, 4]
    assert cols["transaction__of__product"].tolist() == [0, 0, 0, 1, 1, 1]


# ---------------------------------------------------------------------------------------------
# Induced subgraphs.


def test_induced_subgraph_returns_every_edge_between_the_sampled_nodes():
    # From seed 0 with every neighbour for one hop: nodes 0, 5, 1. The edges among them, by
    # destination in local order and then in CSC order: 5 -> 0 and 1 -> 0 (positions 0, 1),
    # 0 -> 5 (position 11), 0 -> 1 (position 2); 4 -> 5 and 2 -> 1 leave the node set.
    sampler = _native.Sampler(**CYCLE_GRAPH)
    rows, cols, nodes, _, _, edge_counts, ids = sampler.sample(
        {KEY: [-1]}, {}, "n", int64([0]), NONE, disjoint=False, induced=True, return_edge_ids=True
    )
    assert nodes["n"].tolist() == [0, 5, 1]
    assert rows[KEY].tolist() == [1, 2, 0, 0] and cols[KEY].tolist() == [0, 0, 1, 2]
    assert ids[KEY].tolist() == [0, 1, 11, 2]
    # One count per layer of destination nodes: the seed's edges, then those of hop 0's nodes.
    assert edge_counts[KEY].tolist() == [2, 2]
    # The nodes are those of the shared sample with the same draws.
    drawn = _native.Sampler(**CYCLE_GRAPH, seed=3).sample(
        {KEY: [1, 1]}, {}, "n", int64([0, 2]), NONE, disjoint=False
    )
    induced = _native.Sampler(**CYCLE_GRAPH, seed=3).sample(
        {KEY: [1, 1]}, {}, "n", int64([0, 2]), NONE, disjoint=False, induced=True
    )
    assert induced[2]["n"].tolist() == drawn[2]["n"].tolist()
    members = set(induced[2]["n"].tolist())
    expected = sorted(
        (v, u)
        for v in members
        for u in CYCLE_GRAPH["row"][KEY][2 * v : 2 * v + 2].tolist()
        if u in members
    )
    local = induced[2]["n"].tolist()
    got = sorted((local[c], local[r]) for r, c in zip(induced[0][KEY], induced[1][KEY]))
    assert got == expected


def test_induced_subgraph_of_no_hops_counts_one_layer_for_every_edge_type():
    # The seeds 0 and 1 of the cycle alone: the edges 1 -> 0 and 0 -> 1 (positions 1, 2). The
    # second edge type's destination is no node type of the sampler: no nodes, no edges, but a
    # count for the one layer all the same.
    graph = dict(
        CYCLE_GRAPH,
        edge_types=[("n", "next", "n"), ("n", "to", "m")],
        colptr=dict(CYCLE_GRAPH["colptr"], n__to__m=int64([0, 1])),
        row=dict(CYCLE_GRAPH["row"], n__to__m=int64([0])),
    )
    no_hops = {KEY: int64([]), "n__to__m": int64([])}
    rows, _, nodes, _, _, edge_counts, ids = _native.Sampler(**graph).sample(
        no_hops, {}, "n", int64([0, 1]), NONE, disjoint=False, induced=True, return_edge_ids=True
    )
    assert nodes["n"].tolist() == [0, 1]
    assert ids[KEY].tolist() == [1, 2] and rows[KEY].tolist() == [1, 0]
    assert {k: v.tolist() for k, v in edge_counts.items()} == {KEY: [2], "n__to__m": [0]}
    assert rows["n__to__m"].tolist() == [] and ids["n__to__m"].tolist() == []


def test_induced_needs_a_shared_subgraph():
    sampler = _native.Sampler(**CYCLE_GRAPH)
    with pytest.raises(ValueError, match="induced=True .* needs disjoint=False"):
        sampler.sample({KEY: [1]}, {}, "n", int64([0]), NONE, induced=True)


# Three nodes of one type, all of time 0: node 0's in-neighbours are 1, 2 (positions 0, 1),
# node 1's are 0, 2, node 2's are 0, 1.
TRIO = dict(
    node_types=["n"],
    edge_types=[("n", "next", "n")],
    colptr={KEY: int64([0, 2, 4, 6])},
    row={KEY: int64([1, 2, 0, 2, 0, 1])},
)


@pytest.mark.parametrize(
    "first_times",
    [[0] * 6, [1] * 6],
    ids=["equal-to-the-node-times", "times-of-their-own"],
)
def test_edge_times_written_in_place_show_in_the_next_call(first_times):
    """The sampler reads the caller's edge times at every call: edge times that happened to
    equal the source nodes' times when it was built are no different from any others."""
    edge_time = int64(first_times)
    node_time = int64([0, 0, 0])
    sampler = _native.Sampler(**TRIO, node_time={"n": node_time}, edge_time={KEY: edge_time})
    call = ({KEY: [-1]}, {}, "n", int64([0]), int64([5]))
    assert sampler.sample(*call, return_edge_ids=True)[-1][KEY].tolist() == [0, 1]
    edge_time[:] = [0, 100, 0, 100, 0, 100]  # node 0's edge from 2 now later than the seed
    assert sampler.sample(*call, return_edge_ids=True)[-1][KEY].tolist() == [0]
    node_time[1:] = 100  # the edge times, not the node times, decide what is admitted
    assert sampler.sample(*call, return_edge_ids=True)[-1][KEY].tolist() == [0]


def test_a_key_of_two_entries_samples_by_its_last_entrys_edge_times():
    # The node times agree with the edge times [1, 7] along the last entry's row (3, 4) and
    # along the first two edges of the first entry's (5, 1): a comparison of the two arrays
    # over the first entry's row of 12 would get past those two and read beyond the edge
    # times, which the AddressSanitizer run reports.
    node_time = {"n": int64([0, 7, 0, 1, 7, 1])}
    sampler = _native.Sampler(
        **dict(twice_the_cycle(), node_time=node_time), edge_time={KEY: int64([1, 7])}
    )
    got = sampler.sample({KEY: [-1]}, {}, "n", int64([0]), int64([5]))
    # velmora over the last entry's arrays, whose node times are those edge times.
    last = dict(
        CYCLE_GRAPH,
        edge_types=[("n", "next", "n")] * 2,
        colptr={KEY: int64([0, 2, 2, 2, 2, 2, 2])},
        row={KEY: int64([3, 4])},
        node_time=node_time,
    )
    expected = velmora.NeighborSampler(**last).sample({KEY: [-1]}, {}, "n", int64([0]), int64([5]))
    assert as_lists(got) == as_lists(expected)
    assert got[2]["n"].tolist() == [0, 3]


def every_neighbour_with_replacement(num_threads):
    """Three hops of every neighbour from 700 seeds, then one draw from one seed."""
    graph, _, _ = random_modes_graph(seed=2)
    sampler = _native.Sampler(**dict(graph, node_time={}), num_threads=num_threads)
    fan_outs = {"a__to__b": [-1, -1, -1], "b__to__a": [-1, -1, -1], "a__self__a": [-1, -1, -1]}
    large = dict(
        num_neighbors=fan_outs,
        sampling_time_offsets={},
        entity_table="b",
        seed_node=np.arange(700, dtype=np.int64),
        seed_time=NONE,
        replace=True,
    )
    small = dict(large, seed_node=int64([1]), num_neighbors={k: [1] for k in fan_outs})
    return sampler, large, small


HUB_LEAVES = 2**18


def weighted_hubs(num_threads, replace):
    """Hub 0 of 2**18 weighted leaves, hub 1 of two: two draws from each hub; the draws from
    hub 0 need a key (or a running sum) per leaf."""
    leaves = HUB_LEAVES + 2
    sampler = _native.Sampler(
        ["hub", "leaf"],
        [("leaf", "to", "hub")],
        {STAR: int64([0, HUB_LEAVES, leaves])},
        {STAR: np.arange(leaves, dtype=np.int64)},
        {},
        num_threads=num_threads,
        edge_weight={STAR: np.ones(leaves)},
    )
    large = dict(
        num_neighbors={STAR: [2]},
        sampling_time_offsets={},
        entity_table="hub",
        seed_node=int64([0]),
        seed_time=NONE,
        replace=replace,
    )
    return sampler, large, dict(large, seed_node=int64([1]))


def many_shared_seeds(num_threads):
    """A ring of 2**16 nodes, each its successor's in-neighbour: every node a seed of one shared
    subgraph (a frontier of 256 chunks), then one seed."""
    n = 2**16
    sampler = _native.Sampler(
        ["n"],
        [("n", "next", "n")],
        {KEY: np.arange(n + 1, dtype=np.int64)},
        {KEY: (np.arange(n, dtype=np.int64) + 1) % n},
        {},
        num_threads=num_threads,
        edge_weight={KEY: np.ones(n)},
    )
    large = dict(
        num_neighbors={KEY: [1]},
        sampling_time_offsets={},
        entity_table="n",
        seed_node=np.arange(n, dtype=np.int64),
        seed_time=NONE,
        disjoint=False,
    )
    return sampler, large, dict(large, seed_node=int64([0]))


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize(
    "calls",
    [
        every_neighbour_with_replacement,
        lambda num_threads: weighted_hubs(num_threads, replace=False),
        lambda num_threads: weighted_hubs(num_threads, replace=True),
        many_shared_seeds,
    ],
    ids=["every-neighbour-replace", "weighted-hub", "weighted-hub-replace", "many-shared-seeds"],
)
def test_memory_kept_between_calls_follows_the_last_call(calls, num_threads):
    sampler, large, small = calls(num_threads)
    sampler.sample(**large)
    after_large = sampler._kept_bytes()
    sampler.sample(**large)
    assert after_large / 2 < sampler._kept_bytes() < 2 * after_large, "kept for a call alike"
    assert after_large > 2**20
    sampler.sample(**small)
    assert sampler._kept_bytes() < after_large / 8
