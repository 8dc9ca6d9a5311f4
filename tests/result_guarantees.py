"""What every result of NeighborSampler.sample must satisfy, whatever graph and call made it.

Valid when every node type occurs once in node_types, every edge type once in edge_types, and
both ends of every edge type are node types of the sampler.
"""

import numpy as np


def edge_type_key(edge_type):
    source, relation, destination = edge_type
    return f"{source}__{relation}__{destination}"


def levels(num_sampled_nodes):
    """Per local index: 0 for a seed, h + 1 for a node first reached in hop h."""
    bounds = np.cumsum(num_sampled_nodes)
    return np.searchsorted(bounds, np.arange(bounds[-1]), side="right")


def check_guarantees(result, node_types, edge_types, entity_table, seed_node, num_hops):
    assert isinstance(result, tuple) and len(result) == 6
    rows, cols, nodes, batch, num_nodes, num_edges = result
    keys = [edge_type_key(edge_type) for edge_type in edge_types]
    for dictionary in (nodes, batch, num_nodes):
        assert list(dictionary) == list(node_types)
    for dictionary in (rows, cols, num_edges):
        assert list(dictionary) == keys
    for dictionary in result:
        for array in dictionary.values():
            assert isinstance(array, np.ndarray)
            assert array.dtype == np.int64 and array.ndim == 1
            assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata

    seed_node = np.asarray(seed_node, dtype=np.int64)
    num_seeds = len(seed_node)
    level = {}
    for node_type in node_types:
        size = len(nodes[node_type])
        assert len(batch[node_type]) == size
        assert len(num_nodes[node_type]) == num_hops + 1
        assert num_nodes[node_type].sum() == size
        assert (num_nodes[node_type] >= 0).all()
        if node_type == entity_table:
            assert num_nodes[node_type][0] == num_seeds
            np.testing.assert_array_equal(nodes[node_type][:num_seeds], seed_node)
            np.testing.assert_array_equal(batch[node_type][:num_seeds], np.arange(num_seeds))
        else:
            assert num_nodes[node_type][0] == 0
        assert ((batch[node_type] >= 0) & (batch[node_type] < max(num_seeds, 1))).all()
        # A global id occurs at most once per batch and node type.
        pairs = set(zip(batch[node_type].tolist(), nodes[node_type].tolist()))
        assert len(pairs) == size
        level[node_type] = levels(num_nodes[node_type])

    for (source, _, destination), key in zip(edge_types, keys):
        count = len(rows[key])
        assert len(cols[key]) == count
        assert len(num_edges[key]) == num_hops
        assert num_edges[key].sum() == count
        assert (num_edges[key] >= 0).all()
        source_locals, destination_locals = rows[key], cols[key]
        assert ((source_locals >= 0) & (source_locals < len(nodes[source]))).all()
        assert ((destination_locals >= 0) & (destination_locals < len(nodes[destination]))).all()
        np.testing.assert_array_equal(
            batch[source][source_locals], batch[destination][destination_locals]
        )
        # An edge of hop h expands a node first reached in hop h - 1 (a seed for hop 0) and
        # leads to a node reached no later than hop h.
        hop = np.repeat(np.arange(num_hops), num_edges[key])
        np.testing.assert_array_equal(level[destination][destination_locals], hop)
        assert (level[source][source_locals] <= hop + 1).all()
