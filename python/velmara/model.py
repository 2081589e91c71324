"""The system to simulate: particles, springs, pins and drivers."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, Sequence

import numpy as np

from . import _check

__all__ = ["Driver", "Model"]


@dataclass(frozen=True)
class Driver:
    """Moves one particle along a prescribed path, overriding the forces on it.

    On each axis the path is ``offset + amplitude * cos(2 pi frequency t + phase)``
    (frequency in cycles per unit time, phase in radians). Each of amplitude,
    frequency, phase and offset is a scalar, the same on every axis, or three
    values x, y, z. ``offset`` defaults to the particle's initial position, so
    axes without amplitude stay where they are. With ``cycles`` set the driver
    is finite: once its fastest axis has completed that many periods, the
    particle holds still where the driver left it. Use ``phase=-pi/2`` for a
    path that starts at the offset.
    """

    node: int
    amplitude: object = 0.0
    frequency: object = 0.0
    phase: object = 0.0
    offset: object = None
    cycles: float | None = None


class Model:
    """Particles with their springs, pins and drivers, checked and stored as
    the arrays the library reads.

    positions, velocities: (n, 3). masses: a scalar or (n,), positive.
    pinned: (n, 3) booleans, True holds that axis at its initial coordinate.
    springs: (m, 2) particle indices; stiffness a scalar or (m,); rest_length
    a scalar or (m,), by default each spring's initial length, so an unmoved
    spring pushes nothing. drivers: a sequence of `Driver`.

    A Model does not change once made; `replace` gives a new one.
    """

    def __init__(self, positions, velocities=None, masses=1.0, pinned=None, springs=None,
                 stiffness=1.0, rest_length=None, drivers: Iterable[Driver] = ()):
        self.positions = _check.reals("positions", positions, ("n", 3))
        n = self.n = self.positions.shape[0]
        self.velocities = (np.zeros((n, 3)) if velocities is None
                           else _check.reals("velocities", velocities, (n, 3)))
        self.masses = _check.scalar_or("masses", masses, n, positive=True)
        self.pinned = (np.zeros((n, 3), dtype=bool) if pinned is None
                       else _check.flags("pinned", pinned, (n, 3)))

        self.springs = (np.zeros((0, 2), dtype=np.int32) if springs is None
                        else _springs(springs, n))
        m = self.springs.shape[0]
        self.stiffness = _check.scalar_or("stiffness", stiffness, m)
        if rest_length is None:
            rest_length = self.spring_lengths(self.positions)
        self.rest_length = _check.scalar_or("rest_length", rest_length, m, nonnegative=True)

        drivers = tuple(drivers)
        for k, d in enumerate(drivers):
            if not isinstance(d, Driver):
                raise TypeError(f"drivers[{k}] must be a velmara.Driver, got {type(d).__name__}")
        self.drivers = drivers
        self._driver_arrays = _driver_arrays(drivers, self.positions)

        for name in ("positions", "velocities", "masses", "pinned", "springs", "stiffness",
                     "rest_length"):
            getattr(self, name).setflags(write=False)

    @property
    def n_springs(self) -> int:
        return self.springs.shape[0]

    def spring_lengths(self, positions: np.ndarray) -> np.ndarray:
        """Lengths of every spring for positions of shape (..., n, 3).

        Written out as dx*dx + dy*dy + dz*dz, the library's own order, so the
        default rest lengths are the very lengths it computes and a spring
        left where it was built pushes with exactly zero force.
        """
        a, b = self.springs[:, 0], self.springs[:, 1]
        d = positions[..., b, :] - positions[..., a, :]
        return np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2])

    def replace(self, **changes) -> "Model":
        """A new Model with some fields changed. A changed position set keeps
        the old rest lengths; pass rest_length=None to take the new ones."""
        fields = dict(positions=self.positions, velocities=self.velocities, masses=self.masses,
                      pinned=self.pinned, springs=self.springs, stiffness=self.stiffness,
                      rest_length=self.rest_length, drivers=self.drivers)
        unknown = set(changes) - set(fields)
        if unknown:
            raise TypeError(f"Model has no field {sorted(unknown)[0]!r}")
        fields.update(changes)
        return Model(**fields)

    def pin(self, nodes: Sequence[int], axes: str = "xyz") -> "Model":
        """A new Model with `axes` of the given particles pinned as well."""
        pinned = self.pinned.copy()
        nodes = _check.indices("nodes", np.atleast_1d(np.asarray(nodes)), ("k",), self.n)
        cols = _axes(axes)
        pinned[np.ix_(nodes, cols)] = True
        return self.replace(pinned=pinned)

    def drive(self, *drivers: Driver) -> "Model":
        """A new Model with more drivers."""
        return self.replace(drivers=self.drivers + drivers)

    def __repr__(self) -> str:
        return (f"Model(n={self.n}, springs={self.n_springs}, pinned axes={int(self.pinned.sum())}, "
                f"drivers={len(self.drivers)})")


def _axes(axes: str) -> list[int]:
    if not isinstance(axes, str) or not axes or set(axes) - set("xyz"):
        raise ValueError(f"axes must be letters from 'xyz', got {axes!r}")
    return sorted({"xyz".index(c) for c in axes})


def _springs(springs, n: int) -> np.ndarray:
    a = np.asarray(springs) if not isinstance(springs, np.ndarray) else springs
    if a.size == 0:
        a = np.zeros((0, 2), dtype=np.int64)
    out = _check.indices("springs", a, ("m", 2), n)
    self_loops = out[:, 0] == out[:, 1]
    if self_loops.any():
        k = int(np.flatnonzero(self_loops)[0])
        raise ValueError(f"springs[{k}] joins particle {out[k, 0]} to itself")
    return out


def _driver_arrays(drivers: tuple, positions: np.ndarray) -> dict:
    """The seven driver arrays in the library's layout (triples interleaved)."""
    k = len(drivers)
    n = positions.shape[0]
    out = dict(node=np.zeros(k, dtype=np.int32), amplitude=np.zeros((k, 3)),
               frequency=np.zeros((k, 3)), phase=np.zeros((k, 3)), offset=np.zeros((k, 3)),
               cycles=np.zeros(k), finite=np.zeros(k, dtype=np.int32))
    for i, d in enumerate(drivers):
        name = f"drivers[{i}]"
        node = _check.integer(f"{name}.node", d.node)
        if not 0 <= node < n:
            raise ValueError(f"{name}.node is {node}, outside 0..{n - 1} for {n} particles")
        out["node"][i] = node
        for field in ("amplitude", "frequency", "phase"):
            out[field][i] = _check.vector3(f"{name}.{field}", getattr(d, field))
        out["offset"][i] = (positions[node] if d.offset is None
                            else _check.vector3(f"{name}.offset", d.offset))
        if d.cycles is not None:
            out["cycles"][i] = _check.real(f"{name}.cycles", d.cycles, nonnegative=True)
            out["finite"][i] = 1
    for a in out.values():
        a.setflags(write=False)
    return out
