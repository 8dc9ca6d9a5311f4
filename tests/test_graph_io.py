"""Saving a Graph to a folder of .npy files, loading it memory-mapped, and pickling it."""

import json
import pickle
import re

import numpy as np
import pytest

from velmora_gnn import Graph, from_edge_lists


@pytest.fixture
def graph():
    # A node type and a relation whose names are no valid file names.
    return from_edge_lists(
        {("item", "rated/by", "user"): ([0, 1, 2, 1], [1, 1, 0, 2]),
         ("user", "rates", "item"): ([1, 1, 0, 2], [0, 1, 2, 1])},
        num_nodes={"user": 3, "item": 3},
        node_time={"item": np.array(["2024-01-03", "2024-01-01", "2024-01-02"],
                                    dtype="datetime64[D]")},
        x={"user": np.arange(6, dtype=np.float32).reshape(3, 2)},
    )


def same_graph(a: Graph, b: Graph) -> None:
    assert (a.node_types, a.edge_types, a.num_nodes, a.time_unit) == (
        b.node_types, b.edge_types, b.num_nodes, b.time_unit)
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
    for array in [*loaded.colptr.values(), *loaded.row.values(), *loaded.node_time.values(),
                  *loaded.x.values()]:
        assert isinstance(array, np.memmap) and not array.flags.writeable
    manifest = json.loads((tmp_path / "g" / "graph.json").read_text())
    assert manifest["edge_types"][0] == ["item", "rated/by", "user"]

    # A sampler reads the maps in place and samples what it samples over the built graph.
    call = ({"item__rated/by__user": [2], "user__rates__item": [1]}, {}, "user",
            np.array([1, 2]), np.array([19725, 19725]))  # 2024-01-03 in days
    for ours, theirs in zip(loaded.sampler(seed=3).sample(*call), graph.sampler(3).sample(*call)):
        assert {k: v.tolist() for k, v in ours.items()} == {k: v.tolist() for k, v in theirs.items()}

    copied = Graph.load(tmp_path / "g", mmap=False)
    same_graph(copied, graph)
    assert not isinstance(copied.row["user__rates__item"], np.memmap)


def test_a_loaded_graph_pickles_as_its_folder(tmp_path):
    big = from_edge_lists({("a", "r", "a"): (np.arange(100_000), np.zeros(100_000, np.int64))},
                          {"a": 100_000})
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
    with pytest.raises(FileNotFoundError, match=re.escape("holds no saved graph: graph.json is "
                                                          "missing.")):
        Graph.load(tmp_path)
    (tmp_path / "graph.json").write_text(json.dumps({"format": "other", "version": 1}))
    with pytest.raises(ValueError, match=re.escape("is not a graph manifest of version 1 "
                                                   "(format 'other', version 1).")):
        Graph.load(tmp_path)


def test_save_refuses_the_folder_the_graph_is_mapped_from(graph, tmp_path):
    graph.save(tmp_path / "g")
    loaded = Graph.load(tmp_path / "g")
    with pytest.raises(ValueError, match=re.escape("is the folder this graph is memory-mapped "
                                                   "from; save it to another folder.")):
        loaded.save(tmp_path / "g")
    loaded.save(tmp_path / "copy")
    same_graph(Graph.load(tmp_path / "copy"), graph)
