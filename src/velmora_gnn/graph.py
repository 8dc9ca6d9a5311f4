"""`Graph`: a heterogeneous temporal graph in the layout `velmora.NeighborSampler` reads.

Per edge type (source type, relation, destination type) the graph holds a CSC adjacency over
the destination nodes: the in-neighbours of destination node v are `row[key][colptr[key][v]:
colptr[key][v + 1]]`, every such neighbourhood sorted by the source nodes' times. The builders in
`velmora_gnn.build` and `velmora_gnn.pyg` make one; `save` and `load` keep it as a folder of
`.npy` files that every process can memory-map, so that DataLoader workers share one copy.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import secrets
import shutil
import threading
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, NamedTuple, Optional, Set, Tuple, Union

import numpy as np

try:
    import fcntl
except ImportError:  # not on Windows: saves of one folder are then not serialised
    fcntl = None  # type: ignore[assignment]

if TYPE_CHECKING:
    import velmora

EdgeType = Tuple[str, str, str]

_MANIFEST = "graph.json"
_FORMAT = "velmora-graph"
_FORMAT_VERSION = 2
_READ_VERSIONS = (1, 2)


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
        self._source: Optional[_Source] = None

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
        """Writes the graph to the folder `path` (created if needed): its arrays as `.npy` files
        in a subfolder of their own and a small JSON manifest, `graph.json`, that names it.

        A save is all or nothing: the arrays are written to new files, and the manifest is
        replaced in one rename once they are on disk, so that a save stopped part way leaves
        the graph that was there before. The files of the graph replaced are then unlinked,
        never rewritten: a process that maps them keeps reading them unchanged. Saves of one
        folder take turns (a lock file in it), also across processes."""
        _save(self, Path(path), {})

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"], mmap: bool = True) -> "Graph":
        """Reads a graph written by `save`. With `mmap` (the default) every array is a read-only
        memory map of its file: nothing is read until sampled, and all processes that load the
        same folder share one copy through the page cache. A map stays valid, and its contents
        unchanged, when the folder is saved over later."""
        folder = Path(path)
        manifest = _read_manifest(folder)
        for attempt in range(_LOAD_ATTEMPTS):
            try:
                return cls._from_manifest(folder, manifest, mmap)
            except FileNotFoundError:
                # A save that commits between reading the manifest and opening the arrays
                # unlinks the files that manifest names: open those of the new one instead.
                newer = _read_manifest(folder)
                if newer == manifest or attempt == _LOAD_ATTEMPTS - 1:
                    raise
                manifest = newer
        raise AssertionError("unreachable")

    @classmethod
    def _from_manifest(cls, folder: Path, manifest: Dict[str, Any], mmap: bool) -> "Graph":
        names = set(manifest["arrays"])
        data = folder / manifest["data"] if manifest["data"] is not None else folder

        def read(name: str) -> np.ndarray:
            return _read_array(folder, data / f"{name}.npy", name, mmap)

        node_types: List[str] = manifest["node_types"]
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
            graph._source = _Source(
                str(folder.resolve()),
                manifest["data"],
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
        """Whether the graph still is what load() made: the same arrays, names and counts, and
        its folder still holds the files they map (not saved over since)."""
        source = self._source
        if source is None:
            return False
        current = tuple(self._arrays().values())
        if not (
            source.layout == self._layout()
            and len(current) == len(source.arrays)
            and all(a is b for a, b in zip(current, source.arrays))
        ):
            return False
        try:
            return _read_manifest(Path(source.folder))["data"] == source.data
        except (OSError, ValueError):
            return False

    def __reduce__(self) -> Any:
        # A memory-mapped graph pickles as its folder: a DataLoader worker (spawn or forkserver)
        # re-opens the maps instead of receiving gigabytes of copied arrays. Only while the graph
        # still holds exactly the arrays it loaded and the folder still holds those files; once
        # either changed, it pickles by value.
        source = self._source
        if source is not None and self._is_as_loaded():
            return (_load_mapped, (type(self), source.folder, source.data))
        state = dict(self.__dict__)
        state["_source"] = None
        return (_rebuild, (type(self), state))


def _rebuild(cls: "type[Graph]", state: Dict[str, Any]) -> Graph:
    graph = cls.__new__(cls)
    graph.__dict__.update(state)
    return graph


def _load_mapped(cls: "type[Graph]", folder: str, data: Optional[str]) -> Graph:
    """The unpickling of a graph sent by its folder: the same files, or an error (the folder
    was saved over after the graph was pickled, and its old files are gone)."""
    graph = cls.load(folder, mmap=True)
    assert graph._source is not None
    if graph._source.data != data:
        raise RuntimeError(
            f"{folder} was saved over after a graph loaded from it was pickled: the arrays "
            f"it mapped are gone. Load the graph again, or keep each graph in a folder of its "
            f"own while it is in use."
        )
    return graph


class _Source(NamedTuple):
    """Where a loaded graph's maps come from, for pickling by path."""

    folder: str
    data: Optional[str]  # the manifest's subfolder of arrays; None in the layout of version 1
    layout: Any
    arrays: Tuple[np.ndarray, ...]


# -- the folder of a saved graph ---------------------------------------------------------------
#
# Layout (version 2): `graph.json`, the manifest, and `arrays-<token>/`, the subfolder of the
# `.npy` files it names (one per array, names from Graph._arrays). Version 1 kept the `.npy`
# files beside the manifest; it is read, and replaced by the first save over it.
#
# A save: lock `.lock` (fcntl.flock, so saves of one folder take turns across processes); write
# the arrays into a fresh `arrays-<token>/` and fsync every file and the subfolder; write the
# manifest as `graph.json.<token>.tmp`, fsync it, rename it over `graph.json` (atomic: a reader
# sees the old manifest or the new one) and fsync the folder; then unlink what no manifest names
# any more. Files are only ever created new or unlinked, never truncated or written over, so a
# memory map of an older graph keeps its pages, and a save stopped anywhere leaves a loadable
# folder (at worst an unreferenced subfolder, removed by the next save).

_DATA_PREFIX = "arrays-"
_LOCK = ".lock"
_LOAD_ATTEMPTS = 5
_VERSION_1_ARRAY = re.compile(r"(node|edge)[0-9]+\.(time|x|colptr|row|edge_id)\.npy")

_held = threading.local()  # the folders whose lock this thread holds (the lock is reentrant)


@contextlib.contextmanager
def _folder_lock(folder: Path) -> Iterator[None]:
    """Holds the lock of the graph folder `folder` (created if needed) for the block: another
    process or thread that takes it waits. Reentrant within a thread."""
    folder.mkdir(parents=True, exist_ok=True)
    key = str(folder.resolve())
    held: Set[str] = _held.__dict__.setdefault("folders", set())
    if key in held:
        yield
        return
    with open(folder / _LOCK, "a+b") as lock:
        if fcntl is not None:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        held.add(key)
        try:
            yield
        finally:
            held.discard(key)
            # Closing the file releases the lock.


def _save(graph: Graph, folder: Path, record: Dict[str, Any]) -> None:
    """Graph.save, with `record` (JSON values) added to the manifest."""
    arrays = graph._arrays()
    with _folder_lock(folder):
        token = f"{time.strftime('%Y%m%dT%H%M%S', time.gmtime())}-{secrets.token_hex(4)}"
        data = f"{_DATA_PREFIX}{token}"
        try:
            _write_arrays(folder / data, arrays)
            manifest = {
                "format": _FORMAT,
                "version": _FORMAT_VERSION,
                "node_types": graph.node_types,
                "edge_types": [list(edge_type) for edge_type in graph.edge_types],
                "num_nodes": [graph.num_nodes[t] for t in graph.node_types],
                "time_unit": graph.time_unit,
                "arrays": sorted(arrays),
                "data": data,
                "saved_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                **record,
            }
            pending = folder / f"{_MANIFEST}.{token}.tmp"
            with open(pending, "x") as file:
                file.write(json.dumps(manifest, indent=1) + "\n")
                file.flush()
                os.fsync(file.fileno())
            os.replace(pending, folder / _MANIFEST)
        except BaseException:
            for leftover in (folder / f"{_MANIFEST}.{token}.tmp", folder / data):
                _remove(leftover)
            raise
        _fsync_folder(folder)
        _remove_unnamed(folder, data)


def _write_arrays(data: Path, arrays: Dict[str, np.ndarray]) -> None:
    data.mkdir()
    for name, array in arrays.items():
        # "x": a new file, never one that exists (and so never one that a map reads).
        with open(data / f"{name}.npy", "xb") as file:
            np.save(file, np.ascontiguousarray(array), allow_pickle=False)
            file.flush()
            os.fsync(file.fileno())
    _fsync_folder(data)


def _fsync_folder(folder: Path) -> None:
    """Makes the folder's entries (new files, renames) durable, where the system allows it:
    some file systems refuse to sync a folder, and then its entries are as durable as they
    make them."""
    if not hasattr(os, "O_DIRECTORY"):
        return
    with contextlib.suppress(OSError):
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def _remove_unnamed(folder: Path, data: str) -> None:
    """Unlinks the files of the graphs a save replaced: other array subfolders, arrays of the
    version 1 layout, manifests of saves that were stopped. Other files are left alone."""
    for entry in folder.iterdir():
        name = entry.name
        if (
            (name.startswith(_DATA_PREFIX) and name != data and entry.is_dir())
            or (name.startswith(f"{_MANIFEST}.") and name.endswith(".tmp"))
            or _VERSION_1_ARRAY.fullmatch(name)
        ):
            _remove(entry)


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def _read_array(folder: Path, path: Path, name: str, mmap: bool) -> np.ndarray:
    try:
        if mmap:
            return np.load(path, mmap_mode="r", allow_pickle=False)
        return np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise FileNotFoundError(
            f"{folder / _MANIFEST} names the array {name!r}, but its file {path} is missing."
        ) from None
    except (OSError, ValueError) as error:
        raise ValueError(
            f"{path}, the array {name!r} of the graph in {folder}, cannot be read: {error}"
        ) from error


def _read_manifest(folder: Path) -> Dict[str, Any]:
    """The manifest of the graph saved in `folder`, checked: every entry Graph.load reads is
    there and of its type, or a ValueError names the file and the entry."""
    path = folder / _MANIFEST
    if not path.is_file():
        raise FileNotFoundError(f"{folder} holds no saved graph: {_MANIFEST} is missing.")
    try:
        manifest = json.loads(path.read_text())
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(f"{path} is not a graph manifest: it is not JSON ({error}).") from None
    if not isinstance(manifest, dict):
        raise ValueError(
            f"{path} is not a graph manifest: it holds a JSON {_json_kind(manifest)}, not an "
            f"object."
        )
    version = manifest.get("version")
    if manifest.get("format") != _FORMAT or version not in _READ_VERSIONS:
        raise ValueError(
            f"{path} is not a graph manifest of version "
            f"{' or '.join(map(str, _READ_VERSIONS))} (format {manifest.get('format')!r}, "
            f"version {version!r})."
        )
    if version == 1:
        manifest = {**manifest, "data": None}
    _check_manifest(path, manifest)
    return manifest


def _check_manifest(path: Path, manifest: Dict[str, Any]) -> None:
    def bad(entry: str, value: Any, what: str) -> ValueError:
        return ValueError(f"{path}: {entry} = {value!r} is not {what}.")

    for entry in ("node_types", "edge_types", "num_nodes", "arrays", "time_unit"):
        if entry not in manifest:
            raise ValueError(f"{path} has no entry {entry!r}.")
    for entry in ("node_types", "arrays"):
        values = manifest[entry]
        if not isinstance(values, list):
            raise bad(entry, values, "a list")
        for i, value in enumerate(values):
            if not isinstance(value, str):
                raise bad(f"{entry}[{i}]", value, "a string")
    edge_types = manifest["edge_types"]
    if not isinstance(edge_types, list):
        raise bad("edge_types", edge_types, "a list")
    for i, value in enumerate(edge_types):
        if not (
            isinstance(value, list) and len(value) == 3 and all(isinstance(v, str) for v in value)
        ):
            raise bad(
                f"edge_types[{i}]",
                value,
                "an edge type of three names (source type, relation, destination type)",
            )
    num_nodes, node_types = manifest["num_nodes"], manifest["node_types"]
    if not isinstance(num_nodes, list) or len(num_nodes) != len(node_types):
        raise bad("num_nodes", num_nodes, f"a list of {len(node_types)} counts, one per node type")
    for i, value in enumerate(num_nodes):
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise bad(f"num_nodes[{i}]", value, "a count")
    if manifest["time_unit"] is not None and not isinstance(manifest["time_unit"], str):
        raise bad("time_unit", manifest["time_unit"], "a unit name or null")
    data = manifest["data"]
    if data is not None and not (
        isinstance(data, str) and data.startswith(_DATA_PREFIX) and Path(data).name == data
    ):
        raise bad("data", data, f"the name of a subfolder starting with {_DATA_PREFIX!r}")


def _json_kind(value: Any) -> str:
    kinds = {list: "list", str: "string", bool: "boolean", int: "number", float: "number"}
    return "null" if value is None else kinds.get(type(value), type(value).__name__)
