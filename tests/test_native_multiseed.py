"""Shared calls of velmora_gnn._native.Sampler with seeds of several node types (more_seeds):
one subgraph expanded from every seed of every type in the same hops.

- a hand-checked call on a tiny paper/author graph;
- the order of the types changes nothing but `batch`;
- bit for bit the same at every thread count, in every shared mode;
- the errors of bad arguments.
"""

import numpy as np
import pytest
from conftest import NONE, int64
from test_native_modes import THREADS, outcome, random_modes_graph
from threaded_loop import every_call_threaded  # noqa: F401

_native = pytest.importorskip("velmora_gnn._native")

WRITES = "author__writes__paper"
WROTE = "paper__wrote__author"

# Papers 0, 1, 2 and authors 0, 1, 2: paper 0 by authors 0 and 1, paper 1 by author 1, paper 2
# by author 2; `wrote` is the same relation from the authors' side.
PAPERS = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper"), ("paper", "wrote", "author")],
    colptr={WRITES: int64([0, 2, 3, 4]), WROTE: int64([0, 1, 3, 4])},
    row={WRITES: int64([0, 1, 1, 2]), WROTE: int64([0, 0, 1, 2])},
    node_time={},
)
EVERY = {WRITES: [-1, -1], WROTE: [-1, -1]}


def shared(sampler, entity_table, seed_node, more_seeds, **options):
    return sampler.sample(
        options.pop("num_neighbors", EVERY),
        {},
        entity_table,
        int64(seed_node),
        options.pop("seed_time", NONE),
        disjoint=options.pop("disjoint", False),
        more_seeds=more_seeds,
        return_edge_ids=True,
        **options,
    )


def test_seeds_of_two_types_expand_together_from_hop_0():
    # Seeds: papers 2, 0 (local 0, 1), author 1 (local 0). Hop 0, writes: paper 2 reaches
    # author 2 (new, 1); paper 0 reaches author 0 (new, 2) and author 1 (a seed). Hop 0, wrote:
    # only the seed author 1 is a frontier; it reaches paper 0 (a seed) and paper 1 (new, 2).
    # Hop 1: paper 1 reaches author 1; authors 2 and 0 reach papers 2 and 0.
    got = shared(_native.Sampler(**PAPERS), "paper", [2, 0], {"author": int64([1])})
    rows, cols, nodes, batch, num_nodes, num_edges, edge_ids = [
        {key: value.tolist() for key, value in part.items()} for part in got
    ]
    assert nodes == {"paper": [2, 0, 1], "author": [1, 2, 0]}
    assert num_nodes == {"paper": [2, 1, 0], "author": [1, 2, 0]}
    assert rows == {WRITES: [1, 2, 0, 0], WROTE: [1, 2, 0, 1]}
    assert cols == {WRITES: [0, 1, 1, 2], WROTE: [0, 0, 1, 2]}
    assert num_edges == {WRITES: [3, 1], WROTE: [2, 2]}
    assert edge_ids == {WRITES: [3, 0, 1, 2], WROTE: [1, 2, 3, 0]}
    # Positions in seed_node, then in more_seeds' arrays after them: author 1 is position 2.
    assert batch == {"paper": [0, 1, 2], "author": [2, 0, 1]}


def test_repeated_seeds_of_a_further_type_keep_their_positions():
    # Author 1 twice: two seeds of one node, both expanded; paper 0 (reached from both) once.
    got = shared(_native.Sampler(**PAPERS), "paper", [], {"author": int64([1, 1])})
    nodes, batch, num_nodes = (
        {key: value.tolist() for key, value in part.items()} for part in got[2:5]
    )
    assert nodes == {"paper": [0, 1], "author": [1, 1, 0]}
    assert batch == {"paper": [0, 0], "author": [0, 1, 0]}
    assert num_nodes == {"paper": [0, 2, 0], "author": [2, 0, 1]}
    assert got[0][WROTE].tolist() == [0, 1, 0, 1]


@pytest.mark.parametrize("replace", [False, True], ids=["distinct", "replace"])
def test_the_order_of_the_seed_types_changes_only_the_batch(replace):
    # Draws are keyed per type and frontier position: which type is seed_node cannot matter.
    graph, _, _ = random_modes_graph(seed=3)
    graph = dict(graph, node_time={})
    a = np.random.default_rng(2).integers(0, 700, 40).astype(np.int64)
    b = np.random.default_rng(3).integers(0, 700, 30).astype(np.int64)
    fan_outs = {"a__to__b": [2, 1], "b__to__a": [1, 2], "a__self__a": [1, 1]}
    first = shared(
        _native.Sampler(**graph, seed=5), "a", a, {"b": b}, num_neighbors=fan_outs, replace=replace
    )
    second = shared(
        _native.Sampler(**graph, seed=5), "b", b, {"a": a}, num_neighbors=fan_outs, replace=replace
    )
    for part in (0, 1, 2, 4, 5, 6):
        assert {k: v.tolist() for k, v in first[part].items()} == {
            k: v.tolist() for k, v in second[part].items()
        }, part
    assert first[3]["a"][:40].tolist() == list(range(40))
    assert second[3]["a"][:40].tolist() == list(range(30, 70))


SHARED_MODES = [
    dict(),
    dict(replace=True),
    dict(weighted=True),
    dict(weighted=True, replace=True),
    dict(induced=True),
]


@pytest.mark.parametrize(
    "mode", SHARED_MODES, ids=["distinct", "replace", "weighted", "weighted-replace", "induced"]
)
def test_seeds_of_several_types_are_the_same_at_every_thread_count(mode):
    graph, _, edge_weight = random_modes_graph(seed=5)
    graph = dict(graph, node_time={})
    mode = dict(mode)
    extras = {"edge_weight": edge_weight} if mode.pop("weighted", False) else {}
    rng = np.random.default_rng(1)
    call = dict(
        num_neighbors={"a__to__b": [4, 2], "b__to__a": [3, -1], "a__self__a": [-1, 2]},
        sampling_time_offsets={},
        entity_table="b",
        seed_node=rng.integers(0, 700, 600).astype(np.int64),
        seed_time=NONE,
        disjoint=False,
        more_seeds={"a": rng.integers(0, 700, 500).astype(np.int64)},
        return_edge_ids=True,
        **mode,
    )
    bad = dict(
        call, more_seeds={"a": np.where(np.arange(500) == 300, 701, call["more_seeds"]["a"])}
    )
    calls = [call, bad, call]
    expected = None
    for num_threads in THREADS:
        sampler = _native.Sampler(**graph, seed=9, num_threads=num_threads, **extras)
        got = [outcome(sampler, c) for c in calls]
        assert isinstance(got[0], list), num_threads
        assert got[1][0] is RuntimeError and got[1][1].startswith("Node id 701 "), num_threads
        if expected is None:
            expected = got
        assert got == expected, num_threads


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(disjoint=True), ValueError, "needs disjoint=False"),
        (dict(seed_time=int64([5])), ValueError, "seed_time must be empty"),
        (dict(more_seeds=[1]), TypeError, "more_seeds must be a dict"),
        (dict(more_seeds={1: int64([0])}), TypeError, "more_seeds keys must be node type names"),
        (dict(more_seeds={"venue": int64([0])}), ValueError, "'venue', which is not one of"),
        (dict(more_seeds={"paper": int64([0])}), ValueError, "the entity table's own type"),
        (dict(more_seeds={"author": np.zeros(2)}), TypeError, "more_seeds['author'] must have "),
        (dict(more_seeds={"author": int64([[0]])}), ValueError, "must be one-dimensional"),
        (dict(more_seeds={"author": object()}), ValueError, "must be one-dimensional"),
        (dict(entity_table="venue"), ValueError, "Invalid entity table 'venue'"),
    ],
    ids=[
        "disjoint",
        "seed-times",
        "not-a-dict",
        "key-not-str",
        "unknown-type",
        "entity-type-again",
        "float-ids",
        "two-dimensional",
        "not-an-array",
        "unknown-entity-table",
    ],
)
def test_bad_more_seeds_are_refused_before_anything_is_drawn(changes, error, message):
    sampler = _native.Sampler(**PAPERS, seed=4)
    call = dict(entity_table="paper", seed_node=[0], more_seeds={"author": int64([1])})
    call.update(changes)
    with pytest.raises(error) as raised:
        shared(
            sampler, call.pop("entity_table"), call.pop("seed_node"), call.pop("more_seeds"), **call
        )
    assert message in str(raised.value)
    # Nothing drawn: the next call draws as a fresh sampler's first call.
    fan_out = {WRITES: [1, 1], WROTE: [1, 1]}
    after = shared(sampler, "paper", [0], {"author": int64([1])}, num_neighbors=fan_out)
    fresh = shared(
        _native.Sampler(**PAPERS, seed=4),
        "paper",
        [0],
        {"author": int64([1])},
        num_neighbors=fan_out,
    )
    assert [p.keys() for p in after] == [p.keys() for p in fresh]
    assert all(all(np.array_equal(a[k], f[k]) for k in a) for a, f in zip(after, fresh))


def test_seeds_of_a_type_with_node_times_are_refused():
    # Without times for the entity table's seeds, a further type's node times would still
    # give its seeds times, which a shared subgraph cannot respect.
    sampler = _native.Sampler(**dict(PAPERS, node_time={"author": int64([1, 2, 3])}))
    with pytest.raises(ValueError, match="the seeds of 'author' have times"):
        shared(sampler, "paper", [0], {"author": int64([1])})
