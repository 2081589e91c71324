"""A run made ready: a Model and its checked settings on the run's global
clock, cut into library calls, for every host of a run (simulate,
simulate_many, and the run files of long_runs, which resume and extend it).
`prepare` checks simulate's arguments and makes the PreparedRun; a run read
back from a file is one too, on the Timeline of its Settings.
"""
from __future__ import annotations

import numpy as np

from . import _calls, _check, _progress, _second
from . import contacts as _contacts
from ..long_runs import _child
from ..long_runs._child import SharedBlock
from ._lib import ENERGY_TERMS, RUN_CODES, SECOND_CALL, load_library
from .model import Model
from .result import (RUN_SETTINGS, Result, Settings, checked_settings, continued_settings,
                     frame_count)


class PreparedRun:
    """One checked run, cut into library calls on the run's global clock:
    it covers global steps first_step .. last_step and frames first_frame .. end_frame - 1."""

    def __init__(self, lib, model, settings, timeline, start, first_frame, end_frame, progress,
                 threads=0):
        self.lib, self.model, self.settings = lib, model, settings
        self.threads = threads
        self.timeline, self.start, self.progress = timeline, start, progress
        self.first_frame, self.end_frame = first_frame, end_frame
        self.first_step = settings.start_step
        self.last_step = settings.start_step + settings.steps
        # Progress counts recorded steps, as the library does.
        self.recorded = max(self.last_step - max(self.first_step, settings.warmup), 0)

    def times(self, first_frame, end_frame) -> np.ndarray:
        timeline = self.timeline
        return (np.arange(first_frame, end_frame, dtype=np.int64) * timeline.every
                + timeline.warmup).astype(np.float64) * timeline.dt

    def calls(self, out=None):
        """The segment generator of the whole run, in memory."""
        frames = self.end_frame - self.first_frame
        self.block = out if out is not None else SharedBlock((6, frames + 1, self.model.n))
        return _calls.segment(self.timeline, self.start, self.first_frame, self.end_frame,
                              self.last_step,
                              self.block)

    def result(self, final) -> Result:
        frames = self.end_frame - self.first_frame
        images = getattr(self, "images", None)
        return Result(self.model, self.block.array[:, :frames], self.times(self.first_frame,
                                                                           self.end_frame),
                      self.settings, final, None if images is None else images[:, :frames],
                      energies=getattr(self, "energy_block", None))

    def run_calls(self, gen, reporter=None) -> "_calls.FinalState":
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
                                check=call.check, inline=call.work <= _calls.INLINE_WORK)
            recorded = max(call.args["n_steps"] - call.args["warmup_steps"], 0)
            highest[0] = max(highest[0], min(call.steps_before + recorded, total))
            return status

        try:
            return _calls.drive(gen, run_call)
        except KeyboardInterrupt:
            # Recorded steps count from the end of the warm-up.
            reached = (max(self.first_step, self.settings.warmup) + highest[0] - self.first_step
                       if highest[0] else 0)
            raise KeyboardInterrupt(f"interrupted at step {reached} of "
                                    f"{self.settings.steps}") from None

    def second_call(self, timeline, start, *, first_frame, end_frame, end_step, out, out_first=0,
                    reporter=None,
                    steps_before=0, images=None, energies=None) -> "_calls.FinalState":
        """Frames first_frame .. end_frame - 1 (and their energies, into `energies` where
        given) and the state at end_step in one velmara_run call from `start`,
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
            self._problem = _second.Problem(timeline)
        try:
            final = _second.run(timeline, self._problem, start, end_step=end_step,
                                first_frame=first_frame,
                                end_frame=end_frame, out=out, out_first=out_first,
                                threads=self.threads, progress=report, images=images,
                                energies=energies)
        except KeyboardInterrupt:
            reached = (max(self.first_step, self.settings.warmup) + highest[0] - self.first_step
                       if highest[0] else 0)
            raise KeyboardInterrupt(f"interrupted at step {reached} of "
                                    f"{self.settings.steps}") from None
        # The call's last report may come before its last step.
        g0 = start.step if start is not None else 0
        report(max(end_step - max(g0, timeline.warmup), 0))
        return final

    def image_block(self, frames: int) -> np.ndarray | None:
        """The (3, frames, n) int32 image counts of frames, on a run with
        periodic axes (else None)."""
        if not self.settings.periodic:
            return None
        return np.zeros((3, frames, self.model.n), dtype=np.int32)

    def on_second_call(self) -> bool:
        return self.lib.velmara_run is not None and self.last_step <= _calls.INT32_MAX

    def execute(self) -> Result:
        reporter = _progress.reporter(self.progress, self.recorded)
        complete = False
        try:
            if self.on_second_call():
                self.block = _Frames((6, self.end_frame - self.first_frame, self.model.n))
                self.images = self.image_block(self.end_frame - self.first_frame)
                self.energy_block = np.zeros((self.end_frame - self.first_frame, len(ENERGY_TERMS)))
                final = self.second_call(self.timeline, self.start, first_frame=self.first_frame,
                                         end_frame=self.end_frame,
                                         end_step=self.last_step, out=self.block.array,
                                         reporter=reporter, images=self.images,
                                         energies=self.energy_block)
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


def prepare(model, *, progress=True, start=None, threads=0, force=None,
            **given) -> PreparedRun:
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
    _contact_settings(model, lib, library, settings, begin)
    timeline = _calls.Timeline(lib, model, settings, threads, force=force)
    if force is not None and begin + settings.steps > _calls.INT32_MAX:
        raise ValueError(f"force: a run with a force function is one call of the second call, "
                         f"whose step count is 32-bit; {begin + settings.steps} steps exceed it")
    first_frame = timeline.first_frame_from(begin)
    end_frame = max(first_frame, frame_count(begin + settings.steps, settings.warmup,
                                             settings.save_every))
    if settings.max_frames is not None:
        end_frame = min(end_frame, first_frame + settings.max_frames)
    return PreparedRun(lib, model, settings, timeline, final, first_frame, end_frame, progress,
                       threads)


def _contact_settings(model, lib, library, settings, begin) -> None:
    """Contacts and periodic axes, checked against the box, the model and
    the library."""
    contacts, periodic, box = settings.contacts, settings.periodic, settings.box
    _contacts.periodic_axes(periodic, box)
    if (contacts is not None or periodic) and lib.velmara_run is None:
        what = "contacts" if contacts is not None else f"periodic = {periodic!r}"
        raise ValueError(f"{what}: the library {library!r} has no contacts or periodic "
                         f"boundaries; they run on the second call (library={SECOND_CALL!r})")
    _contacts.check_model(model, contacts, periodic, box)
    if (contacts is not None or periodic) and begin + settings.steps > _calls.INT32_MAX:
        raise ValueError(f"a run of contacts or periodic boundaries to step "
                         f"{begin + settings.steps} exceeds the second call's 32-bit step count")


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


