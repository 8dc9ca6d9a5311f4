"""Build velmora's graph arrays from timestamped edge lists.

Relational data usually arrives as tables: one row per edge with a source id and a destination
id (a foreign key and the row it points to), and one timestamp per node. velmora wants, per edge
type, a compressed sparse column (CSC) adjacency over the destination nodes:

    the in-neighbours of destination node v are row[colptr[v]:colptr[v + 1]]

and, for temporal sampling, every such neighbourhood sorted by the source nodes' times (the
sampler finds the admissible neighbours by binary search over that order).

`to_csc` does this for one relation with the installed companion package: `velmora_gnn.to_csc`
orders the edges by (destination, source time) with one vectorised sort and counts the
destinations for `colptr`; here the edges are put in source id order first, so that ties in time
are broken by id. `build_graph` does it for every relation of a heterogeneous graph and returns
the keyword arguments of `velmora.NeighborSampler`. (`velmora_gnn.from_edge_lists` and
`velmora_gnn.from_tables` do all of this, and more, in one call.)

Run it to see a small example end to end:

    python examples/edge_list_to_csc.py
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

import velmora_gnn

Int64Array = NDArray[np.int64]
EdgeType = tuple[str, str, str]


def edge_type_key(edge_type: EdgeType) -> str:
    """The key that names an edge type in velmora's dictionaries: "src__rel__dst"."""
    src, rel, dst = edge_type
    return f"{src}__{rel}__{dst}"


def _as_ids(values: ArrayLike, name: str) -> Int64Array:
    """A one-dimensional int64 copy of integer ids, refusing floats and negative ids."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}.")
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    if not np.issubdtype(array.dtype, np.integer):
        # A float column (pandas turns an integer column with missing values into one) would
        # silently truncate; convert it yourself once the missing values are dealt with.
        raise ValueError(f"{name} must hold integer ids, not {array.dtype}.")
    if array.min() < 0:
        raise ValueError(f"{name} holds the negative id {array.min()}.")
    if array.dtype == np.uint64 and array.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name} holds the id {array.max()}, which does not fit in int64.")
    return array.astype(np.int64)


def to_int64_time(times: ArrayLike, unit: str = "s") -> Int64Array:
    """Timestamps as int64: integers unchanged, datetime64 values as counts of `unit` since the
    epoch (NumPy's units: "s", "ms", "D", ...).

    velmora compares times and window offsets as plain int64 numbers, so offsets must be given
    in the same unit: with unit="s", a window of the seven days before the seed is (-7 * 86400, 0).
    """
    array = np.asarray(times)
    if np.issubdtype(array.dtype, np.datetime64):
        if np.isnat(array).any():
            raise ValueError("times hold NaT; give every node a time.")
        return array.astype(f"datetime64[{unit}]").astype(np.int64)
    if array.size == 0:
        return np.zeros(array.shape, dtype=np.int64)
    if not np.issubdtype(array.dtype, np.integer):
        raise ValueError(f"times must be integers or datetime64 values, not {array.dtype}.")
    return array.astype(np.int64)


def to_csc(
    src: ArrayLike,
    dst: ArrayLike,
    num_dst: int,
    src_time: Optional[ArrayLike] = None,
) -> tuple[Int64Array, Int64Array]:
    """The CSC arrays `(colptr, row)` of one relation given as an edge list.

    Args:
        src: source node id of every edge (the neighbour that sampling reaches).
        dst: destination node id of every edge (the node whose neighbourhood it is), same length.
        num_dst: number of destination nodes; ids must lie in [0, num_dst). Destination nodes
            without edges get empty neighbourhoods.
        src_time: time of every source node, indexed by source node id (the `node_time` array
            of the source type), or None for a relation sampled without time.

    Returns:
        `colptr` of length num_dst + 1 and `row` of length len(src), both int64, such that the
        in-neighbours of destination node v are `row[colptr[v]:colptr[v + 1]]`. Within every
        neighbourhood the sources are ordered by (src_time, source id), or by source id alone
        without src_time. Breaking ties by id makes the arrays depend only on the set of
        edges, not on the order of the table's rows, so a sampler built from them gives the
        same samples whichever way the table was sorted. Repeated edges are kept.
    """
    src_ids = _as_ids(src, "src")
    dst_ids = _as_ids(dst, "dst")
    if src_ids.shape != dst_ids.shape:
        raise ValueError(f"src and dst differ in length: {src_ids.size} and {dst_ids.size}.")
    if num_dst < 0:
        raise ValueError(f"num_dst must not be negative, not {num_dst}.")
    if dst_ids.size and dst_ids.max() >= num_dst:
        raise ValueError(f"dst holds the id {dst_ids.max()}, but there are {num_dst} nodes.")

    times = None
    if src_time is not None:
        times = to_int64_time(src_time)
        if times.ndim != 1:
            raise ValueError(f"src_time must be one-dimensional, not of shape {times.shape}.")
        if src_ids.size and src_ids.max() >= times.size:
            raise ValueError(
                f"src holds the id {src_ids.max()}, but src_time has {times.size} entries."
            )

    # velmora_gnn.to_csc keeps the input order among edges of equal time (a stable sort), so
    # edges in source id order come out ordered by (time, id).
    by_id = np.argsort(src_ids, kind="stable")
    colptr, row, _ = velmora_gnn.to_csc(src_ids[by_id], dst_ids[by_id], num_dst, times)
    return colptr, row


def build_graph(
    num_nodes: Mapping[str, int],
    edges: Mapping[EdgeType, tuple[ArrayLike, ArrayLike]],
    node_time: Optional[Mapping[str, ArrayLike]] = None,
) -> dict[str, Any]:
    """The keyword arguments of `velmora.NeighborSampler` for a heterogeneous graph.

    Args:
        num_nodes: number of nodes of every node type; the keys, in order, become `node_types`.
        edges: per edge type (source type, relation, destination type), the pair of arrays
            (source ids, destination ids), one element per edge. The keys, in order, become
            `edge_types`. Add the reverse relation yourself where sampling should walk both
            ways: an edge is followed from its destination to its source only.
        node_time: optional time of every node, per node type (integers, or datetime64 values,
            which become seconds since the epoch). Neighbourhoods of relations whose source
            type has times are sorted by them.

    Returns:
        A dict with the keys node_types, edge_types, colptr, row and node_time:
        `velmora.NeighborSampler(**build_graph(...), seed=...)`.
    """
    times = {t: to_int64_time(v) for t, v in (node_time or {}).items()}
    for node_type, array in times.items():
        if node_type not in num_nodes:
            raise ValueError(f"node_time names the unknown node type {node_type!r}.")
        if array.shape != (num_nodes[node_type],):
            raise ValueError(
                f"node_time of {node_type!r} has shape {array.shape}, but the type has "
                f"{num_nodes[node_type]} nodes."
            )

    colptr: dict[str, Int64Array] = {}
    row: dict[str, Int64Array] = {}
    for edge_type, (src, dst) in edges.items():
        src_type, _, dst_type = edge_type
        for node_type in (src_type, dst_type):
            if node_type not in num_nodes:
                raise ValueError(
                    f"Edge type {edge_type} names the unknown node type {node_type!r}."
                )
        key = edge_type_key(edge_type)
        if key in colptr:
            # ("a__b", "c", "d") and ("a", "b__c", "d") both give "a__b__c__d"; the sampler
            # would make them share one adjacency.
            raise ValueError(f"Edge type {edge_type} has the key {key!r} of another edge type.")
        src_ids = _as_ids(src, f"source ids of {edge_type}")
        if src_ids.size and src_ids.max() >= num_nodes[src_type]:
            raise ValueError(
                f"Source ids of {edge_type} hold {src_ids.max()}, but {src_type!r} has "
                f"{num_nodes[src_type]} nodes."
            )
        colptr[key], row[key] = to_csc(src_ids, dst, num_nodes[dst_type], times.get(src_type))

    return {
        "node_types": list(num_nodes),
        "edge_types": list(edges),
        "colptr": colptr,
        "row": row,
        "node_time": times,
    }


def main() -> None:
    import velmora

    # Three tables as pandas would hand them over (df["column"].to_numpy()): customers,
    # products, and transactions, each with a time. A transaction links one customer to one
    # product; it is a node of its own so that its time bounds what a seed may see.
    customer_time = np.array(["2024-01-01", "2024-02-01"], dtype="datetime64[s]")
    product_time = np.array(["2023-06-01", "2023-07-01", "2023-08-01"], dtype="datetime64[s]")
    transaction_time = np.array(
        ["2024-03-05", "2024-03-01", "2024-03-09", "2024-03-02"], dtype="datetime64[s]"
    )
    transaction_customer = np.array([0, 0, 1, 0])
    transaction_product = np.array([2, 1, 1, 0])
    transaction_id = np.arange(4)

    graph = build_graph(
        num_nodes={"customer": 2, "transaction": 4, "product": 3},
        edges={
            # Sampling from a customer reaches its transactions, from a transaction its product.
            ("transaction", "made_by", "customer"): (transaction_id, transaction_customer),
            ("product", "bought_in", "transaction"): (transaction_product, transaction_id),
        },
        node_time={
            "customer": customer_time,
            "transaction": transaction_time,
            "product": product_time,
        },
    )
    for key in graph["colptr"]:
        print(f"{key}: colptr {graph['colptr'][key].tolist()}, row {graph['row'][key].tolist()}")

    sampler = velmora.NeighborSampler(**graph, seed=0)
    # Customer 0 as seen on 2024-03-04: the transaction of 03-05 lies in its future.
    seed_time = to_int64_time(np.array(["2024-03-04"], dtype="datetime64[s]"))
    # Hop 0: the two latest transactions of the customer up to its time; hop 1: their products.
    rows, cols, nodes, batch, num_sampled_nodes, num_sampled_edges = sampler.sample(
        num_neighbors={
            "transaction__made_by__customer": [2, 0],
            "product__bought_in__transaction": [0, 1],
        },
        sampling_time_offsets={},
        entity_table="customer",
        seed_node=np.array([0]),
        seed_time=seed_time,
    )
    for node_type, ids in nodes.items():
        print(f"sampled {node_type} ids: {ids.tolist()}")


if __name__ == "__main__":
    main()
