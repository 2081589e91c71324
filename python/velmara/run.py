"""Running a Model: `simulate` for one run, `simulate_many` for many at once."""
from __future__ import annotations

import ctypes
import math
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass
from typing import Callable, Iterable, Union

import numpy as np

from . import _check
from ._lib import PROGRESS, check_status, load_library
from .model import Model

__all__ = ["INTEGRATORS", "Result", "Settings", "simulate", "simulate_many", "frame_count"]

# Names of the library's integrator codes. "leapfrog" begins with the
# start-up half-kick that staggers the velocities half a step behind the
# positions; "leapfrog_no_half_kick" takes the given velocities as already
# staggered (for continuing a leapfrog run from its last frame, say).
INTEGRATORS = {
    "euler": 0,
    "implicit_euler": 1,
    "midpoint": 2,
    "leapfrog": 3,
    "leapfrog_no_half_kick": 4,
}


@dataclass(frozen=True)
class Settings:
    """How a run was made, as recorded with its result."""

    dt: float
    steps: int
    warmup: int
    save_every: int
    max_frames: int | None
    integrator: str
    gravity: tuple | None
    damping: tuple | None
    box: float
    library: str

    def as_dict(self) -> dict:
        return asdict(self)


class Result:
    """The frames of one run.

    positions, velocities: (frames, n, 3); times: (frames,). Both are views
    of `state`, one (6, frames, n) block whose rows x, y, z, vx, vy, vz are
    the library's six output arrays, so nothing is copied after the run. The
    views are strided: `np.ascontiguousarray(result.positions)` gives a
    packed copy where one is wanted. With the leapfrog integrators the
    velocities of a frame are those of half a step earlier.
    """

    def __init__(self, model: Model, state: np.ndarray, times: np.ndarray, settings: Settings):
        self.model = model
        self.state = state
        self.times = times
        self.settings = settings
        self.positions = state[0:3].transpose(1, 2, 0)
        self.velocities = state[3:6].transpose(1, 2, 0)

    @property
    def frames(self) -> int:
        return self.state.shape[1]

    @property
    def n(self) -> int:
        return self.state.shape[2]

    def energies(self) -> dict:
        """Kinetic, spring, gravity (potential, zero at the origin) and total
        energy per frame. Drivers and pins add and take energy, and damping
        takes it, so only a free, undamped system keeps its total."""
        m = self.model.masses
        v = self.velocities
        kinetic = 0.5 * np.einsum("i,fi->f", m, (v * v).sum(axis=2))
        if self.model.n_springs:
            stretch = self.model.spring_lengths(self.positions) - self.model.rest_length
            spring = 0.5 * (self.model.stiffness * stretch * stretch).sum(axis=1)
        else:
            spring = np.zeros(self.frames)
        if self.settings.gravity is not None:
            height = self.positions @ np.asarray(self.settings.gravity)
            gravity = -(m * height).sum(axis=1)
        else:
            gravity = np.zeros(self.frames)
        return dict(kinetic=kinetic, spring=spring, gravity=gravity,
                    total=kinetic + spring + gravity)

    def __repr__(self) -> str:
        s = self.settings
        return (f"Result({self.frames} frames of {self.n} particles, t = "
                f"{self.times[0] if self.frames else 0:g}..{self.times[-1] if self.frames else 0:g}, "
                f"{s.integrator}, dt={s.dt:g})")


def frame_count(steps: int, warmup: int, save_every: int, max_frames: int | None = None) -> int:
    """How many frames the library writes for these settings."""
    recorded = steps - warmup
    frames = 0 if recorded <= 0 else -(-recorded // abs(save_every))
    return frames if max_frames is None else min(frames, max_frames)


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
    return call.execute()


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
    if "progress" in common:
        raise TypeError("simulate_many shows one bar for all runs: pass progress=True or False")
    calls = []
    for k, run in enumerate(runs):
        kwargs = dict(common)
        if isinstance(run, Model):
            kwargs["model"] = run
        elif isinstance(run, dict):
            kwargs.update(run)
            if "model" not in kwargs:
                raise TypeError(f"runs[{k}] has no 'model'")
        else:
            raise TypeError(f"runs[{k}] must be a Model or a dict of simulate arguments, "
                            f"got {type(run).__name__}")
        unknown = set(kwargs) - _SIMULATE_ARGS
        if unknown:
            raise TypeError(f"runs[{k}]: simulate has no argument {sorted(unknown)[0]!r}")
        for required in ("dt", "steps"):
            if required not in kwargs:
                raise TypeError(f"runs[{k}] needs {required!r}")
        if kwargs.pop("progress", False):
            raise TypeError(f"runs[{k}]: runs report no progress of their own in simulate_many")
        try:
            calls.append(_prepare(progress=False, **kwargs))
        except (TypeError, ValueError) as err:
            raise type(err)(f"runs[{k}]: {err}") from None
    if workers is not None:
        workers = _check.integer("workers", workers, minimum=1)
    bar = _Bar(len(calls), unit="run") if progress and calls else None
    try:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(c.execute) for c in calls]
            results = []
            for f in futures:
                results.append(f.result())
                if bar:
                    bar.update(len(results), len(calls))
    finally:
        if bar:
            bar.close()
    return results


_SIMULATE_ARGS = {"model", "dt", "steps", "warmup", "save_every", "max_frames", "integrator",
                  "gravity", "damping", "box", "progress", "library"}


class _Call:
    """One checked run, ready for the foreign call."""

    def __init__(self, lib, model, args, state, times, settings, progress, recorded):
        self.lib, self.model, self.args = lib, model, args
        self.state, self.times, self.settings = state, times, settings
        self.progress, self.recorded = progress, recorded

    def execute(self) -> Result:
        reporter = _reporter(self.progress, self.recorded)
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
        callback = PROGRESS(on_progress) if reporter else PROGRESS()
        status = None
        try:
            status = self.lib.run_dynamics(*self.args, callback)
        finally:
            if reporter:
                reporter.close(complete=status == 0 and not errors)
        check_status(status)
        if errors:
            raise errors[0]
        return Result(self.model, self.state, self.times, self.settings)


def _pointer(array: np.ndarray, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def _prepare(model, *, dt, steps, warmup=0, save_every=1, max_frames=None,
             integrator="leapfrog", gravity=None, damping=None, box=math.inf,
             library="velmara", progress=True) -> _Call:
    if not isinstance(model, Model):
        raise TypeError(f"model must be a velmara.Model, got {type(model).__name__}")
    dt = _check.real("dt", dt, positive=True)
    steps = _check.integer("steps", steps, minimum=0)
    warmup = _check.integer("warmup", warmup, minimum=0)
    save_every = _check.integer("save_every", save_every)
    if save_every == 0:
        raise ValueError("save_every must not be 0 (a negative value counts as its magnitude)")
    if save_every == -2**31:
        raise ValueError("save_every must have a magnitude that fits in a 32-bit int")
    if max_frames is not None:
        max_frames = _check.integer("max_frames", max_frames, minimum=0)
    if not isinstance(integrator, str) or integrator not in INTEGRATORS:
        raise ValueError(f"integrator must be one of {', '.join(INTEGRATORS)}, got {integrator!r}")
    g = None if gravity is None else _vector_exactly3("gravity", gravity)
    c = None if damping is None else _check.vector3("damping", damping, nonnegative=True)
    box = _check.real("box", box, positive=True, allow_inf=True)
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress must be True, False or a callable, got {progress!r}")
    lib = load_library(library)

    n = model.n
    frames = frame_count(steps, warmup, save_every, max_frames)
    state = np.empty((6, frames, n))
    times = (np.arange(frames, dtype=np.int64) * abs(save_every) + warmup).astype(np.float64) * dt
    d = model._driver_arrays
    fixed = model.pinned.astype(np.int32)
    D, I = ctypes.c_double, ctypes.c_int
    use_springs = model.n_springs > 0
    args = (
        n, _pointer(model.positions, D), _pointer(model.velocities, D),
        _pointer(model.masses, D), _pointer(fixed, I),
        model.n_springs,
        _pointer(model.springs, I) if use_springs else None,
        _pointer(model.stiffness, D) if use_springs else None,
        _pointer(model.rest_length, D) if use_springs else None,
        box, dt, steps, save_every, warmup, INTEGRATORS[integrator],
        *(g if g is not None else (0.0, 0.0, 0.0)),
        *(c if c is not None else (0.0, 0.0, 0.0)),
        int(g is not None), int(use_springs), int(c is not None), 0,
        len(model.drivers),
        *((_pointer(d["node"], I), _pointer(d["amplitude"], D), _pointer(d["frequency"], D),
           _pointer(d["phase"], D), _pointer(d["offset"], D), _pointer(d["cycles"], D),
           _pointer(d["finite"], I)) if model.drivers else (None,) * 7),
        frames, *(_pointer(state[k], D) for k in range(6)),
    )
    settings = Settings(dt=dt, steps=steps, warmup=warmup, save_every=save_every,
                        max_frames=max_frames, integrator=integrator,
                        gravity=None if g is None else tuple(map(float, g)),
                        damping=None if c is None else tuple(map(float, c)),
                        box=box, library=lib.path)
    call = _Call(lib, model, args, state, times, settings, progress, max(steps - warmup, 0))
    # The pointers above do not keep their arrays alive: the call does.
    call.keep = (model, state, fixed)
    return call


def _vector_exactly3(name, value) -> np.ndarray:
    a = np.asarray(value) if not isinstance(value, np.ndarray) else value
    if a.ndim == 0:
        raise ValueError(f"{name} must be three components (gx, gy, gz), got {value!r}")
    return _check.reals(name, a, (3,))


# -- progress ---------------------------------------------------------------

def _reporter(progress, total):
    if not progress or total <= 0:
        return None
    if progress is True:
        return _Bar(total, unit="step")
    return _CallbackReporter(progress, total)


class _CallbackReporter:
    def __init__(self, fn, total):
        self.fn, self.total, self.last = fn, total, 0

    def __call__(self, step, total):
        self.last = step
        self.fn(step, total)

    def close(self, complete=True):
        # The library reports between steps, never the end: finish here so
        # every caller sees the run reach its total.
        if complete and self.last != self.total:
            self.last = self.total
            self.fn(self.total, self.total)


class _Bar:
    """A tqdm bar, or a plain line on stderr where tqdm is not installed."""

    def __init__(self, total, unit):
        self.total, self.unit, self.done = total, unit, 0
        self.start = time.perf_counter()
        try:
            from tqdm import tqdm
        except ImportError:
            self.bar = None
        else:
            self.bar = tqdm(total=total, unit=unit, desc="velmara", file=sys.stderr,
                            dynamic_ncols=True)

    def __call__(self, step, total):
        self.update(step, total)

    def update(self, done, total):
        if self.bar is not None:
            self.bar.update(done - self.done)
        elif sys.stderr.isatty():
            sys.stderr.write(f"\rvelmara: {100 * done // total:3d}% ({done}/{total} {self.unit}s)")
            sys.stderr.flush()
        self.done = done

    def close(self, complete=True):
        if complete:
            self.update(self.total, self.total)
        if self.bar is not None:
            self.bar.close()
        else:
            seconds = time.perf_counter() - self.start
            sys.stderr.write(f"\rvelmara: {self.done} {self.unit}s in {seconds:.2f} s\n")
