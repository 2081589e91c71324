"""Writes the viewer benchmark's pages into a folder: driven, pinned-edge
sheets of 10,000 particles with 30,000 springs and of 100,000 particles.

    python3 bench/viewer/pages.py OUT_FOLDER   (scripts/bench-viewer.sh runs it)
"""
import json
import math
import sys
from pathlib import Path

import numpy as np

import velmara as vm


def sheet(nx, ny, diagonals=0):
    """An nx x ny sheet pinned at its edges, its centre driven up and down;
    `diagonals` extra springs across the cells (first diagonals, then the
    other ones), for a given spring count."""
    model = vm.lattice((nx, ny), spacing=0.01, mass=1e-4, stiffness=30.0, pin="edges")
    springs = model.springs
    if diagonals:
        i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1), indexing="ij")
        a = (i * ny + j).ravel()
        extra = np.concatenate([np.stack([a, a + ny + 1], 1), np.stack([a + 1, a + ny], 1)])
        springs = np.concatenate([springs, extra[:diagonals]])
        model = vm.Model(model.positions, masses=model.masses, pinned=model.pinned, springs=springs,
                         stiffness=30.0)
    centre = vm.lattice_node((nx, ny), nx // 2, ny // 2)
    return model.drive(vm.Driver(node=centre, amplitude=(0, 0, 0.05), frequency=4.0,
                                 phase=-math.pi / 2))


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    cases = []
    for name, model, frames in [
        ("10k", sheet(100, 100, diagonals=30000 - 19800), 240),
        ("100k", sheet(400, 250), 60),
    ]:
        result = vm.simulate(model, dt=2e-4, steps=frames * 10, save_every=10,
                             gravity=(0, 0, -9.81), damping=1e-5, box=2.0, progress=False)
        page = vm.view(result, out / f"sheet-{name}.html", title=f"sheet {name}")
        cases.append({"name": name, "url": page.path.as_uri(), "n": model.n,
                      "springs": model.n_springs, "frames": result.frames,
                      "mib": round(page.path.stat().st_size / 2**20, 1)})
    (out / "cases.json").write_text(json.dumps(cases, indent=1))


if __name__ == "__main__":
    main(sys.argv[1])
