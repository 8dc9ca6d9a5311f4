"""`Graph`: a heterogeneous temporal graph in the layout `velmora.NeighborSampler` reads.

Per edge type (source type, relation, destination type) the graph holds a CSC adjacency over
the destination nodes: the in-neighbours of destination node v are `row[key][colptr[key][v]:
colptr[key][v + 1]]`, every such neighbourhood sorted by the source nodes' times. The builders in
`velmora_gnn.build` and `velmora_gnn.pyg` make one; `save` and `load` keep it as a folder of
`.npy` files that every process can memory-map, so that DataLoader workers share one copy.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np

if TYPE_CHECKING:
    import velmora

EdgeType = Tuple[str, str, str]

_MANIFEST = "graph.json"
_FORMAT = "velmora-graph"
_FORMAT_VERSION = 1


def edge_type_key(edge_type: EdgeType) -> str:
    """The key that names an edge type in velmora's dictionaries: "src__rel__dst"."""
    if not (
        isinstance(edge_type, tuple)
        and len(edge_type) == 3
        and all(isinstance(part, str) for part in edge_type)
    ):
        raise TypeError(
            f"An edge type must be a tuple of three strings (source type, relation, "
            f"destination type), not {edge_type!r}."
        )
    src, rel, dst = edge_type
    return f"{src}__{rel}__{dst}"


def _edge_type(parts: Any) -> EdgeType:
    src, rel, dst = parts
    return (src, rel, dst)


class Graph:
    """A heterogeneous graph as CSC arrays per edge type, with optional node times and features.

    Attributes:
        node_types: the node type names, in order.
        edge_types: the (source type, relation, destination type) triples, in order.
        num_nodes: number of nodes per node type.
        colptr: per edge type key, int64 array of num_nodes[destination] + 1 entries.
        row: per edge type key, int64 source node ids; each neighbourhood sorted by source time
            (stable: edges of equal time keep the order of the input edge list).
        node_time: per timed node type, one int64 time per node.
        edge_id: per edge type key, for every position of `row`, the index of that edge in the
            edge list the graph was built from (to look up edge features).
        x: optional node features per node type, an array of shape (num_nodes, F).
        time_unit: the unit of the times when they came from datetime64 values ("s", "ms",
            "us", "ns", ...); None for plain integer times. Window offsets and seed times are
            counts of the same unit.
    """

    def __init__(
        self,
        node_types: List[str],
        edge_types: List[EdgeType],
        num_nodes: Dict[str, int],
        colptr: Dict[str, np.ndarray],
        row: Dict[str, np.ndarray],
        node_time: Optional[Dict[str, np.ndarray]] = None,
        edge_id: Optional[Dict[str, np.ndarray]] = None,
        x: Optional[Dict[str, np.ndarray]] = None,
        time_unit: Optional[str] = None,
    ) -> None:
        self.node_types = list(node_types)
        self.edge_types: List[EdgeType] = [_edge_type(edge_type) for edge_type in edge_types]
        self.num_nodes = {t: int(n) for t, n in num_nodes.items()}
        self.colptr = dict(colptr)
        self.row = dict(row)
        self.node_time = dict(node_time or {})
        self.edge_id = dict(edge_id or {})
        self.x = dict(x or {})
        self.time_unit = time_unit
        # Set by load(): the folder and the arrays mapped from it, for pickling by path.
        self._source: Optional[Tuple[str, bool, Any, Tuple[np.ndarray, ...]]] = None

    # -- the sampler ---------------------------------------------------------------------------

    def sampler_args(self) -> Dict[str, Any]:
        """The five graph arguments of `velmora.NeighborSampler`, as keyword arguments."""
        return {
            "node_types": self.node_types,
            "edge_types": self.edge_types,
            "colptr": self.colptr,
            "row": self.row,
            "node_time": self.node_time,
        }

    def sampler(self, seed: int = 123) -> "velmora.NeighborSampler":
        """A `velmora.NeighborSampler` over this graph's arrays (read in place, not copied)."""
        import velmora

        return velmora.NeighborSampler(**self.sampler_args(), seed=seed)

    def to_time(self, values: Any) -> np.ndarray:
        """Times as the int64 counts the sampler compares: datetime64 values (NumPy or pandas,
        time-zone aware ones as UTC) become counts of this graph's `time_unit`; integers pass
        as they are. For seed times: `sampler.sample(..., seed_time=graph.to_time(dates))`.
        A datetime that `time_unit` cannot hold in int64 (9999-12-31 in nanoseconds) is a
        ValueError naming it, never a time wrapped around into the past."""
        from ._arrays import as_time, convert_time

        times, unit = as_time(values, "times")
        if unit is None or unit == self.time_unit:
            return times
        if self.time_unit is None:
            raise ValueError(
                "times are datetime64 values, but the graph's times are plain "
                "integers (its time_unit is None)."
            )
        hint = f" The graph counts its times in {self.time_unit}."
        return convert_time(times, unit, self.time_unit, "times", hint)

    @property
    def num_edges(self) -> Dict[str, int]:
        """Number of edges per edge type key."""
        return {key: int(row.shape[0]) for key, row in self.row.items()}

    def __repr__(self) -> str:
        nodes = ", ".join(f"{t}={self.num_nodes.get(t, 0):,}" for t in self.node_types)
        edges = ", ".join(f"{k}={n:,}" for k, n in self.num_edges.items())
        timed = ", ".join(self.node_time) or "none"
        unit = f", time_unit={self.time_unit!r}" if self.time_unit else ""
        return f"Graph(nodes: {nodes}; edges: {edges}; timed: {timed}{unit})"

    # -- saving and loading --------------------------------------------------------------------

    def _arrays(self) -> Dict[str, np.ndarray]:
        """Every array of the graph under its file name. Names are positions, not type names, so
        that any node type or relation name (a '/', a very long name) makes a valid file name."""
        arrays: Dict[str, np.ndarray] = {}
        for i, node_type in enumerate(self.node_types):
            if node_type in self.node_time:
                arrays[f"node{i}.time"] = self.node_time[node_type]
            if node_type in self.x:
                arrays[f"node{i}.x"] = self.x[node_type]
        for i, edge_type in enumerate(self.edge_types):
            key = edge_type_key(edge_type)
            arrays[f"edge{i}.colptr"] = self.colptr[key]
            arrays[f"edge{i}.row"] = self.row[key]
            if key in self.edge_id:
                arrays[f"edge{i}.edge_id"] = self.edge_id[key]
        return arrays

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the graph to the folder `path` (created if needed): one `.npy` file per array and
        a small JSON manifest, `graph.json`. Existing files of the same names are replaced."""
        folder = Path(path)
        folder.mkdir(parents=True, exist_ok=True)
        arrays = self._arrays()
        for name, array in arrays.items():
            mapped = getattr(array, "filename", None)
            if mapped is not None and Path(mapped).resolve() == (folder / f"{name}.npy").resolve():
                # Rewriting a file in place under its own memory map would pull the data out
                # from under every reader (a crash, not an error).
                raise ValueError(
                    f"{folder} is the folder this graph is memory-mapped from; save "
                    f"it to another folder."
                )
        for name, array in arrays.items():
            np.save(folder / f"{name}.npy", np.ascontiguousarray(array), allow_pickle=False)
        manifest = {
            "format": _FORMAT,
            "version": _FORMAT_VERSION,
            "node_types": self.node_types,
            "edge_types": [list(edge_type) for edge_type in self.edge_types],
            "num_nodes": [self.num_nodes[t] for t in self.node_types],
            "time_unit": self.time_unit,
            "arrays": sorted(arrays),
        }
        # Written last, so that a folder with a manifest holds a complete graph.
        (folder / _MANIFEST).write_text(json.dumps(manifest, indent=1) + "\n")

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"], mmap: bool = True) -> "Graph":
        """Reads a graph written by `save`. With `mmap` (the default) every array is a read-only
        memory map of its file: nothing is read until sampled, and all processes that load the
        same folder share one copy through the page cache."""
        folder = Path(path)
        manifest_path = folder / _MANIFEST
        if not manifest_path.is_file():
            raise FileNotFoundError(f"{folder} holds no saved graph: {_MANIFEST} is missing.")
        manifest = json.loads(manifest_path.read_text())
        if manifest.get("format") != _FORMAT or manifest.get("version") != _FORMAT_VERSION:
            raise ValueError(
                f"{manifest_path} is not a graph manifest of version "
                f"{_FORMAT_VERSION} (format {manifest.get('format')!r}, version "
                f"{manifest.get('version')!r})."
            )
        names = set(manifest["arrays"])

        def read(name: str) -> np.ndarray:
            path = folder / f"{name}.npy"
            if mmap:
                return np.load(path, mmap_mode="r", allow_pickle=False)
            return np.load(path, allow_pickle=False)

        node_types = list(manifest["node_types"])
        edge_types = [_edge_type(e) for e in manifest["edge_types"]]
        node_time, x, colptr, row, edge_id = {}, {}, {}, {}, {}
        for i, node_type in enumerate(node_types):
            if f"node{i}.time" in names:
                node_time[node_type] = read(f"node{i}.time")
            if f"node{i}.x" in names:
                x[node_type] = read(f"node{i}.x")
        for i, edge_type in enumerate(edge_types):
            key = edge_type_key(edge_type)
            colptr[key] = read(f"edge{i}.colptr")
            row[key] = read(f"edge{i}.row")
            if f"edge{i}.edge_id" in names:
                edge_id[key] = read(f"edge{i}.edge_id")
        graph = cls(
            node_types=node_types,
            edge_types=edge_types,
            num_nodes=dict(zip(node_types, manifest["num_nodes"])),
            colptr=colptr,
            row=row,
            node_time=node_time,
            edge_id=edge_id,
            x=x,
            time_unit=manifest["time_unit"],
        )
        if mmap:
            graph._source = (
                str(folder.resolve()),
                mmap,
                graph._layout(),
                tuple(graph._arrays().values()),
            )
        return graph

    def _layout(self) -> Any:
        return (
            list(self.node_types),
            list(self.edge_types),
            dict(self.num_nodes),
            self.time_unit,
            list(self._arrays()),
        )

    def _is_as_loaded(self) -> bool:
        """Whether the graph still is what load() made: the same arrays, names and counts."""
        if self._source is None:
            return False
        _, _, layout, loaded = self._source
        current = tuple(self._arrays().values())
        return (
            layout == self._layout()
            and len(current) == len(loaded)
            and all(a is b for a, b in zip(current, loaded))
        )

    def __reduce__(self) -> Any:
        # A memory-mapped graph pickles as its folder: a DataLoader worker (spawn or forkserver)
        # re-opens the maps instead of receiving gigabytes of copied arrays. Only while the graph
        # still holds exactly the arrays it loaded; once changed, it pickles by value.
        if self._source is not None and self._is_as_loaded():
            folder, mmap, _, _ = self._source
            return (type(self).load, (folder, mmap))
        state = dict(self.__dict__)
        state["_source"] = None
        return (_rebuild, (type(self), state))


def _rebuild(cls: "type[Graph]", state: Dict[str, Any]) -> Graph:
    graph = cls.__new__(cls)
    graph.__dict__.update(state)
    return graph
