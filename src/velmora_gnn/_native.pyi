# The threaded sampler (src/native/native_module.cpp): velmora.NeighborSampler's results, bit for
# bit, with one call spread over `num_threads` threads.
from typing import Any, Dict, Tuple

import numpy as np

class Sampler:
    def __init__(
        self,
        node_types: list[str],
        edge_types: list[tuple[str, str, str]],
        colptr: dict,
        row: dict,
        node_time: object,
        seed: int = 123,
        num_threads: int = 1,
    ) -> None: ...
    @property
    def num_threads(self) -> int: ...
    def sample(
        self,
        num_neighbors: dict,
        sampling_time_offsets: dict,
        entity_table: str,
        seed_node: Any,
        seed_time: Any,
        *,
        return_edge_ids: bool = False,
        edge_index: bool = False,
        temporal_strategy: str = "last",
    ) -> Tuple[Dict[str, np.ndarray], ...]: ...
