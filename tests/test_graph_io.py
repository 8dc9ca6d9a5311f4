"""Saving a Graph to a folder of .npy files, loading it memory-mapped, and pickling it."""

import json
import os
import pickle
import re

import numpy as np
import pytest

from velmora_gnn import Graph, from_edge_lists


@pytest.fixture
def graph():
    # A node type and a relation whose names are no valid file names.
    return from_edge_lists(
        {
            ("item", "rated/by", "user"): ([0, 1, 2, 1], [1, 1, 0, 2]),
            ("user", "rates", "item"): ([1, 1, 0, 2], [0, 1, 2, 1]),
        },
        num_nodes={"user": 3, "item": 3},
        node_time={
            "item": np.array(["2024-01-03", "2024-01-01", "2024-01-02"], dtype="datetime64[D]")
        },
        x={"user": np.arange(6, dtype=np.float32).reshape(3, 2)},
    )


def same_graph(a: Graph, b: Graph) -> None:
    assert (a.node_types, a.edge_types, a.num_nodes, a.time_unit) == (
        b.node_types,
        b.edge_types,
        b.num_nodes,
        b.time_unit,
    )
    for name in ("colptr", "row", "node_time", "edge_id", "x"):
        first, second = getattr(a, name), getattr(b, name)
        assert first.keys() == second.keys(), name
        for key in first:
            assert first[key].dtype == second[key].dtype, (name, key)
            assert np.array_equal(first[key], second[key]), (name, key)


def test_load_maps_every_array_read_only(graph, tmp_path):
    graph.save(tmp_path / "g")
    loaded = Graph.load(tmp_path / "g")
    same_graph(loaded, graph)
    for array in [
        *loaded.colptr.values(),
        *loaded.row.values(),
        *loaded.node_time.values(),
        *loaded.x.values(),
    ]:
        assert isinstance(array, np.memmap) and not array.flags.writeable
    manifest = json.loads((tmp_path / "g" / "graph.json").read_text())
    assert manifest["edge_types"][0] == ["item", "rated/by", "user"]

    # A sampler reads the maps in place and samples what it samples over the built graph.
    call = (
        {"item__rated/by__user": [2], "user__rates__item": [1]},
        {},
        "user",
        np.array([1, 2]),
        np.array([19725, 19725]),
    )  # 2024-01-03 in days
    for ours, theirs in zip(loaded.sampler(seed=3).sample(*call), graph.sampler(3).sample(*call)):
        assert {k: v.tolist() for k, v in ours.items()} == {
            k: v.tolist() for k, v in theirs.items()
        }

    copied = Graph.load(tmp_path / "g", mmap=False)
    same_graph(copied, graph)
    assert not isinstance(copied.row["user__rates__item"], np.memmap)


def test_a_loaded_graph_pickles_as_its_folder(tmp_path):
    big = from_edge_lists(
        {("a", "r", "a"): (np.arange(100_000), np.zeros(100_000, np.int64))}, {"a": 100_000}
    )
    big.save(tmp_path / "big")
    loaded = Graph.load(tmp_path / "big")
    data = pickle.dumps(loaded)
    assert len(data) < 1_000  # the folder's name, not 2.4 MB of arrays
    unpickled = pickle.loads(data)
    same_graph(unpickled, big)
    assert isinstance(unpickled.row["a__r__a"], np.memmap)

    # Once changed, it pickles by value: the change must not be lost on the way to a worker.
    loaded.x["a"] = np.ones((100_000, 1))
    data = pickle.dumps(loaded)
    assert len(data) > 1_000_000
    assert pickle.loads(data).x["a"].shape == (100_000, 1)
    # As does a graph that was never saved, or loaded into memory.
    same_graph(pickle.loads(pickle.dumps(big)), big)
    assert len(pickle.dumps(Graph.load(tmp_path / "big", mmap=False))) > 1_000_000


def test_load_refuses_what_is_no_saved_graph(tmp_path):
    with pytest.raises(
        FileNotFoundError, match=re.escape("holds no saved graph: graph.json is missing.")
    ):
        Graph.load(tmp_path)
    (tmp_path / "graph.json").write_text(json.dumps({"format": "other", "version": 1}))
    with pytest.raises(
        ValueError,
        match=re.escape("is not a graph manifest of version 1 or 2 (format 'other', version 1)."),
    ):
        Graph.load(tmp_path)


def test_a_graph_saves_over_the_folder_it_is_mapped_from(graph, tmp_path):
    graph.save(tmp_path / "g")
    loaded = Graph.load(tmp_path / "g")
    loaded.save(tmp_path / "g")  # new files; the maps keep the old ones
    same_graph(loaded, graph)
    same_graph(Graph.load(tmp_path / "g"), graph)
    loaded.save(tmp_path / "copy")
    same_graph(Graph.load(tmp_path / "copy"), graph)


# ------------------------------------------------------------------------------------------
# Saving over a folder: all or nothing, and never under a live map.


def ring(num_nodes: int, with_x: bool) -> Graph:
    """A ring of `num_nodes` nodes of type "a", each with its successor as its neighbour."""
    nodes = np.arange(num_nodes)
    x = {"a": np.arange(num_nodes * 2, dtype=np.float64).reshape(num_nodes, 2)} if with_x else None
    return from_edge_lists(
        {("a", "next", "a"): ((nodes + 1) % num_nodes, nodes)}, {"a": num_nodes}, x=x
    )


def entries(folder) -> set:
    return {path.name for path in folder.iterdir()}


def in_child(function, *args) -> int:
    """Runs function(*args) in a forked process and returns its exit code: a fault that kills
    the process (SIGBUS under a truncated map) fails the test instead of ending the suite."""
    import multiprocessing

    process = multiprocessing.get_context("fork").Process(target=function, args=args)
    process.start()
    process.join()
    return process.exitcode


def read_old_maps_after_a_save_over_them(folder, over_itself):
    old = Graph.load(folder)
    expected = {name: np.array(array) for name, array in old._arrays().items()}
    if over_itself:
        old.save(folder)
    else:
        ring(5, with_x=False).save(folder)  # smaller, and without x
    # Every page of the old maps, read after the save: the old contents, unchanged.
    for name, array in old._arrays().items():
        assert np.array_equal(array, expected[name]), name
    now = Graph.load(folder)
    if over_itself:
        same_graph(now, old)
    else:
        same_graph(now, ring(5, with_x=False))


@pytest.mark.parametrize("over_itself", [False, True], ids=["another-graph", "itself"])
def test_a_mapped_graph_reads_on_unchanged_when_its_folder_is_saved_over(tmp_path, over_itself):
    ring(200_000, with_x=True).save(tmp_path / "g")
    assert in_child(read_old_maps_after_a_save_over_them, tmp_path / "g", over_itself) == 0


def fail_on_third_array(monkeypatch, failure):
    calls = []
    save = np.save

    def failing_save(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            failure()
        return save(*args, **kwargs)

    monkeypatch.setattr(np, "save", failing_save)


def full_disk():
    raise OSError(28, "No space left on device")


def killed():
    os._exit(9)  # no cleanup, no finally: as SIGKILL or a lost machine


def save_killed_part_way(folder, monkeypatch):
    fail_on_third_array(monkeypatch, killed)
    ring(7, with_x=True).save(folder)


@pytest.mark.parametrize("stop", ["full-disk", "killed"])
def test_a_save_stopped_part_way_leaves_the_graph_that_was_there(tmp_path, monkeypatch, stop):
    folder = tmp_path / "g"
    old = from_edge_lists(
        {("a", "next", "a"): ([1, 2, 0], [0, 1, 2]), ("a", "back", "a"): ([2, 0, 1], [0, 1, 2])},
        {"a": 3},
        node_time={"a": [3, 1, 2]},
    )
    old.save(folder)
    before = entries(folder)
    if stop == "full-disk":
        with monkeypatch.context() as patch:
            fail_on_third_array(patch, full_disk)
            with pytest.raises(OSError, match="No space left on device"):
                ring(7, with_x=True).save(folder)
        # A failed save removes what it wrote.
        assert entries(folder) == before
    else:
        assert in_child(save_killed_part_way, folder, monkeypatch) == 9
    same_graph(Graph.load(folder), old)
    same_graph(Graph.load(folder, mmap=False), old)

    # The next save completes, and leaves no file of the stopped one or of the old graph.
    ring(7, with_x=True).save(folder)
    same_graph(Graph.load(folder), ring(7, with_x=True))
    manifest = json.loads((folder / "graph.json").read_text())
    assert entries(folder) == {".lock", "graph.json", manifest["data"]}
    assert entries(folder / manifest["data"]) == {f"{name}.npy" for name in manifest["arrays"]}


def write_version_1(graph: Graph, folder) -> None:
    """A folder as saves of the first layout wrote it: the arrays beside the manifest."""
    folder.mkdir()
    arrays = graph._arrays()
    for name, array in arrays.items():
        np.save(folder / f"{name}.npy", array)
    manifest = {
        "format": "velmora-graph",
        "version": 1,
        "node_types": graph.node_types,
        "edge_types": [list(edge_type) for edge_type in graph.edge_types],
        "num_nodes": [graph.num_nodes[t] for t in graph.node_types],
        "time_unit": graph.time_unit,
        "arrays": sorted(arrays),
    }
    (folder / "graph.json").write_text(json.dumps(manifest))


def test_a_save_over_a_graph_leaves_no_file_of_it_behind(graph, tmp_path):
    folder = tmp_path / "g"
    write_version_1(graph, folder)
    (folder / "notes.txt").write_text("not ours")
    # The first layout still loads, maps and pickles by its folder.
    old = Graph.load(folder)
    same_graph(old, graph)
    assert isinstance(old.x["user"], np.memmap)
    same_graph(pickle.loads(pickle.dumps(old)), graph)

    smaller = ring(4, with_x=False)
    smaller.save(folder)
    same_graph(Graph.load(folder), smaller)
    manifest = json.loads((folder / "graph.json").read_text())
    assert entries(folder) == {".lock", "graph.json", "notes.txt", manifest["data"]}
    graph.save(folder)
    second = json.loads((folder / "graph.json").read_text())["data"]
    assert entries(folder) == {".lock", "graph.json", "notes.txt", second}
    same_graph(Graph.load(folder), graph)


def test_a_graph_whose_folder_was_saved_over_pickles_by_value(tmp_path):
    ring(6, with_x=True).save(tmp_path / "g")
    loaded = Graph.load(tmp_path / "g")
    ring(3, with_x=False).save(tmp_path / "g")
    # By its folder, a worker would get the other graph.
    same_graph(pickle.loads(pickle.dumps(loaded)), ring(6, with_x=True))

    # Pickled by its folder, then the folder saved over before it is unpickled: an error, not
    # the other graph.
    again = Graph.load(tmp_path / "g")
    data = pickle.dumps(again)
    ring(4, with_x=False).save(tmp_path / "g")
    with pytest.raises(
        RuntimeError, match="was saved over after a graph loaded from it was pickled"
    ):
        pickle.loads(data)


def test_concurrent_saves_of_one_folder_take_turns(tmp_path):
    import threading

    graphs = [ring(n, with_x=bool(n % 2)) for n in range(3, 11)]
    errors = []

    def save(graph):
        try:
            graph.save(tmp_path / "g")
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=save, args=(g,)) for g in graphs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    loaded = Graph.load(tmp_path / "g")
    [last] = [g for g in graphs if g.num_nodes == loaded.num_nodes]
    same_graph(loaded, last)
    manifest = json.loads((tmp_path / "g" / "graph.json").read_text())
    assert entries(tmp_path / "g") == {".lock", "graph.json", manifest["data"]}


def test_a_load_under_a_save_that_commits_opens_the_new_graph(tmp_path, monkeypatch):
    ring(6, with_x=True).save(tmp_path / "g")
    load = np.load
    saved = []

    def load_after_a_save(*args, **kwargs):
        if not saved:  # between reading the manifest and opening its first array
            saved.append(1)
            with monkeypatch.context() as patch:
                patch.setattr(np, "load", load)
                ring(4, with_x=False).save(tmp_path / "g")
        return load(*args, **kwargs)

    monkeypatch.setattr(np, "load", load_after_a_save)
    same_graph(Graph.load(tmp_path / "g"), ring(4, with_x=False))


# ------------------------------------------------------------------------------------------
# A manifest that is no graph's: an error naming the file and the entry.

MANIFEST = {
    "format": "velmora-graph",
    "version": 1,
    "node_types": ["a"],
    "edge_types": [["a", "next", "a"]],
    "num_nodes": [3],
    "time_unit": None,
    "arrays": ["edge0.colptr", "edge0.row"],
}


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param(json.dumps([1, 2]), "it holds a JSON list, not an object", id="a-list"),
        pytest.param("{'format':", "it is not JSON", id="not-json"),
        pytest.param(
            json.dumps({**MANIFEST, "edge_types": [["a", "next", "a"], ["a", "back"]]}),
            "edge_types[1] = ['a', 'back'] is not an edge type of three names",
            id="edge-type-of-two-names",
        ),
        pytest.param(
            json.dumps({**MANIFEST, "edge_types": "a__next__a"}),
            "edge_types = 'a__next__a' is not a list",
            id="edge-types-a-string",
        ),
        pytest.param(
            json.dumps({**MANIFEST, "num_nodes": [3, 4]}),
            "num_nodes = [3, 4] is not a list of 1 counts, one per node type",
            id="num-nodes-too-many",
        ),
        pytest.param(
            json.dumps({**MANIFEST, "num_nodes": [-1]}),
            "num_nodes[0] = -1 is not a count",
            id="num-nodes-negative",
        ),
        pytest.param(
            json.dumps({**MANIFEST, "node_types": ["a", 7], "num_nodes": [3, 1]}),
            "node_types[1] = 7 is not a string",
            id="node-type-a-number",
        ),
        pytest.param(
            json.dumps({k: v for k, v in MANIFEST.items() if k != "arrays"}),
            "has no entry 'arrays'",
            id="no-arrays",
        ),
        pytest.param(
            json.dumps({**MANIFEST, "version": 2, "data": "../elsewhere"}),
            "data = '../elsewhere' is not the name of a subfolder starting with 'arrays-'",
            id="data-outside-the-folder",
        ),
        pytest.param(
            json.dumps({**MANIFEST, "time_unit": 1}),
            "time_unit = 1 is not a unit name or null",
            id="time-unit-a-number",
        ),
    ],
)
def test_load_names_the_file_and_the_entry_of_a_bad_manifest(tmp_path, text, message):
    (tmp_path / "graph.json").write_text(text)
    with pytest.raises(ValueError, match=re.escape(f"{tmp_path / 'graph.json'}")) as error:
        Graph.load(tmp_path)
    assert message in str(error.value)


def test_load_names_a_missing_or_damaged_array(graph, tmp_path):
    graph.save(tmp_path / "g")
    manifest = json.loads((tmp_path / "g" / "graph.json").read_text())
    data = tmp_path / "g" / manifest["data"]
    (data / "edge1.row.npy").write_bytes((data / "edge1.row.npy").read_bytes()[:100])
    with pytest.raises(
        ValueError, match=re.escape(f"{data / 'edge1.row.npy'}, the array 'edge1.row'")
    ):
        Graph.load(tmp_path / "g")
    (data / "edge1.row.npy").unlink()
    with pytest.raises(
        FileNotFoundError, match=re.escape("names the array 'edge1.row', but its file")
    ):
        Graph.load(tmp_path / "g")
