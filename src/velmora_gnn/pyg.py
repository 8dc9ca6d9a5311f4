"""A `Graph` from PyTorch Geometric's `HeteroData`.

torch_geometric is imported only by the functions that need it, so that importing velmora_gnn
needs NumPy alone.
"""

from __future__ import annotations

import warnings
from typing import Any, Dict, List

import numpy as np

from ._arrays import as_int64, as_time
from .build import from_edge_lists
from .graph import Graph


def _numpy_view(tensor: Any, name: str) -> np.ndarray:
    """A CPU tensor as NumPy without a copy (features stay shared with the HeteroData)."""
    if hasattr(tensor, "detach"):
        if tensor.device.type != "cpu":
            tensor = tensor.cpu()
        try:
            return tensor.detach().numpy()
        except TypeError:
            # bfloat16, the float8 types and the like: NumPy has no such dtype.
            raise TypeError(
                f"{name} has dtype {tensor.dtype}, which NumPy lacks, and a Graph holds NumPy "
                f"features: convert it (x.float()), or give the HeteroData itself to "
                f"NeighborLoader, which gathers it in its own dtype."
            ) from None
    return np.asarray(tensor)


def from_hetero_data(data: Any, time_attr: str = "time", *, warn_dropped: bool = True) -> Graph:
    """A `Graph` from a PyG `HeteroData`.

    Node types, edge types and their order are the HeteroData's. `data[edge_type].edge_index` is
    read as PyG stores it: row 0 the source ids, row 1 the destination ids, and sampling reaches
    a destination's sources, as PyG's own samplers do. `data[node_type][time_attr]`, where
    present, gives the node times (integer tensors or arrays, or datetime64 arrays); node types
    without it are untimed. `data[node_type].x`, where present, becomes the features, shared
    with the tensor (no copy) when it is on the CPU. `graph.edge_id` gives every edge's column
    in its `edge_index`, where its edge attributes are found.

    A Graph holds nothing else: other attributes (labels `y`, masks, `edge_attr`, ...) are left
    out, with a warning naming each of them unless `warn_dropped` is False. `NeighborLoader`
    given the HeteroData itself carries them all into its batches.

    Edge-level times (`time_attr` on an edge type) are refused: velmora orders and cuts
    neighbourhoods by the source nodes' times, so an edge time would be silently ignored.
    """
    for name in ("node_types", "edge_types", "node_stores"):
        if not hasattr(data, name):
            raise TypeError(
                f"data must be a torch_geometric HeteroData, not {type(data).__name__}."
            )
    num_nodes: Dict[str, int] = {}
    node_time: Dict[str, Any] = {}
    x: Dict[str, np.ndarray] = {}
    dropped: List[str] = []
    for node_type in data.node_types:
        store = data[node_type]
        count = store.num_nodes
        if count is None:
            raise ValueError(f"data[{node_type!r}] has no number of nodes: give it x or num_nodes.")
        num_nodes[node_type] = int(count)
        if time_attr in store:
            # Converted here so that an error names the attribute; datetime64 arrays keep
            # their values, and from_edge_lists reads the result without another copy.
            values, unit = as_time(store[time_attr], f"data[{node_type!r}].{time_attr}")
            node_time[node_type] = values if unit is None else values.view(f"datetime64[{unit}]")
        if "x" in store and store["x"] is not None:
            x[node_type] = _numpy_view(store["x"], f"data[{node_type!r}].x")
        carried = ("x", time_attr, "num_nodes")
        dropped += [f"data[{node_type!r}].{key}" for key in store.keys() if key not in carried]
    edges: Dict[Any, Any] = {}
    for edge_type in data.edge_types:
        store = data[edge_type]
        if time_attr in store:
            raise ValueError(
                f"data[{edge_type}] has edge times ({time_attr!r}); velmora samples "
                f"by node times only. Give the times to the source nodes instead."
            )
        if "edge_index" not in store:
            raise ValueError(
                f"data[{edge_type}] has no edge_index (a sparse adj_t is not read); "
                f"store the edges as edge_index."
            )
        edges[tuple(edge_type)] = as_int64(
            store["edge_index"], f"data[{edge_type}].edge_index", ndim=2
        )
        dropped += [f"data[{edge_type}].{key}" for key in store.keys() if key != "edge_index"]
    graph = from_edge_lists(edges, num_nodes, node_time, x)
    if dropped and warn_dropped:
        warnings.warn(
            f"from_hetero_data leaves out {', '.join(dropped)}: a Graph holds node features "
            f"(x), node times ({time_attr!r}) and edges only. graph.edge_id gives each edge's "
            f"column in edge_index, to look its attributes up; NeighborLoader given the "
            f"HeteroData itself carries every attribute into its batches.",
            UserWarning,
            stacklevel=2,
        )
    return graph
