"""Smoke runs of the benchmarks of the native sampler's loops and thread counts, whose own
checks compare every configuration at 8 threads with one thread and the modes' loop with the
plain loop where both take the same edges: a quick run that passes keeps those figures honest."""

import sys
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"
sys.path.insert(0, str(BENCHMARKS))

import bench_loops  # noqa: E402
import bench_sample  # noqa: E402


def test_loops_benchmark_runs_and_its_checks_pass(capsys):
    assert bench_loops.main(["--quick"]) == 0
    out = capsys.readouterr().out
    for configuration in (
        "plain, uniform, 8 threads",
        "modes (edge times), last, 8 threads",
        "modes, disjoint=False, 8 threads",
        "modes, replace=True, 8 threads",
    ):
        assert configuration in out
    assert out.count("load average") == 3


def test_small_calls_at_threads_give_one_thread_s_results():
    # Raises SystemExit where 8 threads give other results than one, and AssertionError where
    # a result fails the module's checks.
    lines = bench_sample.scenario_small_threads(quick=True, threads=8)
    assert len(lines) == 1 + 4 * len(bench_sample.SMALL_CALLS)
