"""The graph a sampler samples, read from the data it is given (a PyG `HeteroData` or `Data`,
a `(FeatureStore, GraphStore)` pair, or a `velmora_gnn.Graph`), and the data's id of every edge
position of that graph. PyG is imported by name, when the data is read: it is optional."""

from __future__ import annotations

import copy
import importlib
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np

from ._arrays import as_int64, as_time
from ._sampling import EdgeType
from .build import from_edge_lists
from .graph import Graph, edge_type_key

if TYPE_CHECKING:  # pragma: no cover
    from .sampler import VelmoraSampler

# The one node type and edge type a homogeneous `Data` is sampled as.
NODE = "node"
EDGE: EdgeType = (NODE, "to", NODE)


def _structure_of(data: Any, time_attr: Optional[str]) -> Graph:
    """The graph to sample from a HeteroData: its edges and node times. The loader slices the
    node attributes itself, so `x` is left out of it (and may be of any dtype)."""
    from .pyg import from_hetero_data

    structure = copy.copy(data)
    for t in data.node_types:
        if "x" in structure[t]:
            structure[t].num_nodes = data[t].num_nodes
            del structure[t]["x"]
    # An edge-level time attribute is refused by from_hetero_data.
    # Without time_attr the graph gets no node times: no attribute has the empty name.
    # The loader carries every other attribute itself, so nothing is dropped to warn about.
    return from_hetero_data(
        structure, time_attr=time_attr if time_attr is not None else "", warn_dropped=False
    )


def _pyg_data() -> Any:
    """torch_geometric.data, or None without PyG (imported by name: PyG is optional and has no
    type information)."""
    try:
        with warnings.catch_warnings():
            # PyG's own import warns about torch APIs it uses (torch.jit.script); that is not
            # the caller's to fix, and would be an error under -W error.
            warnings.simplefilter("ignore", DeprecationWarning)
            return importlib.import_module("torch_geometric.data")
    except ImportError:
        return None


def _has_pyg() -> bool:
    return _pyg_data() is not None


def _is_edge_level_time(data: Any, time_attr: Optional[str]) -> bool:
    """Whether `time_attr` names edge times of a HeteroData or Data (as PyG tells them)."""
    pyg = _pyg_data()
    if time_attr is None or pyg is None:
        return False
    if isinstance(data, pyg.HeteroData):
        on_nodes = any(time_attr in data[t] for t in data.node_types)
        on_edges = any(time_attr in data[e] for e in data.edge_types)
        if on_nodes and on_edges:
            raise ValueError(
                f"The time attribute {time_attr!r} holds both node-level and edge-level times; "
                f"give it to the nodes or to the edges."
            )
        return on_edges
    if isinstance(data, pyg.Data):
        return (
            time_attr in data and not data.is_node_attr(time_attr) and data.is_edge_attr(time_attr)
        )
    return False


def _data_structure(data: Any, time_attr: Optional[str]) -> Graph:
    """The graph to sample from a homogeneous `Data`: one node type, one edge type."""
    if "edge_index" not in data and ("adj_t" in data or "adj" in data):
        raise ValueError("data has no edge_index (a sparse adj_t is not read); store the edges.")
    num_nodes = data.num_nodes
    if num_nodes is None:
        raise ValueError("data has no number of nodes: give it x or num_nodes.")
    node_time: Dict[str, Any] = {}
    if time_attr is not None:
        if time_attr not in data:
            raise ValueError(f"time_attr={time_attr!r} is not an attribute of data.")
        if not data.is_node_attr(time_attr):
            raise ValueError(
                f"data.{time_attr} is an edge-level time; velmora samples by node times only. "
                f"Give the times to the source nodes instead."
            )
        values, unit = as_time(data[time_attr], f"data.{time_attr}")
        node_time[NODE] = values if unit is None else values.view(f"datetime64[{unit}]")
    # (A Data without edge_index has no edges, as PyG reads it.)
    edge_index = data.edge_index if "edge_index" in data else np.empty((2, 0), dtype=np.int64)
    edges = {EDGE: as_int64(edge_index, "data.edge_index", ndim=2)}
    return from_edge_lists(edges, {NODE: int(num_nodes)}, node_time)


def _stores_structure(
    feature_store: Any, graph_store: Any, time_attr: Optional[str]
) -> Tuple[Graph, Dict[EdgeType, Optional[np.ndarray]]]:
    """The graph to sample from a (FeatureStore, GraphStore) pair, and per edge type the
    graph store's position of every edge of the COO list it was read as (None where it is
    the position itself). A store without node or edge types is one of NODE and EDGE."""
    from torch_geometric.data import remote_backend_utils

    row, col, perm = graph_store.coo()
    if not isinstance(row, dict):  # a store without edge types answers with tensors
        row, col, perm = {None: row}, {None: col}, {None: perm}
    edges: Dict[EdgeType, Any] = {}
    positions: Dict[EdgeType, Optional[np.ndarray]] = {}
    for key in row:
        edge_type = EDGE if key is None else (key[0], key[1], key[2])
        edges[edge_type] = (as_int64(row[key], "row"), as_int64(col[key], "col"))
        order = None if perm is None else perm.get(key)
        positions[edge_type] = None if order is None else as_int64(order, "perm")
    homogeneous = list(row) == [None]
    attrs = feature_store.get_all_tensor_attrs()
    node_types: List[Any] = [None] if homogeneous else []
    for attr in attrs:
        if not homogeneous and attr.group_name not in node_types:
            node_types.append(attr.group_name)
    for key in [] if homogeneous else list(row):
        for t in (key[0], key[2]):
            if t not in node_types:
                node_types.append(t)
    num_nodes: Dict[str, int] = {}
    node_time: Dict[str, Any] = {}
    for t in node_types:
        name = NODE if t is None else t
        if t is None:
            num_nodes[name] = _homogeneous_num_nodes(feature_store, graph_store, attrs)
        else:
            num_nodes[name] = int(remote_backend_utils.num_nodes(feature_store, graph_store, t))
        if time_attr is not None and any(
            a.group_name == t and a.attr_name == time_attr for a in attrs
        ):
            times = feature_store.get_tensor(group_name=t, attr_name=time_attr, index=None)
            values, unit = as_time(times, f"the {time_attr!r} of {name!r} in the feature store")
            node_time[name] = values if unit is None else values.view(f"datetime64[{unit}]")
    if time_attr is not None and not node_time:
        raise ValueError(f"time_attr={time_attr!r} is not an attribute of the feature store.")
    return from_edge_lists(edges, num_nodes, node_time), positions


def _homogeneous_num_nodes(feature_store: Any, graph_store: Any, attrs: List[Any]) -> int:
    """The number of nodes of stores without node types: the size of an edge list, else the
    rows of a feature (PyG's remote_backend_utils reads node types only)."""
    for edge_attr in graph_store.get_all_edge_attrs():
        if edge_attr.size is not None:
            return int(edge_attr.size[0])
    for attr in attrs:
        size = feature_store.get_tensor_size(attr)
        if size is not None:
            return int(size[0])
    raise ValueError(
        "The number of nodes of the stores is unknown: give the edge index a size, or put a "
        "feature tensor of every node into the feature store."
    )


def structure_of(data: Any, time_attr: Optional[str]) -> Tuple[Graph, str, Any]:
    """(the graph to sample, the kind of `data`, the graph store's edge positions of a pair
    of stores). The kinds: "graph" (a velmora_gnn.Graph), "hetero" (HeteroData), "homo"
    (Data), "stores" and "homo_stores" (a (FeatureStore, GraphStore) pair, with node types or
    without)."""
    if isinstance(data, Graph):
        return data, "graph", None
    pyg = _pyg_data()
    if pyg is not None and isinstance(data, (tuple, list)) and len(data) == 2:
        feature_store, graph_store = data
        if isinstance(feature_store, pyg.FeatureStore) and isinstance(graph_store, pyg.GraphStore):
            graph, positions = _stores_structure(feature_store, graph_store, time_attr)
            kind = (
                "homo_stores"
                if list(positions) == [EDGE] and graph.node_types == [NODE]
                else "stores"
            )
            return graph, kind, positions
    if pyg is not None and isinstance(data, pyg.HeteroData):
        stores = [data[t] for t in data.node_types] + [data[e] for e in data.edge_types]
        if time_attr is not None and not any(time_attr in store for store in stores):
            raise ValueError(f"time_attr={time_attr!r} is not an attribute of data.")
        return _structure_of(data, time_attr), "hetero", None
    if pyg is not None and isinstance(data, pyg.Data):
        return _data_structure(data, time_attr), "homo", None
    raise TypeError(
        f"data must be a torch_geometric.data.HeteroData or Data, a (FeatureStore, "
        f"GraphStore) pair, or a velmora_gnn.Graph, not {type(data).__name__}."
    )


def _edge_ids_of(sampler: VelmoraSampler) -> Dict[EdgeType, Optional[np.ndarray]]:
    """Per edge type, the data's id of every position of the sampler's `row` (None where it
    is the position itself): `Graph.edge_id`, through the graph store's own order for a pair
    of stores."""
    graph = sampler.graph
    out: Dict[EdgeType, Optional[np.ndarray]] = {}
    for edge_type in graph.edge_types:
        e = (edge_type[0], edge_type[1], edge_type[2])
        key = edge_type_key(e)
        ids = graph.edge_id.get(key)
        num_edges = int(graph.row[key].shape[0])
        if ids is not None:
            ids = as_int64(ids, f"edge_id of {key!r}")
            if ids.shape != (num_edges,):
                raise ValueError(
                    f"edge_id of edge type {key!r} has shape {ids.shape}, but its row has "
                    f"{num_edges} entries: it needs one edge id per position of row."
                )
        order = (sampler.store_positions or {}).get(e)
        if order is not None:
            ids = order if ids is None else order[ids]
        moved = sampler._row_order.get(e)
        if moved is not None:  # the sampler's row reordered (by edge time)
            ids = moved if ids is None else ids[moved]
        if ids is not None and _is_identity(ids):
            ids = None
        out[e] = ids
    return out


def _is_identity(ids: np.ndarray, chunk: int = 1 << 20) -> bool:
    """ids == arange(len(ids)), a chunk at a time (no temporary the size of the graph)."""
    for start in range(0, ids.shape[0], chunk):
        part = ids[start : start + chunk]
        if not np.array_equal(part, np.arange(start, start + part.shape[0])):
            return False
    return True
