"""Builders for common systems: a chain and 2D or 3D lattices."""
from __future__ import annotations

import math

import numpy as np

from . import _check, _memory
from .model import Model

__all__ = ["chain", "lattice", "lattice_node"]


def chain(n: int, *, spacing: float = 1.0, direction=(1.0, 0.0, 0.0), origin=(0.0, 0.0, 0.0),
          mass=1.0, stiffness=1.0, rest_length=None, pin=None, radius=0.0) -> Model:
    """n particles in a straight line from `origin` along `direction`,
    `spacing` apart, each joined to the next by a spring. radius: the
    particles' contact radius (see Model).

    pin: None, "first", "last", "ends", or a list of particle indices; the
    chosen particles are pinned on every axis.
    """
    n = _check.integer("n", n, minimum=0)
    spacing = _check.real("spacing", spacing, positive=True)
    direction = _check.direction("direction", direction)
    _memory.check_model(f"chain({n})", n, max(n - 1, 0))
    length = float(np.sqrt((direction * direction).sum()))
    origin = _check.vector3("origin", origin)
    positions = origin + np.arange(n)[:, None] * spacing * (direction / length)
    springs = np.stack([np.arange(n - 1), np.arange(1, n)], axis=1) if n > 1 else None
    named = {"first": [0], "last": [n - 1], "ends": sorted({0, n - 1})}
    model = Model(positions, masses=mass, springs=springs, stiffness=stiffness,
                  rest_length=rest_length, radius=radius)
    return _pin(model, pin, named if n else {k: [] for k in named})


def lattice(shape, *, spacing: float = 1.0, center=(0.0, 0.0, 0.0), mass=1.0, stiffness=1.0,
            rest_length=None, pin=None, radius=0.0) -> Model:
    """A square (shape (nx, ny), in the z = 0 plane) or cubic (nx, ny, nz)
    lattice, centred on `center`, with a spring between each pair of nearest
    neighbours. radius: the particles' contact radius (see Model).

    Particle (i, j[, k]) has index `lattice_node(shape, i, j[, k])`: the last
    index varies fastest. pin: None, "edges" (the boundary of the square, or
    the surface of the cube), "corners", or a list of particle indices.
    """
    shape = _check.lattice_shape(shape)
    spacing = _check.real("spacing", spacing, positive=True)
    center = _check.vector3("center", center)
    dims = len(shape)
    # Counted before anything is allocated: a shape of (3000, 3000, 3000) is
    # 27e9 particles, past the library's 32-bit count and any machine's memory.
    n = math.prod(shape)
    m = sum((shape[a] - 1) * (n // shape[a]) for a in range(dims))
    for count, what in ((n, "particles"), (m, "springs")):
        if count > _check.INT32_MAX:
            raise ValueError(f"a lattice of shape {shape} has {count} {what}; the library "
                             f"takes at most {_check.INT32_MAX}")
    _memory.check_model(f"lattice {shape}", n, m)
    grid = np.indices(shape).reshape(dims, -1).T  # (n, dims), last index fastest
    positions = np.zeros((grid.shape[0], 3))
    positions[:, :dims] = (grid - (np.array(shape) - 1) / 2.0) * spacing
    positions += center

    index = np.arange(grid.shape[0]).reshape(shape)
    pairs = []
    for axis in range(dims):
        lo = np.take(index, np.arange(shape[axis] - 1), axis=axis).ravel()
        hi = np.take(index, np.arange(1, shape[axis]), axis=axis).ravel()
        pairs.append(np.stack([lo, hi], axis=1))
    springs = np.concatenate(pairs) if pairs else None

    on_edge = ((grid == 0) | (grid == np.array(shape) - 1))
    named = {"edges": np.flatnonzero(on_edge.any(axis=1)),
             "corners": np.flatnonzero(on_edge.all(axis=1))}
    model = Model(positions, masses=mass, springs=springs, stiffness=stiffness,
                  rest_length=rest_length, radius=radius)
    return _pin(model, pin, named)


def lattice_node(shape, *ijk) -> int:
    """The particle index of lattice site (i, j[, k]) in a `lattice(shape)`."""
    shape = _check.lattice_shape(shape)
    return int(np.ravel_multi_index(_check.lattice_site(shape, ijk), shape))


def _pin(model: Model, pin, named: dict) -> Model:
    if pin is None:
        return model
    if isinstance(pin, str):
        nodes = np.asarray(named[_check.named_choice("pin", pin, named)], dtype=np.int64)
    else:
        nodes = pin
    return model.pin(nodes) if len(np.atleast_1d(nodes)) else model
