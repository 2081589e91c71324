"""The largest time step a model's stiffest spring leaves each integrator.

For small motions about a state, the springs make the equation of motion
M x'' = -K x, and a fixed-step scheme is stable only while dt times the
highest angular frequency of M^-1 K, omega_max, stays inside the scheme's
limit. A spring of stiffness k along the unit vector e adds the 3 x 3 block
k e e^T to each endpoint's diagonal and -k e e^T between them (and, when it
is off its rest length L0, the sideways part k (1 - L0/L) (I - e e^T) of its
tension, which is no larger than k while the spring is no shorter than half
its rest length). Each block has norm |k| at most, so Gershgorin's theorem
taken by blocks bounds omega_max**2 by the largest, over the particles that
move, of

    (sum of |k| over its springs + sum of |k| over those to a moving particle) / m.

Pinned axes and driven particles do not move: a particle pinned on all
three axes or driven has no row of its own, and its springs count once on
the particle at their other end. A partly pinned particle counts as moving
(the bound stays safe). For a chain of equal springs and masses the bound
is the top of its band, 4 k / m (so omega_max dt < 2 means dt < sqrt(m / k)),
which long chains approach; for a square lattice it is 8 k / m, safe by a
factor of up to sqrt(2) in dt.

Contacts (a Model's radii with simulate's contacts=) are not counted: a
touching pair acts as a spring of the contacts' stiffness while it
touches, so a particle of mass m touching z others adds up to
2 z k_contact / m to omega_max**2, which the caller knows and this does not.
Neither are loads or a force of one's own.

What each scheme allows with that omega_max, for a mode of angular
frequency omega and a damping rate gamma = c / m (c the coefficient of an
axis, m a particle's mass), from the eigenvalues of one step's matrix:

- leapfrog (both codes): omega dt < 2, whatever the damping (its damped kick
  takes the damping at the mean of the old and new velocity).
- implicit_euler: omega dt < 2 without damping; with damping the limit
  falls towards sqrt(2) as gamma dt grows, since omega**2 dt**2 (1 + gamma
  dt) < 2 (2 + gamma dt), so sqrt(2) / omega_max is taken then.
- euler and midpoint take the damping at the step's own velocities, so
  they also need gamma dt < 2 on every axis of every particle. Neither is
  stable on an undamped spring at any dt: each step multiplies an undamped
  mode's energy by 1 + (omega dt)**2 (euler) or 1 + (omega dt)**4 / 4
  (midpoint). Their bound here is where a run blows up within a few steps;
  below it they still need damping (euler: omega**2 dt < gamma on every
  mode) to keep their energy.
"""
from __future__ import annotations

import math
import warnings

import numpy as np

from . import _check, _integrators
from .model import Model

__all__ = ["stable_time_step", "highest_frequency"]


def highest_frequency(model: Model) -> float:
    """A bound on the model's highest angular frequency of small motion,
    omega_max (radians per unit time), from its springs, masses, pins and
    drivers (see the module's text); 0.0 when nothing moves on a spring."""
    _check.instance("model", model, Model, "a velmara.Model")
    if model.n_springs == 0:
        return 0.0
    moving = ~model.pinned.all(axis=1)
    moving[model.driver_arrays["node"]] = False
    k = np.abs(model.stiffness)
    a, b = model.springs[:, 0], model.springs[:, 1]
    load = np.zeros(model.n)
    # Each spring on each moving endpoint: once for its own block, once more
    # for the block to the other end when that end moves too.
    factor_a = np.where(moving[b], 2.0, 1.0) * moving[a]
    factor_b = np.where(moving[a], 2.0, 1.0) * moving[b]
    np.add.at(load, a, k * factor_a)
    np.add.at(load, b, k * factor_b)
    omega2 = float(np.max(load[moving] / model.masses[moving], initial=0.0))
    return math.sqrt(omega2)


def stable_time_step(model: Model, integrator: str = "leapfrog", damping=None) -> float:
    """The largest dt at which `integrator` is stable on `model`'s stiffest
    mode, by a safe estimate: a run with a smaller dt does not blow up from
    its springs (euler and midpoint: see below), one with a larger dt may.

    integrator: a name from INTEGRATORS. damping: as simulate takes it
    (None, a coefficient for every axis, or three). Returns inf when nothing
    limits the step (no spring moves anything, and no damping limit).

    leapfrog and implicit_euler without damping: 2 / omega_max, omega_max
    being `highest_frequency(model)`; implicit_euler with damping: sqrt(2) /
    omega_max. euler and midpoint: the smaller of 2 / omega_max and, with
    damping, 2 m / c over every particle and axis; both lose no energy to
    the step only with damping, and gain it at any dt on an undamped
    spring. Contacts, loads and a force of one's own are not counted (see
    the module's text). The integrators guide (docs/guides/integrators.md)
    derives each."""
    about = _integrators.TABLE[_check.choice("integrator", integrator, _integrators.TABLE)]
    damped = damping is not None and float(
        np.max(_check.vector3("damping", damping, nonnegative=True))) > 0
    c = float(np.max(damping)) if damped else 0.0
    omega = highest_frequency(model)
    limit = 2.0
    if about.name == "implicit_euler" and damped:
        limit = math.sqrt(2.0)
    dt = limit / omega if omega > 0 else math.inf
    if about.explicit_damping and damped:
        moving = ~model.pinned.all(axis=1)
        if moving.any():
            dt = min(dt, 2.0 * float(model.masses[moving].min()) / c)
    return dt


def warn_if_unstable(model: Model, settings, which: str = "the run", stacklevel: int = 3) -> None:
    """One warning, naming dt and the bound, when the run's dt exceeds
    stable_time_step for its integrator and damping."""
    bound = stable_time_step(model, settings.integrator, settings.damping)
    if settings.dt > bound:
        warnings.warn(f"{which}: dt = {settings.dt:g} exceeds the stable time step {bound:.6g} "
                      f"of {settings.integrator} on this model (velmara.stable_time_step); "
                      f"it may blow up", RuntimeWarning, stacklevel=stacklevel)
