"""A run, or a stretch of one, as one call of velmara_run (the second call).

The second call runs on the whole run's clock: it is given the run's total
steps and warm-up, and it starts either afresh or from a point the run
reached, writing each frame at its number in the whole run. So a run cut
into pieces (a continuation, a file's chunks) is the one-call run, bit for
bit, drivers included: nothing is shifted or rebased.

A point is the state at the start of a step, before that step's drive. The
state a Result keeps (FinalState) is the frame at that step, after the
drive, as run_dynamics records it. The two differ only at driven particles,
which every drive sets afresh (position and velocity), so a FinalState is a
start point as it is. What carries over besides is each finite driver's
held position, and that is the FinalState's own: a driver that holds at the
next drive holds where the frame has its particle (the last driver of a
particle sets it; an earlier one's hold is never seen). So files keep no
more than the frame.

To give a finished driven run its FinalState, a second call goes on from
the end point with one recording step and a frame sink that stops after
that frame: the engine's own drive, and no step computed.

A force function of the caller's (simulate(..., force=fn)) is called from
the engine's thread through a ctypes callback, once per force evaluation;
an exception in it stops the call (the engine finishes that step and
records nothing more) and is raised when the call has returned, with its
own traceback.

Energies: the call writes each frame's energy terms (ENERGY_TERMS) beside
its frames, at the frame's number, as it does the positions.

Ctrl-C: the call reports progress at least every PROGRESS_SECONDS, and the
report asks the call to stop when a SIGINT has come; the call releases the
GIL, so the signal is taken at once, and KeyboardInterrupt is raised when
the call has returned, every thread of it joined.
"""
from __future__ import annotations

import ctypes
import math
import signal
import struct
import threading

import numpy as np

from . import _check
from ._lib import (ENERGY_TERMS, FRAME_SINK, RUN_CODES, RUN_PROGRESS, RunContacts,
                   RunForceEvaluation, RunOutput, RunPoint, RunSettings, check_status, pointer,
                   system_structs)
from ._calls import INT32_MAX, FinalState
from .contacts import periodic_bits
from .model import DRIVER_ARRAYS

PROGRESS_SECONDS = 0.1
_int_p = ctypes.POINTER(ctypes.c_int)
_AXES = ("x", "y", "z", "vx", "vy", "vz")
_POINTER = {4: "I", 8: "Q"}[ctypes.sizeof(ctypes.c_void_p)]


class _Interrupt:
    """While a call runs on the main thread, a SIGINT only sets a flag that
    the next progress report reads. Elsewhere (another thread, or a handler
    of the caller's own) signals are left as they are; an exception raised in
    a report stops the call and is raised after it."""

    def __init__(self):
        self.flag = False
        self.old = None

    def __enter__(self):
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self.old = signal.signal(signal.SIGINT, self._set)
        return self

    def _set(self, signum, frame):
        self.flag = True

    def __exit__(self, *exc):
        if self.old is not None:
            signal.signal(signal.SIGINT, self.old)
        return False


class Problem:
    """The structs of one run that do not change from call to call."""

    def __init__(self, timeline):
        m = timeline.model
        self.keep = []  # arrays the structs point into
        self.n, self.drivers = m.n, len(m.drivers)

        def p(name, value, dtype, count):
            array = _check.c_array(name, value, dtype, count)
            self.keep.append(array)
            return pointer(array, _int_p if dtype == "int32" else ctypes.POINTER(ctypes.c_double))

        n, k, d = m.n, m.n_springs, self.drivers
        g = timeline.gravity if timeline.gravity is not None else (0.0, 0.0, 0.0)
        c = timeline.damping if timeline.damping is not None else (0.0, 0.0, 0.0)
        a = m.driver_arrays
        values = dict(
            n=n, pos0=p("pos0", m.positions, "float64", 3 * n),
            vel0=p("vel0", m.velocities, "float64", 3 * n),
            mass=p("mass", m.masses, "float64", n),
            fixed=p("fixed", timeline.fixed, "int32", 3 * n),
            use_springs=1, n_springs=k,
            springs=p("springs", m.springs, "int32", 2 * k) if k else None,
            stiffness=p("stiffness", m.stiffness, "float64", k) if k else None,
            rest_length=p("rest_length", m.rest_length, "float64", k) if k else None,
            use_gravity=int(timeline.gravity is not None), gx=g[0], gy=g[1], gz=g[2],
            use_damping=int(timeline.damping is not None), cx=c[0], cy=c[1], cz=c[2],
            n_drivers=d, **{
                f"driver_{f.name}": p(f"driver_{f.name}", a[f.name], f.dtype,
                                      math.prod(f.row) * d) if d else None
                for f in DRIVER_ARRAYS})
        # The force function's exceptions, raised after the call that met them.
        self.errors: list = []
        self.callback = (None if timeline.force is None
                         else _force_callback(timeline.force, self.errors))
        self.particles, springs, self.forces, drivers = system_structs(
            values, loads=p("loads", m.loads, "float64", 3 * n) if m.has_loads else None,
            callback=self.callback)
        # No springs and no drivers go to the call as null structs.
        self.springs = springs if k else None
        self.driver_struct = drivers if d else None
        if d:
            self.driven = np.asarray(a["node"], dtype=np.int64)
        # Contacts: the radii and the contact force, which run_dynamics has not.
        contacts = timeline.contacts
        if contacts is not None:
            self.particles.radius = p("radius", m.radius, "float64", n)
            self.contacts = RunContacts(enabled=1, stiffness=contacts.stiffness,
                                        damping=contacts.damping,
                                        exclude_springs=int(contacts.exclude_springs))
            self.forces.contacts = ctypes.pointer(self.contacts)
        # The periodic axes, and whether image counts come back.
        self.periodic = periodic_bits(timeline.periodic)


# Where RunForceEvaluation holds its time, n and its ten array pointers (x,
# y, z, vx, vy, vz, mass, ax, ay, az, in that order in the header).
_TIME, _N, _ARRAYS = (RunForceEvaluation.time.offset, RunForceEvaluation.n.offset,
                      RunForceEvaluation.x.offset)
assert [name for name, _ in RunForceEvaluation._fields_[3:]] == [
    "x", "y", "z", "vx", "vy", "vz", "mass", "ax", "ay", "az"]
assert RunForceEvaluation.az.offset == _ARRAYS + 9 * ctypes.sizeof(ctypes.c_void_p)
# The callback as the engine calls it, its evaluation taken as an address:
# its fields are read in one go, without a ctypes object per field.
_RAW_FORCE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def _force_callback(force, errors: list):
    """The engine's force callback around `force(positions, velocities, t)`,
    which returns (n, 3) accelerations to add. Positions and velocities are
    handed over as read-only (n, 3) copies; an exception is kept in `errors`
    and stops the run. Returns the ctypes callback (keep it alive)."""
    views: dict = {}

    def arrays(address: int, n: int) -> list:
        # The engine hands over the same few working arrays evaluation after
        # evaluation (the midpoint's two evaluations, two sets): their numpy
        # views are made once, by the arrays' addresses.
        key = struct.unpack(f"10{_POINTER}", ctypes.string_at(
            address + _ARRAYS, 10 * ctypes.sizeof(ctypes.c_void_p))) + (n,)
        if key not in views:
            if len(views) >= 8:  # never more than a few sets, whatever the engine does
                views.clear()
            views[key] = [np.ctypeslib.as_array(ctypes.cast(p, ctypes.POINTER(ctypes.c_double)),
                                                shape=(n,)) for p in key[:10]]
        return views[key]

    def call(address, _user):
        try:
            (t,) = struct.unpack_from("d", ctypes.string_at(address + _TIME, 8))
            (n,) = struct.unpack_from("i", ctypes.string_at(address + _N, 4))
            if n == 0:
                return 0
            x, y, z, vx, vy, vz, _, ax, ay, az = arrays(address, n)
            positions, velocities = np.empty((n, 3)), np.empty((n, 3))
            for k in range(3):
                positions[:, k], velocities[:, k] = (x, y, z)[k], (vx, vy, vz)[k]
            positions.setflags(write=False)
            velocities.setflags(write=False)
            added = force(positions, velocities, t)
            a = np.asarray(added)
            if a.shape != (n, 3) or a.dtype.kind not in "iuf":
                raise ValueError(f"the force function must return (n, 3) = ({n}, 3) real "
                                 f"accelerations, got {_described(added, a)}")
            ax += a[:, 0]
            ay += a[:, 1]
            az += a[:, 2]
            return 0
        except BaseException as err:  # noqa: BLE001 - cannot cross back through C
            errors.append(err)
            return 1
    return _RAW_FORCE(call)


def _described(value, a) -> str:
    if value is None:
        return "None"
    return f"shape {a.shape} of {a.dtype}" if isinstance(value, np.ndarray) or a.ndim else \
        f"{type(value).__name__} {value!r}"[:200]


class _Point:
    """A run point and its arrays."""

    def __init__(self, n, drivers, phase=0, step=0):
        self.positions = np.zeros((n, 3))
        self.velocities = np.zeros((n, 3))
        self.hold = np.zeros((max(drivers, 1), 3))
        self.stopped = np.zeros(max(drivers, 1), dtype=np.int32)
        self.images = np.zeros((max(n, 1), 3), dtype=np.int32)
        self.struct = RunPoint(phase=phase, step=step, positions=pointer(self.positions),
                               velocities=pointer(self.velocities), hold=pointer(self.hold),
                               stopped=pointer(self.stopped, _int_p),
                               images=pointer(self.images, _int_p))

    @classmethod
    def of(cls, problem, state: FinalState, warmup: int) -> "_Point":
        g = state.step
        recorded = g >= warmup
        point = cls(problem.n, problem.drivers,
                    RUN_CODES["recorded" if recorded else "warmup"], g - warmup if recorded else g)
        point.positions[...] = state.positions
        point.velocities[...] = state.velocities
        if state.images is not None:
            point.images[:problem.n] = state.images
        if problem.drivers:
            # Each driver holds where the frame has its particle (see above);
            # a driver of a node that is no particle sets nothing.
            valid = (problem.driven >= 0) & (problem.driven < problem.n)
            point.hold[valid] = state.positions[problem.driven[valid]]
        return point


def run(timeline, problem: Problem, start: FinalState | None, *, end_step: int,
        first_frame: int, end_frame: int, out: np.ndarray | None, out_first: int = 0,
        threads: int = 0, progress=None, images: np.ndarray | None = None,
        energies: np.ndarray | None = None) -> FinalState:
    """Runs from `start` (None: afresh) to global step end_step in one call,
    recording frames first_frame .. end_frame - 1 into out[:, out_first:...]
    (and their image counts into images[:, out_first:...], an int32 block
    (3, frames, n), on a run with periodic axes; their energy terms into
    energies[out_first:...], a (frames, ENERGY_TERMS) block, or None), and
    returns the state at end_step. progress(done) gets the recorded steps
    done by this call. Raises KeyboardInterrupt (after the call) on Ctrl-C,
    and what the force function raised."""
    if end_step > INT32_MAX:
        raise ValueError(f"a run of {end_step} steps exceeds the library's 32-bit step count")
    n = problem.n
    # The library runs the whole warm-up whatever n_steps says: a run that
    # ends inside it is a run with a warm-up of end_step steps (the warm-up's
    # drives do not depend on its length).
    warmup = min(timeline.warmup, end_step)
    from_step = 0 if start is None else start.step
    recorded_before = max(from_step - warmup, 0)
    begin = None if start is None else _Point.of(problem, start, warmup)
    end = _Point(n, problem.drivers)
    frames = end_frame - first_frame
    if frames > 0 and n:
        if out[:, out_first:out_first + frames].size != 6 * frames * n or \
                not out[0, out_first:].flags.c_contiguous:
            raise ValueError("the frame block does not hold the call's frames")
        # Frame j goes to element j * n of each array: the pointer is placed
        # first_frame frames before the block's first frame, which the call never
        # writes before (its first frame is first_frame).
        shift = first_frame * n * 8
        output = RunOutput(**{axis: ctypes.cast(out[k, out_first].ctypes.data - shift,
                                                ctypes.POINTER(ctypes.c_double))
                              for k, axis in enumerate(_AXES)})
        if problem.periodic:
            if images[:, out_first:out_first + frames].size != 3 * frames * n or \
                    images.dtype != np.int32 or not images[0, out_first:].flags.c_contiguous:
                raise ValueError("the image block does not hold the call's frames")
            shift = first_frame * n * 4
            for k, axis in enumerate(("ix", "iy", "iz")):
                setattr(output, axis, ctypes.cast(images[k, out_first].ctypes.data - shift,
                                                  _int_p))
        if energies is not None:
            terms = len(ENERGY_TERMS)
            if energies[out_first:out_first + frames].shape != (frames, terms) or \
                    not energies[out_first:].flags.c_contiguous:
                raise ValueError("the energy block does not hold the call's frames")
            output.energies = ctypes.cast(
                energies[out_first].ctypes.data - first_frame * terms * 8,
                ctypes.POINTER(ctypes.c_double))
        max_frames = end_frame
    else:
        output, max_frames = None, 0
    errors: list = []
    interrupt = _Interrupt()

    def report(r, _user):
        try:
            if interrupt.flag:
                return 1
            if progress is not None and r.contents.phase == RUN_CODES["recorded"]:
                progress(r.contents.step - recorded_before)
            return 1 if interrupt.flag else 0
        except BaseException as err:  # noqa: BLE001 - cannot cross back through C
            errors.append(err)
            return 1

    callback = RUN_PROGRESS(report)
    settings = RunSettings(dt=timeline.dt, box=timeline.box, n_steps=end_step, warmup_steps=warmup,
                           save_every=timeline.every, integrator=timeline.code,
                           max_frames=max_frames, threads=threads, progress_every=0,
                           progress_seconds=PROGRESS_SECONDS, progress=callback,
                           periodic=problem.periodic)
    with interrupt:
        status = timeline.lib.velmara_run(problem.particles, problem.springs, problem.forces,
                                          problem.driver_struct, settings, output,
                                          None if begin is None else begin.struct, end.struct)
    failed = (errors or problem.errors)[:1]
    problem.errors.clear()
    if failed:
        raise failed[0]
    if interrupt.flag:
        raise KeyboardInterrupt
    if status == RUN_CODES["stopped"]:  # pragma: no cover - only the callback above stops it
        raise KeyboardInterrupt
    check_status(status, "velmara_run")
    if problem.drivers:
        return _driven_frame(timeline, problem, end, end_step, threads)
    return _state(end.positions, end.velocities, timeline, end_step,
                  end.images[:n] if problem.periodic else None)


def _state(positions, velocities, timeline, g, images=None) -> FinalState:
    positions, velocities = positions.copy(), velocities.copy()
    positions.setflags(write=False)
    velocities.setflags(write=False)
    if images is not None:
        images = np.array(images, dtype=np.int32)
        images.setflags(write=False)
    return FinalState(positions, velocities, timeline.time_of(g), g, images)


def _driven_frame(timeline, problem: Problem, point: _Point, g: int, threads: int) -> FinalState:
    """The frame at global step g from the point there: the call records
    step g's frame after its drive, and the sink stops it then."""
    n = problem.n
    frame = np.zeros((6, n))
    images = np.zeros((3, n), dtype=np.int32)

    def sink(f, _user):
        c = f.contents
        for k, axis in enumerate(_AXES):
            if n:
                frame[k] = np.ctypeslib.as_array(getattr(c, axis), shape=(n,))
        if problem.periodic and n:
            for k, axis in enumerate(("ix", "iy", "iz")):
                if getattr(c, axis):  # null only from a library without periodic axes
                    images[k] = np.ctypeslib.as_array(getattr(c, axis), shape=(n,))
        return 1

    callback = FRAME_SINK(sink)
    if g >= timeline.warmup:
        warmup, s = timeline.warmup, g - timeline.warmup
    else:
        # Inside the warm-up: the frame a run warmed up for g steps records
        # first (the recorded phase's step 0 is the warm-up's last point).
        warmup, s = g, 0
        point.struct.phase, point.struct.step = RUN_CODES["warmup"], g
    settings = RunSettings(dt=timeline.dt, box=timeline.box, n_steps=warmup + s + 1,
                           warmup_steps=warmup, save_every=1, integrator=timeline.code,
                           max_frames=s + 1, threads=1, sink=callback,
                           periodic=problem.periodic)
    after = _Point(n, problem.drivers)
    status = timeline.lib.velmara_run(problem.particles, problem.springs, problem.forces,
                                      problem.driver_struct, settings, None, point.struct,
                                      after.struct)
    if problem.errors:
        raise problem.errors.pop(0)
    if status != RUN_CODES["stopped"]:
        check_status(status, "velmara_run")
        raise RuntimeError(f"velmara_run returned {status} before the frame at step {g}")
    return _state(frame[0:3].T, frame[3:6].T, timeline, g,
                  images.T if problem.periodic else None)
