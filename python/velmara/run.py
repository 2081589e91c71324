"""Running a Model: `simulate` for one run, `simulate_many` for many at once.

This is where a checked Model and its settings become the library's 41
arguments (named as in velmara.h; `_lib.ARGUMENTS` orders them) and the
output block they fill.
"""
from __future__ import annotations

import math
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Iterable, Union

import numpy as np

from . import _check, _progress
from ._lib import INTEGRATOR_CODES, PROGRESS, check_status, load_library
from .model import Model
from .result import Result, Settings, frame_count

__all__ = ["INTEGRATORS", "Result", "Settings", "simulate", "simulate_many", "frame_count"]

# Names of the library's integrator codes, as velmara.h defines them.
# "leapfrog" begins with the start-up half-kick that staggers the velocities
# half a step behind the positions; "leapfrog_no_half_kick" takes the given
# velocities as already staggered (for continuing a leapfrog run from its
# last frame, say).
INTEGRATORS = dict(INTEGRATOR_CODES)

ProgressArg = Union[bool, Callable[[int, int], None], None]


def simulate(model: Model, *, dt: float, steps: int, warmup: int = 0, save_every: int = 1,
             max_frames: int | None = None, integrator: str = "leapfrog", gravity=None,
             damping=None, box: float = math.inf, progress: ProgressArg = True,
             library: str = "velmara") -> Result:
    """Runs `model` for `steps` steps of `dt` and returns the recorded frames.

    The first `warmup` steps are run but not recorded. Of the rest, every
    `save_every`-th step's starting state is a frame (at most `max_frames`
    of them); frame f is at time (warmup + f*save_every)*dt.
    integrator: one of INTEGRATORS. gravity: None or an acceleration
    (gx, gy, gz). damping: None, or a coefficient (mass per time) for every
    axis, or three. box: half-width of the box; walls at -box and +box on
    every axis (inf for none). progress: True for a progress bar, False, or
    a callable taking (steps done, steps in all). library: "velmara",
    "velmara_plain" or a path to the shared library.
    """
    call = _prepare(model, dt=dt, steps=steps, warmup=warmup, save_every=save_every,
                    max_frames=max_frames, integrator=integrator, gravity=gravity,
                    damping=damping, box=box, library=library, progress=progress)
    result = call.execute()
    _warn_if_nonfinite(result)
    return result


def _warn_if_nonfinite(result: Result, which: str = "the run") -> None:
    if result.blow_up():
        warnings.warn(f"{which} blew up: {result.blow_up()}", RuntimeWarning, stacklevel=3)


_SIMULATE_ARGS = {"model", "dt", "steps", "warmup", "save_every", "max_frames", "integrator",
                  "gravity", "damping", "box", "progress", "library"}


def simulate_many(runs: Iterable[Union[Model, dict]], *, workers: int | None = None,
                  progress: bool = False, **common) -> list:
    """Runs independent simulations on a pool of threads; returns their
    results in the order given.

    Each run is a Model, run with the keyword arguments in `common`, or a
    dict of `simulate` arguments (with "model") that override `common`. The
    library releases the GIL for each run, so the runs go on side by side;
    each result is the same, bit for bit, as from `simulate` alone. Every run
    is checked before any starts. progress=True shows a bar of finished runs.
    """
    calls = []
    for k, kwargs in enumerate(_check.many_runs(runs, common, _SIMULATE_ARGS, Model)):
        try:
            calls.append(_prepare(progress=False, **kwargs))
        except (TypeError, ValueError) as err:
            raise type(err)(f"runs[{k}]: {err}") from None
    if workers is not None:
        workers = _check.integer("workers", workers, minimum=1)
    bar = _progress.Bar(len(calls), unit="run") if progress and calls else None
    try:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(c.execute) for c in calls]
            results = []
            for f in futures:
                results.append(f.result())
                _warn_if_nonfinite(results[-1], f"runs[{len(results) - 1}]")
                if bar:
                    bar.update(len(results), len(calls))
    finally:
        if bar:
            bar.close()
    return results


class _Call:
    """One checked run, ready for the foreign call: `args` holds the 41
    arguments by name, the arrays themselves (which it keeps alive)."""

    def __init__(self, lib, model, args, state, times, settings, progress, recorded):
        self.lib, self.model, self.args = lib, model, args
        self.state, self.times, self.settings = state, times, settings
        self.progress, self.recorded = progress, recorded

    def execute(self) -> Result:
        reporter = _progress.reporter(self.progress, self.recorded)
        errors: list = []

        def on_progress(step, total):
            # An exception cannot cross back through C: keep the first and
            # raise it once the run is over.
            if not errors:
                try:
                    reporter(step, total)
                except BaseException as err:  # noqa: BLE001 (KeyboardInterrupt too)
                    errors.append(err)

        # The CFUNCTYPE object must outlive the call, or C jumps into freed memory.
        callback = PROGRESS(on_progress) if reporter else None
        status = None
        try:
            status = self.lib.run_dynamics(dict(self.args, progress=callback))
        finally:
            if reporter:
                reporter.close(complete=status == 0 and not errors)
        check_status(status)
        if errors:
            raise errors[0]
        return Result(self.model, self.state, self.times, self.settings)


def _prepare(model, *, dt, steps, warmup=0, save_every=1, max_frames=None,
             integrator="leapfrog", gravity=None, damping=None, box=math.inf,
             library="velmara", progress=True) -> _Call:
    _check.instance("model", model, Model, "a velmara.Model")
    s = _check.run_settings(dt=dt, steps=steps, warmup=warmup, save_every=save_every,
                            max_frames=max_frames, integrator=integrator, gravity=gravity,
                            damping=damping, box=box, progress_arg=progress,
                            integrators=INTEGRATORS)
    lib = load_library(library)

    n = model.n
    frames = frame_count(s["steps"], s["warmup"], s["save_every"], s["max_frames"])
    state = np.empty((6, frames, n))
    times = (np.arange(frames, dtype=np.int64) * abs(s["save_every"])
             + s["warmup"]).astype(np.float64) * s["dt"]
    g, c, d = s["gravity"], s["damping"], model.driver_arrays
    use_springs = model.n_springs > 0
    use_drivers = len(model.drivers) > 0
    args = dict(
        n=n, pos0=model.positions, vel0=model.velocities, mass=model.masses,
        fixed=model.pinned.astype(np.int32),
        n_springs=model.n_springs,
        springs=model.springs if use_springs else None,
        stiffness=model.stiffness if use_springs else None,
        rest_length=model.rest_length if use_springs else None,
        box=s["box"], dt=s["dt"], n_steps=s["steps"], save_every=s["save_every"],
        warmup_steps=s["warmup"], integrator=INTEGRATORS[s["integrator"]],
        gx=0.0, gy=0.0, gz=0.0, cx=0.0, cy=0.0, cz=0.0,
        use_gravity=int(g is not None), use_springs=int(use_springs),
        use_damping=int(c is not None), reserved=0,
        n_drivers=len(model.drivers), max_frames=frames,
        **{f"driver_{name}": d[name] if use_drivers else None
           for name in ("node", "amplitude", "frequency", "phase", "offset", "cycles", "finite")},
        **{f"out_{axis}": state[k] for k, axis in enumerate(("x", "y", "z", "vx", "vy", "vz"))},
    )
    if g is not None:
        args.update(gx=g[0], gy=g[1], gz=g[2])
    if c is not None:
        args.update(cx=c[0], cy=c[1], cz=c[2])
    settings = Settings(dt=s["dt"], steps=s["steps"], warmup=s["warmup"],
                        save_every=s["save_every"], max_frames=s["max_frames"],
                        integrator=s["integrator"],
                        gravity=None if g is None else tuple(map(float, g)),
                        damping=None if c is None else tuple(map(float, c)),
                        box=s["box"], library=lib.path)
    return _Call(lib, model, args, state, times, settings, progress,
                 max(s["steps"] - s["warmup"], 0))
