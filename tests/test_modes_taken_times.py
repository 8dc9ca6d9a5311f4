"""The sampling modes' loop with node times checks that every neighbour a pass takes has a time,
also those that the cut's search never probed and that are not the ends of the stretch: a
taken neighbour without one is refused, with its position, at the first frontier node in
frontier order that takes one, at every thread count; one that no pass takes refuses nothing.

Each hub has the 12 leaves 0 .. 11 at times 0 .. 11, in time order, and every seed is at time
7: its admissible stretch is positions 0 .. 7, whose search probes 6, 9, 8 and 7, and whose
sortedness check reads 0 and 7 (with the latest 5: 3 and 7). An empty weighted edge type
sends every call to the modes' loop without changing what the others sample."""

import numpy as np
import pytest
from conftest import int64
from threaded_loop import every_call_threaded  # noqa: F401

_native = pytest.importorskip("velmora_gnn._native")

THREADS = [1, 8]
HUBS = 300  # three chunks of frontier nodes
LEAF_ID_WITHOUT_TIME = 12


def sampler(bad, num_threads):
    """The hubs, with the (hub, position) entries of `bad` set to a leaf id without a time."""
    row = np.tile(np.arange(12, dtype=np.int64), HUBS)
    for hub, position in bad:
        row[hub * 12 + position] = LEAF_ID_WITHOUT_TIME
    return _native.Sampler(
        ["hub", "leaf", "tag"],
        [("leaf", "to", "hub"), ("tag", "marks", "hub")],
        {
            "leaf__to__hub": np.arange(0, 12 * HUBS + 1, 12),
            "tag__marks__hub": np.zeros(HUBS + 1, dtype=np.int64),
        },
        {"leaf__to__hub": row, "tag__marks__hub": int64([])},
        {"hub": np.zeros(HUBS, dtype=np.int64), "leaf": np.arange(12)},
        42,
        num_threads,
        edge_weight={"tag__marks__hub": np.zeros(0)},
    )


def sample(s, fan_out, strategy, replace=False):
    try:
        return s.sample(
            {"leaf__to__hub": [fan_out], "tag__marks__hub": [0]},
            {},
            "hub",
            np.arange(HUBS),
            np.full(HUBS, 7),
            temporal_strategy=strategy,
            replace=replace,
        )
    except RuntimeError as error:
        return str(error)


def refusal(hub, position):
    return (
        f"Node id {LEAF_ID_WITHOUT_TIME} at position {hub * 12 + position} of the row of edge "
        "type 'leaf__to__hub' is outside the node_time of type 'leaf', which has 12 entries."
    )


# (strategy, fan-out, bad entries, the refused one): stretches taken whole, latest or all
# admissible; a bad entry outside what is taken refuses nothing.
WHOLE = {
    "latest 5, inside": ("last", 5, [(250, 4), (200, 5)], (200, 5)),
    "latest 5, before the latest": ("last", 5, [(200, 1), (200, 2)], None),
    "all admissible": ("last", -1, [(260, 3), (130, 1)], (130, 1)),
    "uniform, k above the stretch": ("uniform", 9, [(140, 2)], (140, 2)),
    "uniform, every admissible": ("uniform", -1, [(299, 5), (298, 1)], (298, 1)),
}


@pytest.mark.parametrize("case", WHOLE.values(), ids=WHOLE.keys())
@pytest.mark.parametrize("num_threads", THREADS)
def test_a_stretch_taken_whole_checks_every_neighbour(case, num_threads):
    strategy, fan_out, bad, refused = case
    got = sample(sampler(bad, num_threads), fan_out, strategy)
    if refused is not None:
        assert got == refusal(*refused)
        return
    want = sample(sampler([], num_threads), fan_out, strategy)
    assert not isinstance(got, str), got
    for part, expected in zip(got, want):
        assert part.keys() == expected.keys()
        for key in part:
            np.testing.assert_array_equal(part[key], expected[key], err_msg=key)


@pytest.mark.parametrize("replace", [False, True], ids=["distinct", "replace"])
def test_drawn_neighbours_without_times_are_refused_alike_at_every_thread_count(replace):
    # Every hub's unprobed inner positions 1 .. 5 lack times: a draw of 3 of the 8 admissible
    # misses them only by taking from 0, 6 and 7, so some hub's draw takes one.
    bad = [(hub, position) for hub in range(HUBS) for position in range(1, 6)]
    refusals = {sample(sampler(bad, n), 3, "uniform", replace) for n in THREADS}
    assert len(refusals) == 1
    (message,) = refusals
    assert message.startswith(f"Node id {LEAF_ID_WITHOUT_TIME} at position ")
    position = int(message.split()[5])
    assert 1 <= position % 12 <= 5
