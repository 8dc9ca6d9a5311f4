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
    from .loader import HeteroBatch, NeighborLoader

# The loader is a torch DataLoader, so its module imports torch: it is imported when one of its
# names is first used, and importing velmora_gnn needs NumPy alone.
_LOADER_NAMES = ("HeteroBatch", "NeighborLoader")


def __getattr__(name: str) -> Any:
    if name not in _LOADER_NAMES:
        raise AttributeError(f"module 'velmora_gnn' has no attribute {name!r}")
    value = getattr(importlib.import_module(".loader", __name__), name)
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
    "NeighborLoader",
    "ThreadedSampler",
    "VelmoraSampler",
]
