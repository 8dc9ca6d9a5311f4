"""Integers read from Python objects: the offsets of a window table (read hop by hop during the
call) and the constructor's seed.

An exception that the object's own __index__ or __int__ raises passes through unchanged, and
only once: the conversion neither swallows it nor calls the method again. The values that the
conversion refuses keep the errors they always had, and the values it accepts keep their
meaning."""

import decimal
import re

import numpy as np
import pytest
from conftest import make_star

KEY = "leaf__to__hub"
CAST_ERROR = "Unable to cast Python instance of type "
INIT_REFUSED = "__init__(): incompatible constructor arguments."
# The hub's leaves 0..9 have times 0..9; the hub is seeded at time 10, so a window
# (10 + start, 10 + end] takes the leaves whose times lie in it.
LEAVES, TIMES = list(range(10)), list(range(10))


def window_call(start, end):
    sampler = make_star(LEAVES, TIMES)
    window = np.empty((1, 2), dtype=object)  # holds the two objects as they are
    window[0, 0], window[0, 1] = start, end
    result = sampler.sample({}, {KEY: window}, "hub", np.array([0]), np.array([10]))
    return sampler, result[2]["leaf"].tolist()


def seeded_draw(seed):
    """Three leaves drawn at random: the draw tells seeds apart."""
    sampler = make_star(LEAVES, seed=seed)
    result = sampler.sample({KEY: [3]}, {}, "hub", np.array([0]), np.array([], dtype=np.int64))
    return result[2]["leaf"].tolist()


class Index:
    """An integer whose __index__ raises `error` on its first `failures` calls (all of them by
    default), and gives `value` after."""

    def __init__(self, error=None, failures=None, value=0):
        self.error, self.failures, self.value, self.calls = error, failures, value, 0

    def __index__(self):
        self.calls += 1
        if self.error is not None and (self.failures is None or self.calls <= self.failures):
            raise self.error
        return self.value


class IntOnly:
    """A number with __int__ but no __index__, which int() converts."""

    def __init__(self, error=None, value=0):
        self.error, self.value, self.calls = error, value, 0

    def __int__(self):
        self.calls += 1
        if self.error is not None:
            raise self.error
        return self.value


def start_offset(value):
    return lambda: window_call(value, 0)


def end_offset(value):
    return lambda: window_call(None, value)


def seed(value):
    return lambda: seeded_draw(value)


PLACES = pytest.mark.parametrize("place", [start_offset, end_offset, seed],
                                 ids=["window start", "window end", "seed"])


@PLACES
@pytest.mark.parametrize("make, error", [
    (lambda: Index(KeyboardInterrupt(), failures=1), KeyboardInterrupt),
    (lambda: Index(ZeroDivisionError("bug in __index__")), ZeroDivisionError),
    (lambda: Index(TypeError("my __index__ says no")), TypeError),
    (lambda: IntOnly(ZeroDivisionError("bug in __int__")), ZeroDivisionError),
], ids=["Ctrl-C once in __index__", "__index__ always fails", "TypeError of __index__",
        "__int__ fails"])
def test_an_exception_of_the_values_own_code_passes_through_once(place, make, error):
    value = make()
    message = str(value.error)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        place(value)()
    assert value.calls == 1
    # Nothing is left over: the same place with a plain int works.
    place(0)()


@pytest.mark.parametrize("place, value, error, message", [
    (start_offset, 2**63, RuntimeError, CAST_ERROR + "<class 'int'>"),
    (end_offset, -(2**63) - 1, RuntimeError, CAST_ERROR + "<class 'int'>"),
    (end_offset, 2**64, RuntimeError, CAST_ERROR + "<class 'int'>"),
    (end_offset, "1", RuntimeError, CAST_ERROR + "<class 'str'>"),
    (start_offset, np.float32("nan"), RuntimeError, CAST_ERROR + "<class 'numpy.float32'>"),
    (end_offset, np.float32("inf"), RuntimeError, CAST_ERROR + "<class 'numpy.float32'>"),
    (end_offset, np.array([1, 2]), RuntimeError, CAST_ERROR + "<class 'numpy.ndarray'>"),
    (end_offset, Index(value=2**70), RuntimeError, CAST_ERROR + "<class 'test_integers.Index'>"),
    (seed, 2**64, TypeError, INIT_REFUSED),
    (seed, np.float32("nan"), TypeError, INIT_REFUSED),
    (seed, Index(value=2**40), TypeError, INIT_REFUSED),
    (seed, IntOnly(value=2**31), TypeError, INIT_REFUSED),
], ids=["start 2**63", "end below int64", "end 2**64", "end str", "start float32 NaN",
        "end float32 inf", "end 1-D array", "end __index__ beyond 64 bits", "seed 2**64",
        "seed float32 NaN", "seed __index__ beyond 32 bits", "seed __int__ beyond 32 bits"])
def test_refused_values_keep_their_errors(place, value, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        place(value)()


@PLACES
@pytest.mark.parametrize("value, same_as", [
    (np.int32(-3), -3),
    (True, 1),
    (Index(value=-3), -3),
    (Index(ValueError("not now"), failures=0, value=-2), -2),
    (IntOnly(value=-3), -3),
    (np.float32(-3.0), -3),
    (decimal.Decimal("-3.5"), -3),
    (np.array(-3.0), -3),
], ids=["numpy int32", "bool", "__index__", "__index__ that can fail", "__int__ only",
        "numpy float32", "Decimal", "0-d float array"])
def test_accepted_values_keep_their_meaning(place, value, same_as):
    got, expected = place(value)(), place(same_as)()
    if place is not seed:
        got, expected = got[1], expected[1]  # the leaves, not the sampler
    assert got == expected
