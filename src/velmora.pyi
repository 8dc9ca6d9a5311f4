"""Type stub of the velmora extension module.

The runtime signatures say only ``dict``, ``object`` and ``numpy.ndarray``; this stub says what
the entries hold, so that a type checker tells a graph keyed by edge type triples (refused at
run time) from one keyed by "src__rel__dst" strings, and knows the type of every result array.
See docs/reference.md for the meaning of every argument.
"""

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, SupportsIndex, TypeVar

import numpy as np
from numpy.typing import NDArray

# One-dimensional int64 data: an integer array, or a sequence of integers that NumPy turns
# into one. A non-empty array of another dtype than int64 is refused at run time.
_Int64Like = NDArray[np.integer[Any]] | Sequence[SupportsIndex]

# The value types of the dictionaries keyed by edge type are type variables bound to what an
# entry may hold, because dict is invariant in its values: a variable of type
# dict[str, NDArray[np.int64]] must be accepted where dict[str, _Int64Like] would be refused.
# One variable per parameter, so that colptr and row may hold different kinds of values.
_ColptrArray = TypeVar("_ColptrArray", bound=_Int64Like)
_RowArray = TypeVar("_RowArray", bound=_Int64Like)
_FanOutList = TypeVar("_FanOutList", bound=_Int64Like)
# A table of (start_offset, end_offset) rows, one per hop, such as [[None, 0], [-7, 0]]; a
# start_offset of None (no lower bound) needs a nested list or an object array. The rows are
# left untyped because mypy infers such a literal, mixing None and integers, as list[object].
_WindowTable = TypeVar("_WindowTable", bound=NDArray[Any] | Sequence[Any])

# Seeds and their times. Any signed integer array, because NumPy's stubs give np.arange(n) a
# platform-dependent integer type; a non-empty array that is not int64 is refused at run time.
_SeedArray = NDArray[np.signedinteger[Any]]

# A result dictionary: keyed by node type (positions 2, 3, 4) or by edge type key
# "src__rel__dst" (positions 0, 1, 5), each value a fresh one-dimensional int64 array.
_Result = dict[str, NDArray[np.int64]]

class NeighborSampler:
    """A heterogeneous, temporal graph in CSC form and the random engine that samples it.

    ``colptr`` and ``row`` are keyed by the edge type key "src__rel__dst"; the in-neighbours
    of destination node ``v`` are ``row[key][colptr[key][v]:colptr[key][v + 1]]``, source node
    ids, sorted by the source nodes' times where the source type has ``node_time``.
    """

    def __init__(
        self,
        node_types: Sequence[str],
        edge_types: Sequence[tuple[str, str, str]],
        colptr: dict[str, _ColptrArray],
        row: dict[str, _RowArray],
        node_time: Mapping[str, _Int64Like] | Iterable[tuple[str, _Int64Like]],
        seed: SupportsIndex = 123,
    ) -> None: ...
    def sample(
        self,
        num_neighbors: dict[str, _FanOutList],
        sampling_time_offsets: dict[str, _WindowTable],
        entity_table: str,
        seed_node: _SeedArray,
        seed_time: _SeedArray,
    ) -> tuple[_Result, _Result, _Result, _Result, _Result, _Result]:
        """Samples one subgraph per seed.

        Returns ``(rows, cols, nodes, batch, num_sampled_nodes, num_sampled_edges)``: per edge
        type key, the sampled edges as local indices of their source-side and destination-side
        nodes; per node type, the global id and the seed (batch) of every sampled node, and the
        number of nodes reached as seeds and in each hop; per edge type key, the number of edges
        sampled in each hop.
        """
