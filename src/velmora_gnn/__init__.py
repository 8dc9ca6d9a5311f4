"""velmora_gnn: from the user's data to velmora's sampler and to training batches.

Importing it needs NumPy alone; pandas, torch and torch_geometric are imported by the parts that
use them. `ThreadedSampler` is the threaded sampler of the same C++ engine as
`velmora.NeighborSampler`, with the same results at every thread count.
"""

import importlib
from typing import TYPE_CHECKING, Any

from ._native import Sampler as ThreadedSampler
from .build import from_edge_lists, from_tables, to_csc
from .check import GraphError, check_graph
from .graph import Graph, edge_type_key
from .pyg import from_hetero_data
from .sampler import VelmoraSampler

if TYPE_CHECKING:  # pragma: no cover
    from .link_loader import LinkNeighborLoader
    from .loader import HeteroBatch, NeighborLoader

# The loaders are torch DataLoaders, so their modules import torch (and the link loader PyG):
# each is imported when one of its names is first used, and importing velmora_gnn needs NumPy
# alone.
_LOADER_MODULES = {
    "HeteroBatch": ".loader",
    "NeighborLoader": ".loader",
    "LinkNeighborLoader": ".link_loader",
}


def __getattr__(name: str) -> Any:
    if name not in _LOADER_MODULES:
        raise AttributeError(f"module 'velmora_gnn' has no attribute {name!r}")
    value = getattr(importlib.import_module(_LOADER_MODULES[name], __name__), name)
    globals()[name] = value
    return value


__all__ = [
    "Graph",
    "GraphError",
    "check_graph",
    "edge_type_key",
    "from_edge_lists",
    "from_hetero_data",
    "from_tables",
    "to_csc",
    "HeteroBatch",
    "LinkNeighborLoader",
    "NeighborLoader",
    "ThreadedSampler",
    "VelmoraSampler",
]
