"""velmora_gnn: from the user's data to velmora's sampler and to training batches.

Importing it needs NumPy alone; pandas, torch and torch_geometric are imported by the parts that
use them. `ThreadedSampler` is the threaded sampler of the same C++ engine as
`velmora.NeighborSampler`, with the same results at every thread count.
"""

from ._native import Sampler as ThreadedSampler
from .build import from_edge_lists, from_tables, to_csc
from .check import GraphError, check_graph
from .graph import Graph, edge_type_key
from .loader import HeteroBatch, NeighborLoader
from .pyg import from_hetero_data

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
]
