"""A fixture for the tests of the threaded sampler: their graphs and calls are small, and a
sampler with threads runs a call of few seeds on the calling thread, in the plain loop. With
every call threaded, the tests go through the threaded loop whatever their size. Import it into
a test module (``from threaded_loop import every_call_threaded``) to use it there."""

import pytest


@pytest.fixture(autouse=True)
def every_call_threaded():
    native = pytest.importorskip("velmora_gnn._native")
    before = native._use_threads_from(0)
    yield
    native._use_threads_from(before)
