"""The main process's part of a loader batch: the batch (a PyG `HeteroData` or `Data`, or a
`HeteroBatch`) built over the arrays of a packed batch, with the attributes gathered where it
was made, or here."""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np

from ._batches import take_rows
from ._packing import PackedBatch
from ._sampling import EdgeType
from ._structure import NODE, _pyg_data
from .graph import edge_type_key

if TYPE_CHECKING:  # pragma: no cover
    import torch

    from .loader import NeighborLoader


@dataclass(repr=False)
class HeteroBatch:
    """One batch as plain torch tensors, for training loops without PyTorch Geometric.

    The fields are those of the `HeteroData` a batch is otherwise (`batch.n_id[t]` is
    `data[t].n_id`, `batch.edge_index[e]` is `data[e].edge_index`, and so on). Per node type
    `t`, the sampled nodes are numbered 0, 1, ... in the order they were reached; the first
    `batch_size` nodes of `input_type` are the seeds, in batch order.

    - `n_id[t]`: global id of every sampled node (int64, [N_t]);
    - `batch[t]`: the seed (0 .. batch_size - 1) whose subgraph the node belongs to;
    - `x[t]`, `time[t]`: its features and node time, where the graph has them; every other
      node attribute is in `node_attrs[name][t]`;
    - `edge_index[(src, rel, dst)]`: int64 [2, E] in local indices, row 0 a `src` node (the
      sampled neighbour), row 1 the `dst` node it was sampled for: messages flow row 0 -> row 1;
    - `e_id[e]`: each sampled edge's id, its position in the edge list the graph was made from
      (`Graph.edge_id`), so that `edge_attr[e_id]` are its features; every edge attribute of a
      HeteroData, sliced so, is in `edge_attrs[name][e]`;
    - `num_sampled_nodes[t]`: the number of seeds of type t, then of nodes first reached in each
      hop; `num_sampled_edges[e]`: edges sampled in each hop (lists of ints, as PyG has them);
    - `input_id`: each seed's position among the loader's input nodes (its global id when the
      input nodes were a mask or a whole node type); `seed_time`: each seed's reference time
      (None without time).
    """

    input_type: str
    batch_size: int
    input_id: "torch.Tensor"
    seed_time: Optional["torch.Tensor"]
    n_id: Dict[str, "torch.Tensor"]
    batch: Dict[str, "torch.Tensor"]
    num_sampled_nodes: Dict[str, List[int]]
    edge_index: Dict[EdgeType, "torch.Tensor"]
    num_sampled_edges: Dict[EdgeType, List[int]]
    x: Dict[str, "torch.Tensor"] = field(default_factory=dict)
    time: Dict[str, "torch.Tensor"] = field(default_factory=dict)
    node_attrs: Dict[str, Dict[str, "torch.Tensor"]] = field(default_factory=dict)
    e_id: Dict[EdgeType, "torch.Tensor"] = field(default_factory=dict)
    edge_attrs: Dict[str, Dict[EdgeType, "torch.Tensor"]] = field(default_factory=dict)

    def to(self, device: Any, non_blocking: bool = False) -> "HeteroBatch":
        """Moves every tensor of the batch to `device` (a `torch.device`, "cuda:0", ...) and
        returns the batch, as PyG's `HeteroData.to` does; the hop counts stay lists."""

        def move(tensor: "torch.Tensor") -> "torch.Tensor":
            return tensor.to(device, non_blocking=non_blocking)

        self.input_id = move(self.input_id)
        if self.seed_time is not None:
            self.seed_time = move(self.seed_time)
        for name in ("n_id", "batch", "edge_index", "x", "time", "e_id"):
            tensors: Dict[Any, "torch.Tensor"] = getattr(self, name)
            setattr(self, name, {key: move(value) for key, value in tensors.items()})
        for name, of_node_type in self.node_attrs.items():
            self.node_attrs[name] = {t: move(value) for t, value in of_node_type.items()}
        for name, of_edge_type in self.edge_attrs.items():
            self.edge_attrs[name] = {e: move(value) for e, value in of_edge_type.items()}
        return self

    def __repr__(self) -> str:
        nodes = ", ".join(f"{t}={int(v.shape[0])}" for t, v in self.n_id.items())
        edges = ", ".join(
            f"{edge_type_key(e)}={int(v.shape[1])}" for e, v in self.edge_index.items()
        )
        return (
            f"HeteroBatch(input_type={self.input_type!r}, batch_size={self.batch_size}, "
            f"nodes: {nodes}; edges: {edges})"
        )


# Users import the class from velmora_gnn.loader (or velmora_gnn), where its instances pickle
# from and its repr names it.
HeteroBatch.__module__ = "velmora_gnn.loader"


# Per storage class, the field names it sets through a property of its own (PyG's
# `num_nodes`, `edge_index`, ...), which `_write_fields` leaves to the class.
_PROPERTY_FIELDS: Dict[Tuple[type, str], bool] = {}


def _write_fields(store: Any, fields: Dict[str, Any]) -> None:
    """`store[key] = value` for every field, as PyG's storage does it (None removes the key),
    but into its mapping at once where nothing else would happen: the store caches no
    attribute kinds yet (a fresh copy has none) and the name is no property of its class.
    Anything else goes through `setattr`."""
    mapping = store.__dict__.get("_mapping")
    plain = isinstance(mapping, dict) and "_cached_attr" not in store.__dict__
    cls = type(store)
    for key, value in fields.items():
        if plain and key[:1] != "_":
            special = _PROPERTY_FIELDS.get((cls, key))
            if special is None:
                special = _PROPERTY_FIELDS[(cls, key)] = isinstance(
                    getattr(cls, key, None), property
                )
            if not special:
                if value is None:
                    mapping.pop(key, None)
                else:
                    mapping[key] = value
                continue
        setattr(store, key, value)


def assemble(loader: NeighborLoader[Any], packed: PackedBatch) -> Any:
    """The batch (a HeteroData, Data or HeteroBatch) over the arrays of `packed`."""
    tensors = packed.unpack()
    attrs = _attributes(loader, packed, tensors)
    if loader.output == "plain":
        return _plain(loader, packed, tensors, attrs)
    return _hetero_data(loader, packed, tensors, attrs)


def _attributes(
    loader: NeighborLoader[Any], packed: PackedBatch, tensors: Dict[Any, "torch.Tensor"]
) -> Dict[Tuple[Any, str], Any]:
    """The batch's node and edge attributes by (node or edge type, name): gathered where
    the batch was made, or here."""
    attrs = _gathered(loader, packed, tensors)
    for (owner, name), value in loader._source.indexed.items():
        key = ("e_id", owner) if isinstance(owner, tuple) else ("n_id", owner)
        if key in tensors:
            attrs[(owner, name)] = value[tensors[key]]
    return attrs


def _gathered(
    loader: NeighborLoader[Any], packed: PackedBatch, tensors: Dict[Any, "torch.Tensor"]
) -> Dict[Tuple[Any, str], Any]:
    if packed.gathered:
        attrs = {key[1:]: v for key, v in tensors.items() if key[0] == "attr"}
        return _as_torch_dtypes(loader, attrs)
    import torch

    maker = loader._maker
    nodes = {t: tensors[("n_id", t)].numpy() for t in maker.graph.node_types}
    e_ids = {
        e: tensors[("e_id", e)].numpy() for e in maker.graph.edge_types if ("e_id", e) in tensors
    }
    counts = {t: n.shape[0] for t, n in nodes.items()}
    out = {
        (owner, name): np.empty(shape, dtype)
        for owner, name, dtype, shape in maker.attribute_shapes(
            counts, {e: ids.shape[0] for e, ids in e_ids.items()}
        )
    }
    take_rows(maker.attribute_jobs(nodes, e_ids, out))
    return _as_torch_dtypes(loader, {key: torch.from_numpy(v) for key, v in out.items()})


def _as_torch_dtypes(
    loader: NeighborLoader[Any], attrs: Dict[Tuple[Any, str], Any]
) -> Dict[Tuple[Any, str], Any]:
    """The rows of tables of a torch dtype NumPy lacks, gathered as same-size integers,
    viewed as that dtype again."""
    for key, dtype in loader._source.torch_dtypes.items():
        if key in attrs:
            attrs[key] = attrs[key].view(dtype)
    return attrs


def _hetero_data(
    loader: NeighborLoader[Any],
    packed: PackedBatch,
    tensors: Dict[Any, "torch.Tensor"],
    attrs: Dict[Tuple[Any, str], Any],
) -> Any:
    """The batch as PyG's loader gives it: a HeteroData, or a Data for a homogeneous
    graph (a Data, or stores without node types)."""
    source = loader._source
    graph = loader.graph
    homogeneous = source.kind in ("homo", "homo_stores")
    if source.template is None:  # a Graph or stores: a batch of its types, made once
        pyg = _pyg_data()
        source.template = pyg.Data() if homogeneous else pyg.HeteroData()
        for key in [] if homogeneous else [*graph.node_types, *graph.edge_types]:
            source.template[key]  # noqa: B018 (makes the store)
    out = copy.copy(source.template)
    if source.stores is not None:
        attrs = {**attrs, **_store_rows(loader, tensors)}
    data = source.pyg_data
    # Every field of a store collected first, in the order the fields are set, and written
    # in one go (`_write_fields`): PyG's attribute assignment costs microseconds a field,
    # and a batch has dozens.
    fields: Dict[Any, Dict[str, Any]] = {}

    def field_of(owner: Any) -> Dict[str, Any]:
        key = NODE if homogeneous else owner
        found = fields.get(key)
        if found is None:
            found = fields[key] = {}
        return found

    for t in graph.node_types:
        n_id = tensors[("n_id", t)]
        if data is None or "num_nodes" in (data._store if homogeneous else data[t]):
            field_of(t)["num_nodes"] = int(n_id.shape[0])
    for edge_type in graph.edge_types:
        field_of(edge_type)["edge_index"] = tensors[("edge_index", edge_type)]
    for (owner, name), value in attrs.items():
        field_of(owner)[name] = value
    for t in graph.node_types:
        node = field_of(t)
        node["n_id"] = tensors[("n_id", t)]
        if ("batch", t) in tensors:
            node["batch"] = tensors[("batch", t)]
        node["num_sampled_nodes"] = packed.num_sampled_nodes.get(t)
    for edge_type in graph.edge_types:
        edge = field_of(edge_type)
        if ("e_id", edge_type) in tensors:
            edge["e_id"] = tensors[("e_id", edge_type)]
        edge["num_sampled_edges"] = packed.num_sampled_edges.get(edge_type)
    seeds = field_of(loader.input_type)
    seeds["input_id"] = tensors[("input_id",)]
    if ("seed_time",) in tensors:
        seeds["seed_time"] = tensors[("seed_time",)]
    seeds["batch_size"] = int(tensors[("input_id",)].shape[0])
    if homogeneous:
        _write_fields(out._store, fields[NODE])
        return out
    node_stores = out.__dict__.get("_node_store_dict", {})
    edge_stores = out.__dict__.get("_edge_store_dict", {})
    for owner, owned in fields.items():
        store = (edge_stores if isinstance(owner, tuple) else node_stores).get(owner)
        _write_fields(store if store is not None else out[owner], owned)
    return out


def _store_rows(
    loader: NeighborLoader[Any], tensors: Dict[Any, "torch.Tensor"]
) -> Dict[Tuple[Any, str], Any]:
    """Every feature of a feature store, at the batch's nodes, in one multi_get_tensor
    call (a remote store answers the batch's lookups together)."""
    feature_store = loader._source.stores[0]
    wanted = []
    for attr in feature_store.get_all_tensor_attrs():
        t = NODE if attr.group_name is None else attr.group_name
        if ("n_id", t) in tensors:
            attr.index = tensors[("n_id", t)]
            wanted.append((t, attr))
    values = feature_store.multi_get_tensor([attr for _, attr in wanted])
    return {(t, attr.attr_name): value for (t, attr), value in zip(wanted, values)}


def _plain(
    loader: NeighborLoader[Any],
    packed: PackedBatch,
    tensors: Dict[Any, "torch.Tensor"],
    attrs: Dict[Tuple[Any, str], Any],
) -> HeteroBatch:
    graph = loader.graph
    time_name = loader._source.time_name
    batch = HeteroBatch(
        input_type=loader.input_type,
        batch_size=int(tensors[("input_id",)].shape[0]),
        input_id=tensors[("input_id",)],
        seed_time=tensors.get(("seed_time",)),
        n_id={t: tensors[("n_id", t)] for t in graph.node_types},
        batch={t: tensors[("batch", t)] for t in graph.node_types if ("batch", t) in tensors},
        num_sampled_nodes=packed.num_sampled_nodes,
        edge_index={e: tensors[("edge_index", e)] for e in graph.edge_types},
        num_sampled_edges=packed.num_sampled_edges,
        e_id={e: tensors[("e_id", e)] for e in graph.edge_types if ("e_id", e) in tensors},
    )
    for (t, name), value in attrs.items():
        if isinstance(t, tuple):
            batch.edge_attrs.setdefault(name, {})[t] = value
        elif name == "x":
            batch.x[t] = value
        elif name == time_name:
            batch.time[t] = value
        else:
            batch.node_attrs.setdefault(name, {})[t] = value
    return batch
