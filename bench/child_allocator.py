"""What the child process's allocator setting is worth on large systems.

    bash scripts/python.sh bench/child_allocator.py                # L = 100, every integrator
    bash scripts/python.sh bench/child_allocator.py --edge 64 --steps 20

A call whose work is large runs in a forked child (velmara/long_runs/_child.py), which
keeps the steps' scratch blocks on its heap instead of glibc's default of a
fresh mapping for every block above 32 MiB. This times `simulate` on the
benchmark lattice (L^3 unit masses, springs to the +x, +y and +z neighbours,
gravity, damping, walls) with the setting on and off, in alternation, each
integrator in turn, and prints the fastest of --repeat timings per cell and
their ratio. Each timing is one whole simulate call, so it includes the
call's own set-up (copying the state in, the first touch of the working
arrays), the same in both columns.
"""
from __future__ import annotations

import argparse
import platform
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import velmara as vm  # noqa: E402
from velmara.long_runs import _child  # noqa: E402


def lattice(edge: int) -> vm.Model:
    """The benchmark lattice: unit masses, unit spacing, every coordinate
    moved by a seeded draw in [-0.05, 0.05); the springs keep rest length 1."""
    model = vm.lattice((edge, edge, edge), stiffness=10.0, rest_length=1.0)
    moved = model.positions + np.random.default_rng(1).uniform(-0.05, 0.05, model.positions.shape)
    return model.replace(positions=moved)


def timed(model: vm.Model, integrator: str, steps: int, box: float, on: bool) -> float:
    _child.KEEP_SCRATCH_ON_HEAP = on
    start = time.perf_counter()
    vm.simulate(model, dt=0.01, steps=steps, save_every=steps, integrator=integrator,
                gravity=(0.0, 0.0, -1.0), damping=0.1, box=box, progress=False)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edge", type=int, default=100, help="lattice edge L (default 100)")
    parser.add_argument("--steps", type=int, default=10, help="steps per call (default 10)")
    parser.add_argument("--repeat", type=int, default=5, help="timings per cell (default 5)")
    parser.add_argument("--integrators", default="euler,implicit_euler,midpoint,leapfrog",
                        help="comma-separated (default: all four)")
    args = parser.parse_args()
    model = lattice(args.edge)
    box = (args.edge - 1) / 2 + 2
    n = model.n
    print(f"L = {args.edge}: {n:,} particles, {len(model.springs):,} springs, "
          f"{args.steps} steps per call; {platform.processor() or platform.machine()}")
    print("| integrator | heap scratch, ns per particle-step | glibc defaults | ratio |")
    print("|---|---:|---:|---:|")
    for integrator in args.integrators.split(","):
        best = {True: float("inf"), False: float("inf")}
        for r in range(args.repeat):
            for on in ((True, False) if r % 2 == 0 else (False, True)):
                best[on] = min(best[on], timed(model, integrator, args.steps, box, on))
        per = {on: best[on] * 1e9 / (n * args.steps) for on in best}
        print(f"| {integrator} | {per[True]:.1f} | {per[False]:.1f} | {per[True] / per[False]:.2f} |")
    _child.KEEP_SCRATCH_ON_HEAP = True


if __name__ == "__main__":
    main()
