"""Small graphs that can be checked by hand, shared by the sample tests.

cycle  Six nodes of type "n" on a ring. Edge type ("n", "next", "n"): the in-neighbours of node v
       are its predecessor and its successor, in that order (node 0: 5, 1; node 1: 0, 2; ...).
       No node times.

star   A factory: one "hub" node 0 whose in-neighbours along ("leaf", "to", "hub") are the given
       leaf ids, in the given order, optionally with leaf times. The hub has no time.

triangle  Three nodes of type "a" on a ring, with times 0, 1, 2. Edge type ("a", "r", "a"): the
       in-neighbour of 0 is 1, of 1 is 2, of 2 is 0. Built from fresh arrays, so that a test can
       write them or count their references.

shop   Three types with timestamps on two of them:
         customer 0, 1, 2        times 5, 6, 8
         transaction 0 .. 5      times 1, 4, 7, 2, 5, 9, made by customers 0, 0, 0, 1, 1, 2
         product 0, 1, 2         no times
       Transactions hold products: t0 [0], t1 [1, 2], t2 [0], t3 [2], t4 [1, 1] (a repeated
       edge), t5 [0, 2]. Edge types, in this order:
         transaction__made_by__customer  customer 0: t0, t1, t2; 1: t3, t4; 2: t5 (by time)
         customer__makes__transaction    transaction v: its customer
         product__in__transaction        transaction v: its products as listed above
         transaction__of__product        product 0: t0, t2, t5; 1: t1, t4, t4; 2: t3, t1, t5
                                         (by time)
"""

import numpy as np
import pytest

import velmora


def int64(values):
    return np.array(values, dtype=np.int64)


NONE = int64([])  # a seed_time that gives no reference times


def as_lists(result):
    """The six dictionaries of a result, with lists for arrays."""
    return [{key: value.tolist() for key, value in part.items()} for part in result]


CYCLE_GRAPH = dict(
    node_types=["n"],
    edge_types=[("n", "next", "n")],
    colptr={"n__next__n": int64([0, 2, 4, 6, 8, 10, 12])},
    row={"n__next__n": int64([5, 1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 0])},
    node_time={},
)

SHOP_GRAPH = dict(
    node_types=["customer", "transaction", "product"],
    edge_types=[
        ("transaction", "made_by", "customer"),
        ("customer", "makes", "transaction"),
        ("product", "in", "transaction"),
        ("transaction", "of", "product"),
    ],
    colptr={
        "transaction__made_by__customer": int64([0, 3, 5, 6]),
        "customer__makes__transaction": int64([0, 1, 2, 3, 4, 5, 6]),
        "product__in__transaction": int64([0, 1, 3, 4, 5, 7, 9]),
        "transaction__of__product": int64([0, 3, 6, 9]),
    },
    row={
        "transaction__made_by__customer": int64([0, 1, 2, 3, 4, 5]),
        "customer__makes__transaction": int64([0, 0, 0, 1, 1, 2]),
        "product__in__transaction": int64([0, 1, 2, 0, 2, 1, 1, 0, 2]),
        "transaction__of__product": int64([0, 2, 5, 1, 4, 4, 3, 1, 5]),
    },
    node_time={"customer": int64([5, 6, 8]), "transaction": int64([1, 4, 7, 2, 5, 9])},
)


@pytest.fixture
def cycle():
    return velmora.NeighborSampler(**CYCLE_GRAPH)


@pytest.fixture
def shop():
    return velmora.NeighborSampler(**SHOP_GRAPH)


TRIANGLE_KEY = "a__r__a"


def triangle_arrays():
    return dict(colptr=int64([0, 1, 2, 3]), row=int64([1, 2, 0]), node_time=int64([0, 1, 2]))


def make_triangle(arrays=None, timed=True, **changes):
    """A sampler over `arrays` (fresh triangle_arrays() when None), with their node times unless
    `timed` is false; `changes` replace constructor arguments."""
    arrays = triangle_arrays() if arrays is None else arrays
    arguments = dict(node_types=["a"], edge_types=[("a", "r", "a")],
                     colptr={TRIANGLE_KEY: arrays["colptr"]}, row={TRIANGLE_KEY: arrays["row"]},
                     node_time={"a": arrays["node_time"]} if timed else {})
    arguments.update(changes)
    return velmora.NeighborSampler(**arguments)


def make_star(leaves, times=None, seed=123):
    leaves = int64(leaves)
    return velmora.NeighborSampler(
        node_types=["hub", "leaf"],
        edge_types=[("leaf", "to", "hub")],
        colptr={"leaf__to__hub": int64([0, len(leaves)])},
        row={"leaf__to__hub": leaves},
        node_time={} if times is None else {"leaf": int64(times)},
        seed=seed,
    )


@pytest.fixture
def star():
    return make_star


# Seed arrays in the layouts a caller may hand over; each must read as the plain values.
SEED_LAYOUTS = {
    "contiguous": lambda a: a.copy(),
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "byte-swapped": lambda a: a.astype(">i8"),
    "strided-byte-swapped": lambda a: np.repeat(a, 3).astype(">i8")[::3],
}


@pytest.fixture(params=list(SEED_LAYOUTS.values()), ids=list(SEED_LAYOUTS))
def seed_layout(request):
    return request.param
