"""Smoke runs of the benchmarks and the golden digest, so that CI keeps them working."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"
sys.path.insert(0, str(BENCHMARKS))

import bench_sample  # noqa: E402
import golden_digest  # noqa: E402


def test_quick_run_prints_every_figure(capsys):
    assert bench_sample.main(["--quick"]) == 0
    out = capsys.readouterr().out
    for scenario in (
        "[1. relational",
        "[2. time windows",
        "[3. homogeneous",
        "[4. small calls",
        "[4. in-cache graph",
        "[5. construction",
    ):
        assert scenario in out
    for figure in (
        "sampled edges per second",
        "ns per sampled edge",
        "calls per second",
        "peak memory of the calls",
        "resident growth over run",
        "random 8-byte read",
        "construction time",
        "memory added",
    ):
        assert figure in out
    # Every sampling scenario sampled something: a benchmark of empty calls measures nothing.
    blocks = re.findall(r"^\[(.*)\]\n  calls \d+, sampled edges (\d+)", out, re.MULTILINE)
    assert len(blocks) == 6
    for name, edges in blocks:
        assert int(edges) > 0 or "fixed cost" in name, name


@pytest.fixture(scope="module")
def small_relational():
    graph = bench_sample.relational_graph(200, 20, 2_000, seed=1)
    sampler = bench_sample.make_sampler(graph)
    rng = np.random.default_rng(0)
    seed_node, seed_time = bench_sample.seeds_at_times(graph, rng, 16)
    keys = [bench_sample.edge_key(e) for e in graph["edge_types"]]
    result = sampler.sample(
        {k: np.array([3, 2]) for k in keys}, {}, "customer", seed_node, seed_time
    )
    return graph, result, seed_node, seed_time


def test_result_check_accepts_a_real_result(small_relational):
    graph, result, seed_node, seed_time = small_relational
    bench_sample.check_result(graph, result, "customer", seed_node, seed_time, num_hops=2)


def _tampered(result, position, key, change):
    copy = tuple({k: v.copy() for k, v in d.items()} for d in result)
    change(copy[position][key])
    return copy


@pytest.mark.parametrize(
    "position, key, change",
    [
        pytest.param(
            0,
            "transaction__made_by__customer",
            lambda a: a.__setitem__(0, a[0] + 1000),
            id="row index out of range",
        ),
        pytest.param(
            3, "transaction", lambda a: a.__setitem__(slice(None), 0), id="edge joins two batches"
        ),
        pytest.param(2, "customer", lambda a: a.__setitem__(0, a[0] + 1), id="seed moved"),
        pytest.param(4, "product", lambda a: a.__setitem__(1, a[1] + 1), id="counts off"),
    ],
)
def test_result_check_catches_a_wrong_result(small_relational, position, key, change):
    graph, result, seed_node, seed_time = small_relational
    with pytest.raises(AssertionError):
        bench_sample.check_result(
            graph,
            _tampered(result, position, key, change),
            "customer",
            seed_node,
            seed_time,
            num_hops=2,
        )


def test_result_check_catches_a_neighbour_from_the_future(small_relational):
    graph, result, seed_node, seed_time = small_relational
    with pytest.raises(AssertionError):
        bench_sample.check_result(
            graph, result, "customer", seed_node, seed_time - 10**9, num_hops=2
        )


def test_golden_digest_is_unchanged():
    # The fingerprint of every result bit of a fixed set of calls. If a change of results is
    # intended, record the new digest in benchmarks/golden_digest.py (GOLDEN) and say why.
    run = subprocess.run(
        [sys.executable, str(BENCHMARKS / "golden_digest.py"), "--check"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert golden_digest.GOLDEN in run.stdout


def test_build_benchmark_quick_run_prints_every_figure(capsys):
    pytest.importorskip("pandas")
    import bench_build

    assert bench_build.main(["--quick"]) == 0
    out = capsys.readouterr().out
    for figure in (
        "np.argsort of the four edge types' keys, stable:",
        "default (not stable):",
        "1. from_edge_lists:",
        "2. from_tables (pandas):",
        "3. check_graph over",
    ):
        assert figure in out
    assert len(re.findall(r"\d+\.\d\dx the stable argsort", out)) == 2


def test_loader_benchmark_quick_run_prints_every_figure(capsys):
    pytest.importorskip("torch")
    import bench_loader

    assert bench_loader.main(["--quick"]) == 0
    out = capsys.readouterr().out
    for graph in ("[quickstart graph]", "[scenario 1 x"):
        assert out.count(graph) == 1, graph
    for figure in (
        "  sample ",
        "  gather ",
        "  rest (pack, batch) ",
        "  the three, one by one ",
        "  numpy take, same rows ",
    ):
        assert out.count(figure) == 2, figure
    # Batches per second with and without workers, on both graphs.
    assert len(re.findall(r"^  \| [02] \| [\d,.]+ \|", out, re.MULTILINE)) == 4


def test_link_loader_benchmark_quick_run_prints_every_figure(capsys):
    pytest.importorskip("torch_geometric")
    import bench_link_loader

    assert bench_link_loader.main(["--quick"]) == 0
    out = capsys.readouterr().out
    assert out.count("[scenario 1 x") == 1
    # Batches per second without and with workers, over batches that hold nodes and edges.
    rows = re.findall(r"^  \| ([02]) \| ([\d,.]+) \| [\d,]+ \| [\d.]+ \| ([\d,]+) \|", out, re.M)
    assert [row[0] for row in rows] == ["0", "2"]
    assert all(float(rate.replace(",", "")) > 0 and nodes != "0" for _, rate, nodes in rows)


@pytest.fixture(scope="module")
def link_batch():
    pytest.importorskip("torch_geometric")
    import bench_link_loader

    graph = bench_link_loader.make_graph(200, 20, 3_000, features=4)
    pairs, times = bench_link_loader.draw_pairs(graph, 6)
    batch = next(iter(bench_link_loader.make_loader(graph, pairs, times)))
    return bench_link_loader, graph, pairs, times, batch


def test_link_pairs_are_transactions_customers_and_products(link_batch):
    _, _, pairs, times, _ = link_batch
    from relational_graph import make_relational_graph

    shop = make_relational_graph(200, 20, 3_000, seed=0)
    made = zip(shop.transaction_customer, shop.transaction_product, shop.node_time["transaction"])
    drawn = zip(*pairs.tolist(), times.tolist())
    assert set(drawn) <= {tuple(int(v) for v in t) for t in made}


def test_link_batch_check_accepts_a_real_batch(link_batch):
    bench, graph, pairs, times, batch = link_batch
    bench.check_batch(graph, batch, pairs, times)


def _pair_store(batch):
    return batch["customer", "buys", "product"]


def _later_pairs(batch, times):
    # Every pair a day earlier, in the batch and in the inputs alike: only nodes from the
    # pairs' future can give it away.
    _pair_store(batch).edge_label_time -= 86_400
    return times - 86_400


LINK_TAMPERS = {
    "node later than its pair": _later_pairs,
    "label index out of range": lambda b, t: (
        _pair_store(b).edge_label_index[1].__setitem__(-1, b["product"].num_nodes)
    ),
    "positive is not its input pair": lambda b, t: (
        _pair_store(b).edge_label_index[0].__setitem__(0, b["customer"].num_nodes - 1)
    ),
    "negative labelled positive": lambda b, t: _pair_store(b).edge_label.__setitem__(-1, 1.0),
    "feature row of another node": lambda b, t: b["product"].x.__setitem__(0, -1.0),
}


@pytest.mark.parametrize("tamper", list(LINK_TAMPERS.values()), ids=list(LINK_TAMPERS))
def test_link_batch_check_catches_a_wrong_batch(link_batch, tamper):
    bench, graph, pairs, times, batch = link_batch
    copy = batch.clone()
    changed = tamper(copy, times)
    with pytest.raises(AssertionError):
        bench.check_batch(graph, copy, pairs, times if changed is None else changed)


def test_ddp_quick_run_loads_on_two_ranks(capsys):
    pytest.importorskip("torch")
    import bench_ddp

    rows = bench_ddp.main(["--quick"])
    out = capsys.readouterr().out
    assert "| ranks | workers per rank | batches/s (job)" in out
    assert "| ranks | workers | process | RSS | private | shared | anonymous | graph" in out
    assert [(r["ranks"], r["workers"]) for r in rows] == [(2, 1), (2, 0)]
    assert all(r["batches"] == 8 and r["edges_per_s"] > 0 for r in rows)
    # With a worker, each rank ran two processes, and the worker mapped the graph.
    assert rows[0]["processes"] == 4 and rows[0]["worker"]["graph_rss"] > 0
    assert "gloo between two ranks on the loopback interface" in out


def test_threads_quick_run_prints_every_figure(capsys):
    pytest.importorskip("velmora_gnn._native")
    import bench_threads

    assert bench_threads.main(["--quick"]) == 0
    out = capsys.readouterr().out
    for scenario in ("[1. relational", "[2. time windows", "[3. homogeneous"):
        assert scenario in out
    for figure in (
        "velmora.NeighborSampler",
        "velmora_gnn,  1 thread",
        "velmora_gnn,  2 threads",
        "from one core",
        "cores reading at once",
        "ns/edge / all-core read",
    ):
        assert figure in out


def test_build_comparison_quick_run_gives_a_ratio_per_scenario(capsys):
    # The same build on both sides: the ratios are near one, and every scenario has its row.
    import compare_builds

    assert compare_builds.main([sys.executable, sys.executable, "--quick", "--pairs", "2"]) == 0
    rows = [line.split() for line in capsys.readouterr().out.splitlines()[4:]]
    assert [row[0] for row in rows] == list(compare_builds.SCENARIOS)
    for row in rows:
        assert 0 < float(row[3]) < 10, row
