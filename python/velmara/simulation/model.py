"""The system to simulate: particles, springs, pins, drivers and loads."""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from types import MappingProxyType
from typing import Iterable, NamedTuple, Sequence

import numpy as np

from . import _check
from .contacts import radius as _radius

__all__ = ["Driver", "Model"]


# The default phase: a sine, so that a driven particle starts where it is,
# at its own velocity's peak, instead of jumping by its amplitude at t = 0.
SINE = -math.pi / 2


@dataclass(frozen=True)
class Driver:
    """Moves one particle along a prescribed path, overriding the forces on it.

    On each axis the path is ``offset + amplitude * cos(2 pi frequency t + phase)``
    (frequency in cycles per unit time, phase in radians). Each of amplitude,
    frequency, phase and offset is a scalar, the same on every axis, or three
    values x, y, z. By default the motion is a sine about the particle's
    initial position: ``offset`` defaults to that position and ``phase`` to
    -pi/2, so the particle starts where it is (to within 1e-16 of the
    amplitude, cos(-pi/2) in doubles) and oscillates about it, as an
    oscillating boundary does; explicit phases and offsets are used exactly
    as given (``phase=0`` starts a cosine at ``offset + amplitude``). With
    ``cycles`` set the driver is finite: once its fastest axis has completed
    that many periods, the particle holds still where the driver left it.
    """

    node: int
    amplitude: object = 0.0
    frequency: object = 0.0
    phase: object = SINE
    offset: object = None
    cycles: float | None = None


class Array(NamedTuple):
    """One of the arrays a Model holds: its name (the Model's field and its
    keyword), what it has a row for ("n": each particle, "m": each spring,
    "d": each driver), the shape of a row and its dtype. An array added after
    files were first written is optional: a file without it loads with the
    Model's default for it."""

    name: str
    per: str
    row: tuple
    dtype: str
    optional: bool = False


# A Model's arrays, written once: saving, loading, comparing, pickling and
# replace all go by this list (Model.as_arrays, Model.from_arrays).
ARRAYS = (
    Array("positions", "n", (3,), "float64"),
    Array("velocities", "n", (3,), "float64"),
    Array("masses", "n", (), "float64"),
    Array("pinned", "n", (3,), "bool"),
    Array("springs", "m", (2,), "int32"),
    Array("stiffness", "m", (), "float64"),
    Array("rest_length", "m", (), "float64"),
    # Added with contacts: files before them load with radius 0.
    Array("radius", "n", (), "float64", optional=True),
    # Added with loads: files before them load with none.
    Array("loads", "n", (3,), "float64", optional=True),
)
# The drivers as the library reads them (Model.driver_arrays): triples
# interleaved, the offset with its default filled in, and finite 1 where
# the driver stops after its cycles.
DRIVER_ARRAYS = (
    Array("node", "d", (), "int32"),
    Array("amplitude", "d", (3,), "float64"),
    Array("frequency", "d", (3,), "float64"),
    Array("phase", "d", (3,), "float64"),
    Array("offset", "d", (3,), "float64"),
    Array("cycles", "d", (), "float64"),
    Array("finite", "d", (), "int32"),
)


def _is_models(value) -> bool:
    # A Model's own (read-only) array, passed on by replace, drive, pickling
    # or a reader: its sign was told of when it was first given.
    return isinstance(value, np.ndarray) and not value.flags.writeable


def _warn_negative(stiffness: np.ndarray) -> None:
    """A negative stiffness is a valid input, but seldom a wish: say so,
    once, at the line that gave it."""
    k = int(np.flatnonzero(stiffness < 0)[0])
    count = int((stiffness < 0).sum())
    warnings.warn(f"stiffness is negative for {count} of {len(stiffness)} springs (springs[{k}]: "
                  f"{stiffness[k]:g}): such a spring repels, pushing its ends apart the more "
                  f"it is stretched", UserWarning, stacklevel=3)


class Model:
    """Particles with their springs, pins and drivers, checked and stored as
    the arrays the library reads.

    positions, velocities: (n, 3). masses: a scalar or (n,), positive.
    pinned: (n, 3) booleans, True holds that axis at its initial coordinate.
    springs: (m, 2) particle indices; stiffness a scalar or (m,); rest_length
    a scalar or (m,), by default each spring's initial length, so an unmoved
    spring pushes nothing. drivers: a sequence of `Driver`, kept with their
    values checked and spread to three per axis in tuples; driver_arrays
    holds them as the library reads them (node, amplitude, frequency, phase,
    offset with its default filled in, cycles, finite). radius: each
    particle's contact radius, a scalar or (n,), finite and not negative (0,
    the default: a point that touches nothing); contact acts only in a run
    given contacts= (see velmara.Contacts). loads: (n, 3) constant forces on
    the particles (an (n, 3) array, or a mapping {node: (fx, fy, fz)} for a
    few of them; by default none), each added as F / m to its particle's
    acceleration on every free axis; their potential is -F . x (the
    `external` energy).

    A Model does not change once made: its fields cannot be assigned, and
    its arrays are read-only views of copies of its own (a view's write flag
    cannot be turned back on). `replace` gives a new one.
    """

    __slots__ = ("n", *(a.name for a in ARRAYS), "drivers", "driver_arrays")

    def __init__(self, positions, velocities=None, masses=1.0, pinned=None, springs=None,
                 stiffness=1.0, rest_length=None, drivers: Iterable[Driver] = (), radius=0.0,
                 loads=None):
        positions = _check.reals("positions", positions, ("n", 3))
        n = positions.shape[0]
        fields = dict(
            n=n, positions=positions,
            velocities=(np.zeros((n, 3)) if velocities is None
                        else _check.reals("velocities", velocities, (n, 3))),
            masses=_check.scalar_or("masses", masses, n, positive=True),
            pinned=(np.zeros((n, 3), dtype=bool) if pinned is None
                    else _check.flags("pinned", pinned, (n, 3))),
            springs=(np.zeros((0, 2), dtype=np.int32) if springs is None
                     else _check.springs(springs, n)))
        m = fields["springs"].shape[0]
        fields["stiffness"] = _check.scalar_or("stiffness", stiffness, m)
        if (fields["stiffness"] < 0).any() and not _is_models(stiffness):
            _warn_negative(fields["stiffness"])
        if rest_length is None:
            rest_length = _spring_lengths(fields["springs"], positions)
        fields["rest_length"] = _check.scalar_or("rest_length", rest_length, m, nonnegative=True)

        drivers = tuple(drivers)
        for k, d in enumerate(drivers):
            _check.instance(f"drivers[{k}]", d, Driver, "a velmara.Driver")
        checked = [_check.driver(k, d, n) for k, d in enumerate(drivers)]
        # Kept as their checked values in tuples, so that no array the caller
        # still holds can change a driver of this model.
        fields["drivers"] = tuple(
            Driver(node=c["node"], amplitude=tuple(c["amplitude"].tolist()),
                   frequency=tuple(c["frequency"].tolist()), phase=tuple(c["phase"].tolist()),
                   offset=None if c["offset"] is None else tuple(c["offset"].tolist()),
                   cycles=c["cycles"]) for c in checked)
        fields["driver_arrays"] = MappingProxyType(_driver_arrays(checked, positions))
        fields["radius"] = _radius(radius, n)
        fields["loads"] = np.zeros((n, 3)) if loads is None else _check.loads(loads, n)
        for name, value in fields.items():
            if isinstance(value, np.ndarray):
                value = _frozen(value)
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError(f"a Model does not change once made: use model.replace({name}=...) "
                             f"for one with a new {name}")

    def __delattr__(self, name):
        raise AttributeError(f"a Model does not change once made; {name} cannot be deleted")

    def __reduce__(self):
        # Pickled (for worker processes, say) as its fields, checked again
        # when they are read back.
        return (Model.from_arrays, (self.as_arrays(), self.drivers))

    def as_arrays(self) -> dict:
        """The model's arrays (ARRAYS), by name: with its drivers, all that
        makes it (the arrays themselves, read-only)."""
        return {a.name: getattr(self, a.name) for a in ARRAYS}

    @classmethod
    def from_arrays(cls, arrays: dict, drivers: Iterable[Driver] = ()) -> "Model":
        """The Model of these arrays (as `as_arrays` gives them, or read from
        a file: an optional array left out takes its default) and drivers,
        checked as any."""
        return cls(**arrays, drivers=drivers)

    @property
    def n_springs(self) -> int:
        return self.springs.shape[0]

    @property
    def has_loads(self) -> bool:
        """Whether any particle carries a load (a zero load adds nothing,
        and a run without loads does not pass the engine any)."""
        return bool(self.loads.any())

    def spring_lengths(self, positions: np.ndarray, *, periodic: str = "",
                       box: float = 0.0) -> np.ndarray:
        """Lengths of every spring for positions of shape (..., n, 3), on
        the periodic axes between nearest images (a box of half-width box).

        Written out as dx*dx + dy*dy + dz*dz, the library's own order, so the
        default rest lengths are the very lengths it computes and a spring
        left where it was built pushes with exactly zero force.
        """
        return _spring_lengths(self.springs, positions, periodic, box)

    def replace(self, **changes) -> "Model":
        """A new Model with some fields changed. A changed position set keeps
        the old rest lengths; pass rest_length=None to take the new ones."""
        fields = dict(self.as_arrays(), drivers=self.drivers)
        unknown = set(changes) - set(fields)
        if unknown:
            raise TypeError(f"Model has no field {sorted(unknown)[0]!r}")
        fields.update(changes)
        return Model(**fields)

    def pin(self, nodes: Sequence[int], axes: str = "xyz") -> "Model":
        """A new Model with `axes` of the given particles pinned as well."""
        pinned = self.pinned.copy()
        nodes = _check.indices("nodes", np.atleast_1d(np.asarray(nodes)), ("k",), self.n)
        cols = _check.axes(axes)
        pinned[np.ix_(nodes, cols)] = True
        return self.replace(pinned=pinned)

    def drive(self, *drivers: Driver) -> "Model":
        """A new Model with more drivers."""
        return self.replace(drivers=self.drivers + drivers)

    def __repr__(self) -> str:
        loaded = int(self.loads.any(axis=1).sum())
        return (f"Model(n={self.n}, springs={self.n_springs}, pinned axes={int(self.pinned.sum())}, "
                f"drivers={len(self.drivers)}" + (f", loaded={loaded}" if loaded else "") + ")")


def _spring_lengths(springs: np.ndarray, positions: np.ndarray, periodic: str = "",
                    box: float = 0.0) -> np.ndarray:
    a, b = springs[:, 0], springs[:, 1]
    d = np.asarray(positions[..., b, :] - positions[..., a, :])
    if periodic:
        from .contacts import nearest_image
        d = nearest_image(d, periodic, box)
    return np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2])


def _frozen(array: np.ndarray) -> np.ndarray:
    """A read-only view of a read-only array: numpy refuses to make the
    view writable again, since its base is not."""
    array.setflags(write=False)
    view = array.view()
    view.setflags(write=False)
    return view


def _driver_arrays(checked: list, positions: np.ndarray) -> dict:
    """The seven driver arrays in the library's layout (triples interleaved),
    from each driver's checked fields."""
    k = len(checked)
    out = {a.name: np.zeros((k, *a.row), dtype=a.dtype) for a in DRIVER_ARRAYS}
    for i, f in enumerate(checked):
        out["node"][i] = f["node"]
        for field in ("amplitude", "frequency", "phase"):
            out[field][i] = f[field]
        out["offset"][i] = positions[f["node"]] if f["offset"] is None else f["offset"]
        if f["cycles"] is not None:
            out["cycles"][i] = f["cycles"]
            out["finite"][i] = 1
    return {name: _frozen(a) for name, a in out.items()}


def drivers_from_arrays(arrays: dict) -> tuple:
    """Drivers from their arrays (DRIVER_ARRAYS, by name, as a file keeps
    them): a driver is finite, stopping after `cycles`, where `finite` is set."""
    d = arrays
    return tuple(
        Driver(node=int(node), amplitude=amplitude, frequency=frequency, phase=phase,
               offset=offset, cycles=float(cycles) if finite else None)
        for node, amplitude, frequency, phase, offset, cycles, finite in zip(
            d["node"], d["amplitude"], d["frequency"], d["phase"], d["offset"], d["cycles"],
            d["finite"], strict=True))
