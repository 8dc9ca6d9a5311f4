"""Draw the subgraph that velmora samples for one customer, hop by hop, to a PNG.

The seed customer sits in the centre; the nodes first reached in hop h lie on ring h + 1,
each placed next to the node it was reached from. Colour tells the node type, and the shade
the hop (lighter further out). Four hops over the shop graph:

  hop 0  the customer's 6 latest transactions up to the reference time
  hop 1  the product of each of those transactions
  hop 2  the 4 latest transactions of each product up to the reference time (other buyers)
  hop 3  the customer of each of those transactions

    python examples/draw_subgraph.py -o subgraph.png

Needs matplotlib (`pip install ".[plot]"`).
"""

from __future__ import annotations

import argparse
import datetime
import math
from typing import Dict, List, Optional, Tuple

import numpy as np

import velmora

from relational_graph import (
    CUSTOMER,
    CUSTOMER_MAKES_TRANSACTION,
    DAY,
    PRODUCT,
    PRODUCT_BOUGHT_IN_TRANSACTION,
    TRANSACTION,
    TRANSACTION_BUYS_PRODUCT,
    TRANSACTION_MADE_BY_CUSTOMER,
    edge_type_key,
    make_relational_graph,
)

MADE_BY = edge_type_key(TRANSACTION_MADE_BY_CUSTOMER)
MAKES = edge_type_key(CUSTOMER_MAKES_TRANSACTION)
BUYS = edge_type_key(TRANSACTION_BUYS_PRODUCT)
BOUGHT_IN = edge_type_key(PRODUCT_BOUGHT_IN_TRANSACTION)
NUM_NEIGHBORS = {
    MADE_BY: [6, 0, 0, 0],
    BOUGHT_IN: [0, 1, 0, 0],
    BUYS: [0, 0, 4, 0],
    MAKES: [0, 0, 0, 1],
}
HOP_TEXT = [
    "hop 0: the customer's 6 latest transactions",
    "hop 1: the product of each",
    "hop 2: each product's 4 latest transactions",
    "hop 3: the customer of each",
]
LABEL_GAP = math.radians(24)
COLOURS = {CUSTOMER: "#3B6FB6", PRODUCT: "#E08A1E", TRANSACTION: "#3A9E5C"}

Node = Tuple[str, int]  # (node type, local index)


def hops_of(num_sampled: np.ndarray) -> np.ndarray:
    """The hop in which each local index was first reached (-1 for the seeds)."""
    return np.repeat(np.arange(-1, num_sampled.size - 1), num_sampled)


def sample_one(graph, customer: int, seed_time: int):
    sampler = velmora.NeighborSampler(**graph.sampler_args(), seed=0)
    fanouts = {k: np.asarray(v, dtype=np.int64) for k, v in NUM_NEIGHBORS.items()}
    return sampler.sample(fanouts, {}, CUSTOMER, np.array([customer]), np.array([seed_time]))


def radial_layout(graph, out) -> Tuple[Dict[Node, Tuple[float, float]], Dict[Node, int], list]:
    """Positions on concentric rings by hop, each node near the node it was reached from."""
    rows, cols, nodes, _, num_nodes, num_edges = out
    hop = {t: hops_of(num_nodes[t]) for t in nodes}
    # The parent of a node first reached in hop h: the destination of the first hop-h edge
    # that drew it. Edges of hop h always start at a node of hop h - 1.
    parent: Dict[Node, Node] = {}
    edges: List[Tuple[Node, Node]] = []
    for src, rel, dst in graph.edge_types:
        key = edge_type_key((src, rel, dst))
        edge_hop = np.repeat(np.arange(num_edges[key].size), num_edges[key])
        for r, c, h in zip(rows[key], cols[key], edge_hop):
            child, origin = (src, int(r)), (dst, int(c))
            edges.append((child, origin))
            if hop[src][r] == h and child not in parent:
                parent[child] = origin
    angle: Dict[Node, float] = {(CUSTOMER, 0): 0.0}
    depth: Dict[Node, int] = {(CUSTOMER, 0): 0}
    max_hop = max(int(h.max(initial=-1)) for h in hop.values())
    for h in range(max_hop + 1):
        ring = [(t, int(i)) for t in nodes for i in np.flatnonzero(hop[t] == h)]
        # Keep children in their parents' angular order, so the rings fan out like a tree.
        ring.sort(key=lambda n: (angle[parent[n]], n))
        for k, n in enumerate(ring):
            # A wedge at the top stays free for the ring labels.
            angle[n] = math.pi / 2 + LABEL_GAP / 2 + (2 * math.pi - LABEL_GAP) * (k + 0.5) / len(ring)
            depth[n] = h + 1
    positions = {
        n: (d * math.cos(angle[n]), d * math.sin(angle[n])) for n, d in depth.items()
    }
    return positions, depth, edges


def shade(colour: str, depth: int, max_depth: int) -> Tuple[float, float, float]:
    """The node type's colour, mixed with white the further out its ring lies."""
    import matplotlib.colors as mcolors

    rgb = np.array(mcolors.to_rgb(colour))
    mix = 0.55 * depth / max(1, max_depth)
    return tuple(rgb + (1.0 - rgb) * mix)


def draw(graph, out, customer: int, seed_time: int, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    positions, depth, edges = radial_layout(graph, out)
    nodes = out[2]
    max_depth = max(depth.values())
    fig, ax = plt.subplots(figsize=(7.5, 7.5), dpi=100)
    for d in range(1, max_depth + 1):
        ax.add_patch(plt.Circle((0, 0), d, fill=False, color="#DDDDDD", lw=0.8, zorder=0))
        ax.text(0, d, f"hop {d - 1}", ha="center", va="center", fontsize=8, color="#777777",
                bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none"), zorder=3)
    for child, origin in edges:
        (x0, y0), (x1, y1) = positions[child], positions[origin]
        ax.plot([x0, x1], [y0, y1], color="#999999", lw=0.7, alpha=0.7, zorder=1)
    node_time = graph.node_time
    for n, (x, y) in positions.items():
        t, i = n
        size = 260 if depth[n] == 0 else 90
        ax.scatter([x], [y], s=size, color=[shade(COLOURS[t], depth[n], max_depth)],
                   edgecolors="white", linewidths=0.8, zorder=2)
        if t == TRANSACTION and depth[n] == 1:
            # How long before the reference time the customer bought: never after it.
            days = (seed_time - int(node_time[t][nodes[t][i]])) / DAY
            ax.annotate(f"-{days:.0f} d", (x, y), xytext=(0, -11), textcoords="offset points",
                        ha="center", va="top", fontsize=7, color="#555555", zorder=3)
    when = datetime.datetime.fromtimestamp(int(seed_time), tz=datetime.timezone.utc)
    ax.set_title(f"velmora sample of customer {customer} at {when:%Y-%m-%d}: "
                 f"{sum(a.size for a in nodes.values())} nodes, {len(edges)} edges", fontsize=10)
    handles = [Line2D([], [], marker="o", ls="", color=c, markersize=8, label=t)
               for t, c in COLOURS.items()]
    ax.legend(handles=handles, loc="lower left", frameon=False, fontsize=9)
    ax.text(1.0, 0.0, "\n".join(HOP_TEXT[: max_depth]), transform=ax.transAxes, ha="right",
            va="bottom", fontsize=8, color="#444444", linespacing=1.5)
    lim = max_depth + 0.35
    ax.set_xlim(-lim, lim)
    ax.set_ylim(-lim, lim)
    ax.set_aspect("equal")
    ax.axis("off")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(output: str = "subgraph.png", customer: Optional[int] = None, seed: int = 0) -> dict:
    graph = make_relational_graph(20_000, 2_000, 300_000, seed=seed)
    seed_time = graph.time_end - 30 * DAY
    if customer is None:
        # The first customer (by id) with at least 6 purchases before the reference time,
        # so that the first ring is full.
        before = graph.node_time[TRANSACTION] <= seed_time
        counts = np.bincount(graph.transaction_customer[before], minlength=graph.num_nodes[CUSTOMER])
        customer = int(np.flatnonzero(counts >= 6)[0])
    out = sample_one(graph, customer, seed_time)
    draw(graph, out, customer, seed_time, output)
    nodes = {t: a.size for t, a in out[2].items()}
    print(f"customer {customer}: {nodes} sampled; drawn to {output}")
    return {"graph": graph, "customer": customer, "seed_time": seed_time, "sample": out}


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", default="subgraph.png")
    parser.add_argument("--customer", type=int, help="seed customer (default: a busy one)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated graph")
    args = parser.parse_args()
    main(args.output, args.customer, args.seed)
