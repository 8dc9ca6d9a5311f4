"""A slow, plain-Python model of ``NeighborSampler.sample``, to compare the extension against.

It is written for clarity, not speed: Python lists and dicts, no binary searches (the time
filters test every neighbour), and its own MT19937 stream from NumPy, so nothing in it shares
code with the extension. It covers well-formed graphs only (ids in range, neighbourhoods of timed
source types sorted by time); the error paths are tested directly. Repeated entries of the type
lists and source types outside `node_types` behave as the README describes: a repeated node
type shares its nodes and runs its end-of-hop step once per entry, a repeated edge type is
expanded once per entry, and an unlisted source type is de-duplicated but never reported.
"""

import numpy as np


def edge_type_key(edge_type):
    src, rel, dst = edge_type
    return f"{src}__{rel}__{dst}"


class MT19937Stream:
    """The 32-bit outputs of std::mt19937 seeded with ``seed`` (taken modulo 2**32).

    NumPy's legacy seeding of MT19937 is the standard init_genrand seeding, so its raw outputs
    are those of std::mt19937.
    """

    def __init__(self, seed):
        self._bit_generator = np.random.MT19937(0)
        self._bit_generator._legacy_seeding(seed % 2**32)

    def next(self):
        return int(self._bit_generator.random_raw())


def floyd_positions(stream, degree, k):
    """The positions in [0, degree) that a draw of k takes, in the order it takes them."""
    if k < 0 or k >= degree:
        return list(range(degree))
    chosen = []
    for j in range(degree - k, degree):
        t = stream.next() % (j + 1)
        chosen.append(j if t in chosen else t)
    return chosen


class ModelSampler:
    def __init__(self, node_types, edge_types, colptr, row, node_time, seed=123):
        self.node_types = list(node_types)
        self.edge_types = [tuple(e) for e in edge_types]
        self.colptr = {k: [int(x) for x in v] for k, v in colptr.items()}
        self.row = {k: [int(x) for x in v] for k, v in row.items()}
        self.node_time = {k: [int(x) for x in v] for k, v in node_time.items()}
        self.stream = MT19937Stream(seed)

    def sample(self, num_neighbors, sampling_time_offsets, entity_table, seed_node, seed_time):
        seed_node = [int(x) for x in seed_node]
        seed_time = [int(x) for x in seed_time]
        keys = [edge_type_key(e) for e in self.edge_types]

        num_hops = 0
        for key in keys:
            table = num_neighbors[key] if key in num_neighbors else sampling_time_offsets[key]
            num_hops = max(num_hops, len(table))

        # Reference time of every seed; an empty list samples without time restriction.
        seed_times = []
        if self.node_time:
            if seed_time:
                seed_times = seed_time
            elif entity_table in self.node_time:
                seed_times = [self.node_time[entity_table][v] for v in seed_node]

        local_nodes = {t: [] for t in self.node_types}  # (batch, node id), by local index
        local_index = {t: {} for t in self.node_types}  # (batch, node id) -> local index
        frontier = {t: (0, 0) for t in self.node_types}
        for i, v in enumerate(seed_node):
            local_index[entity_table][(i, v)] = i
            local_nodes[entity_table].append((i, v))
        frontier[entity_table] = (0, len(seed_node))

        rows = {k: [] for k in keys}
        cols = {k: [] for k in keys}
        num_edges = {k: [] for k in keys}
        num_nodes = {t: [len(seed_node) if t == entity_table else 0] for t in self.node_types}

        for hop in range(num_hops):
            for edge_type, key in zip(self.edge_types, keys):
                src, _, dst = edge_type
                num_edges[key].append(0)
                times = self.node_time.get(src)
                temporal = times is not None and bool(seed_times)
                begin, end = frontier[dst]
                for i in range(begin, end):
                    batch, v = local_nodes[dst][i]
                    positions = list(range(self.colptr[key][v], self.colptr[key][v + 1]))

                    def time(p):
                        return times[self.row[key][p]]

                    if key in num_neighbors:
                        k = int(num_neighbors[key][hop])
                        if not temporal:
                            if k == 0:
                                taken = []
                            else:
                                drawn = floyd_positions(self.stream, len(positions), k)
                                taken = [positions[p] for p in drawn]
                        else:
                            admissible = [p for p in positions if time(p) <= seed_times[batch]]
                            if k == 0:
                                taken = []
                            elif k < 0:
                                taken = admissible
                            else:
                                taken = admissible[max(len(admissible) - k, 0) :]
                    else:
                        start_offset, end_offset = sampling_time_offsets[key][hop]
                        if not temporal:
                            taken = []
                        else:
                            t = seed_times[batch]
                            taken = [
                                p
                                for p in positions
                                if (start_offset is None or time(p) > t + int(start_offset))
                                and time(p) <= t + int(end_offset)
                            ]

                    for p in taken:
                        w = self.row[key][p]
                        pair = (batch, w)
                        index = local_index.setdefault(src, {})
                        if pair not in index:
                            index[pair] = len(index)
                            local_nodes.setdefault(src, []).append(pair)
                        rows[key].append(index[pair])
                        cols[key].append(i)
                        num_edges[key][-1] += 1

            for t in self.node_types:
                old_end = frontier[t][1]
                frontier[t] = (old_end, len(local_nodes[t]))
                num_nodes[t].append(len(local_nodes[t]) - old_end)

        def arrays(lists):
            return {name: np.array(values, dtype=np.int64) for name, values in lists.items()}

        nodes = {t: [w for _, w in local_nodes[t]] for t in self.node_types}
        batches = {t: [b for b, _ in local_nodes[t]] for t in self.node_types}
        return (
            arrays(rows),
            arrays(cols),
            arrays(nodes),
            arrays(batches),
            arrays(num_nodes),
            arrays(num_edges),
        )


RESULT_NAMES = ("rows", "cols", "nodes", "batch", "num_nodes", "num_edges")


def expected_result(rows, cols, nodes, batch, num_nodes, num_edges):
    """The six result dicts, from dicts of lists written out by hand."""
    return tuple(
        {name: np.array(values, dtype=np.int64) for name, values in part.items()}
        for part in (rows, cols, nodes, batch, num_nodes, num_edges)
    )


def assert_same_result(actual, expected):
    """Both are six dicts with the same keys in the same order and equal int64 arrays."""
    assert isinstance(actual, tuple) and len(actual) == 6
    for name, got, want in zip(RESULT_NAMES, actual, expected):
        assert list(got) == list(want), name
        for key in want:
            assert got[key].dtype == np.int64, (name, key)
            assert got[key].ndim == 1, (name, key)
            assert got[key].tolist() == want[key].tolist(), (name, key)


# ---------------------------------------------------------------------------------------------
# Random well-formed graphs and calls. `pick(lo, hi)` returns an integer in [lo, hi]; a NumPy
# generator or a hypothesis draw can stand behind it (hypothesis then shrinks towards lo).


# Times and offsets at the ends of the int64 range, where seed time + offset leaves it: the
# model adds Python integers, which is exactly the extension's rule for such windows.
INT64_EDGES = [-(2**63), -(2**63) + 1, -(2**62), -1, 0, 1, 2**62, 2**63 - 2, 2**63 - 1]


def _time(pick, extreme, lo, hi):
    return INT64_EDGES[pick(0, len(INT64_EDGES) - 1)] if extreme else pick(lo, hi)


def random_graph(pick, max_nodes=5, max_degree=4, repeats=False, extreme=False):
    """Constructor arguments of a graph whose timed neighbourhoods are sorted by time.

    With `repeats`, a node type or an edge type may be listed twice, and edge types may come
    from a type "x" that is not in `node_types`. With `extreme`, node times lie at the ends of
    the int64 range.
    """
    names = [f"t{i}" for i in range(pick(1, 3))]
    sizes = {t: pick(0, max_nodes) for t in names}
    node_time = {}
    for t in names:
        if pick(0, 1):
            times = [_time(pick, extreme, 0, 9) for _ in range(sizes[t])]
            node_time[t] = np.array(times, dtype=np.int64)
    sources = names
    if repeats and pick(0, 1):
        sizes["x"] = pick(0, max_nodes)
        sources = names + ["x"]
    edge_types, colptr, row = [], {}, {}
    for i in range(pick(0, 4)):
        src, dst = sources[pick(0, len(sources) - 1)], names[pick(0, len(names) - 1)]
        key = edge_type_key((src, f"r{i}", dst))
        edge_types.append((src, f"r{i}", dst))
        pointers, neighbours = [0], []
        for _ in range(sizes[dst]):
            degree = pick(0, max_degree) if sizes[src] else 0
            ids = [pick(0, sizes[src] - 1) for _ in range(degree)]
            if src in node_time:
                ids.sort(key=lambda w: node_time[src][w])
            neighbours += ids
            pointers.append(len(neighbours))
        colptr[key] = np.array(pointers, dtype=np.int64)
        row[key] = np.array(neighbours, dtype=np.int64)
    node_types = list(names)
    if repeats and pick(0, 1):
        node_types.insert(pick(0, len(node_types)), names[pick(0, len(names) - 1)])
    if repeats and edge_types and pick(0, 1):
        edge_types.insert(pick(0, len(edge_types)), edge_types[pick(0, len(edge_types) - 1)])
    return dict(
        node_types=node_types,
        edge_types=edge_types,
        colptr=colptr,
        row=row,
        node_time=node_time,
        seed=pick(-(2**31), 2**31 - 1),
    )


def random_call(pick, graph, max_fan_out=4, max_hops=3, max_seeds=4, extreme=False):
    """Arguments of a valid sample call: every list and window table has num_hops rows.

    With `extreme`, seed times and window offsets lie at the ends of the int64 range."""
    names = graph["node_types"]
    entity = names[pick(0, len(names) - 1)]
    size = _type_size(graph, entity)
    seeds = [pick(0, size - 1) for _ in range(pick(0, max_seeds))] if size else []
    seed_time = [_time(pick, extreme, 0, 12) for _ in seeds] if pick(0, 1) else []
    num_hops = pick(0, max_hops)
    num_neighbors, offsets = {}, {}
    for src, rel, dst in graph["edge_types"]:
        key = edge_type_key((src, rel, dst))
        if key in num_neighbors or key in offsets:
            continue  # a repeated edge type
        if src in graph["node_time"] and pick(0, 1):
            table = np.empty((num_hops, 2), dtype=object)
            for h in range(num_hops):
                start = None if pick(0, 2) == 0 else _time(pick, extreme, -6, 2)
                table[h] = [start, _time(pick, extreme, -3, 3)]
            offsets[key] = table.tolist() if num_hops and pick(0, 1) else table
        else:
            num_neighbors[key] = [pick(-1, max_fan_out) for _ in range(num_hops)]
    return dict(
        num_neighbors=num_neighbors,
        sampling_time_offsets=offsets,
        entity_table=entity,
        seed_node=np.array(seeds, dtype=np.int64),
        seed_time=np.array(seed_time, dtype=np.int64),
    )


def _type_size(graph, name):
    """Number of nodes of a type: from its times or the colptr of an edge type into it; a type
    with neither reads no array by node id, so any few ids will do."""
    if name in graph["node_time"]:
        return len(graph["node_time"][name])
    for src, rel, dst in graph["edge_types"]:
        if dst == name:
            return len(graph["colptr"][edge_type_key((src, rel, dst))]) - 1
    return 3
