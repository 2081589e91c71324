"""Running a Model: `simulate` for one run, `simulate_many` for many at once.

A checked Model and its settings become a run on a global clock
(`_prepared`, which the run files of long_runs use too). On the second call
(velmara_run, the default library) an in-memory run is one call
(`_second`), which Ctrl-C stops through its progress reports. On the two
deliverables, and for many runs at once, the run is cut into library calls
(`_calls`) that each run in a child process (`_child`) so that Ctrl-C can
stop them.
"""
from __future__ import annotations

import math
import os
import warnings
from pathlib import Path
from typing import Callable, Iterable, Union

from . import _calls, _check, _integrators, _memory, _outputs, _progress, stability
from ..long_runs import _child
from ._lib import SECOND_CALL
from ._prepared import prepare
from .contacts import Contacts
from .model import Model
from .result import RUN_SETTINGS, Result, Settings, frame_count

__all__ = ["INTEGRATORS", "Result", "Settings", "simulate", "simulate_many", "frame_count"]

#: Names of the library's integrator codes, as velmara.h defines them.
#: "leapfrog" begins with the start-up half-kick that staggers the velocities
#: half a step behind the positions; "leapfrog_no_half_kick" takes the given
#: velocities as already staggered (for continuing a leapfrog run from its
#: last frame, say). What else the host knows of each is in _integrators.
INTEGRATORS = dict(_integrators.CODES)

ProgressArg = Union[bool, Callable[[int, int], None], None]


def simulate(model: Model, *, dt: float, steps: int, warmup: int = 0, save_every: int = 1,
             max_frames: int | None = None, integrator: str = "leapfrog", gravity=None,
             damping=None, box: float = math.inf, progress: ProgressArg = True,
             library: str = SECOND_CALL, start: "Result | None" = None, out=None,
             overwrite: bool = False, chunk_frames: int | None = None,
             threads: int = 0, contacts: "Contacts | None" = None,
             periodic: str = "", force: Callable | None = None) -> Result:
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

    contacts: a velmara.Contacts (stiffness, damping, exclude_springs):
    particles closer than the sum of their radii (Model(..., radius=...))
    push each other apart. periodic: the axes, as letters of "xyz", whose
    faces at -box and +box are joined (a particle leaving through one
    enters through the other; springs and contacts act between nearest
    images; the model's positions must lie in [-box, box) on them); the
    other axes keep their walls. The result's `images` count each
    particle's crossings and `unwrapped()` undoes them. Both run on the
    second call (the default library).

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
    run = prepare(model, progress=progress, start=start, threads=threads, force=force,
                   **{name: value for name, value in given.items() if name in RUN_SETTINGS})
    stability.warn_if_unstable(model, run.settings)
    if out is not None:
        from ..long_runs import h5md
        if chunk_frames is None:
            chunk_frames = h5md.default_chunk_frames(model.n)
        chunk_frames = _check.integer("chunk_frames", chunk_frames, minimum=1)
        if Path(out).suffix != ".part":  # which the stream refuses, by name
            _outputs.file(out, overwrite=overwrite, suffixes=h5md.SUFFIXES,
                          what="HDF5 run")
        _memory.check(min(chunk_frames, run.end_frame - run.first_frame), model.n, streamed=True)
        result = h5md.stream(run, out, overwrite=overwrite, chunk_frames=chunk_frames)
    elif chunk_frames is not None:
        raise TypeError("chunk_frames applies to a run streamed to a file (out=...)")
    else:
        _memory.check(run.end_frame - run.first_frame, model.n)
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
        for name in ("contacts", "periodic"):
            if kwargs.get(name):
                raise ValueError(f"runs[{k}]: {name} = {kwargs[name]!r}: contacts and periodic "
                                 "boundaries run in simulate, on the second call; simulate_many "
                                 "runs the one-call path, which has neither")
        try:
            # One thread each: the runs themselves fill the machine.
            prepared.append(prepare(progress=False, **dict(kwargs, threads=1)))
        except (TypeError, ValueError) as err:
            raise type(err)(f"runs[{k}]: {err}") from None
        stability.warn_if_unstable(prepared[-1].model, prepared[-1].settings, f"runs[{k}]")
    # Every result stays in memory until the last run is done.
    _memory.check(0, 0, runs=[(r.end_frame - r.first_frame, r.model.n) for r in prepared])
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
                        inline_work=_calls.INLINE_WORK_MANY)
    finally:
        if bar:
            bar.close(complete=finished == len(prepared))
    return results


# What a run of simulate_many may set: the model, the run settings and a start.
_SIMULATE_ARGS = {"model", "progress", "start", *RUN_SETTINGS}
