"""The velmora module and the NeighborSampler class as Python sees them: what is registered,
the generated signatures, and what the binding layer accepts or refuses before any sampler code
runs."""

import pickle
import re
import subprocess
import sys

import numpy as np
import pytest
from conftest import as_lists

import velmora
from velmora import NeighborSampler

INIT_SIGNATURE = (
    "__init__(self: velmora.NeighborSampler, node_types: list[str], "
    "edge_types: list[tuple[str, str, str]], colptr: dict, row: dict, node_time: object, "
    "seed: int = 123) -> None"
)
SAMPLE_SIGNATURE = (
    "sample(self: velmora.NeighborSampler, num_neighbors: dict, sampling_time_offsets: dict, "
    "entity_table: str, seed_node: numpy.ndarray, seed_time: numpy.ndarray) "
    "-> tuple[dict, dict, dict, dict, dict, dict]"
)
SAMPLE_REFUSED = (
    "sample(): incompatible function arguments. The following argument types are supported:\n"
    "    1. (self: velmora.NeighborSampler, num_neighbors: dict, sampling_time_offsets: dict, "
    "entity_table: str, seed_node: numpy.ndarray, seed_time: numpy.ndarray) "
    "-> tuple[dict, dict, dict, dict, dict, dict]\n\nInvoked with: "
)

# A three-node cycle 0 <- 1 <- 2 <- 0 of one node type: in-neighbour of v is v + 1 (mod 3).
CYCLE = dict(
    node_types=["a"],
    edge_types=[("a", "to", "a")],
    colptr={"a__to__a": np.array([0, 1, 2, 3])},
    row={"a__to__a": np.array([1, 2, 0])},
    node_time={},
)
CYCLE_CALL = dict(
    num_neighbors={"a__to__a": [1, 1]},
    sampling_time_offsets={},
    entity_table="a",
    seed_node=np.array([0]),
    seed_time=np.array([], dtype=np.int64),
)
# Seed 0 reaches 1 in hop 0 and 2 in hop 1.
CYCLE_RESULT = [
    {"a__to__a": [1, 2]},
    {"a__to__a": [0, 1]},
    {"a": [0, 1, 2]},
    {"a": [0, 0, 0]},
    {"a": [1, 1, 1]},
    {"a__to__a": [1, 1]},
]


@pytest.fixture
def sampler():
    return NeighborSampler(**CYCLE)


@pytest.mark.parametrize(
    "method, signature",
    [(NeighborSampler.__init__, INIT_SIGNATURE), (NeighborSampler.sample, SAMPLE_SIGNATURE)],
    ids=["__init__", "sample"],
)
def test_docstring_is_the_one_generated_signature(method, signature):
    # One line: one overload, and no docstring text of our own.
    assert method.__doc__ == signature + "\n"


def test_module_defines_only_the_class():
    assert velmora.__doc__ is None
    assert [name for name in vars(velmora) if not name.startswith("__")] == ["NeighborSampler"]
    assert NeighborSampler.__module__ == "velmora"
    assert NeighborSampler.__qualname__ == "NeighborSampler"
    assert NeighborSampler.__doc__ is None
    public = sorted(name for name in dir(NeighborSampler) if not name.startswith("__"))
    assert public == ["_pybind11_conduit_v1_", "sample"]
    assert callable(NeighborSampler._pybind11_conduit_v1_)


def test_importing_velmora_does_not_import_numpy():
    code = "import sys, velmora; print(sorted(m for m in sys.modules if m.startswith('numpy')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "[]\n"


def test_instances_take_no_new_attributes(sampler):
    assert not hasattr(sampler, "__dict__")
    with pytest.raises(AttributeError, match=re.escape("has no attribute 'extra'")):
        sampler.extra = 1


def test_interpreter_defaults_for_repr_pickle_and_buffer(sampler):
    assert re.fullmatch(r"<velmora\.NeighborSampler object at 0x[0-9a-f]+>", repr(sampler))
    assert sampler == sampler and sampler != NeighborSampler(**CYCLE)
    unpicklable = "cannot pickle 'velmora.NeighborSampler' object"
    with pytest.raises(TypeError, match=re.escape(unpicklable)):
        pickle.dumps(sampler)
    with pytest.raises(TypeError, match="bytes-like object is required"):
        memoryview(sampler)


def test_subclass_that_calls_the_base_init_samples():
    class Tagged(NeighborSampler):
        def __init__(self, tag, **kwargs):
            super().__init__(**kwargs)
            self.tag = tag

    sampler = Tagged("t", **CYCLE)
    assert sampler.tag == "t"
    assert as_lists(sampler.sample(**CYCLE_CALL)) == CYCLE_RESULT


def test_subclass_without_its_own_init_samples():
    class Plain(NeighborSampler):
        pass

    assert as_lists(Plain(**CYCLE).sample(**CYCLE_CALL)) == CYCLE_RESULT


def test_subclass_that_skips_the_base_init_is_refused():
    class Forgetful(NeighborSampler):
        def __init__(self):
            pass

    message = "velmora.NeighborSampler.__init__() must be called when overriding __init__"
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        Forgetful()


def test_keyword_arguments_in_any_order():
    by_keyword = NeighborSampler(**dict(reversed(list(CYCLE.items()))), seed=5)
    by_position = NeighborSampler(*CYCLE.values(), 5)
    result = by_keyword.sample(**dict(reversed(list(CYCLE_CALL.items()))))
    assert type(result) is tuple and len(result) == 6
    assert all(type(part) is dict for part in result)
    assert as_lists(result) == as_lists(by_position.sample(*CYCLE_CALL.values())) == CYCLE_RESULT


@pytest.mark.parametrize(
    "change",
    [
        pytest.param({"seed_node": [0]}, id="seed_node-list"),
        pytest.param({"seed_time": []}, id="seed_time-list"),
        pytest.param({"seed_node": np.int64(0)}, id="seed_node-numpy-scalar"),
        pytest.param({"num_neighbors": [("a__to__a", [1])]}, id="num_neighbors-list"),
        pytest.param({"sampling_time_offsets": None}, id="sampling_time_offsets-None"),
        pytest.param({"entity_table": 0}, id="entity_table-int"),
        pytest.param({"entity_table": "\udcff"}, id="entity_table-lone-surrogate"),
        pytest.param({"seed_time": None}, id="seed_time-None"),
        pytest.param({"extra": 1}, id="unexpected-keyword"),
    ],
)
def test_sample_binding_refuses(sampler, change):
    with pytest.raises(TypeError, match="^" + re.escape(SAMPLE_REFUSED)):
        sampler.sample(**{**CYCLE_CALL, **change})


def test_sample_binding_refuses_a_missing_argument(sampler):
    call = dict(CYCLE_CALL)
    del call["seed_time"]
    with pytest.raises(TypeError, match="^" + re.escape(SAMPLE_REFUSED)):
        sampler.sample(**call)


def test_sample_binding_accepts_bytes_entity_table_and_any_array(sampler):
    # The dtype of seed_node is judged inside sample, not by the binding.
    result = sampler.sample(**{**CYCLE_CALL, "entity_table": bytearray(b"a")})
    assert as_lists(result) == CYCLE_RESULT
    with pytest.raises(RuntimeError, match=re.escape("seed_node must have dtype int64.")):
        sampler.sample(**{**CYCLE_CALL, "seed_node": np.array([0.0])})


class Derived(NeighborSampler):
    pass


@pytest.mark.parametrize("cls", [NeighborSampler, Derived], ids=["class", "subclass"])
def test_an_instance_whose_init_never_ran_is_refused(cls):
    bare = cls.__new__(cls)
    message = "NeighborSampler.sample() was called on an instance whose __init__ has not run."
    for _ in range(2):
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            bare.sample(**CYCLE_CALL)
    # It can still be built, and then it samples.
    bare.__init__(**CYCLE)
    assert as_lists(bare.sample(**CYCLE_CALL)) == CYCLE_RESULT


def test_a_second_init_changes_nothing(sampler):
    sampler.__init__(["b"], [], {}, {}, {})
    assert as_lists(sampler.sample(**CYCLE_CALL)) == CYCLE_RESULT
