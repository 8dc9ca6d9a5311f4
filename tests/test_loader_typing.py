"""The loader's types: what iterating it yields, following `output`, and the loader's modules
checked by mypy with untyped definitions disallowed."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[typing]')")

# Lines marked "# error" must be reported by mypy, and no other line of the snippet; each
# reveal_type's expected type is in REVEALED, by line.
SNIPPET = textwrap.dedent(
    """\
    from typing import Any
    import numpy as np
    import velmora_gnn
    from velmora_gnn import NeighborLoader

    graph = velmora_gnn.Graph(
        ["a"], [("a", "r", "a")], {"a": 1}, {"a__r__a": np.array([0, 0])}, {"a__r__a": np.zeros(0)}
    )
    for batch in NeighborLoader(graph, [1], input_nodes="a", output="plain"):
        reveal_type(batch)
        reveal_type(batch.to("cpu"))
        batch["a"]  # error
    reveal_type(NeighborLoader(graph, [1], input_nodes="a", output="hetero_data"))
    reveal_type(next(iter(NeighborLoader(graph, [1], input_nodes="a"))))
    data: Any = None
    reveal_type(NeighborLoader(data, [1], input_nodes="a", time_attr="time"))
    kind: str = "plain"
    reveal_type(NeighborLoader(graph, [1], input_nodes="a", output=kind))
    NeighborLoader(graph, 1, input_nodes="a", output="plain")  # error
    NeighborLoader(graph, [1], input_nodes="a", seed="1")  # error
    """
)
# HeteroData is Any to mypy: PyG ships no type information.
REVEALED = {
    10: "velmora_gnn.loader.HeteroBatch",
    11: "velmora_gnn.loader.HeteroBatch",
    13: "velmora_gnn.loader.NeighborLoader[Any]",
    14: "Any | velmora_gnn.loader.HeteroBatch",
    16: "velmora_gnn.loader.NeighborLoader[Any]",
    18: "velmora_gnn.loader.NeighborLoader[Any]",
}


def mypy(work, *arguments):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--cache-dir",
            str(work / "cache"),
            "--no-error-summary",
            *arguments,
        ],
        cwd=work,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert result.stderr == "", result.stderr
    return result.stdout.splitlines()


def test_iterating_the_loader_yields_the_type_its_output_names(tmp_path):
    # Run in a scratch directory, against the installed package.
    (tmp_path / "snippet.py").write_text(SNIPPET, encoding="utf-8")
    reports = mypy(tmp_path, "snippet.py")
    revealed = {}
    for report in reports:
        match = re.match(r'snippet\.py:(\d+): note: Revealed type is "(.*)"', report)
        if match:
            revealed[int(match.group(1))] = match.group(2).replace("Union[Any, ", "Any | ")
    assert revealed == REVEALED, reports
    errors = {int(r.split(":")[1]) for r in reports if ": error:" in r}
    expected = {i for i, line in enumerate(SNIPPET.splitlines(), 1) if line.endswith("# error")}
    assert errors == expected, reports


@pytest.mark.parametrize("module", ["loader", "_batches", "_packing", "_sampling"])
def test_the_loaders_modules_have_no_untyped_definitions(tmp_path, module):
    source = ROOT / "src" / "velmora_gnn" / f"{module}.py"
    reports = mypy(tmp_path, "--disallow-untyped-defs", "--follow-imports=silent", str(source))
    assert reports == []
