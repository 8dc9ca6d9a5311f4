"""The companion package velmora_gnn as installed: what importing it pulls in, and what ships."""

import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

import velmora_gnn


def test_import_needs_numpy_alone():
    # A fresh interpreter, so that modules other tests imported do not count.
    code = (
        "import sys, velmora_gnn\n"
        "heavy = sorted({m.split('.')[0] for m in sys.modules} & "
        "{'pandas', 'torch', 'torch_geometric', 'tqdm', 'scipy', 'matplotlib'})\n"
        "print(heavy)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "[]"


def test_ships_typed_beside_the_extension():
    package = Path(velmora_gnn.__file__).parent
    assert (package / "py.typed").is_file()
    files = {str(f) for f in importlib.metadata.files("velmora")}
    assert "velmora_gnn/__init__.py" in files
    assert any(f.startswith("velmora.") and f.endswith(".so") for f in files)
    assert "velmora-stubs/__init__.pyi" in files


def test_package_type_checks():
    # py.typed promises users' type checkers correct annotations; mypy holds us to them.
    pytest.importorskip("mypy")
    root = Path(__file__).resolve().parents[1]
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "-p", "velmora_gnn"],
        cwd=root,
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def readme_python_blocks():
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```$", readme, flags=re.M | re.S)


def test_readme_road_from_tables_to_batches_runs(tmp_path, monkeypatch):
    # The README's three steps, as a reader would paste them one after the other: tables to a
    # graph, plain torch batches, PyG batches and a training step.
    blocks = readme_python_blocks()
    assert len(blocks) == 3
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for block, needs in zip(blocks, ("pandas", "torch", "torch_geometric")):
        pytest.importorskip(needs)
        exec(block, namespace)
        if needs == "pandas":
            assert namespace["graph"].num_nodes == {"customer": 2, "product": 2, "transaction": 4}
        if needs == "torch":
            # The comment on n_id in the README shows this batch.
            assert namespace["batch"].n_id["transaction"].tolist() == [1, 3, 2]
            assert "tensor([1, 3, 2])" in block
        if needs == "torch_geometric":
            assert namespace["out"].shape == (2, 1)
