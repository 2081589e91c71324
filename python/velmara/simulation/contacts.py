"""Contact between particles, and periodic boundaries: what a run is told of them.

Each particle of a Model may have a radius (`Model(..., radius=...)`). Two
particles closer than the sum of their radii overlap by
delta = r_i + r_j - |x_j - x_i| and are pushed apart along the line of
their centres by a linear spring, k * delta, less a damping force on their
approach speed, c * (the relative velocity along that line), when `damping`
is set. The pair's potential energy is 0.5 * k * delta**2. The engine finds
the touching pairs with a cell list and adds each particle's contacts in
ascending index of its neighbours, so the result is the same at every
thread count.

Periodic axes (`simulate(..., periodic="xy")`) join the walls of the box at
-box and +box: a particle leaving one face enters through the other, and its
image count on that axis goes up or down by one, so that
position + image * (2 * box) is where it would be had the box no walls
(`Result.unwrapped()`). Springs and contacts across a periodic face act
between nearest images. The axes that are not periodic keep their walls.
"""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from . import _check

__all__ = ["Contacts", "periodic_axes", "unwrap"]

AXES = "xyz"


@dataclass(frozen=True)
class Contacts:
    """Contact between the particles of a model with radii.

    stiffness: the force per unit overlap of a touching pair (finite, not
    negative). damping: the force per unit approach speed along the line of
    centres (finite, not negative; 0 keeps collisions elastic).
    exclude_springs: pairs joined by a spring do not touch (their spring
    alone acts between them), so that a lattice whose neighbours are closer
    than their radii add up to is not pushed apart by its own contacts.
    """

    stiffness: float
    damping: float = 0.0
    exclude_springs: bool = True

    def __post_init__(self):
        for name in ("stiffness", "damping"):
            object.__setattr__(self, name, _check.real(f"contacts {name}", getattr(self, name),
                                                       nonnegative=True))
        if not isinstance(self.exclude_springs, (bool, np.bool_)):
            raise TypeError(f"contacts exclude_springs must be true or false, got "
                            f"{self.exclude_springs!r}")
        object.__setattr__(self, "exclude_springs", bool(self.exclude_springs))

    def as_dict(self) -> dict:
        return {"stiffness": self.stiffness, "damping": self.damping,
                "exclude_springs": self.exclude_springs}


def contacts(value) -> Contacts | None:
    """simulate's contacts=: None, a Contacts, or its fields as a dict (as
    a run file or a scenario's [contacts] table holds them)."""
    if value is None or isinstance(value, Contacts):
        return value
    if isinstance(value, dict):
        unknown = set(value) - {"stiffness", "damping", "exclude_springs"}
        if unknown:
            raise ValueError(f"contacts has no key {sorted(unknown)[0]!r}; known keys: "
                             "damping, exclude_springs, stiffness")
        if "stiffness" not in value:
            raise ValueError("contacts needs stiffness")
        return Contacts(**value)
    raise TypeError(f"contacts must be a velmara.Contacts, got {type(value).__name__}")


def periodic_letters(name: str, value) -> str:
    """A periodic= setting: the periodic axes as letters in xyz order ("" for
    none), from None, "" or letters of "xyz", each at most once."""
    if value is None:
        return ""
    if not isinstance(value, str) or set(value) - set(AXES) or len(set(value)) != len(value):
        raise ValueError(f"{name} must be letters from 'xyz', each at most once (\"\" for "
                         f"none), got {value!r}")
    return "".join(a for a in AXES if a in value)


def periodic_axes(value, box: float) -> str:
    """simulate's periodic= with the box it joins: a periodic axis needs
    walls to join, so a box of infinite half-width is refused."""
    out = periodic_letters("periodic", value)
    if out and not math.isfinite(box):
        raise ValueError(f"periodic = {value!r} needs a finite box: a periodic axis joins the "
                         f"faces at -box and +box, and box is {box}")
    return out


def check_model(model, contacts: Contacts | None, periodic: str, box: float) -> None:
    """What a model must have for these contacts and periodic axes: some
    radius above 0 for contacts, and its positions in [-box, box) on each
    periodic axis (where the engine keeps them)."""
    if contacts is not None and not model.radius.any():
        raise ValueError("contacts are given, but every particle of the model has radius 0: "
                         "give the Model radius=... (a scalar or one per particle)")
    for a in periodic:
        column = model.positions[:, AXES.index(a)]
        outside = np.flatnonzero(~((column >= -box) & (column < box)))
        if outside.size:
            i = int(outside[0])
            raise ValueError(f"positions[{i}] has {a} = {float(column[i])!r}, outside the "
                             f"periodic box [-{box:g}, {box:g}) on {a}: periodic axes take "
                             "positions inside")


def periodic_bits(axes: str) -> int:
    """The engine's periodic flags: bit 0 x, bit 1 y, bit 2 z."""
    return sum(1 << AXES.index(a) for a in axes)


def radius(value, n: int) -> np.ndarray:
    """Model's radius=: a scalar (every particle) or (n,) radii, finite and
    not negative; a refusal names the first bad radius and its value."""
    a = _check._numeric("radius", value)
    if a.ndim == 0:
        return np.full(n, _check.real("radius", a.item() if a.dtype.kind in "iuf" else value,
                                      nonnegative=True))
    if a.dtype.kind in "iuf" and a.shape == (n,):
        bad = np.flatnonzero(~(np.isfinite(a) & (a >= 0)))
        if bad.size:
            k = int(bad[0])
            raise ValueError(f"radius[{k}] is {float(a[k])!r}: a radius must be finite and "
                             f"not negative")
    elif a.dtype.kind in "iuf":
        raise ValueError(f"radius must be one number or one per particle, shape ({n},), got "
                         f"shape {a.shape}")
    return _check.reals("radius", a, (n,), nonnegative=True)


def unwrap(positions: np.ndarray, images: np.ndarray, box: float) -> np.ndarray:
    """positions + images * (2 box): each particle where it would be had the
    periodic faces not brought it back into the box."""
    return positions + images * (2.0 * box)


def nearest_image_of(d: np.ndarray, box: float) -> np.ndarray:
    """Displacements along one periodic axis brought to their nearest
    image, as the engine takes them: less 2 box above box, plus 2 box below
    -box."""
    width = 2.0 * box
    return np.where(d > box, d - width, np.where(d < -box, d + width, d))


def nearest_image(d: np.ndarray, periodic: str, box: float) -> np.ndarray:
    """Separations (..., 3) brought to their nearest image on the periodic
    axes (in place, and returned)."""
    for a in periodic:
        k = AXES.index(a)
        d[..., k] = nearest_image_of(d[..., k], box)
    return d


def touching_pairs(model, positions: np.ndarray, periodic: str, box: float,
                   exclude_springs: bool) -> np.ndarray:
    """The pairs (i, j), i < j, of one frame's positions (n, 3) that overlap
    (closer than r_i + r_j, nearest images across the periodic axes), found
    with a k-d tree, so the cost grows with n log n, not n squared."""
    from scipy.spatial import cKDTree
    r = model.radius
    reach = 2.0 * float(r.max()) if len(r) else 0.0
    if reach <= 0 or not np.isfinite(positions).all():
        return np.zeros((0, 2), dtype=np.int64)
    # The tree's torus is the box on the periodic axes; on the others it is
    # wide enough that nothing meets across it.
    on = np.array([a in periodic for a in AXES])
    shifted = positions - positions.min(axis=0)
    size = np.where(on, 2.0 * box, 2.0 * shifted.max(axis=0) + 2 * reach + 1)
    p = np.where(on, np.mod(positions + box, 2.0 * box), shifted)
    p = np.where(p >= size, 0.0, p)   # a coordinate a rounding short of the period
    pairs = cKDTree(p, boxsize=size).query_pairs(reach, output_type="ndarray")
    if not len(pairs):
        return pairs.reshape(0, 2)
    i, j = pairs.min(axis=1), pairs.max(axis=1)
    d = nearest_image(positions[j] - positions[i], periodic, box)
    touching = np.sqrt((d * d).sum(axis=1)) < r[i] + r[j]
    if exclude_springs and model.n_springs:
        joined = {(int(a), int(b)) for a, b in np.sort(model.springs, axis=1)}
        touching &= np.array([(int(a), int(b)) not in joined for a, b in zip(i, j)], dtype=bool)
    return np.stack([i[touching], j[touching]], axis=1)


def accelerations(model, settings, p, v) -> list:
    """The contact accelerations, x, y and z rows (frames, n), at the
    positions whose rows are p and the velocities whose rows are v, each
    (frames, n): the engine's force (see velmara_run.h), with each
    particle's contacts added in ascending index of the other particle."""
    c = settings.contacts
    frames, n = p[0].shape
    out = [np.zeros((frames, n)) for _ in range(3)]
    for f in range(frames):
        x = np.stack([p[0][f], p[1][f], p[2][f]], axis=1)
        pairs = touching_pairs(model, x, settings.periodic, settings.box, c.exclude_springs)
        if not len(pairs):
            continue
        u = np.stack([v[0][f], v[1][f], v[2][f]], axis=1)
        # Each pair from both ends: particle a pushed away from b.
        a = np.concatenate([pairs[:, 0], pairs[:, 1]])
        b = np.concatenate([pairs[:, 1], pairs[:, 0]])
        order = np.lexsort((b, a))
        a, b = a[order], b[order]
        d = nearest_image(x[a] - x[b], settings.periodic, settings.box)
        dist = np.sqrt(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1] + d[:, 2] * d[:, 2])
        keep = dist >= 1e-12
        a, b, d, dist = a[keep], b[keep], d[keep], dist[keep]
        normal = d / dist[:, None]
        dv = u[a] - u[b]
        vn = dv[:, 0] * normal[:, 0] + dv[:, 1] * normal[:, 1] + dv[:, 2] * normal[:, 2]
        force = c.stiffness * (model.radius[a] + model.radius[b] - dist) - c.damping * vn
        for k in range(3):
            np.add.at(out[k][f], a, force * normal[:, k] / model.masses[a])
    return out
