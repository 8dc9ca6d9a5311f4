"""The installed type stub: where it lies, that it matches the bindings, and that mypy uses it."""

import ast
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmora

ROOT = Path(__file__).resolve().parents[1]
INSTALLED = Path(velmora.__file__).parent


def installed_stub():
    return (INSTALLED / "velmora.pyi").read_text(encoding="utf-8")


def test_stub_installed_beside_extension_and_as_stub_package():
    # Editors read velmora.pyi beside the extension; mypy reads only the stub package.
    assert (INSTALLED / "velmora-stubs" / "__init__.pyi").read_text(encoding="utf-8") == (
        installed_stub()
    )


def split_top_level(text):
    """Splits "a: x[b, c], d: e = 1" at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    parts.append(current.strip())
    return parts


def runtime_signature(method):
    """(parameter names, defaults by name, return annotation) of pybind11's signature line."""
    match = re.fullmatch(r"\w+\((.*)\) -> (.*)", method.__doc__.splitlines()[0])
    assert match, method.__doc__
    params, returns = match.groups()
    names, defaults = [], {}
    for param in split_top_level(params):
        name, _, rest = param.partition(":")
        names.append(name.strip())
        if " = " in rest:
            defaults[name.strip()] = ast.literal_eval(rest.split(" = ")[1])
    return names, defaults, returns


def stub_definitions():
    """The public classes and functions of the stub's top level, by name."""
    tree = ast.parse(installed_stub())
    return {
        node.name: node
        for node in tree.body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_")
    }


def stub_methods():
    cls = stub_definitions()["NeighborSampler"]
    return {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}


def stub_signature(function):
    args = function.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs)
    names = [arg.arg for arg in args.args]
    defaulted = names[len(names) - len(args.defaults) :]
    defaults = {n: ast.literal_eval(d) for n, d in zip(defaulted, args.defaults)}
    return names, defaults, function.returns


@pytest.mark.parametrize("name", ["__init__", "sample"])
def test_stub_signature_matches_runtime(name):
    names, defaults, returns = runtime_signature(getattr(velmora.NeighborSampler, name))
    stub_names, stub_defaults, stub_returns = stub_signature(stub_methods()[name])
    assert stub_names == names
    assert stub_defaults == defaults
    if name == "sample":
        # The runtime says tuple[dict, ...]; the stub types the six dictionaries.
        assert returns == "tuple[dict, dict, dict, dict, dict, dict]"
        assert isinstance(stub_returns, ast.Subscript)
        assert len(stub_returns.slice.elts) == 6


def test_stub_declares_every_public_name():
    assert set(stub_definitions()) == {n for n in vars(velmora) if not n.startswith("_")}
    public = {n for n in vars(velmora.NeighborSampler) if not n.startswith("_")} | {"__init__"}
    assert set(stub_methods()) == public


# Lines marked "# error" must be reported by mypy, and no other line of the snippet.
SNIPPET = textwrap.dedent(
    """\
    import numpy as np
    from numpy.typing import NDArray

    import velmora

    sampler = velmora.NeighborSampler(
        ["a"], [("a", "r", "a")], {"a__r__a": [0, 0]}, {"a__r__a": []}, {}
    )
    rows, *_ = sampler.sample({"a__r__a": [1]}, {}, "a", np.arange(1), np.zeros(0, np.int64))
    as_int64: dict[str, NDArray[np.int64]] = rows
    as_float64: dict[str, NDArray[np.float64]] = rows  # error
    as_int32: dict[str, NDArray[np.int32]] = rows  # error
    velmora.NeighborSampler(["a"], [("a", "r", "a")], {("a", "r", "a"): [0]}, {}, {})  # error
    sampler.sample({}, {}, "a", [0], np.zeros(0, np.int64))  # error
    velmora.NeighborSampler(["a"], [("a", "r")], {}, {}, {})  # error
    """
)


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy's findings on examples/ and the snippet, run against the installed package."""
    pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[typing]')")
    work = tmp_path_factory.mktemp("mypy")
    snippet = work / "snippet.py"
    snippet.write_text(SNIPPET, encoding="utf-8")
    # Run in a scratch directory, so that nothing of the source tree is on mypy's path and
    # velmora can only resolve to the installed stub.
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--cache-dir",
            str(work / "cache"),
            "--show-absolute-path",
            "--no-error-summary",
            str(ROOT / "examples"),
            str(snippet),
        ],
        cwd=work,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert result.stderr == "", result.stderr
    return snippet, result.stdout.splitlines()


def test_examples_type_check_against_installed_stub(mypy_report):
    snippet, lines = mypy_report
    problems = [line for line in lines if not line.startswith(str(snippet))]
    assert problems == []


def test_stub_types_results_and_refuses_misuse(mypy_report):
    snippet, lines = mypy_report
    reports = [line[len(str(snippet)) + 1 :] for line in lines if line.startswith(str(snippet))]
    # The results are dictionaries of int64 arrays: they fit an annotation that says so, and no
    # other element type. Checked by assignment rather than by reading reveal_type's text, whose
    # spelling of the dtype changes between NumPy releases.
    error_lines = {int(r.split(":")[0]) for r in reports if ": error:" in r}
    expected = {i for i, line in enumerate(SNIPPET.splitlines(), 1) if line.endswith("# error")}
    assert error_lines == expected, reports
