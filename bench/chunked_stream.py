"""What streaming a run to HDF5 costs against one call, on the bench lattice.

For each L, the lattice of lattice.h (built by numpy_leapfrog.make_lattice)
runs the leapfrog for --steps steps with a frame every --every steps, three
ways, alternated --repeats times:

- direct:  the library calls made in this process (no child process);
- memory:  vm.simulate, each call in a forked child (the package's default);
- stream:  vm.simulate(out=...), in chunks of about 64 MiB of frames, each
           chunk written to an HDF5 file with a checkpoint after it.

Prints one JSON object per L with the fastest and the median seconds of
each, and the ratios memory/direct and stream/direct of the fastest (the
least disturbed by other work on the machine).

--per-call instead times short calls (a few steps) direct and in a child,
for a small and a large lattice: the fixed cost of the child per call.

    bash scripts/python.sh bench/chunked_stream.py --L 32 100
"""
import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import numpy_leapfrog as peer  # noqa: E402

import velmara as vm  # noqa: E402
from velmara.long_runs import h5md  # noqa: E402
from velmara.simulation import _calls  # noqa: E402
from velmara.simulation._prepared import prepare  # noqa: E402


def model_of(L):
    x, y, z, springs, box = peer.make_lattice(L)
    model = vm.Model(np.stack([x, y, z], axis=1), masses=1.0, springs=springs,
                     stiffness=peer.STIFFNESS, rest_length=peer.REST_LENGTH)
    return model, box


def direct(model, kw):
    run = prepare(model, **kw)

    def call(c):
        c.check()
        return c.invoke(None)

    return _calls.drive(run.calls(), call)


def timed(times: dict, key: str, fn) -> None:
    t = time.perf_counter()
    fn()
    times.setdefault(key, []).append(time.perf_counter() - t)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--L", type=int, nargs="+", default=[32, 100])
    parser.add_argument("--steps", type=int, nargs="+", default=None,
                        help="steps per L (default: about 6e7 particle-steps, at least "
                             "3 frames)")
    parser.add_argument("--every", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--per-call", action="store_true")
    args = parser.parse_args()
    if args.per_call:
        return per_call(args.L, args.repeats)
    for k, L in enumerate(args.L):
        model, box = model_of(L)
        steps = args.steps[k] if args.steps else max(args.every * 3, int(6e7 // model.n) // 100 * 100)
        kw = dict(dt=peer.DT, steps=steps, save_every=args.every, integrator="leapfrog",
                  gravity=(0.0, 0.0, peer.GZ), damping=peer.DAMPING, box=box, progress=False)
        times: dict = {}
        with tempfile.TemporaryDirectory() as folder:
            for r in range(args.repeats):
                out = Path(folder) / f"run{r}.h5"
                timed(times, "direct", lambda: direct(model, kw))
                timed(times, "memory", lambda: vm.simulate(model, **kw))
                timed(times, "stream", lambda: vm.simulate(model, out=out, **kw).close())
                out.unlink()
        med = {k: statistics.median(v) for k, v in times.items()}
        best = {k: min(v) for k, v in times.items()}
        frames = vm.frame_count(steps, 0, args.every)
        print(json.dumps(dict(L=L, n=model.n, steps=steps, every=args.every, frames=frames,
                              chunk_frames=h5md.default_chunk_frames(model.n),
                              fastest=best, median=med,
                              memory_over_direct=best["memory"] / best["direct"],
                              stream_over_direct=best["stream"] / best["direct"])), flush=True)


def per_call(sizes, repeats):
    for L in sizes:
        model, box = model_of(L)
        # Enough steps that the package does not make the call in-process.
        steps = max(2, _calls.INLINE_WORK // (model.n + model.n_springs) + 1)
        kw = dict(dt=peer.DT, steps=steps, save_every=steps, integrator="leapfrog",
                  gravity=(0.0, 0.0, peer.GZ), damping=peer.DAMPING, box=box, progress=False)
        times: dict = {}
        for _ in range(repeats):
            timed(times, "direct", lambda: direct(model, kw))
            timed(times, "child", lambda: vm.simulate(model, **kw))
        best = {k: min(v) for k, v in times.items()}
        print(json.dumps(dict(L=L, n=model.n, steps=steps, fastest=best,
                              child_cost_ms=1e3 * (best["child"] - best["direct"]))), flush=True)


if __name__ == "__main__":
    main()
