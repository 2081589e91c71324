"""A run as a sequence of library calls: final states, continuation, chunks.

The library starts every call from pos0 and vel0 on its own clock and never
writes the state after its last step. Both limits are met here, outside the
library:

- A call records its frames at the start of recorded steps, after that
  step's drive. Asking for one more recorded step and one more frame than the
  run needs makes that extra frame the state after the run's last step (the
  "state at step g" below always means this frame: driven particles already
  set for time g*dt). When the run's recorded steps are not a whole number of
  recording intervals, the run is split where its last frame is and a second
  call records the final state.
- A call that goes on from the state at global step g0 takes that state as
  pos0 and vel0 (its pinned axes are at their anchors), skips the leapfrog's
  start-up half-kick (the velocities are already staggered), and sees the
  drivers on its own clock, which starts at 0: each moving driver's phase
  gains (2 pi f) * g0 * dt, a finite driver's cycle count is rebased so that
  it stops at the same global step, and a finite driver that has already
  stopped becomes a driver of zero amplitude centred on the position it holds
  (exactly the position and zero velocity it would be held at).

Without drivers, or with only stopped ones, every call continues the one-call
run bit for bit. The shifted phase of a moving driver rounds differently
from the one-call run's angle (2 pi f) * t + phase: the driven position then
differs by about 1e-16 of its amplitude per radian of that angle.

A segment is a generator: it yields `Call`s, is sent each call's status, and
returns the state at its end. `run.py` drives segments one after another in
a child process each (see _child.py).

This is how runs go on the two deliverables, and for simulate_many. On the
second call (velmara_run) a run, a continuation or a streamed chunk is one
call on the whole run's clock instead (_second.py): no phase shift, no extra
steps.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from ..long_runs._child import SharedBlock
from . import _integrators
from ._lib import PROGRESS, check_status
from .model import DRIVER_ARRAYS

INT32_MAX = 2**31 - 1
# Calls of at most this much work (particles and springs times steps: about
# 0.1 s here, well under a second on a slow machine) are made in this
# process by simulate: a child process costs some milliseconds, and a Ctrl-C
# waits only that long for such a call. simulate_many, which runs its calls
# side by side, keeps in-process only calls of at most INLINE_WORK_MANY.
INLINE_WORK = 2**23
INLINE_WORK_MANY = 2**16
_TWO_PI = 6.283185307179586
_MIN_FREQUENCY = 1e-12


@dataclass(frozen=True)
class FinalState:
    """The state after a run's last step: positions and velocities (n, 3),
    the time and the number of steps from the start of the first run (warm-up
    included). Driven particles are set as the drivers set them at that time;
    with the leapfrog the velocities are those of half a step earlier. Pass
    the result to `simulate(..., start=result)` to go on from here. images:
    the (n, 3) int32 image counts of a run with periodic axes, else None."""

    positions: np.ndarray
    velocities: np.ndarray
    time: float
    step: int
    images: np.ndarray | None = None

    def __repr__(self) -> str:
        return f"FinalState(step={self.step}, time={self.time:g}, n={self.positions.shape[0]})"


class Timeline:
    """The global run that calls are cut from, with a run's Settings: frame
    j sits at global step warmup + j * every."""

    def __init__(self, lib, model, settings, threads=0, force=None):
        self.lib, self.model, self.settings, self.threads = lib, model, settings, threads
        self.force = force  # a force function of the caller's (second call only), or None
        self.dt, self.warmup, self.every = settings.dt, settings.warmup, abs(settings.save_every)
        self.integrator = _integrators.TABLE[settings.integrator]
        self.code = self.integrator.code
        self.gravity, self.damping, self.box = settings.gravity, settings.damping, settings.box
        # Contact and periodic axes, which only the second call runs.
        self.contacts, self.periodic = settings.contacts, settings.periodic
        self.fixed = model.pinned.astype(np.int32)

    def step_of(self, j: int) -> int:
        return self.warmup + j * self.every

    def first_frame_from(self, g: int) -> int:
        """The index of the first frame at global step g or later."""
        return 0 if g <= self.warmup else -(-(g - self.warmup) // self.every)

    def time_of(self, g: int) -> float:
        return float(g) * self.dt


@dataclass
class Call:
    """One library call and where its output goes."""

    args: dict                # the arguments by name, but the progress callback
    block: SharedBlock
    steps_before: int         # progress: recorded steps of the run before this call
    lib: object = None
    work: int = 0             # particles and springs times steps
    threads: int = 0          # on the second call: its threads (0: the library's choice)
    loads: object = None      # on the second call: the model's loads (n, 3), if it has any

    def invoke(self, progress) -> int:
        """Makes the call (in the child); progress(step) gets each report."""
        values = self.checked if self.checked is not None else self.check()
        self._progress = progress
        more = ({"threads": self.threads, "loads": self.loads}
                if getattr(self.lib, "velmara_run", None) else {})
        return self.lib.run_dynamics(*values[:-1], self._callback if progress else PROGRESS(),
                                     **more)

    checked = None

    def check(self) -> list:
        """Checks the arguments here, before any child exists, so that a
        refusal is raised in the caller's process. The callback is made here
        too: the child then allocates nothing before the call."""
        self.checked = self.lib.arguments(dict(self.args, progress=None))
        self._callback = PROGRESS(lambda step, total: self._progress(step))
        return self.checked


def segment(timeline: Timeline, start: FinalState | None, first_frame: int, end_frame: int,
            end_step: int, out: SharedBlock, out_first: int = 0, steps_before: int = 0):
    """Records frames first_frame .. end_frame - 1 into out.array[:, out_first:...]
    and returns the state at global step end_step. `start` is the state at
    its .step, or None to begin afresh at step 0. The frames must lie between
    the start and end_step (end_step after the last)."""
    n = timeline.model.n
    from_step = 0 if start is None else start.step
    has_drivers = len(timeline.model.drivers) > 0
    state = start
    done = steps_before
    if end_frame > first_frame:
        first, last = timeline.step_of(first_frame), timeline.step_of(end_frame - 1)
        if start is not None and first > from_step and has_drivers:
            # Drivers see no warm-up of their own here: step to the frame first.
            state = yield from _hop(timeline, state, first, done)
            done += first - from_step
            from_step = first
        aligned = end_step == timeline.step_of(end_frame)
        frames = (end_frame - first_frame) + int(aligned)
        lead = timeline.warmup if start is None else first - from_step
        steps = lead + (last - first) + 1 + (timeline.every if aligned else 0)
        check_status((yield _call(timeline, state, warmup=lead, steps=steps, every=timeline.every,
                                  frames=frames, block=out, first=out_first,
                                  steps_before=done)))
        done += steps - lead
        if aligned:
            return _state_of(out.array, out_first + frames - 1, end_step, timeline)
        state = _state_of(out.array, out_first + frames - 1, last, timeline)
    if state is not None and state.step == end_step:
        return state
    return (yield from _hop(timeline, state, end_step, done))


def _hop(timeline: Timeline, state: FinalState | None, end_step: int, steps_before: int):
    """The state at global step end_step, from `state` (None: afresh), recording nothing."""
    from_step = 0 if state is None else state.step
    d = end_step - from_step
    block = SharedBlock((6, 2, timeline.model.n))
    if state is None and end_step < timeline.warmup:
        # Ends inside the warm-up: warm up for end_step steps, then record once.
        check_status((yield _call(timeline, None, warmup=end_step, steps=end_step + 1, every=1,
                                  frames=1, block=block, first=0, steps_before=steps_before)))
        return _state_of(block.array, 0, end_step, timeline)
    lead = timeline.warmup if state is None else 0
    d -= lead
    if d > 0 and not (state is not None and not timeline.model.drivers):
        check_status((yield _call(timeline, state, warmup=lead, steps=lead + d + 1, every=d,
                                  frames=2, block=block, first=0, steps_before=steps_before)))
        return _state_of(block.array, 1, end_step, timeline)
    # No steps to record on the way (or no drivers, whose clock would need
    # them): let the warm-up carry the call to end_step.
    check_status((yield _call(timeline, state, warmup=lead + d, steps=lead + d + 1, every=1,
                              frames=1, block=block, first=0, steps_before=steps_before)))
    return _state_of(block.array, 0, end_step, timeline)


def _state_of(array: np.ndarray, f: int, g: int, timeline: Timeline) -> FinalState:
    positions = np.ascontiguousarray(array[0:3, f, :].T)
    velocities = np.ascontiguousarray(array[3:6, f, :].T)
    positions.setflags(write=False)
    velocities.setflags(write=False)
    return FinalState(positions, velocities, timeline.time_of(g), g)


def _call(timeline: Timeline, state: FinalState | None, *, warmup, steps, every, frames, block,
          first, steps_before) -> Call:
    if steps > INT32_MAX:
        raise ValueError(f"one call of {steps} steps exceeds the library's 32-bit step count; "
                         "stream the run to a file (out=...), which runs it in chunks")
    m = timeline.model
    if state is None:
        pos0, vel0, code, drivers = m.positions, m.velocities, timeline.code, m.driver_arrays
    else:
        # The state serves as the anchor of pinned axes too: a pinned axis
        # ends every step at its anchor, and a driven particle's values are
        # overwritten before each step.
        pos0, vel0 = state.positions, state.velocities
        code = _integrators.TABLE[timeline.integrator.continues_as].code  # no second half-kick
        drivers = continued_drivers(timeline, state)
    g = timeline.gravity if timeline.gravity is not None else (0.0, 0.0, 0.0)
    c = timeline.damping if timeline.damping is not None else (0.0, 0.0, 0.0)
    use_springs = m.n_springs > 0
    use_drivers = len(m.drivers) > 0
    frames = frames if m.n else 0
    out = block.array
    args = dict(
        n=m.n, pos0=pos0, vel0=vel0, mass=m.masses, fixed=timeline.fixed,
        n_springs=m.n_springs,
        springs=m.springs if use_springs else None,
        stiffness=m.stiffness if use_springs else None,
        rest_length=m.rest_length if use_springs else None,
        box=timeline.box, dt=timeline.dt, n_steps=steps, save_every=every, warmup_steps=warmup,
        integrator=code, gx=g[0], gy=g[1], gz=g[2], cx=c[0], cy=c[1], cz=c[2],
        use_gravity=int(timeline.gravity is not None), use_springs=int(use_springs),
        use_damping=int(timeline.damping is not None), reserved=0,
        n_drivers=len(m.drivers), max_frames=frames,
        **{f"driver_{a.name}": drivers[a.name] if use_drivers else None for a in DRIVER_ARRAYS},
        **{f"out_{axis}": out[k, first:first + frames] if frames else None
           for k, axis in enumerate(("x", "y", "z", "vx", "vy", "vz"))},
    )
    work = (m.n + m.n_springs + 1) * (steps + 1)
    return Call(args, block, steps_before, timeline.lib, work=work, threads=timeline.threads,
                loads=m.loads if m.has_loads else None)


def cutoff_step(cycles: float, frequency: np.ndarray, dt: float) -> int:
    """The step index after which a finite driver holds, as the library
    computes it (saturating where the quotient leaves the int range)."""
    fx, fy, fz = (abs(float(f)) for f in frequency)
    fastest = fx if fx > fy else fy
    if fz > fastest:
        fastest = fz
    if not fastest > _MIN_FREQUENCY:
        return 0
    q = (cycles / fastest) / dt
    if math.isnan(q) or q >= 2147483648.0:
        return INT32_MAX
    if q <= -2147483649.0:
        return -INT32_MAX - 1
    return int(q)


def _cycles_for(cutoff: int, frequency: np.ndarray, dt: float) -> float:
    """A cycle count whose cut-off step, for this frequency and dt, is `cutoff`."""
    fastest = max(abs(float(f)) for f in frequency)
    c = (cutoff + 0.5) * dt * fastest
    for _ in range(200):
        k = cutoff_step(c, frequency, dt)
        if k == cutoff:
            return c
        c = math.nextafter(c, math.inf if k < cutoff else -math.inf)
    raise ArithmeticError(f"no cycle count gives cut-off step {cutoff}")  # pragma: no cover


def continued_drivers(timeline: Timeline, state: FinalState) -> dict:
    """The driver arrays for a call whose clock starts at global step
    state.step, so that each driver follows its path on the run's clock."""
    m, dt, from_step = timeline.model, timeline.dt, state.step
    src = m.driver_arrays
    out = {k: np.array(v) for k, v in src.items()}
    if not m.drivers:
        return out
    s0 = from_step - timeline.warmup  # the step index the one-call run would use next
    t0 = Fraction(float(from_step)) * Fraction(dt)
    for i in range(len(m.drivers)):
        f = src["frequency"][i]
        if src["finite"][i]:
            k = cutoff_step(float(src["cycles"][i]), f, dt)
            if k < s0:
                # Stopped: hold where it stands, with zero velocity. -0.0 times
                # cos(0) = 1 adds nothing to any offset, -0.0 included.
                out["amplitude"][i] = -0.0
                out["frequency"][i] = 0.0
                out["phase"][i] = 0.0
                out["offset"][i] = state.positions[src["node"][i]]
                out["finite"][i] = 0
                continue
            if k != INT32_MAX and s0 > 0:
                out["cycles"][i] = _cycles_for(k - s0, f, dt)
        for a in range(3):
            angular = _TWO_PI * float(f[a])
            if angular != 0.0 and math.isfinite(angular):
                out["phase"][i, a] = float(Fraction(float(src["phase"][i, a]))
                                           + Fraction(angular) * t0)
    return out


def drive(gen, run_call):
    """Runs a segment generator to its end with `run_call(call) -> status`;
    returns its final state."""
    try:
        call = next(gen)
        while True:
            call = gen.send(run_call(call))
    except StopIteration as stop:
        return stop.value
