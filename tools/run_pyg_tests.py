"""Runs PyTorch Geometric's own loader tests with velmora_gnn's loaders in place of PyG's.

    python tools/run_pyg_tests.py --pyg-git DIR --ref TAG     # tests taken from a PyG clone
    python tools/run_pyg_tests.py --tests DIR                 # DIR holds conftest.py, loader/
    python tools/run_pyg_tests.py ... --file link             # one of the test files only

The tests are PyG's `test/loader/test_neighbor_loader.py` (`--file node`) and
`test/loader/test_link_neighbor_loader.py` (`--file link`), both by default, and its
`test/conftest.py` (for the fixtures), of the PyG release that is installed; nothing of them is
kept in this repository. `--pyg-git` reads them out of a clone at `--ref` with `git show`.

Before a test module is imported, `torch_geometric.loader.NeighborLoader` becomes
`velmora_gnn.NeighborLoader` and `torch_geometric.loader.LinkNeighborLoader` becomes
`velmora_gnn.LinkNeighborLoader`, and the skips for missing sampling kernels are lifted for the
tests that go through the loaders: `onlyNeighborSampler` and `withPackage('pyg_lib')` skip
nothing, the weighted and edge-time kernel flags read True, and the node test module's own
WITH_PYG_LIB and WITH_TORCH_SPARSE (which its test bodies branch on, returning early without a
kernel) read True. Tests that call a kernel themselves (`withPackage('pyg_lib', 'torch_sparse')`)
stay skipped. Prints one line per item (passed, failed with the first line of the error,
skipped) and a summary per file; returns 0.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path
from typing import Any, Callable, Dict, List, Sequence

import pytest

# The test files, by the name `--file` takes, and the module flags that each one's test bodies
# branch on (returning early where a kernel is missing), set True once the module is imported.
TEST_FILES = {
    "node": ("loader/test_neighbor_loader.py", ("WITH_PYG_LIB", "WITH_TORCH_SPARSE")),
    "link": ("loader/test_link_neighbor_loader.py", ()),
}
# Kernels whose absence skips a test that the loader under test replaces.
LIFTED = {"pyg_lib"}


class LoaderSwap:
    """The pytest plugin that puts velmora_gnn's loader in place of PyG's."""

    def __init__(self, flags: Dict[str, Sequence[str]]) -> None:
        # The module flags to set, by the test file's name.
        self.flags = flags
        self.outcomes: Dict[str, List[str]] = {}

    def pytest_configure(self, config: Any) -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import torch_geometric.loader
            import torch_geometric.testing
            import torch_geometric.typing

        import velmora_gnn

        torch_geometric.loader.NeighborLoader = velmora_gnn.NeighborLoader
        torch_geometric.loader.LinkNeighborLoader = velmora_gnn.LinkNeighborLoader
        torch_geometric.testing.onlyNeighborSampler = _unchanged
        original = torch_geometric.testing.withPackage

        def with_package(*names: str) -> Callable:
            return original(*[n for n in names if n not in LIFTED])

        torch_geometric.testing.withPackage = with_package
        torch_geometric.typing.WITH_WEIGHTED_NEIGHBOR_SAMPLE = True
        torch_geometric.typing.WITH_EDGE_TIME_NEIGHBOR_SAMPLE = True

    @pytest.hookimpl(hookwrapper=True)
    def pytest_pycollect_makemodule(self, module_path: Any, parent: Any) -> Any:
        outcome = yield
        module = outcome.get_result()
        flags = self.flags.get(module_path.name, ())
        if module is not None and flags:
            original = module._getobj

            def imported() -> Any:
                obj = original()
                for flag in flags:
                    setattr(obj, flag, True)
                return obj

            module._getobj = imported

    def pytest_runtest_logreport(self, report: Any) -> None:
        if report.when == "call" or (report.when == "setup" and report.outcome != "passed"):
            line = ""
            if report.failed:
                text = str(report.longrepr.reprcrash.message) if report.longrepr else ""
                line = text.splitlines()[0] if text else ""
            elif report.skipped:
                line = str(report.longrepr[2]) if isinstance(report.longrepr, tuple) else ""
            self.outcomes.setdefault(report.outcome, []).append(f"{report.nodeid}  {line}")


def _unchanged(func: Callable) -> Callable:
    return func


def export_tests(pyg_git: Path, ref: str, folder: Path, files: Sequence[str]) -> None:
    for name in ("conftest.py", *files):
        text = subprocess.run(
            ["git", "--git-dir", str(pyg_git), "show", f"{ref}:test/{name}"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text, encoding="utf-8")


def main(argv: Any = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=Path, help="a folder with conftest.py and loader/")
    parser.add_argument("--pyg-git", type=Path, help="the git directory of a PyG clone")
    parser.add_argument("--ref", default="master", help="the tag or commit to read tests at")
    parser.add_argument(
        "--file",
        choices=[*TEST_FILES, "all"],
        default="all",
        help="the test file to run: node (NeighborLoader), link (LinkNeighborLoader), or all",
    )
    parser.add_argument("-k", default=None, help="pytest's -k expression")
    args = parser.parse_args(argv)
    chosen = list(TEST_FILES) if args.file == "all" else [args.file]
    files = [TEST_FILES[name][0] for name in chosen]
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.tests
        if folder is None:
            if args.pyg_git is None:
                parser.error("give --tests or --pyg-git")
            folder = Path(scratch) / "test"
            export_tests(args.pyg_git, args.ref, folder, files)
        ini = Path(scratch) / "pytest.ini"
        ini.write_text("[pytest]\nmarkers =\n    dataset\n    rag\n", encoding="utf-8")
        plugin = LoaderSwap({Path(TEST_FILES[n][0]).name: TEST_FILES[n][1] for n in chosen})
        options = ["-q", "-p", "no:cacheprovider", "-c", str(ini), "--rootdir", str(folder)]
        options += ["-k", args.k] if args.k else []
        pytest.main([*options, *[str(folder / name) for name in files]], plugins=[plugin])
    for name in files:
        # The summary of each file, its items named by pytest's node id.
        module = Path(name).name
        print(f"\n== {name}")
        for outcome in ("passed", "failed", "skipped"):
            items = [i for i in plugin.outcomes.get(outcome, []) if _in_module(i, module)]
            print(f"\n{outcome}: {len(items)}")
            for item in items:
                print(f"  {item}")
    return 0


def _in_module(item: str, module: str) -> bool:
    return item.split("::", 1)[0].endswith(module)


if __name__ == "__main__":
    sys.exit(main())
