"""The companion package velmora_gnn as installed: what importing it pulls in, and what ships."""

import importlib.metadata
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
    run = subprocess.run([sys.executable, "-m", "mypy", "-p", "velmora_gnn"], cwd=root,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr


def test_readme_example_runs(tmp_path, monkeypatch):
    # The README's road from pandas tables to a sampler, as a reader would paste it.
    pytest.importorskip("pandas")
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    start = readme.index("```python\nimport numpy as np\nimport pandas as pd\nimport velmora_gnn")
    code = readme[start + len("```python\n"):readme.index("```\n", start + 10)]
    *body, last = code.rstrip().splitlines()
    expression, _, comment = last.partition("#")
    assert comment.strip().startswith("array([1, 3])")
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    exec("\n".join(body), namespace)
    assert eval(expression, namespace).tolist() == [1, 3]
