"""velmora_gnn: from the user's data to velmora's sampler and to training batches.

Importing it needs NumPy alone; pandas, torch and torch_geometric are imported by the parts that
use them.
"""

from .build import from_edge_lists, from_tables, to_csc
from .check import GraphError, check_graph
from .graph import Graph, edge_type_key
from .pyg import from_hetero_data
from .loader import HeteroBatch, NeighborLoader

__all__ = [
    "Graph",
    "GraphError",
    "check_graph",
    "edge_type_key",
    "from_edge_lists",
    "from_hetero_data",
    "from_tables",
    "to_csc",
    "HeteroBatch", "NeighborLoader",
]
