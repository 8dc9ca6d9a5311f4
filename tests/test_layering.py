"""The layers of the C++ sources: each folder includes only the folders below it (binding over
threads and modes, over the call, over the graph store), and what the velmora module compiles
reaches none of the companion's threads, sampling modes or pooled arrays."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
INCLUDE = re.compile(r'^\s*#include "([^"]+)"', re.MULTILINE)

# The folders that each folder's files may include.
LAYERS = {
    "graph": {"graph"},
    "call": {"graph", "call"},
    "threads": {"graph", "call", "threads"},
    "modes": {"graph", "call", "threads", "modes"},
}


def includes(path):
    return [name for name in INCLUDE.findall(path.read_text()) if (SRC / name).exists()]


def reached(roots):
    """Every project file that the roots include, transitively, and the roots."""
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(includes(SRC / name))
    return seen


def velmora_sources():
    """The sources compiled into the velmora module, besides the engine's threads and modes:
    its own file, the shared binding library's, and the graph store's and the call's."""
    cmake = (SRC.parent / "CMakeLists.txt").read_text()
    shared = re.search(r"add_library\(velmora_binding OBJECT(.*?)\)", cmake, re.DOTALL)
    assert shared is not None
    names = [name.removeprefix("src/") for name in shared.group(1).split()]
    names.append("binding/velmora_module.cpp")
    for folder in ("graph", "call"):
        names += [f"{folder}/{path.name}" for path in sorted((SRC / folder).glob("*.cpp"))]
    return names


@pytest.mark.parametrize("folder", sorted(LAYERS), ids=sorted(LAYERS))
def test_a_folder_includes_only_the_layers_below_it(folder):
    wrong = [
        (path.name, name)
        for path in sorted((SRC / folder).iterdir())
        for name in includes(path)
        if name.split("/")[0] not in LAYERS[folder]
    ]
    assert wrong == []


def test_the_velmora_module_reaches_no_companion_code():
    wrong = sorted(
        name
        for name in reached(velmora_sources())
        if name.startswith(("threads/", "modes/", "binding/pooled_"))
    )
    assert wrong == []
