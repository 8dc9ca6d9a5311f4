"""A graph array rewritten by another thread while calls run.

Writing the graph during a call is the caller's error: a call may then return any result or
raise an error, but the process must not crash. NumPy lets the interpreter lock go while it
copies a large array, so a thread running `np.copyto` writes into the arrays a sampler reads
while a `sample` call runs on another thread. Each case runs in a subprocess for half a second
(longer if no call has met the invalid values yet), rewriting one array over and over between
valid values and values far outside the arrays they index; a read outside an array that a call
checks once and then reads again would crash it. velmora_gnn's threaded sampler runs the same
cases with several threads.
"""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(r"""
    import sys, threading, time
    import numpy as np
    import velmora

    target, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    rng = np.random.default_rng(0)
    sources, destinations, degree = 1 << 16, 1 << 14, 64
    key = "s__to__d"
    # Source node times are their ids, so sorted ids make time-sorted neighbourhoods.
    node_time = {"s": np.arange(sources, dtype=np.int64),
                 "d": np.zeros(destinations, dtype=np.int64)}
    row = np.sort(rng.integers(0, sources, (destinations, degree)), axis=1).reshape(-1)
    colptr = np.arange(0, destinations * degree + 1, degree, dtype=np.int64)
    # Seeds from the end of the row to its start, against the direction in which np.copyto
    # writes, so that every call crosses a copy in progress.
    seed_node = np.arange(destinations, dtype=np.int64)[::-1].copy()
    seed_time = rng.integers(0, sources, destinations)
    arrays = {"row": row, "colptr": colptr, "seed_node": seed_node}
    if mode == "random":
        node_time = {}
        seed_time = np.array([], dtype=np.int64)
    # Threads > 0: velmora_gnn's threaded sampler, whose calls let the interpreter lock go, so
    # that the writes run while its threads read.
    threads = int(sys.argv[4])
    arguments = (["d", "s"], [("s", "to", "d")], {key: colptr}, {key: row}, node_time)
    if threads:
        from velmora_gnn import _native
        sampler = _native.Sampler(*arguments, num_threads=threads)
    else:
        sampler = velmora.NeighborSampler(*arguments)
    if target == "seed_node":
        # Seeds timed by their own node times: seed ids index node_time.
        node_time["d"][:] = rng.integers(0, sources, destinations)
        seed_time = np.array([], dtype=np.int64)

    # Valid contents and contents far outside every array (positive and negative).
    victim = arrays[target]
    valid = victim.copy()
    invalid = valid + np.where(np.arange(valid.size) % 2 == 0, 1 << 40, -(1 << 40))
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            np.copyto(victim, invalid)
            np.copyto(victim, valid)

    num_neighbors, offsets = {key: np.array([8])}, {}
    if mode == "window":
        num_neighbors, offsets = {}, {key: np.array([[-(sources // 8), 0]])}
    writer = threading.Thread(target=rewrite)
    sys.setswitchinterval(1e-5)
    writer.start()
    results = errors = 0
    # Past the given time until a call has met the invalid contents: under the sanitizers a
    # call is slow enough that half a second may hold no more than a dozen, none of them
    # crossing a copy in progress.
    start = time.monotonic()
    while (elapsed := time.monotonic() - start) < seconds or (errors == 0 and elapsed < 60):
        try:
            sampler.sample(num_neighbors, offsets, "d", seed_node, seed_time)
            results += 1
        except RuntimeError:
            errors += 1
    stop.set()
    writer.join()
    print(results, errors)
""")


@pytest.mark.parametrize(
    "target, mode",
    [
        ("row", "latest"),
        ("row", "window"),
        ("colptr", "random"),
        ("seed_node", "latest"),
    ],
    ids=["row, latest-k", "row, windows", "colptr, random draws", "seed ids, their node times"],
)
@pytest.mark.parametrize("threads", [0, 4], ids=["module", "threaded sampler"])
def test_a_graph_rewritten_during_calls_gives_results_or_errors_never_a_crash(
    target, mode, threads
):
    if threads:
        pytest.importorskip("velmora_gnn._native")
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, target, mode, "0.5", str(threads)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    results, errors = map(int, run.stdout.split())
    assert results + errors > 0
    assert errors > 0  # the calls did meet the invalid contents
