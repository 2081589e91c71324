"""The energy of a state: each force's potential written once, summed one
of two ways.

A term says what is summed (the kinetic energy is 1/2 m |v|^2 over the
particles, a spring's is 1/2 k (L - L0)^2, gravity's -m g.x, zero at the
origin); the summation says how:

- FRAMES: numpy sums, one per frame, over arrays of frames (frames, n, 3);
  Result.energies.
- EXACT: one state (n, 3), every sum exactly rounded by math.fsum, so that
  no order of summation can change a bit; a study's final energy, which
  must be the same on every worker.

Each summation keeps the order of operations its callers have always had
(a factor folded in before an exact sum, applied after a numpy one), so
that the values are theirs to the bit.
"""
from __future__ import annotations

import math

import numpy as np

from ._lib import ENERGY_TERMS

__all__ = ["FRAMES", "EXACT", "energies"]


class _Frames:
    """Sums over the last axis, one per frame, as numpy does them."""

    @staticmethod
    def zero(positions):
        return np.zeros(positions.shape[0])

    @staticmethod
    def squared_norm(v):
        return (v * v).sum(axis=2)

    @staticmethod
    def dot(p, axis_values):
        return p @ np.asarray(axis_values)

    @staticmethod
    def rowdot(p, rows):
        """Each particle's p . rows[i] (rows: (n, 3), one vector a particle)."""
        return (np.asarray(p) * rows).sum(axis=2)

    @staticmethod
    def weighted(factor, weights, values):
        """factor * sum of weights[i] * values[..., i] (einsum: no array of
        the products)."""
        return factor * np.einsum("i,fi->f", weights, values)

    @staticmethod
    def product(factor, *chain):
        """factor (None: 1) * the sum of the element-wise product of chain,
        multiplied left to right."""
        total = _chain(chain).sum(axis=1)
        return total if factor is None else factor * total

    @staticmethod
    def total(parts):
        out = None
        for part in parts:
            out = part if out is None else out + part
        return out


class _Exact:
    """Exactly rounded sums (math.fsum) over one state."""

    @staticmethod
    def zero(positions):
        return 0.0

    @staticmethod
    def squared_norm(v):
        vx, vy, vz = v[:, 0], v[:, 1], v[:, 2]
        return vx * vx + vy * vy + vz * vz

    @staticmethod
    def dot(p, g):
        return p[:, 0] * g[0] + p[:, 1] * g[1] + p[:, 2] * g[2]

    @staticmethod
    def rowdot(p, rows):
        return p[:, 0] * rows[:, 0] + p[:, 1] * rows[:, 1] + p[:, 2] * rows[:, 2]

    @staticmethod
    def weighted(factor, weights, values):
        return math.fsum((factor * weights * values).tolist())

    @staticmethod
    def product(factor, *chain):
        return math.fsum((_chain(chain) if factor is None else _chain((factor,) + chain)).tolist())

    @staticmethod
    def total(parts):
        return math.fsum(tuple(parts))


def _chain(factors):
    out = factors[0]
    for f in factors[1:]:
        out = out * f
    return out


FRAMES = _Frames()
EXACT = _Exact()


# -- the terms ---------------------------------------------------------------

def kinetic(model, positions, velocities, settings, sums):
    """1/2 m |v|^2 of every particle."""
    return sums.weighted(0.5, model.masses, sums.squared_norm(velocities))


def spring(model, positions, velocities, settings, sums):
    """1/2 k (L - L0)^2 of every spring, L as the library computes it
    (between nearest images on periodic axes)."""
    if not model.n_springs:
        return sums.zero(positions)
    stretch = model.spring_lengths(positions, periodic=settings.periodic,
                                   box=settings.box) - model.rest_length
    return sums.product(0.5, model.stiffness, stretch, stretch)


def gravity(model, positions, velocities, settings, sums):
    """-m g.x of every particle: zero at the origin."""
    if settings.gravity is None:
        return sums.zero(positions)
    return -sums.product(None, model.masses, sums.dot(positions, settings.gravity))


def contact(model, positions, velocities, settings, sums):
    """The contacts' potential: none without contacts (the engine's term is
    the one a run with them gives)."""
    return sums.zero(positions)


def external(model, positions, velocities, settings, sums):
    """-F . x of every particle's constant load: zero at the origin."""
    if not model.has_loads:
        return sums.zero(positions)
    return -sums.product(None, sums.rowdot(positions, model.loads))


# The energy's parts, by name, in the order they are added up to the total:
# the engine's terms, in its order.
TERMS = {"kinetic": kinetic, "spring": spring, "gravity": gravity, "contact": contact,
         "external": external}
assert tuple(TERMS) == ENERGY_TERMS, "the host's energy terms are the engine's"


def energies(model, settings, positions, velocities, sums) -> dict:
    """Every term of TERMS and their total, from positions and velocities at
    the same time ((frames, n, 3) for FRAMES, (n, 3) for EXACT). Non-finite
    values give non-finite energies, without numpy warnings."""
    with np.errstate(all="ignore"):
        out = {name: term(model, positions, velocities, settings, sums)
               for name, term in TERMS.items()}
        out["total"] = sums.total(out.values())
    return out
