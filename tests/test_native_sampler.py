"""velmora_gnn's native sampler against velmora.NeighborSampler: the same random graphs and
calls, failing ones included, compared bit for bit at several thread counts (errors by type and
message, and the generator's position after a failure through the call after it); the golden
digest at several thread counts; its own options (edge ids, edge_index, the uniform temporal
strategy); Python threads and fork.
"""

import functools
import os
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from sampling_model import MT19937Stream, floyd_positions, random_call, random_graph
from threaded_loop import every_call_threaded  # noqa: F401

import velmora

_native = pytest.importorskip("velmora_gnn._native")

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
import golden_digest  # noqa: E402

THREADS = [1, 2, 3, 8]


def outcome(sampler, call):
    """The result of a call, or its error as (type, message)."""
    try:
        return sampler.sample(**call)
    except Exception as error:  # noqa: BLE001 - every error must match
        return (type(error), str(error))


def assert_same(actual, expected, where):
    if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type):
        assert actual == expected, where
        return
    assert isinstance(actual, tuple) and len(actual) == len(expected), where
    for got, want in zip(actual, expected):
        assert list(got) == list(want), where
        for key in want:
            assert got[key].dtype == want[key].dtype and np.array_equal(got[key], want[key]), (
                where,
                key,
            )


def broken(graph, rng):
    """The graph with a few entries made invalid: row ids past node_time (or past the colptr
    of the next hop), a neighbourhood out of time order, a colptr that runs backwards."""
    graph = dict(graph, colptr=dict(graph["colptr"]), row=dict(graph["row"]))
    for key in list(graph["row"]):
        row = graph["row"][key].copy()
        colptr = graph["colptr"][key].copy()
        what = rng.integers(0, 4)
        if what == 0 and row.size:
            row[rng.integers(0, row.size)] = 10_000
        elif what == 1 and row.size > 2:
            i = rng.integers(0, row.size - 1)
            row[i], row[i + 1] = row[i + 1], row[i]
            row[rng.integers(0, row.size)] = 0
        elif what == 2 and colptr.size > 2:
            v = rng.integers(1, colptr.size - 1)
            colptr[v] = colptr[v + 1] + 1
        graph["row"][key], graph["colptr"][key] = row, colptr
    return graph


def random_cases(seed, count):
    """Graphs large enough that a pass splits between threads (frontiers of hundreds of
    nodes), and calls on them: valid ones, and on broken copies of the graph."""
    rng = np.random.default_rng(seed)

    def pick(lo, hi):
        return int(rng.integers(lo, hi + 1))

    for _ in range(count):
        graph = random_graph(
            pick, max_nodes=80, max_degree=12, repeats=True, extreme=pick(0, 4) == 0
        )
        if pick(0, 2) == 0:
            graph = broken(graph, rng)
        calls = [
            random_call(
                pick, graph, max_fan_out=6, max_hops=4, max_seeds=400, extreme=pick(0, 4) == 0
            )
            for _ in range(6)
        ]
        # A seed past the end of its type, late in the list: the call fails in the first hop
        # after the draws of the seeds before it, and the calls after it show where it left
        # the generator.
        seeds = calls[2]["seed_node"]
        if seeds.size:
            at = pick(seeds.size // 2, seeds.size - 1)
            calls[2]["seed_node"] = np.insert(seeds, at, seeds.max() + 1000)
            if calls[2]["seed_time"].size:
                calls[2]["seed_time"] = np.insert(calls[2]["seed_time"], at, 5)
        # A fan-out list one hop short: the call fails between passes.
        for key in calls[-1]["num_neighbors"]:
            calls[-1]["num_neighbors"][key] = calls[-1]["num_neighbors"][key][:-1]
        yield graph, calls


CASES = list(random_cases(seed=13, count=40))


class HopByHop(dict):
    """A dict that a call cannot read ahead of its hops (a subclass's lookups could run code):
    temporal calls then take every pass with all threads, one after the other, instead of
    carrying each thread's batches through all hops."""


def hop_by_hop(call):
    return dict(
        call,
        num_neighbors=HopByHop(call["num_neighbors"]),
        sampling_time_offsets=HopByHop(call["sampling_time_offsets"]),
    )


@pytest.mark.parametrize("reads", ["plain", "hop by hop"])
@pytest.mark.parametrize("num_threads", THREADS, ids=lambda n: f"{n}-threads")
def test_random_graphs_and_calls_bit_for_bit(num_threads, reads):
    compared = failed = 0
    for g, (graph, calls) in enumerate(CASES):
        module = velmora.NeighborSampler(**graph)
        native = _native.Sampler(**graph, num_threads=num_threads)
        for c, call in enumerate(calls):
            expected = outcome(module, call)
            if reads == "hop by hop":
                call = hop_by_hop(call)
            assert_same(outcome(native, call), expected, (g, c))
            compared += 1
            failed += isinstance(expected[0], type)
    # The cases reach both kinds: a suite of calls that all fail compares nothing useful.
    assert compared - failed > 100 and failed > 20, (compared, failed)


@pytest.mark.parametrize("num_threads", [3, 8], ids=lambda n: f"{n}-threads")
def test_golden_digest(num_threads):
    factory = functools.partial(_native.Sampler, num_threads=num_threads)
    assert golden_digest.total_of(golden_digest.digests(factory)) == golden_digest.GOLDEN


# ---------------------------------------------------------------------------------------------
# Edge ids, edge_index and the uniform temporal strategy.


def big_shop(seed=0):
    """customer <- txn -> product with times, sorted neighbourhoods, a few hundred seeds."""
    rng = np.random.default_rng(seed)
    n_c, n_t, n_p = 300, 6000, 50
    c_time, t_time = rng.integers(0, 1000, n_c), rng.integers(0, 1000, n_t)
    t_customer, t_product = rng.integers(0, n_c, n_t), rng.integers(0, n_p, n_t)

    def csc(dst, src, num_dst, src_time):
        order = np.lexsort((src, src_time[src], dst))
        colptr = np.zeros(num_dst + 1, dtype=np.int64)
        np.cumsum(np.bincount(dst, minlength=num_dst), out=colptr[1:])
        return colptr, src[order].astype(np.int64)

    txn = np.arange(n_t)
    arrays = {
        "txn__by__customer": csc(t_customer, txn, n_c, t_time),
        "customer__made__txn": csc(txn, t_customer, n_t, c_time),
        "txn__of__product": csc(t_product, txn, n_p, t_time),
    }
    return dict(
        node_types=["customer", "txn", "product"],
        edge_types=[tuple(k.split("__")) for k in arrays],
        colptr={k: v[0] for k, v in arrays.items()},
        row={k: v[1] for k, v in arrays.items()},
        node_time={"customer": c_time, "txn": t_time},
        seed=5,
    )


def shop_call(strategy="last", fan_outs=(8, 3, 4)):
    rng = np.random.default_rng(1)
    keys = ["txn__by__customer", "customer__made__txn", "txn__of__product"]
    return dict(
        num_neighbors={k: list(fan_outs) for k in keys},
        sampling_time_offsets={},
        entity_table="customer",
        seed_node=rng.integers(0, 300, 400),
        seed_time=rng.integers(200, 1000, 400),
        temporal_strategy=strategy,
    )


@pytest.mark.parametrize("strategy", ["last", "uniform"])
def test_edge_ids_and_edge_index_describe_the_sampled_edges(strategy):
    graph = big_shop()
    call = shop_call(strategy)
    plain = _native.Sampler(**graph).sample(**call)
    for num_threads in (1, 3):
        rows, cols, nodes, batch, num_nodes, num_edges, edge_ids = _native.Sampler(
            **graph, num_threads=num_threads
        ).sample(**call, return_edge_ids=True)
        edge_index, *rest = _native.Sampler(**graph, num_threads=num_threads).sample(
            **call, edge_index=True
        )
        for got, want in zip((rows, cols, nodes, batch, num_nodes, num_edges), plain):
            assert all(np.array_equal(got[k], want[k]) for k in want)
        for got, want in zip(rest, plain[2:]):
            assert all(np.array_equal(got[k], want[k]) for k in want)
        for src, rel, dst in graph["edge_types"]:
            key = f"{src}__{rel}__{dst}"
            assert edge_index[key].shape == (2, rows[key].size)
            assert edge_index[key].flags.c_contiguous
            assert np.array_equal(edge_index[key][0], rows[key])
            assert np.array_equal(edge_index[key][1], cols[key])
            # The edge id is the position in row of the sampled edge: its source is the row
            # entry, and it lies in its destination's neighbourhood.
            ids, colptr = edge_ids[key], graph["colptr"][key]
            assert np.array_equal(graph["row"][key][ids], nodes[src][rows[key]])
            destination = nodes[dst][cols[key]]
            assert np.all((colptr[destination] <= ids) & (ids < colptr[destination + 1]))


def test_edge_ids_from_one_thread_and_from_several_are_the_same():
    # One thread samples with the plain loop, several with the threaded one: both keep the
    # edge ids, through every kind of hop (latest-k, windows, draws without time).
    compared = 0
    for g, (graph, calls) in enumerate(CASES[:20]):
        one = _native.Sampler(**graph)
        several = _native.Sampler(**graph, num_threads=3)
        sources = {"__".join(t): t[0] for t in graph["edge_types"]}
        for c, call in enumerate(calls):
            call = dict(call, return_edge_ids=True)
            expected = outcome(one, call)
            assert_same(outcome(several, call), expected, (g, c))
            if isinstance(expected[0], type):
                continue
            rows, nodes, edge_ids = expected[0], expected[2], expected[-1]
            for key, ids in edge_ids.items():
                if sources[key] in nodes:  # a source outside node_types has no node list
                    source_ids = nodes[sources[key]][rows[key]]
                    assert np.array_equal(graph["row"][key][ids], source_ids), (g, c, key)
            compared += 1
    assert compared > 50, compared


def test_uniform_draws_floyd_over_the_admissible_stretch():
    # A hub whose 12 neighbours have times 0 .. 11; at time 7 the first 8 are admissible.
    leaves = np.arange(12, dtype=np.int64)
    graph = dict(
        node_types=["hub", "leaf"],
        edge_types=[("leaf", "to", "hub")],
        colptr={"leaf__to__hub": np.array([0, 12])},
        row={"leaf__to__hub": leaves},
        node_time={"hub": np.array([0]), "leaf": leaves},
        seed=42,
    )
    call = dict(
        num_neighbors={"leaf__to__hub": [3]},
        sampling_time_offsets={},
        entity_table="hub",
        seed_node=np.array([0]),
        seed_time=np.array([7]),
    )
    sampler = _native.Sampler(**graph)
    stream = MT19937Stream(42)
    for _ in range(3):  # the generator moves on from call to call
        rows, cols, nodes, *_ = sampler.sample(**call, temporal_strategy="uniform")
        assert nodes["leaf"].tolist() == floyd_positions(stream, 8, 3)
        assert rows["leaf__to__hub"].tolist() == [0, 1, 2]
    # Asking for at least the admissible count takes all of it, as 'last' does.
    wide = dict(call, num_neighbors={"leaf__to__hub": [8]})
    assert sampler.sample(**wide, temporal_strategy="uniform")[2]["leaf"].tolist() == list(range(8))


HUBS = 200  # enough seeds for a pass to split between threads


def hubs(bad=()):
    """HUBS hubs, each with the 12 leaves of times 0 .. 11 in time order, the seeds all at time
    7 (8 admissible neighbours each); `bad` gives (hub, position) entries set to an id without
    a time. A time search of 7 over 12 probes positions 6, 9, 8 and 7; 1 to 5 are neither
    probed nor endpoints."""
    row = np.tile(np.arange(12, dtype=np.int64), HUBS)
    for hub, position in bad:
        row[hub * 12 + position] = 12
    graph = dict(
        node_types=["hub", "leaf"],
        edge_types=[("leaf", "to", "hub")],
        colptr={"leaf__to__hub": np.arange(0, 12 * HUBS + 1, 12)},
        row={"leaf__to__hub": row},
        node_time={"hub": np.zeros(HUBS, dtype=np.int64), "leaf": np.arange(12)},
        seed=42,
    )
    return graph


def hub_call(fan_out=3, seeds=HUBS):
    return dict(
        num_neighbors={"leaf__to__hub": [fan_out]},
        sampling_time_offsets={},
        entity_table="hub",
        seed_node=np.arange(seeds),
        seed_time=np.full(seeds, 7),
        temporal_strategy="uniform",
    )


def hub_draws():
    """The positions each hub's draw of 3 of 8 takes in the first call, in seed order."""
    stream = MT19937Stream(42)
    return [floyd_positions(stream, 8, 3) for _ in range(HUBS)]


def outside(hub, position):
    return (
        RuntimeError,
        f"Node id 12 at position {hub * 12 + position} of the row of edge type 'leaf__to__hub' "
        "is outside the node_time of type 'leaf', which has 12 entries.",
    )


def test_uniform_checks_the_drawn_neighbours_not_the_whole_stretch():
    draws = hub_draws()
    hub = 150
    position = min({1, 2, 3, 4, 5} - set(draws[hub]))
    # Then a call that leaves that hub out, which a later draw could take.
    calls = [hub_call(), hub_call(seeds=100)]
    valid = _native.Sampler(**hubs())
    expected = [outcome(valid, call) for call in calls]
    for num_threads in THREADS:
        # An admissible neighbour without a time that no draw takes: nothing refuses it, and
        # the calls are those of the graph where it has one.
        sampler = _native.Sampler(**hubs([(hub, position)]), num_threads=num_threads)
        for c, (call, want) in enumerate(zip(calls, expected)):
            assert_same(outcome(sampler, call), want, (num_threads, c))
        # Taken whole, the stretch is checked whole.
        assert outcome(sampler, hub_call(fan_out=8)) == outside(hub, position), num_threads


def test_uniform_refuses_a_drawn_neighbour_without_a_time_in_frontier_order():
    draws = hub_draws()

    def drawn_from(first):  # a hub at or after `first` that draws one of positions 1 .. 5
        hub = next(h for h in range(first, HUBS) if {1, 2, 3, 4, 5} & set(draws[h]))
        return hub, min({1, 2, 3, 4, 5} & set(draws[hub]))

    early, late = drawn_from(40), drawn_from(100)
    cases = [
        ("a drawn neighbour", [late], late),
        ("before a later node's probe", [early, (late[0], 6)], early),
        ("after an earlier node's probe", [(early[0], 6), late], (early[0], 6)),
    ]
    for name, bad, (hub, position) in cases:
        for num_threads in THREADS:
            sampler = _native.Sampler(**hubs(bad), num_threads=num_threads)
            where = (name, num_threads)
            assert outcome(sampler, hub_call()) == outside(hub, position), where
            # The generator is where the draws of the hubs before the refused one leave it.
            stream = MT19937Stream(42)
            for _ in range(3 * hub):
                stream.next()
            nodes = sampler.sample(**hub_call(seeds=1))[2]["leaf"].tolist()
            assert nodes == floyd_positions(stream, 8, 3), where


@pytest.mark.parametrize("num_threads", THREADS[1:], ids=lambda n: f"{n}-threads")
def test_uniform_random_graphs_and_calls_at_every_thread_count(num_threads):
    compared = failed = 0
    for g, (graph, calls) in enumerate(CASES):
        one = _native.Sampler(**graph)
        many = _native.Sampler(**graph, num_threads=num_threads)
        for c, call in enumerate(calls):
            call = dict(call, temporal_strategy="uniform")
            expected = outcome(one, call)
            assert_same(outcome(many, call), expected, (g, c))
            compared += 1
            failed += isinstance(expected[0], type)
    assert compared - failed > 100 and failed > 20, (compared, failed)


def test_uniform_is_reproducible_at_every_thread_count():
    graph = big_shop()
    results = [
        _native.Sampler(**graph, num_threads=n).sample(**shop_call("uniform")) for n in (1, 2, 8)
    ]
    last = _native.Sampler(**graph).sample(**shop_call("last"))
    for result in results[1:]:
        for got, want in zip(result, results[0]):
            assert all(np.array_equal(got[k], want[k]) for k in want)
    # Uniform draws are not the latest ones, and never later than the seed's time.
    assert not np.array_equal(results[0][2]["txn"], last[2]["txn"])
    nodes, batch = results[0][2], results[0][3]
    seed_time = shop_call()["seed_time"]
    assert np.all(big_shop()["node_time"]["txn"][nodes["txn"]] <= seed_time[batch["txn"]])


@pytest.mark.parametrize(
    "strategy, num_threads, edge_ids",
    [("last", 3, False), ("uniform", 3, False), ("last", 3, True), ("last", 1, True)],
)
def test_memory_kept_between_calls_follows_the_last_call(strategy, num_threads, edge_ids):
    # The threads' lists and tables, and the edge id lists, stay for the next call (a training
    # loop's calls are alike), but a large call followed by a small one must not leave the
    # large call's memory behind.
    sampler = _native.Sampler(**big_shop(), num_threads=num_threads)
    call = dict(shop_call(strategy), return_edge_ids=edge_ids)
    seeds = {
        "seed_node": np.tile(call["seed_node"], 40),
        "seed_time": np.tile(call["seed_time"], 40),
    }
    large = dict(shop_call(strategy, fan_outs=(-1, -1, -1)), return_edge_ids=edge_ids, **seeds)
    small = dict(call, seed_node=call["seed_node"][:3], seed_time=call["seed_time"][:3])
    sampler.sample(**large)
    after_large = sampler._kept_bytes()
    sampler.sample(**large)
    # Which thread grows which table varies from call to call, and with it each thread's share.
    assert after_large / 2 < sampler._kept_bytes() < 2 * after_large, "kept for a call alike"
    sampler.sample(**small)
    after_small = sampler._kept_bytes()
    # (At one thread only the edge ids are kept: the plain loop's state is the sampler's own.)
    assert after_large > (16 if num_threads > 1 else 2) * 2**20
    assert after_small < after_large / 8, (after_large, after_small)
    # So does a small call that asks for no edge ids: it uses none of the id lists.
    sampler.sample(**large)
    sampler.sample(**dict(small, return_edge_ids=False))
    assert sampler._kept_bytes() < after_large / 8
    # A failed call ends the same way.
    sampler.sample(**large)
    with pytest.raises(RuntimeError, match="Invalid entity table"):
        sampler.sample(**dict(small, entity_table="nobody"))
    assert sampler._kept_bytes() < after_large / 8


@pytest.mark.parametrize(
    "strategy, options",
    [("last", {}), ("last", {"edge_index": True, "return_edge_ids": True}), ("uniform", {})],
    ids=["whole", "whole-edge-index-ids", "pass-by-pass"],
)
def test_results_held_by_the_caller_are_never_written_again(strategy, options):
    # The large arrays of a threaded call take memory that arrays of earlier calls gave back:
    # a result still held must not be handed out again, nor freed with its sampler. (Every
    # neighbour, 'uniform' included, draws nothing: the later calls can be checked alone.)
    graph = big_shop()
    call = shop_call(strategy, fan_outs=(-1, -1, -1))
    call = dict(
        call, seed_node=np.tile(call["seed_node"], 10), seed_time=np.tile(call["seed_time"], 10)
    )
    sampler = _native.Sampler(**graph, num_threads=3)
    held = sampler.sample(**call, **options)
    expected = tuple({k: v.copy() for k, v in d.items()} for d in held)
    assert max(v.nbytes for d in held for v in d.values()) > 2**17  # large enough to be pooled
    reversed_call = dict(call, seed_node=call["seed_node"][::-1], seed_time=call["seed_time"][::-1])
    for _ in range(3):
        sampler.sample(**call, **options)  # let go of at once, their memory kept
        later = sampler.sample(**reversed_call, **options)
    del sampler
    assert_same(held, expected, "held")
    assert any(not np.array_equal(a[k], b[k]) for a, b in zip(later, held) for k in a), (
        "the later calls differ"
    )
    assert_same(later, outcome(_native.Sampler(**graph), dict(reversed_call, **options)), "later")
    # They are NumPy's own arrays, as the module's are, also where NumPy reallocates them.
    assert all(v.flags.owndata and v.base is None for d in later for v in d.values())
    array = later[0]["txn__by__customer"]  # rows, or the (2, E) edge_index
    before = array.ravel().copy()
    array.resize(3 * array.size, refcheck=False)
    assert np.array_equal(array[: before.size], before) and not array[before.size :].any()


def test_a_call_whose_runs_multiply_with_every_hop():
    # Two edge types from a node type to itself: every hop doubles the runs of its frontier,
    # empty or not. Twenty hops of a call that reaches the end of a 4-node path in three must
    # cost what its nodes cost, not what 2**20 runs would.
    graph = dict(
        node_types=["n"],
        edge_types=[("n", "a", "n"), ("n", "b", "n")],
        colptr={k: np.array([0, 0, 1, 2, 3]) for k in ("n__a__n", "n__b__n")},
        row={k: np.array([0, 1, 2]) for k in ("n__a__n", "n__b__n")},
        node_time={},
        seed=3,
    )
    call = dict(
        num_neighbors={"n__a__n": [-1] * 20, "n__b__n": [-1] * 20},
        sampling_time_offsets={},
        entity_table="n",
        seed_node=np.array([3, 2, 3]),
        seed_time=np.array([], dtype=np.int64),
    )
    native = _native.Sampler(**graph, num_threads=8)
    assert_same(outcome(native, call), outcome(velmora.NeighborSampler(**graph), call), "path")
    assert native._kept_bytes() < 2**20


THREADS_BEYOND_THE_CPUS = r"""
import resource, sys
import numpy as np
import velmora
from velmora_gnn import _native

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

rng = np.random.default_rng(5)
nodes, degree = 2000, 8
colptr = np.arange(0, nodes * degree + 1, degree)
row = np.sort(rng.integers(0, nodes, (nodes, degree)), axis=1).reshape(-1)
graph = dict(node_types=["n"], edge_types=[("n", "to", "n")], colptr={"n__to__n": colptr},
             row={"n__to__n": row}, node_time={"n": np.arange(nodes)}, seed=4)
seeds = rng.integers(0, nodes, 3000)
calls = [dict(temporal_strategy=strategy, return_edge_ids=ids)
         for strategy in ("last", "uniform") for ids in (False, True)]
def results(sampler):
    return [[{k: v.tolist() for k, v in part.items()}
             for part in sampler.sample({"n__to__n": [3, 2]}, {}, "n", seeds,
                                        np.full(seeds.size, nodes), **more)]
            for more in calls]
expected = results(_native.Sampler(**graph, num_threads=4))
# Room for the test's own needs, not for a million threads' state: a sampler that made it
# fails with MemoryError instead of taking the machine's memory.
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, resource.RLIM_INFINITY))
before = peak()
sampler = _native.Sampler(**graph, num_threads=int(sys.argv[1]))
assert sampler.num_threads == int(sys.argv[1])
assert results(sampler) == expected
print(peak() - before)
"""


def test_threads_beyond_the_cpus_cost_nothing():
    # A sampler never runs more threads than the process has CPUs: asking for a million must
    # not make a million threads' lists and tables. In a fresh process, so that the peak of its
    # resident memory is this test's alone.
    run = subprocess.run(
        [sys.executable, "-c", THREADS_BEYOND_THE_CPUS, str(10**6)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) < 64 * 2**20, "bytes of peak memory added"


@pytest.mark.parametrize("num_threads", [64, 10**5], ids=lambda n: f"{n}-threads")
def test_threads_beyond_the_cpus_give_the_same_results_and_keep_as_little(num_threads):
    rng = np.random.default_rng(8)

    def pick(lo, hi):
        return int(rng.integers(lo, hi + 1))

    graph = random_graph(pick, max_nodes=80, max_degree=12)
    calls = [random_call(pick, graph, max_fan_out=6, max_hops=4, max_seeds=400) for _ in range(6)]
    # As many threads as can run: what more threads than that may keep.
    cpus = len(os.sched_getaffinity(0))
    many = _native.Sampler(**graph, num_threads=num_threads)
    few = _native.Sampler(**graph, num_threads=cpus)
    for i, call in enumerate(calls):
        for strategy in ("last", "uniform"):
            more = dict(call, temporal_strategy=strategy)
            assert_same(outcome(many, more), outcome(few, more), (i, strategy))
    assert many._kept_bytes() <= 2 * few._kept_bytes() + 2**16


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda g: _native.Sampler(**g, num_threads=0), "num_threads must be at least 1, not 0."),
        (
            lambda g: _native.Sampler(**g).sample(**shop_call("latest")),
            "temporal_strategy must be 'last' or 'uniform', not 'latest'.",
        ),
    ],
    ids=["no-threads", "unknown-strategy"],
)
def test_refused_options(make, error):
    with pytest.raises(ValueError, match=error):
        make(big_shop())


# ---------------------------------------------------------------------------------------------
# Python threads and fork.


def test_two_python_threads_sample_at_once_on_two_samplers():
    graph = big_shop()
    calls = [shop_call(fan_outs=(-1, -1, 30)) for _ in range(6)]
    expected = [_native.Sampler(**graph).sample(**c) for c in calls[:2]]
    spans, results = {}, {}
    start_together = threading.Barrier(2)

    def work(name):
        sampler = _native.Sampler(**graph, num_threads=2)
        spans[name], results[name] = [], []
        start_together.wait()
        for call in calls:
            start = time.perf_counter()
            results[name].append(sampler.sample(**call))
            spans[name].append((start, time.perf_counter()))

    threads = [threading.Thread(target=work, args=(n,)) for n in "ab"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in "ab":
        for got, want in zip(results[name], expected):
            for a, b in zip(got, want):
                assert all(np.array_equal(a[k], b[k]) for k in b)
    # The interpreter lock is let go of while a call samples, so some call of one thread ran
    # while a call of the other was running (with the lock held throughout, none could start).
    assert any(s < f and t < e for s, e in spans["a"] for t, f in spans["b"])


def test_fork_after_a_call_then_calls_in_the_child():
    graph = big_shop()
    call = shop_call("uniform")
    reference = _native.Sampler(**graph)
    reference.sample(**call)
    expected = [reference.sample(**call) for _ in range(2)]
    sampler = _native.Sampler(**graph, num_threads=4)
    sampler.sample(**call)  # the pool now exists
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # a multi-threaded parent
        pid = os.fork()
    if pid == 0:  # the child: its own threads, the same generator position
        code = 1
        try:
            got = [sampler.sample(**call) for _ in range(2)]
            code = (
                0
                if all(
                    all(np.array_equal(a[k], b[k]) for k in b)
                    for g, e in zip(got, expected)
                    for a, b in zip(g, e)
                )
                else 2
            )
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the child hung in its calls")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's pool is unharmed, and its generator where it was before the fork.
    for a, b in zip(sampler.sample(**call), expected[0]):
        assert all(np.array_equal(a[k], b[k]) for k in b)


def test_the_loader_samples_with_the_native_sampler_by_default(monkeypatch):
    from velmora_gnn import _sampling

    assert _sampling.SAMPLER is _native.Sampler
    graph = big_shop()
    arrays = _sampling.GraphArrays(
        graph["node_types"], graph["edge_types"], graph["colptr"], graph["row"], graph["node_time"]
    )
    call = shop_call()
    request = _sampling.SampleRequest("customer", call["num_neighbors"], {}, num_hops=3)
    native = _sampling.sample_subgraphs(arrays, request, call["seed_node"], call["seed_time"], 9)
    monkeypatch.setattr(_sampling, "SAMPLER", velmora.NeighborSampler)
    module = _sampling.sample_subgraphs(arrays, request, call["seed_node"], call["seed_time"], 9)
    assert_same(native, module, "loader")
