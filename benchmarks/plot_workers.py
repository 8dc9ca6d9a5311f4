"""Plot the figures of workers_throughput.py: sampled edges per second against worker count.

    python benchmarks/workers_throughput.py --json workers.json
    python benchmarks/plot_workers.py workers.json -o docs/images/workers_throughput.png
"""

from __future__ import annotations

import argparse
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def plot(report: dict, path: str) -> None:
    results = report["results"]
    workers = [r["workers"] for r in results]
    rate = [r["edges_per_s"] / 1e6 for r in results]
    base = results[0]["edges_per_s"] / 1e6
    positions = range(len(workers))

    fig, ax = plt.subplots(figsize=(6.4, 3.8), dpi=100)
    bars = ax.bar(positions, rate, color="#4C72B0", width=0.6)
    for bar, value in zip(bars, rate):
        ax.annotate(f"{value:.1f}\n({value / base:.1f}x)", (bar.get_x() + bar.get_width() / 2, value),
                    ha="center", va="bottom", fontsize=8, xytext=(0, 2), textcoords="offset points")
    ax.set_xticks(list(positions), [("0\n(main)" if w == 0 else str(w)) for w in workers])
    ax.set_xlabel("DataLoader workers")
    ax.set_ylabel("million sampled edges / s")
    ax.set_ylim(0, max(rate) * 1.25)
    machine = report["machine"]
    ax.set_title(f"velmora sampling throughput, {machine['nproc']} cores ({machine['cpu']})",
                 fontsize=10)
    ax.spines[["top", "right"]].set_visible(False)
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", help="figures written by workers_throughput.py --json")
    parser.add_argument("-o", "--output", default="workers_throughput.png")
    args = parser.parse_args()
    with open(args.json) as f:
        plot(json.load(f), args.output)
    print(f"plot written to {args.output}")
