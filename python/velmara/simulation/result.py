"""What a run gives back: its frames, the settings that made them, and the
energies of each frame."""
from __future__ import annotations

import math
from dataclasses import MISSING, asdict, dataclass, field, fields
from functools import partial

import numpy as np

from . import _check, _energy, _integrators
from ._lib import ENERGY_TERMS, SECOND_CALL
from .contacts import Contacts, accelerations as contact_accelerations
from .contacts import contacts as contacts_setting, nearest_image_of, periodic_letters, unwrap
from .model import Model

__all__ = ["Result", "Settings", "first_nonfinite", "frame_count", "level_velocities"]


def _setting(check, default=MISSING, *, continued=None, optional=False):
    """A setting of a run, as simulate takes it: check(name, value) checks
    the argument and gives the value kept, default is simulate's default
    (MISSING for a required one), and continued, where a continuation must
    keep the setting, gives what must match (the value itself, or its
    magnitude). A setting added after files were first written is optional:
    a file (and Settings) without it takes its default."""
    metadata = dict(check=check, default=default, continued=continued, optional=optional)
    return field(default=default, metadata=metadata) if optional else field(metadata=metadata)


def _same(value):
    return value


def _floats(check):
    """`check`, whose array is kept as a tuple of floats, one per axis."""
    return lambda name, value: tuple(map(float, check(name, value)))


def _integrator(name, value):
    return _check.choice(name, value, _integrators.TABLE)


@dataclass(frozen=True)
class Settings:
    """How a run was made, as recorded with its result.

    Its fields (but start_step) are the run settings simulate takes, each
    described here once: how its argument is checked, its default, and
    whether a continuation must keep it. simulate_many, scenarios' [run]
    tables, run files and continuations all read them from here."""

    dt: float = _setting(partial(_check.real, positive=True), continued=_same)
    steps: int = _setting(partial(_check.integer, minimum=0))
    warmup: int = _setting(partial(_check.integer, minimum=0), 0)
    save_every: int = _setting(_check.save_every, 1, continued=abs)
    max_frames: int | None = _setting(_check.optional(partial(_check.integer, minimum=0)), None)
    integrator: str = _setting(_integrator, "leapfrog", continued=_same)
    gravity: tuple | None = _setting(_check.optional(_floats(_check.exactly3)), None,
                                     continued=_same)
    damping: tuple | None = _setting(
        _check.optional(_floats(partial(_check.vector3, nonnegative=True))), None,
        continued=_same)
    box: float = _setting(partial(_check.real, positive=True, allow_inf=True), math.inf,
                          continued=_same)
    # The library by its name or path, loaded (and so checked) by
    # load_library; a run records the path it was loaded from.
    library: str = _setting(None, SECOND_CALL)
    # Contact between particles with radii (a Contacts, its fields as a dict,
    # or None), and the periodic axes as letters in xyz order; the box they
    # need and the model's fit are checked with the model (contacts.check_model).
    contacts: Contacts | None = _setting(lambda name, value: contacts_setting(value), None,
                                         continued=_same, optional=True)
    periodic: str = _setting(periodic_letters, "", continued=_same, optional=True)
    start_step: int = 0  # the global step this run began at (nonzero for a continuation)

    def __post_init__(self):
        # A file or a dict gives the contacts as their fields.
        if isinstance(self.contacts, dict):
            object.__setattr__(self, "contacts", contacts_setting(self.contacts))

    def as_dict(self) -> dict:
        return asdict(self)


# The run settings simulate takes, by name, in the order they are checked.
RUN_SETTINGS = {f.name: f.metadata for f in fields(Settings) if f.metadata}


def checked_settings(given: dict) -> dict:
    """Every run setting, from `given` (a setting left out takes its
    default), checked in the order of RUN_SETTINGS, as the value Settings
    keeps."""
    unknown = sorted(set(given) - set(RUN_SETTINGS))
    if unknown:
        raise TypeError(f"there is no run setting {unknown[0]!r}")
    out = {}
    for name, about in RUN_SETTINGS.items():
        if name not in given and about["default"] is MISSING:
            raise TypeError(f"the run setting {name!r} has no default and was not given")
        value = given.get(name, about["default"])
        out[name] = value if about["check"] is None else about["check"](name, value)
    return out


def continued_settings(settings: "Settings") -> dict:
    """The settings a continuation of a run with `settings` must keep, by name."""
    return {name: getattr(settings, name) for name, about in RUN_SETTINGS.items()
            if about["continued"] is not None}


def frame_count(steps: int, warmup: int, save_every: int, max_frames: int | None = None) -> int:
    """How many frames the library writes for these settings."""
    recorded = steps - warmup
    frames = 0 if recorded <= 0 else -(-recorded // abs(save_every))
    return frames if max_frames is None else min(frames, max_frames)


class Result:
    """The frames of one run.

    positions, velocities: (frames, n, 3); times: (frames,). Both are views
    of `state`, one (6, frames, n) block whose rows x, y, z, vx, vy, vz are
    the library's six output arrays, so nothing is copied after the run. The
    views are strided: `np.ascontiguousarray(result.positions)` gives a
    packed copy where one is wanted. With the leapfrog integrators the
    velocities of a frame are those of half a step earlier, as the library
    wrote them; `frame_velocities()` brings them to the frame's time.

    first_nonfinite_frame, first_nonfinite_time: the first frame holding a
    NaN or an infinity (the run blew up: a smaller dt, usually), and its
    time; None for a run that stayed finite.

    final: the state after the last step (a FinalState: positions,
    velocities, time, step). It costs one more step of work than the frames
    alone (two when the recorded steps are not a whole number of save_every
    intervals). `simulate(model, ..., start=result)` goes on from it.

    images: (frames, n, 3) int32 image counts of a run with periodic axes
    (None without): how many times each particle has left the box through
    the +box face of that axis, less the times through the -box face, so
    `unwrapped()` rebuilds the trajectory as if the faces were not joined.
    """

    def __init__(self, model: Model, state: np.ndarray, times: np.ndarray, settings: Settings,
                 final=None, images: np.ndarray | None = None,
                 energies: np.ndarray | None = None):
        self.model = model
        # The engine's energy terms of each frame, (frames, ENERGY_TERMS), where
        # the run has them (the second call computes them with the frames).
        self.engine_energies = energies
        self.state = state
        self.times = times
        self.settings = settings
        self.final = final
        self.positions = state[0:3].transpose(1, 2, 0)
        self.velocities = state[3:6].transpose(1, 2, 0)
        # (3, frames, n) as the library writes them, like `state`.
        self.image_block = images
        self.images = None if images is None else images.transpose(1, 2, 0)
        self.first_nonfinite_frame = first_nonfinite(state)
        self.first_nonfinite_time = (None if self.first_nonfinite_frame is None
                                     else float(times[self.first_nonfinite_frame]))

    def blow_up(self) -> str | None:
        """Where the run turned non-finite, in words, or None."""
        if self.first_nonfinite_frame is None:
            return None
        return (f"frame {self.first_nonfinite_frame} (t = {self.first_nonfinite_time:g}) is the "
                f"first with a non-finite position or velocity; a smaller dt usually helps")

    @property
    def frames(self) -> int:
        return self.state.shape[1]

    def unwrapped(self, frames=None) -> np.ndarray:
        """(frames, n, 3) positions with the periodic faces undone: position
        + image * 2 box on each periodic axis, so a particle that has left
        the box k times through a face is k box widths beyond it. Of every
        frame or those numbered in `frames`; without periodic axes, a copy
        of the positions."""
        chosen = slice(None) if frames is None else [int(f) for f in frames]
        positions = np.asarray(self.positions[chosen], dtype=np.float64)
        if self.images is None:
            return positions.copy()
        return unwrap(positions, np.asarray(self.images[chosen]), self.settings.box)

    @property
    def n(self) -> int:
        return self.state.shape[2]

    def frame_velocities(self, frames=None) -> np.ndarray:
        """(frames, n, 3) velocities at each frame's own time: of every
        frame, or of the frames numbered in `frames` (in that order).

        The leapfrog integrators record velocities half a step behind the
        positions; here each gets the second half of its kick, computed on
        the host from the frame's positions: gravity and springs, and the
        damping folded in as the library's damped kick folds it (taken at the
        mean of the old and new velocity). Driven particles (set by their
        drivers at the frame's time) and fully pinned ones keep what was
        recorded. The pinned axes of the others are at rest, zero: the
        library holds them at zero after every step, but its start-up
        half-kick moves them with the free axes, so a first frame records
        half a kick there. Other integrators' velocities are already at the
        frame's time and come back as recorded (a copy).

        With "leapfrog_no_half_kick" the model's velocities are taken as
        those of half a step before t = 0, as a leapfrog run carries them:
        a model given at rest is at rest at t = -dt/2, so under gravity it
        is already moving at t = 0 (v = g dt / 2: -0.5 with dt = 0.1 and
        g = -10), and its frames are those of a body let go at t = -dt/2."""
        s = self.settings
        chosen = range(self.frames) if frames is None else [int(f) for f in frames]
        staggered = _integrators.TABLE[s.integrator].staggered and self.n
        batch = max(1, (1 << 18) // max(3 * self.n, 1))
        out = np.empty((len(chosen), self.n, 3))
        for a in range(0, len(chosen), batch):
            part = chosen[a:a + batch]
            v = np.stack([self.velocities[f] for f in part])
            if staggered:
                p = np.stack([self.positions[f] for f in part])
                v = level_velocities(self.model, s, p.transpose(2, 0, 1),
                                     v.transpose(2, 0, 1)).transpose(1, 2, 0)
            out[a:a + len(part)] = v
        return out

    def energies(self) -> dict:
        """The energy terms of each frame (ENERGY_TERMS: kinetic, spring,
        gravity (potential, zero at the origin), contact, external (the
        loads' potential, -F . x)) and their total, every term at the
        frame's time: the kinetic energy uses the velocities at the frame's
        time, so a leapfrog run's total is not skewed by velocities half a
        step old. A run of the second call has them from the engine, computed
        with its frames; otherwise (the deliverables, simulate_many, older
        files) they are computed here from the frames (the terms are written
        in _energy), to rounding the same. The total adds the terms in that
        order. Drivers and pins add and take energy, damping takes it, and a
        force function (which has no potential) does work that no term
        holds, so only a free, undamped system keeps its total. Frames with
        non-finite values give non-finite energies, without numpy warnings."""
        if self.engine_energies is not None:
            return energy_table(self.engine_energies)
        with np.errstate(all="ignore"):
            v = self.frame_velocities()
        # Unwrapped on periodic axes: a particle that goes round one keeps falling.
        positions = self.positions if self.images is None else self.unwrapped()
        return _energy.energies(self.model, self.settings, positions, v, _energy.FRAMES)

    def __repr__(self) -> str:
        s = self.settings
        return (f"Result({self.frames} frames of {self.n} particles, t = "
                f"{self.times[0] if self.frames else 0:g}..{self.times[-1] if self.frames else 0:g}, "
                f"{s.integrator}, dt={s.dt:g})")


def energy_table(rows) -> dict:
    """{term: (frames,)} and their total from (frames, ENERGY_TERMS) rows,
    the engine's energies."""
    e = np.asarray(rows, dtype=np.float64).reshape(-1, len(ENERGY_TERMS))
    terms = {name: e[:, k].copy() for k, name in enumerate(ENERGY_TERMS)}
    with np.errstate(all="ignore"):
        return dict(terms, total=_energy.FRAMES.total(terms.values()))


def level_velocities(model: Model, settings: Settings, positions, velocities) -> np.ndarray:
    """Leapfrog velocities, recorded half a step behind the positions,
    brought to the positions' time (see Result.frame_velocities).

    positions, velocities: the x, y and z rows of some frames, each
    (frames, n), as a (3, frames, n) array (the layout of Result.state) or
    three arrays; returns the velocities so, (3, frames, n). Each value is
    computed as for its frame alone, whatever the number of frames given
    together."""
    frames, n = positions[0].shape
    half = 0.5 * settings.dt
    c = np.zeros(3) if settings.damping is None else np.asarray(settings.damping)
    k = (c * half) / (2 * model.masses[:, None])  # (n, 3), the damped kick's factor
    keep = model.pinned.all(axis=1)  # untouched by the half-kick and every step
    keep[model.driver_arrays["node"]] = True
    out = np.empty((3, frames, n))
    with np.errstate(all="ignore"):
        a = _acceleration(model, positions, settings.gravity, settings.periodic, settings.box)
        if settings.contacts is not None:
            # Contact damping takes the half-step velocities, as the kick does.
            touch = contact_accelerations(model, settings, positions, velocities)
            a = [a[k] + touch[k] for k in range(3)]
        for axis in range(3):
            v, ka = velocities[axis], k[:, axis]
            kicked = np.where(model.pinned[:, axis], 0.0, ((1 - ka) * v + half * a[axis]) / (1 + ka))
            out[axis] = np.where(keep, v, kicked)
    return out


def _acceleration(model: Model, p, gravity, periodic: str = "", box: float = 0.0) -> list:
    """The x, y and z rows (frames, n) of the acceleration from gravity, the
    springs and the loads at the positions whose rows are p, the library's spring
    force: a spring shorter than 1e-12 pushes nothing. Each particle's
    forces are summed in the order of the springs, frame by frame."""
    frames, n = p[0].shape
    a = [np.zeros((frames, n)) for _ in range(3)]
    if gravity is not None:
        for axis in range(3):
            a[axis] += gravity[axis]
    if model.n_springs:
        i, j = model.springs[:, 0], model.springs[:, 1]
        d = [np.take(q, j, axis=1) - np.take(q, i, axis=1) for q in p]
        for axis in periodic:  # the nearest image across a periodic face
            k = "xyz".index(axis)
            d[k] = nearest_image_of(d[k], box)
        length = np.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])
        scale = ((length - model.rest_length) * model.stiffness) / length
        scale = np.where(length < 1e-12, 0.0, scale)
        # One bincount over all frames: frame f's particle q is bin f*n + q,
        # and each bin adds its terms in the order of the springs.
        shift = (np.arange(frames) * n)[:, None]
        bins_i, bins_j = (i + shift).ravel(), (j + shift).ravel()
        mi, mj = model.masses[i], model.masses[j]
        for axis in range(3):
            force = d[axis] * scale
            a[axis] += (np.bincount(bins_i, (force / mi).ravel(), frames * n).reshape(frames, n)
                        - np.bincount(bins_j, (force / mj).ravel(), frames * n).reshape(frames, n))
    if model.has_loads:
        for axis in range(3):
            a[axis] += model.loads[:, axis] / model.masses
    return a


def first_nonfinite(state: np.ndarray) -> int | None:
    """The first frame of a (6, frames, n) block holding a NaN or an
    infinity, looked for a bounded number of values at a time."""
    frames, n = state.shape[1], state.shape[2]
    step = max(1, (1 << 22) // max(6 * n, 1))
    for start in range(0, frames, step):
        finite = np.isfinite(state[:, start:start + step]).all(axis=(0, 2))
        if not finite.all():
            return start + int(np.argmin(finite))
    return None
