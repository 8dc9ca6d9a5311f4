"""The loader's types: what iterating it yields, following `output`, and the loader's modules
checked by mypy with untyped definitions disallowed."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[typing]')")

# Lines marked "# error" must be reported by mypy, and no other line of the snippet. What a
# loader yields is checked by assignment, not by reading reveal_type's text, whose spelling of
# unions differs between mypy releases. HeteroData is Any to mypy: PyG ships no types.
SNIPPET = textwrap.dedent(
    """\
    from typing import Any
    import numpy as np
    import velmora_gnn
    from velmora_gnn import HeteroBatch, NeighborLoader

    graph = velmora_gnn.Graph(
        ["a"], [("a", "r", "a")], {"a": 1}, {"a__r__a": np.array([0, 0])}, {"a__r__a": np.zeros(0)}
    )
    for batch in NeighborLoader(graph, [1], input_nodes="a", output="plain"):
        plain: HeteroBatch = batch
        moved: HeteroBatch = batch.to("cpu")
        not_a_batch: int = batch  # error
        batch["a"]  # error
    hetero_data: int = next(iter(NeighborLoader(graph, [1], input_nodes="a", output="hetero_data")))
    either: int = next(iter(NeighborLoader(graph, [1], input_nodes="a")))  # error
    data: Any = None
    from_data: int = next(iter(NeighborLoader(data, [1], input_nodes="a", time_attr="time")))
    kind: str = "plain"
    unknown: int = next(iter(NeighborLoader(graph, [1], input_nodes="a", output=kind)))
    NeighborLoader(graph, 1, input_nodes="a", output="plain")  # error
    NeighborLoader(graph, [1], input_nodes="a", seed="1")  # error
    """
)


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
    errors = {int(r.split(":")[1]) for r in reports if ": error:" in r}
    expected = {i for i, line in enumerate(SNIPPET.splitlines(), 1) if line.endswith("# error")}
    assert errors == expected, reports


@pytest.mark.parametrize(
    "module",
    [
        "loader",
        "_batches",
        "_packing",
        "_sampling",
        "_assembly",
        "_source",
        "_workers",
        "_shared_arrays",
    ],
)
def test_the_loaders_modules_have_no_untyped_definitions(tmp_path, module):
    source = ROOT / "src" / "velmora_gnn" / f"{module}.py"
    reports = mypy(tmp_path, "--disallow-untyped-defs", "--follow-imports=silent", str(source))
    assert reports == []
