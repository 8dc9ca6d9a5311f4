"""Where users import the companion's names from, and the class path a plain batch pickles
under: both outlive any reorganisation of the package's private modules."""

import importlib
import pickle

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import velmora_gnn  # noqa: E402
from velmora_gnn import NeighborLoader  # noqa: E402

# (module, name): each the same object as velmora_gnn.<name>.
PUBLIC = [
    ("velmora_gnn.loader", "NeighborLoader"),
    ("velmora_gnn.loader", "HeteroBatch"),
    ("velmora_gnn.link_loader", "LinkNeighborLoader"),
    ("velmora_gnn.sampler", "VelmoraSampler"),
    ("velmora_gnn.build", "from_edge_lists"),
    ("velmora_gnn.build", "from_tables"),
    ("velmora_gnn.build", "to_csc"),
    ("velmora_gnn.graph", "Graph"),
    ("velmora_gnn.check", "check_graph"),
    ("velmora_gnn.pyg", "from_hetero_data"),
]


@pytest.mark.parametrize("module, name", PUBLIC, ids=[f"{m}.{n}" for m, n in PUBLIC])
def test_a_public_name_is_in_its_module(module, name):
    if name == "LinkNeighborLoader":
        pytest.importorskip("torch_geometric")
    assert getattr(importlib.import_module(module), name) is getattr(velmora_gnn, name)


def test_a_plain_batch_pickles_under_the_loaders_module():
    # One node with a self loop: the batch is that node and its one edge.
    graph = velmora_gnn.Graph(
        ["a"],
        [("a", "r", "a")],
        {"a": 1},
        {"a__r__a": np.array([0, 1])},
        {"a__r__a": np.array([0])},
    )
    batch = next(iter(NeighborLoader(graph, [1], input_nodes="a", output="plain")))
    stream = pickle.dumps(batch)
    assert b"velmora_gnn.loader" in stream and b"velmora_gnn._" not in stream
    loaded = pickle.loads(stream)
    assert type(loaded) is velmora_gnn.HeteroBatch
    assert loaded.n_id["a"].tolist() == [0]
    assert loaded.edge_index[("a", "r", "a")].tolist() == [[0], [0]]
