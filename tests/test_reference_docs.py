"""The examples of docs/reference.md run and print what the page shows."""

import doctest
from pathlib import Path

REFERENCE = Path(__file__).resolve().parents[1] / "docs" / "reference.md"


def test_reference_examples_print_what_the_page_shows(capsys):
    result = doctest.testfile(
        str(REFERENCE), module_relative=False, optionflags=doctest.NORMALIZE_WHITESPACE
    )
    report = capsys.readouterr().out
    assert result.attempted > 0
    assert result.failed == 0, report
