"""Generated graphs and calls that break every assumption the sampler could make.

Every case must end in a result that keeps the guarantees of a result (and, where the graph is
valid for the nodes that were expanded, the exact neighbours the rules select), or in an
ordinary Python exception. Afterwards the sampler must answer a fixed, non-random probe call
exactly as a fresh sampler over the same graph does.

The number of examples per test is VELMORA_FUZZ_EXAMPLES (default 100); a long run:
    VELMORA_FUZZ_EXAMPLES=20000 python -m pytest tests/test_fuzz.py
"""

import os
import re

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from result_guarantees import check_guarantees, edge_type_key, levels

import velmora

EXAMPLES = int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "100"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

ORDINARY = (
    RuntimeError,
    IndexError,
    KeyError,
    TypeError,
    ValueError,
    UnicodeDecodeError,
    OverflowError,
)

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
EXTREMES = [
    INT64_MIN,
    INT64_MIN + 1,
    -(2**31) - 1,
    -1,
    2**31 - 1,
    2**31,
    2**32,
    2**62,
    INT64_MAX - 1,
    INT64_MAX,
]


def int64s(low=-2, high=6):
    """Mostly small integers, now and then one at or near the ends of the int64 range."""
    return st.sampled_from([False] * 5 + [True]).flatmap(
        lambda extreme: st.sampled_from(EXTREMES) if extreme else st.integers(low, high)
    )


# Node type names: mostly plain, rarely bytes (taken byte for byte), not UTF-8, or non-ASCII.
NAMES = st.one_of(st.sampled_from(["a", "b", "c"]) for _ in range(12)) | st.sampled_from(
    [b"a", b"\xff", "\u00e9"]
)
ANCHOR = "anchor"
ANCHOR_KEY = "anchor__link__anchor"


def text(name):
    return name.decode("utf-8", "replace") if isinstance(name, bytes) else name


def encoded(name):
    return name if isinstance(name, bytes) else name.encode()


def rarely(draw):
    # Shrinks towards the common case, the first element.
    return draw(st.sampled_from([False] * 7 + [True]))


def corrupt(draw, values):
    """Mostly leaves `values` alone; sometimes overwrites an entry (with a value just out of
    range, a negative one or an int64 extreme) or cuts the list short."""
    values = list(values)
    if values and draw(st.sampled_from([False] * 3 + [True])):
        values[draw(st.integers(0, len(values) - 1))] = draw(
            st.sampled_from([len(values), len(values) + 1, -1, 5] + EXTREMES)
        )
    if rarely(draw):
        values = values[: draw(st.integers(0, len(values)))]
    return values


VALID_FORMS = ("int64", "list", "strided", "big-endian")
REFUSED_FORMS = ("float", "int32", "2-D", "scalar")


def as_array(draw, values, *, valid=VALID_FORMS, refused=REFUSED_FORMS):
    """`values` in one of the forms a caller may hand in, mostly plain int64: the valid forms
    read as the same int64 values, the refused ones (drawn rarely) are errors."""
    form = draw(st.sampled_from(refused if rarely(draw) else ("int64",) * 3 + valid))
    if form == "list":
        return list(values)
    array = np.array(values, dtype=np.int64)
    if form == "strided":
        wide = np.zeros(2 * len(values), dtype=np.int64)
        wide[::2] = array
        return wide[::2]
    if form == "big-endian":
        return array.astype(">i8")
    if form == "float":
        return array.astype(np.float64)
    if form == "int32":
        return array.astype(np.int32)
    if form == "2-D":
        return array.reshape(1, -1)
    if form == "scalar":
        return np.int64(values[0]) if values else None
    return array


def with_anchor(draw, node_types, edge_types, colptr, row, node_time):
    """The graph as construct() takes it, with the anchor: a valid three-node cycle that no
    generated name can reach, for the probe call. Every array but the anchor's is handed in
    in a drawn form."""
    graph = dict(
        node_types=node_types + [ANCHOR],
        edge_types=edge_types + [(ANCHOR, "link", ANCHOR)],
        colptr=colptr,
        row=row,
        node_time=node_time,
        seed=draw(st.integers(-(2**31), 2**31 - 1)),
    )
    colptr[ANCHOR_KEY], row[ANCHOR_KEY] = [0, 1, 2, 3], [1, 2, 0]
    if node_time:
        node_time[ANCHOR] = [0, 1, 2]
    graph["forms"] = {
        (kind, key): as_array(draw, values) if ANCHOR not in key else values
        for kind in ("colptr", "row", "node_time")
        for key, values in graph[kind].items()
    }
    return graph


@st.composite
def broken_arrays(draw):
    """One node type and edge type, well named, over arrays that break the CSC layout: colptr
    too short, decreasing or past the end of row, row ids outside the node range and the node
    times, times in any order."""
    size = draw(st.integers(0, 5))
    odd = st.sampled_from([-1, size, size + 1, 2**31, 2**32] + EXTREMES)
    if draw(st.booleans()):
        degrees = draw(st.lists(st.integers(0, 3), min_size=size, max_size=size))
        pointers = np.concatenate([[0], np.cumsum(degrees, dtype=np.int64)]).tolist()
        pointers = corrupt(draw, pointers)
    else:
        pointers = draw(st.lists(st.one_of(st.integers(0, 6), odd), max_size=size + 2))
    in_range = st.integers(0, max(size - 1, 0))
    ids = draw(
        st.lists(
            st.sampled_from([False] * 3 + [True]).flatmap(lambda out: odd if out else in_range),
            max_size=max(pointers + [0]) if max(pointers + [0]) < 12 else 8,
        )
    )
    node_time = {}
    if draw(st.booleans()):
        node_time["a"] = draw(
            st.lists(int64s(-5, 20), min_size=max(size - 1, 0), max_size=size + 1)
        )
    return with_anchor(
        draw, ["a"], [("a", "r", "a")], {"a__r__a": pointers}, {"a__r__a": ids}, node_time
    )


@st.composite
def graphs(draw):
    node_types = draw(st.lists(NAMES, max_size=3))
    edge_types = draw(st.lists(st.tuples(NAMES, st.sampled_from(["r", "s"]), NAMES), max_size=3))
    sizes = {
        text(name): draw(st.integers(0, 4))
        for name in node_types + [part for e in edge_types for part in (e[0], e[2])]
    }

    node_time = {}
    for name in dict.fromkeys(text(n) for n in node_types):
        if draw(st.booleans()):
            times = draw(st.lists(int64s(-5, 20), min_size=sizes[name], max_size=sizes[name]))
            node_time[name] = corrupt(draw, times)

    colptr, row = {}, {}
    for source, relation, destination in edge_types:
        key = edge_type_key((text(source), relation, text(destination)))
        if key in colptr:
            continue
        degrees = draw(
            st.lists(
                st.integers(0, 3),
                min_size=sizes[text(destination)],
                max_size=sizes[text(destination)],
            )
        )
        pointers = np.concatenate([[0], np.cumsum(degrees, dtype=np.int64)]).tolist()
        ids = draw(
            st.lists(
                st.integers(0, max(sizes[text(source)] - 1, 0)),
                min_size=pointers[-1],
                max_size=pointers[-1],
            )
        )
        times = node_time.get(text(source))
        if times is not None and draw(st.sampled_from([True] * 3 + [False])):
            # Each neighbourhood in order of time, as temporal sampling requires.
            def time_of(node):
                return times[node] if node < len(times) else 0

            for begin, end in zip(pointers, pointers[1:]):
                ids[begin:end] = sorted(ids[begin:end], key=time_of)
        colptr[key], row[key] = corrupt(draw, pointers), corrupt(draw, ids)

    graph = with_anchor(draw, node_types, edge_types, colptr, row, node_time)
    if rarely(draw):
        graph["forms"][("colptr", draw(st.sampled_from(["nope", ("a", "r", "a"), b"a__r__a"])))] = [
            0
        ]
    if rarely(draw) and len(colptr) > 1:
        del graph["forms"][("row", draw(st.sampled_from(sorted(set(colptr) - {ANCHOR_KEY}))))]
    return graph


def construct(graph):
    arguments = {kind: {} for kind in ("colptr", "row", "node_time")}
    for (kind, key), value in graph["forms"].items():
        arguments[kind][key] = value
    return velmora.NeighborSampler(
        graph["node_types"], graph["edge_types"], **arguments, seed=graph["seed"]
    )


def fan_outs(draw, hops):
    values = draw(st.lists(int64s(-2, 4), min_size=hops, max_size=hops))
    return as_array(draw, corrupt(draw, values), refused=("float", "int32", "2-D"))


def windows(draw, hops):
    """A window table of `hops` rows in any accepted form, or in a refused one."""
    bound = int64s(-6, 6)
    rows = [[draw(st.one_of(st.none(), bound)), draw(bound)] for _ in range(hops)]
    refused = ["float", "beyond int64", "None end", "1-D", "3 columns", "empty"]
    form = draw(
        st.sampled_from(
            refused if rarely(draw) else ["object", "nested", "tuples", "int64", "numpy scalars"]
        )
    )
    if form == "nested":
        return rows
    if form == "tuples":
        return tuple(tuple(r) for r in rows)
    if form == "numpy scalars":
        return [
            [None if s is None else np.int64(s), np.int32(max(min(e, 2**31 - 1), -(2**31)))]
            for s, e in rows
        ]
    if form == "beyond int64":
        return [[s, 2**63] for s, _ in rows]
    if form == "None end":
        return [[s, None] for s, _ in rows]
    plain = [[0 if s is None else s, e] for s, e in rows]
    if form == "int64":
        return np.array(plain, dtype=np.int64).reshape(hops, 2)
    if form == "float":
        return np.array(plain, dtype=np.float64).reshape(hops, 2)
    if form == "1-D":
        return np.array(plain, dtype=np.int64).reshape(-1)
    if form == "3 columns":
        return np.zeros((hops, 3), dtype=np.int64)
    if form == "empty":
        return np.zeros((0, 2), dtype=np.int64)
    return np.array(rows, dtype=object).reshape(hops, 2)


@st.composite
def requests(draw, graph):
    hops = draw(st.integers(0, 3))
    num_neighbors, offsets = {}, {}
    for key, source in {
        edge_type_key((text(s), r, text(d))): text(s) for s, r, d in reversed(graph["edge_types"])
    }.items():
        # Windows need node times of the source type; elsewhere they are drawn rarely.
        timed = source in graph["node_time"] or rarely(draw)
        kind = draw(st.sampled_from(["count", "count", "window", "window"] if timed else ["count"]))
        if rarely(draw):
            kind = draw(st.sampled_from(["both", "neither"]))
        if kind in ("count", "both"):
            num_neighbors[key] = fan_outs(draw, hops)
        if kind in ("window", "both"):
            offsets[key] = windows(draw, hops)
    if rarely(draw):
        num_neighbors[draw(st.sampled_from(["nope", ("a", "r", "a")]))] = [1]
    node_types = graph["node_types"]
    entity = draw(NAMES) if rarely(draw) else draw(st.sampled_from(node_types))
    count = draw(st.integers(0, 4))
    seed_node = as_array(
        draw,
        draw(st.lists(int64s(-1, 4), min_size=count, max_size=count)),
        valid=("strided", "big-endian"),
        refused=("float", "2-D"),
    )
    if not isinstance(seed_node, np.ndarray):
        seed_node = np.array([], dtype=np.int64)
    times = draw(st.sampled_from(["empty", "empty", "same", "same", "same", "other"]))
    length = {"empty": 0, "same": count, "other": draw(st.integers(0, 5))}[times]
    seed_time = np.array(
        draw(st.lists(int64s(-5, 25), min_size=length, max_size=length)), dtype=np.int64
    )
    return dict(
        num_neighbors=num_neighbors,
        sampling_time_offsets=offsets,
        entity_table=entity,
        seed_node=seed_node,
        seed_time=seed_time,
    )


def kind_of(message):
    """A message without its names and numbers, for the statistics of a run."""
    return re.sub(r"'[^']*'|-?\d+", "_", message)[:60]


def outcome(sampler, request):
    """The result, or the exception as (type, text); anything else than ORDINARY fails."""
    try:
        return sampler.sample(**request)
    except ORDINARY as error:
        return (type(error), str(error))


def same_outcome(first, second):
    if not isinstance(first, tuple) or len(first) != 6 or isinstance(first[0], type):
        return first == second
    if not (isinstance(second, tuple) and len(second) == 6 and not isinstance(second[0], type)):
        return False
    return all(
        list(a) == list(b) and all(np.array_equal(a[k], b[k]) for k in a)
        for a, b in zip(first, second)
    )


def probe(sampler, keys):
    """A non-random call that draws only along the anchor: every neighbour, two hops."""
    num_neighbors = {key: [0, 0] for key in keys}
    num_neighbors[ANCHOR_KEY] = [-1, -1]
    return outcome(
        sampler,
        dict(
            num_neighbors=num_neighbors,
            sampling_time_offsets={},
            entity_table=ANCHOR,
            seed_node=np.array([0, 2]),
            seed_time=np.array([5, 5]),
        ),
    )


def applies(graph):
    """Whether the guarantees of a result hold: unique types, both ends of every edge known."""
    names = [encoded(n) for n in graph["node_types"]]
    triples = [tuple(encoded(p) for p in (s, r, d)) for s, r, d in graph["edge_types"]]
    return (
        len(set(names)) == len(names)
        and len(set(triples)) == len(triples)
        and all(s in names and d in names for s, _, d in triples)
        and all(isinstance(n, str) for n in graph["node_types"])
    )


def hop_count(graph, request):
    counts = [0]
    for s, r, d in graph["edge_types"]:
        key = edge_type_key((text(s), r, text(d)))
        if key in request["num_neighbors"]:
            counts.append(np.asarray(request["num_neighbors"][key]).size)
        else:
            counts.append(len(request["sampling_time_offsets"][key]))
    return max(counts)


def check_selection(graph, request, result, num_hops):
    """Per hop, edge type and frontier node, in order: the neighbours the rules select.

    Exact for take-all, temporal and window selection over a time-sorted neighbourhood; for a
    random draw, k distinct positions of the neighbourhood."""
    rows, cols, nodes, batch, num_nodes, _ = result
    seed_node, seed_time = request["seed_node"].astype(np.int64), request["seed_time"]
    node_time = graph["node_time"]
    entity = text(request["entity_table"])
    if len(seed_time) > 0:
        seed_times = [int(t) for t in seed_time]
    elif entity in node_time and len(seed_node) > 0:
        seed_times = [node_time[entity][v] for v in seed_node]
    else:
        seed_times = []
    temporal_call = bool(node_time) and bool(seed_times)
    level = {t: levels(num_nodes[t]) for t in nodes}
    for s, r, d in graph["edge_types"]:
        s, d = text(s), text(d)
        key = edge_type_key((s, r, d))
        pointers, ids = graph["colptr"][key], graph["row"][key]
        times = node_time.get(s)
        temporal = temporal_call and times is not None
        counts = np.asarray(result[5][key])
        position = 0
        for hop in range(num_hops):
            edges_rows = rows[key][position : position + counts[hop]]
            edges_cols = cols[key][position : position + counts[hop]]
            position += counts[hop]
            window = None
            if key in request["num_neighbors"]:
                k = int(np.asarray(request["num_neighbors"][key]).astype(np.int64).reshape(-1)[hop])
            else:
                start, end = request["sampling_time_offsets"][key][hop][:2]
                window = (None if start is None else int(start), int(end))
            taken = 0
            for local in np.flatnonzero(level[d] == hop):
                v = int(nodes[d][local])
                b = int(batch[d][local])
                mine = edges_rows[edges_cols == local]
                got = nodes[s][mine].tolist()
                assert (
                    edges_cols[taken : taken + len(mine)] == local
                ).all()  # contiguous, in order
                taken += len(mine)
                if (window is None and k == 0) or (window is not None and not temporal):
                    assert got == []  # and the node's colptr is not even read
                    continue
                neighbourhood = ids[pointers[v] : pointers[v + 1]]
                if not temporal:
                    if k < 0 or k >= len(neighbourhood):
                        assert got == neighbourhood
                    else:
                        assert len(got) == k
                        assert all(got.count(w) <= neighbourhood.count(w) for w in got)
                    continue
                stamps = [times[w] if 0 <= w < len(times) else None for w in neighbourhood]
                if None in stamps or stamps != sorted(stamps):
                    continue  # refused or unchecked; the call succeeded, so it was not caught
                t = seed_times[b]
                if window is None:
                    admissible = [w for w, x in zip(neighbourhood, stamps) if x <= t]
                    want = (
                        admissible
                        if k < 0
                        else admissible[len(admissible) - min(k, len(admissible)) :]
                    )
                else:
                    low, high = window
                    want = [
                        w
                        for w, x in zip(neighbourhood, stamps)
                        if (low is None or x > t + low) and x <= t + high
                    ]
                assert got == want
            assert taken == len(edges_rows)


@FUZZ
@given(st.data())
def test_hostile_graphs_and_calls(data):
    check_graph_and_calls(data, data.draw(graphs()))


@FUZZ
@given(st.data())
def test_broken_graph_arrays(data):
    check_graph_and_calls(data, data.draw(broken_arrays()))


def check_graph_and_calls(data, graph):
    try:
        sampler = construct(graph)
    except ORDINARY as error:
        event(f"construction: {type(error).__name__}: {kind_of(str(error))}")
        return
    twin = construct(graph)  # same seed: fed the same calls, it must answer the same
    keys = list(
        dict.fromkeys(edge_type_key((text(s), r, text(d))) for s, r, d in graph["edge_types"])
    )
    for _ in range(data.draw(st.integers(1, 3))):
        request = data.draw(requests(graph))
        result = outcome(sampler, request)
        assert same_outcome(result, outcome(twin, request))
        event(
            "call: "
            + (
                f"{result[0].__name__}: {kind_of(result[1])}"
                if isinstance(result[0], type)
                else "result"
            )
        )
        if isinstance(result[0], type) or not applies(graph):
            continue
        num_hops = hop_count(graph, request)
        check_guarantees(
            result,
            [text(n) for n in graph["node_types"]],
            [(text(s), r, text(d)) for s, r, d in graph["edge_types"]],
            text(request["entity_table"]),
            request["seed_node"],
            num_hops,
        )
        check_selection(graph, request, result, num_hops)
        event("call: result checked in full")

    # Whatever the calls did, the sampler answers like a fresh one.
    answer = probe(sampler, keys)
    assert same_outcome(answer, probe(construct(graph), keys))
    if not isinstance(answer[0], type):
        rows, cols, nodes, batch, num_nodes, num_edges = answer
        assert nodes[ANCHOR].tolist() == [0, 2, 1, 0, 2, 1]
        assert batch[ANCHOR].tolist() == [0, 1, 0, 1, 0, 1]
        assert rows[ANCHOR_KEY].tolist() == [2, 3, 4, 5]
        assert cols[ANCHOR_KEY].tolist() == [0, 1, 2, 3]
        assert num_nodes[ANCHOR].tolist() == [2, 2, 2]
        assert num_edges[ANCHOR_KEY].tolist() == [2, 2]
