"""What a Python force function (simulate(..., force=fn)) costs per call.

For each lattice size, three runs of the same lattice (springs, gravity,
damping, the leapfrog) are alternated --repeats times in this process:

- loads:    a constant load on every particle, added by the engine;
- control:  the same run again, an identical copy (the noise of the machine);
- function: the same force given as a numpy function, `lambda p, v, t: A`,
            called through the ctypes callback once per force evaluation.

Prints one JSON object per size: the median and the spread (min .. max) of
each run's seconds, the ratios function/loads and control/loads of the
medians, and the function's cost per call, (function - loads) / calls, in
microseconds. The same bits come out of all three (checked).

    bash scripts/python.sh bench/force_function.py --shape 10 10 --shape 20 20
"""
import argparse
import json
import statistics
import time

import numpy as np

import velmara as vm


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape", type=int, nargs=2, action="append")
    parser.add_argument("--steps", type=int, default=4000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    for shape in args.shape or [(10, 10), (20, 20), (40, 40)]:
        base = vm.lattice(tuple(shape), spacing=0.1, mass=0.01, stiffness=40.0, pin="edges")
        n = base.n
        loads = np.tile([0.0, 0.001, -0.002], (n, 1))
        accelerations = loads / base.masses[:, None]
        kw = dict(dt=1e-3, steps=args.steps, save_every=args.steps // 10, damping=0.01,
                  gravity=(0.0, 0.0, -9.81), integrator="leapfrog", progress=False, threads=1)
        runs = {
            "loads": lambda: vm.simulate(base.replace(loads=loads), **kw),
            "control": lambda: vm.simulate(base.replace(loads=loads), **kw),
            "function": lambda: vm.simulate(base, force=lambda p, v, t: accelerations, **kw),
        }
        times = {name: [] for name in runs}
        states = {}
        for _ in range(args.repeats):
            for name, run in runs.items():
                t = time.perf_counter()
                states[name] = run().state
                times[name].append(time.perf_counter() - t)
        assert all(np.array_equal(states["loads"], s) for s in states.values())
        median = {name: statistics.median(t) for name, t in times.items()}
        calls = args.steps + 1  # one evaluation a step, and the start-up half-kick
        print(json.dumps({
            "particles": n, "steps": args.steps, "repeats": args.repeats,
            "seconds": {name: {"median": median[name], "min": min(t), "max": max(t)}
                        for name, t in times.items()},
            "function/loads": median["function"] / median["loads"],
            "control/loads": median["control"] / median["loads"],
            "us_per_call": 1e6 * (median["function"] - median["loads"]) / calls,
        }))


if __name__ == "__main__":
    main()
