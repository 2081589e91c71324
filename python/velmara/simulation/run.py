"""Running a Model: `simulate` for one run, `simulate_many` for many at once.

A checked Model and its settings become a run on a global clock. On the
second call (velmara_run, the default library) an in-memory run is one call
(`_second`), which Ctrl-C stops through its progress reports. On the two
deliverables, and for many runs at once, the run is cut into library calls
(`_segments`) that each run in a child process (`_child`) so that Ctrl-C can
stop them.
"""
from __future__ import annotations

import math
import os
import warnings
from pathlib import Path
from typing import Callable, Iterable, Union

import numpy as np

from . import _check, _integrators, _memory, _outputs, _progress, _second, _segments
from ..long_runs import _child
from ..long_runs._child import SharedBlock
from ._lib import ENERGY_TERMS, RUN_CODES, SECOND_CALL, load_library
from .model import Model
from .result import (RUN_SETTINGS, Result, Settings, checked_settings, continued_settings,
                     frame_count)

__all__ = ["INTEGRATORS", "Result", "Settings", "simulate", "simulate_many", "frame_count"]

# Names of the library's integrator codes, as velmara.h defines them.
# "leapfrog" begins with the start-up half-kick that staggers the velocities
# half a step behind the positions; "leapfrog_no_half_kick" takes the given
# velocities as already staggered (for continuing a leapfrog run from its
# last frame, say). What else the host knows of each is in _integrators.
INTEGRATORS = dict(_integrators.CODES)

ProgressArg = Union[bool, Callable[[int, int], None], None]


def simulate(model: Model, *, dt: float, steps: int, warmup: int = 0, save_every: int = 1,
             max_frames: int | None = None, integrator: str = "leapfrog", gravity=None,
             damping=None, box: float = math.inf, progress: ProgressArg = True,
             library: str = SECOND_CALL, start: "Result | None" = None, out=None,
             overwrite: bool = False, chunk_frames: int | None = None,
             threads: int = 0, force: Callable | None = None) -> Result:
    """Runs `model` for `steps` steps of `dt` and returns the recorded frames
    and the state after the last step (`result.final`).

    The first `warmup` steps are run but not recorded. Of the rest, every
    `save_every`-th step's starting state is a frame (at most `max_frames`
    of them); frame f is at time (warmup + f*save_every)*dt.
    integrator: one of INTEGRATORS. gravity: None or an acceleration
    (gx, gy, gz). damping: None, or a coefficient (mass per time) for every
    axis, or three. box: half-width of the box; walls at -box and +box on
    every axis (inf for none). progress: True for a progress bar, False, or
    a callable taking (steps done, steps in all). library: "velmara_run"
    (the default: the second call, which runs one system on threads),
    "velmara" or "velmara_plain" (the two deliverables, one thread each,
    with the same bits), or a path to a shared library. threads: the threads
    the second call runs the system on, 0 (the default) to let the library
    choose; the frames and final state are the same bits on every count.
    The deliverables take 0 or 1.

    force: a force of one's own, `force(positions, velocities, t)` returning
    the (n, 3) accelerations (force / mass) to add, called once per force
    evaluation (after gravity, the springs and the model's loads, before the
    damping term; pinned axes ignore it) with read-only (n, 3) copies of the
    positions and velocities the engine evaluates at and the evaluation's
    time. The second call only. It is meant for small systems: each call
    goes from the engine into Python and back, and costs some 15 to 30 us
    for 100 to 400 particles with a function that returns a ready array
    (bench/force_function.py, medians on a busy machine), against some
    5 us for the engine's whole step of 100 particles: such a run goes 2 to
    4 times slower, and every evaluation pays it (two a step with the
    midpoint). The run is deterministic, and the same at every thread
    count, when the function is.
    An exception raised in it stops the run (the engine completes the step
    it was raised in) and is raised here, with its own traceback; nothing is
    returned, and a streamed file keeps its last complete chunk. A function
    has no potential: the energies leave it out (and so does the levelling
    of a leapfrog's velocities in `frame_velocities`). A continuation
    (start=) takes its force function again.

    start: a Result of the same model and settings (dt, save_every,
    integrator, gravity, damping, box) to go on from, for `steps` more steps
    (also one read back from a file: load_npz, open_run); warmup must then
    be 0. Run k steps and then m more, and the frames, times
    and final state are those of one run of k + m steps, bit for bit, for
    every integrator (the leapfrog's start-up half-kick is not repeated),
    drivers included: the second call goes on from the saved state on the
    whole run's clock. On the two deliverables, whose calls each start their
    own clock, a driver that still moves continues with a shifted phase,
    which rounds differently: frames then agree to within 1e-12 of the
    largest coordinate (the driven position moves by about 1e-16 of its
    amplitude per radian of the driver's angle, so this holds for runs of up
    to some thousand driver periods); drivers that have stopped keep holding
    exactly there too.

    out: a path; the frames are streamed to this HDF5 file (H5MD layout) in
    chunks of `chunk_frames` frames (default: about 64 MiB of frames) and
    the result reads them from it. The file is written as `out` + ".part"
    and renamed when the run ends; after every chunk it holds the state to
    go on from, so `velmara.resume(path)` finishes an interrupted run. An
    existing file is refused unless overwrite=True; `out` must end in .h5,
    .hdf5 or .h5md. A name that another run is writing is refused even then
    (h5md.RunBusyError, naming its process), and a disk without room for the
    run refuses it before it starts (h5md.DiskFullError) where the file
    system can tell.

    Before any step runs, the output's folder is checked (it must exist
    and take files) and so is the memory: frames that cannot fit (48 bytes
    per particle each, all of them in memory, or one chunk when streamed)
    are refused with a MemoryError that says how much they need.

    Ctrl-C (KeyboardInterrupt) stops the run within a fraction of a second:
    the second call asks for a progress report every 0.1 s and stops at the
    first after a Ctrl-C; on the deliverables the library runs in a child
    process, which is killed. The frames of the interrupted call are
    dropped; a streamed run keeps its completed chunks.
    """
    given = dict(locals())
    # The run settings by their names in Settings, which describes them.
    run = _prepare(model, progress=progress, start=start, threads=threads, force=force,
                   **{name: value for name, value in given.items() if name in RUN_SETTINGS})
    if out is not None:
        from ..long_runs import h5md
        if chunk_frames is None:
            chunk_frames = h5md.default_chunk_frames(model.n)
        chunk_frames = _check.integer("chunk_frames", chunk_frames, minimum=1)
        if Path(out).suffix != ".part":  # which the stream refuses, by name
            _outputs.file(out, overwrite=overwrite, suffixes=h5md.SUFFIXES,
                          what="HDF5 run")
        _memory.check(min(chunk_frames, run.j1 - run.j0), model.n, streamed=True)
        result = h5md.stream(run, out, overwrite=overwrite, chunk_frames=chunk_frames)
    elif chunk_frames is not None:
        raise TypeError("chunk_frames applies to a run streamed to a file (out=...)")
    else:
        _memory.check(run.j1 - run.j0, model.n)
        result = run.execute()
    _warn_if_nonfinite(result)
    return result


def _warn_if_nonfinite(result: Result, which: str = "the run") -> None:
    if result.blow_up():
        warnings.warn(f"{which} blew up: {result.blow_up()}", RuntimeWarning, stacklevel=3)


def simulate_many(runs: Iterable[Union[Model, dict]], *, workers: int | None = None,
                  progress: bool = False, **common) -> list:
    """Runs independent simulations side by side; returns their results in
    the order given.

    Each run is a Model, run with the keyword arguments in `common`, or a
    dict of `simulate` arguments (with "model") that override `common`. Each
    run goes in a process of its own (at most `workers` at a time, by default
    the number of CPUs), forked from this thread, with its frames in memory
    shared with it; each result is the same, bit for bit, as from `simulate`
    alone. Every run is checked before any starts. progress=True shows a bar
    of finished runs. Ctrl-C kills every running process and raises
    KeyboardInterrupt; no result is returned.
    """
    prepared = []
    for k, kwargs in enumerate(_check.many_runs(runs, common, _SIMULATE_ARGS, Model)):
        try:
            # One thread each: the runs themselves fill the machine.
            prepared.append(_prepare(progress=False, **dict(kwargs, threads=1)))
        except (TypeError, ValueError) as err:
            raise type(err)(f"runs[{k}]: {err}") from None
    # Every result stays in memory until the last run is done.
    _memory.check(0, 0, runs=[(r.j1 - r.j0, r.model.n) for r in prepared])
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
            os.cpu_count() or 1)
    else:
        workers = _check.integer("workers", workers, minimum=1)
    results: list = [None] * len(prepared)
    bar = _progress.Bar(len(prepared), unit="run") if progress and prepared else None
    finished = 0

    def on_result(index, result):
        nonlocal finished
        results[index] = prepared[index].result(result)
        _warn_if_nonfinite(results[index], f"runs[{index}]")
        finished += 1
        if bar:
            bar.update(finished, len(prepared))

    try:
        _child.run_many([r.calls() for r in prepared], workers, on_result,
                        inline_work=_segments.INLINE_WORK_MANY)
    finally:
        if bar:
            bar.close(complete=finished == len(prepared))
    return results


# What a run of simulate_many may set: the model, the run settings and a start.
_SIMULATE_ARGS = {"model", "progress", "start", *RUN_SETTINGS}


class _Run:
    """One checked run, cut into library calls on the run's global clock:
    it covers global steps first_step .. last_step and frames j0 .. j1 - 1."""

    def __init__(self, lib, model, settings, timeline, start, j0, j1, progress, threads=0):
        self.lib, self.model, self.settings = lib, model, settings
        self.threads = threads
        self.timeline, self.start, self.progress = timeline, start, progress
        self.j0, self.j1 = j0, j1
        self.first_step = settings.start_step
        self.last_step = settings.start_step + settings.steps
        # Progress counts recorded steps, as the library does.
        self.recorded = max(self.last_step - max(self.first_step, settings.warmup), 0)

    def times(self, j0, j1) -> np.ndarray:
        tl = self.timeline
        return (np.arange(j0, j1, dtype=np.int64) * tl.every + tl.warmup).astype(np.float64) \
            * tl.dt

    def calls(self, out=None):
        """The segment generator of the whole run, in memory."""
        frames = self.j1 - self.j0
        self.block = out if out is not None else SharedBlock((6, frames + 1, self.model.n))
        return _segments.segment(self.timeline, self.start, self.j0, self.j1, self.last_step,
                                 self.block)

    def result(self, final) -> Result:
        frames = self.j1 - self.j0
        return Result(self.model, self.block.array[:, :frames], self.times(self.j0, self.j1),
                      self.settings, final, energies=getattr(self, "energy_block", None))

    def run_calls(self, gen, reporter=None) -> "_segments.FinalState":
        total = self.recorded
        highest = [0]

        def report(step, before):
            done = min(before + step, total)
            if done > highest[0]:
                highest[0] = done
                if reporter:
                    reporter(done, total)

        def run_call(call):
            # Reports come about 100 times a call; they are followed even
            # without a bar, to say where an interrupted run stopped.
            status = _child.run(call.invoke, call.block,
                                progress=lambda step: report(step, call.steps_before),
                                check=call.check, inline=call.work <= _segments.INLINE_WORK)
            recorded = max(call.args["n_steps"] - call.args["warmup_steps"], 0)
            highest[0] = max(highest[0], min(call.steps_before + recorded, total))
            return status

        try:
            return _segments.drive(gen, run_call)
        except KeyboardInterrupt:
            # Recorded steps count from the end of the warm-up.
            reached = (max(self.first_step, self.settings.warmup) + highest[0] - self.first_step
                       if highest[0] else 0)
            raise KeyboardInterrupt(f"interrupted at step {reached} of "
                                    f"{self.settings.steps}") from None

    def second_call(self, tl, start, *, j0, j1, g1, out, out_first=0, reporter=None,
                    steps_before=0, energies=None) -> "_segments.FinalState":
        """Frames j0 .. j1 - 1 (and their energies, into `energies` where
        given) and the state at g1 in one velmara_run call from `start`,
        progress counted from steps_before recorded steps."""
        total = self.recorded
        highest = [steps_before]

        def report(done):
            done = min(steps_before + done, total)
            if done > highest[0]:
                highest[0] = done
                if reporter:
                    reporter(done, total)

        if not hasattr(self, "_problem"):
            self._problem = _second.Problem(tl)
        try:
            final = _second.run(tl, self._problem, start, g1=g1, j0=j0, j1=j1, out=out,
                                out_first=out_first, threads=self.threads, progress=report,
                                energies=energies)
        except KeyboardInterrupt:
            reached = (max(self.first_step, self.settings.warmup) + highest[0] - self.first_step
                       if highest[0] else 0)
            raise KeyboardInterrupt(f"interrupted at step {reached} of "
                                    f"{self.settings.steps}") from None
        # The call's last report may come before its last step.
        g0 = start.step if start is not None else 0
        report(max(g1 - max(g0, tl.warmup), 0))
        return final

    def on_second_call(self) -> bool:
        return self.lib.velmara_run is not None and self.last_step <= _segments.INT32_MAX

    def execute(self) -> Result:
        reporter = _progress.reporter(self.progress, self.recorded)
        complete = False
        try:
            if self.on_second_call():
                self.block = _Frames((6, self.j1 - self.j0, self.model.n))
                self.energy_block = np.zeros((self.j1 - self.j0, len(ENERGY_TERMS)))
                final = self.second_call(self.timeline, self.start, j0=self.j0, j1=self.j1,
                                         g1=self.last_step, out=self.block.array,
                                         reporter=reporter, energies=self.energy_block)
            else:
                final = self.run_calls(self.calls(), reporter)
            complete = True
        finally:
            if reporter:
                reporter.close(complete=complete)
        return self.result(final)


class _Frames:
    """A run's frames in this process's memory (the second call writes them here)."""

    def __init__(self, shape):
        self.array = np.empty(shape)


def _prepare(model, *, progress=True, start=None, threads=0, force=None, **given) -> _Run:
    """A checked run of `model` with the run settings `given` by name, and
    the force function `force` (or None)."""
    _check.instance("model", model, Model, "a velmara.Model")
    threads = _check.integer("threads", threads, minimum=0, maximum=RUN_CODES["max_threads"])
    if force is not None and not callable(force):
        raise TypeError(f"force must be a function (positions, velocities, t) -> "
                        f"accelerations, got {type(force).__name__} {force!r}"[:300])
    s = checked_settings(given)
    _check.progress(progress)
    library = s["library"]
    lib = load_library(library)
    if lib.velmara_run is None and threads > 1:
        raise ValueError(f"threads = {threads}: the library {library!r} runs on one thread; "
                         f"threads apply to the second call (library={SECOND_CALL!r})")
    if lib.velmara_run is None and (force is not None or model.has_loads):
        what = "force" if force is not None else "the model's loads"
        raise ValueError(f"{what}: the library {library!r} (run_dynamics) has no external "
                         f"forces; they apply to the second call (library={SECOND_CALL!r})")
    begin = 0
    final = None
    if start is not None:
        final = _continuation(start, model, s)
        begin, s["warmup"] = final.step, start.settings.warmup
    settings = Settings(**dict(s, library=lib.path, start_step=begin))
    tl = _segments.Timeline(lib, model, settings, threads, force=force)
    if force is not None and begin + settings.steps > _segments.INT32_MAX:
        raise ValueError(f"force: a run with a force function is one call of the second call, "
                         f"whose step count is 32-bit; {begin + settings.steps} steps exceed it")
    j0 = tl.first_frame_from(begin)
    j1 = max(j0, frame_count(begin + settings.steps, settings.warmup, settings.save_every))
    if settings.max_frames is not None:
        j1 = min(j1, j0 + settings.max_frames)
    return _Run(lib, model, settings, tl, final, j0, j1, progress, threads)


def _continuation(start, model, settings: dict):
    """The final state of `start`, after checking that this call, with the
    checked run settings `settings`, continues it."""
    if not isinstance(start, Result):
        raise TypeError(f"start must be a velmara Result, got {type(start).__name__}")
    if start.final is None:
        raise ValueError("start holds no final state to go on from (a result read back from "
                         "a file that does not keep it)")
    if model is not start.model and not _same_model(model, start.model):
        raise ValueError("start was run with another model: a continuation takes the same one")
    warmup = settings["warmup"]
    if warmup != 0:
        raise ValueError(f"warmup must be 0 when continuing (start has already run "
                         f"{start.final.step} steps), got {warmup}")
    s = start.settings
    for name, there in continued_settings(s).items():
        kept = RUN_SETTINGS[name]["continued"]
        here, there = kept(settings[name]), kept(there)
        if here != there:
            raise ValueError(f"{name} = {here!r} differs from start's {there!r}: a continuation "
                             "runs with the same settings")
    if model.drivers and start.final.step < s.warmup:
        raise ValueError(f"start ended inside its warm-up (step {start.final.step} of "
                         f"{s.warmup}); with drivers a run continues only after its warm-up")
    return start.final


def _same_model(a: Model, b: Model) -> bool:
    # Drivers are compared as the library sees them: a model read back from
    # a file holds its drivers' values as arrays, not as they were given.
    arrays = b.as_arrays()
    return a.n == b.n and len(a.drivers) == len(b.drivers) and all(
        np.array_equal(a.driver_arrays[name], b.driver_arrays[name])
        for name in a.driver_arrays) and all(
        np.array_equal(array, arrays[name]) for name, array in a.as_arrays().items())


