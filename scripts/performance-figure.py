"""Draws docs/performance/scaling.png, one run's speed-up against its
thread count, from the table in docs/performance.md (the page's own
numbers, so the picture cannot disagree with them).

    python3 scripts/performance-figure.py
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

from matplotlib.figure import Figure

ROOT = Path(__file__).resolve().parents[1]
PAGE = ROOT / "docs" / "performance.md"
OUT = ROOT / "docs" / "performance" / "scaling.png"


def table(text: str) -> tuple[list[int], dict[str, list[float]]]:
    """The thread counts and, per lattice size, ns per particle-step."""
    lines = [l for l in text.splitlines() if l.startswith("| L | particles | T = ")]
    if len(lines) != 1:
        sys.exit(f"{PAGE}: expected one table headed '| L | particles | T = ...'")
    head = text.splitlines().index(lines[0])
    counts = [int(c) for c in re.findall(r"T = (\d+)", lines[0])]
    rows = {}
    for line in text.splitlines()[head + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows[f"L = {cells[0]} ({cells[1]} particles)"] = [float(c) for c in cells[2:]]
    return counts, rows


def main() -> int:
    counts, rows = table(PAGE.read_text(encoding="utf-8"))
    fig = Figure(figsize=(5, 3.2), layout="constrained")
    ax = fig.add_subplot()
    ax.plot(counts, counts, ":", color="grey", label="linear")
    for label, ns in rows.items():
        ax.plot(counts, [ns[0] / t for t in ns], "o-", ms=4, label=label)
    ax.set(xlabel="threads", ylabel="speed-up over one thread", xticks=counts)
    ax.legend(frameon=False, fontsize=8)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(OUT, dpi=80)
    print(f"wrote {OUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
