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
    machine = report["machine"]
    workers = [r["workers"] for r in results]
    rate = [r["edges_per_s"] / 1e6 for r in results]
    base = rate[0]

    fig, ax = plt.subplots(figsize=(6.4, 3.8), dpi=100)
    one = next((v for w, v in zip(workers, rate) if w == 1), None)
    if one is not None:
        # What perfect scaling of one worker would give, up to one worker per core.
        cores = machine["nproc"] or max(workers)
        xs = [w for w in range(1, max(workers) + 1)]
        ax.plot(
            xs,
            [one * min(w, cores) for w in xs],
            "--",
            color="#AAAAAA",
            lw=1,
            label="one worker's rate x workers",
        )
    ax.plot(workers, rate, "o-", color="#4C72B0", lw=2, label="measured")
    for i, (w, value) in enumerate(zip(workers, rate)):
        # A point below its left neighbour gets its label underneath, clear of the line.
        below = i > 0 and value < rate[i - 1]
        ax.annotate(
            f"{value:.1f} ({value / base:.1f}x)",
            (w, value),
            xytext=(4 if i == 0 else 0, -14 if below else 7),
            textcoords="offset points",
            ha="left" if i == 0 else "center",
            fontsize=8,
        )
    ax.set_xticks(workers)
    ax.set_xlabel("DataLoader workers (0: sampling in the main process)")
    ax.set_ylabel("million sampled edges / s")
    ax.set_ylim(0, max(rate) * 1.3)
    ax.set_xlim(-0.5, max(workers) + 0.8)
    ax.set_title(
        f"velmora sampling throughput, {machine['nproc']} cores ({machine['cpu']})", fontsize=10
    )
    per_batch = results[0]["edges_per_batch"]
    note = f"{report['batch_size']} seeds, {per_batch / 1e3:,.0f}k sampled edges per batch"
    if machine.get("load_average") is not None:
        note += f"\nload average {machine['load_average']:.1f} from other work at the start"
    ax.text(
        0.99,
        0.03,
        note,
        transform=ax.transAxes,
        ha="right",
        va="bottom",
        fontsize=8,
        color="#555555",
    )
    ax.legend(loc="upper left", frameon=False, fontsize=8)
    ax.spines[["top", "right"]].set_visible(False)
    ax.grid(alpha=0.3)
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
