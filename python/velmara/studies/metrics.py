"""What a study can measure: one entry per metric kind, in METRICS.

An entry says which keys a [[metrics]] table of that kind takes (and how
each is checked), how the number is computed from a run's Result on the
worker, the column's default name, and the words and quantity that label a
picture's axis. A new metric is one entry here (and its row in the README's
table of metrics); the study's checks, its workers, its table and its
pictures all read it from here.

Every computation is deterministic to the bit: the same run gives the same
number on any worker, in any order. Reductions are maxima, minima and
exactly rounded sums (math.fsum), never sums whose rounding depends on how
numpy splits them.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

from . import checks
from ..simulation import _energy
from ..simulation.result import Result

__all__ = ["METRICS", "Metric"]

AXES = "xyz"
# A final energy's parts: the total and each term of the energy.
ENERGY_PARTS = ("total", *_energy.TERMS)


@dataclass(frozen=True)
class Metric:
    # key -> check(where, value, particles) returning the value as the study keeps it.
    keys: dict
    # (metric table, Result) -> the number; a run with no frames never gets here.
    compute: Callable
    # metric table -> the column's name when the study gives none.
    name: Callable
    # metric table -> (words, quantity) for a picture's axis.
    label: Callable
    # keys that must be given, and what the refusal calls the metric.
    needs: tuple = ()
    noun: str = ""
    # False: not a column of the table but the run's final state, an array
    # kept beside its record (runs/<hash>.npy, final_state in table.nc).
    column: bool = True


# -- the keys ------------------------------------------------------------------

def _particles(where, ps, n):
    if not isinstance(ps, list) or not ps:
        raise ValueError(f"{where}: particles must be a non-empty list of indices, got {ps!r}")
    for p in ps:
        checks.index(f"{where}: particles", p, n)
    return ps


def _particle(where, p, n):
    checks.index(f"{where}: particle", p, n)
    return p


def _axis(where, axis, n):
    if axis not in AXES:
        raise ValueError(f"{where}: axis must be \"x\", \"y\" or \"z\", got {axis!r}")
    return axis


def _window(where, win, n):
    if (not isinstance(win, list) or len(win) != 2
            or not all(checks.is_number(t) for t in win) or not win[0] <= win[1]):
        raise ValueError(f"{where}: window must be [start, end] times with start <= end, "
                         f"got {win!r}")
    return [float(win[0]), float(win[1])]


def _part(where, part, n):
    if part not in ENERGY_PARTS:
        raise ValueError(f"{where}: part must be one of {', '.join(ENERGY_PARTS)}, got {part!r}")
    return part


# -- the computations ------------------------------------------------------------

def _selection(m: dict):
    particles = m.get("particles")
    return slice(None) if particles is None else np.asarray(particles, dtype=np.int64)


def _max_displacement(m: dict, result) -> float:
    sel = _selection(m)
    start = result.model.positions[sel]
    d = [result.state[a][:, sel] - start[:, a] for a in range(3)]
    return float(np.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]).max())


def _max_speed(m: dict, result) -> float:
    # The velocities as recorded (a leapfrog's half a step behind their
    # frame): bringing every frame level costs a force evaluation per
    # frame, more than many a run.
    sel = _selection(m)
    v = [result.state[3 + a][:, sel] for a in range(3)]
    return float(np.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]).max())


def _amplitude(m: dict, result) -> float:
    t = result.times
    lo, hi = m.get("window", (-math.inf, math.inf))
    frames = np.flatnonzero((t >= lo) & (t <= hi))
    if frames.size == 0:
        raise ValueError(f"no frame lies in the window {lo!r}..{hi!r} "
                         f"(frames at {float(t[0])!r}..{float(t[-1])!r})")
    p = m["particle"]
    axes = [AXES.index(m["axis"])] if "axis" in m else range(3)
    # Half the peak-to-peak excursion: the amplitude of a steady
    # oscillation, whatever the static offset it swings about.
    return max(float((result.state[a][frames, p].max() - result.state[a][frames, p].min()) / 2)
               for a in axes)


def _final_energy(result) -> dict:
    """Each term of the last frame's energy (_energy.TERMS) and their total:
    the engine's, which it sums in a fixed order, where the run has them;
    else each summed here exactly rounded. Either way no summation order can
    change a bit."""
    if result.engine_energies is not None:
        return {name: float(values[-1]) for name, values in result.energies().items()}
    # The velocities at the frame's own time (a leapfrog's are recorded half
    # a step behind), as Result.energies takes them.
    last = Result(result.model, result.state[:, -1:, :], result.times[-1:], result.settings)
    return _energy.energies(result.model, result.settings, last.positions[0],
                            last.frame_velocities()[0], _energy.EXACT)


def _final_state(m: dict, result) -> np.ndarray:
    state = result.state
    return np.array(state[:, -1, :]) if result.frames else np.full((6, result.n), np.nan)


# -- names and labels --------------------------------------------------------------

def _named_by_particles(m: dict) -> str:
    kind = m["kind"]
    return kind + "_" + "_".join(map(str, m["particles"])) if "particles" in m else kind


def _who(m: dict) -> str:
    ps = m.get("particles")
    if ps is None:
        return "any particle"
    return f"particle {ps[0]}" if len(ps) == 1 else "particles " + ", ".join(map(str, ps))


METRICS = {
    "max_displacement": Metric(
        keys={"particles": _particles}, compute=_max_displacement, name=_named_by_particles,
        label=lambda m: (f"largest displacement, {_who(m)}", "length")),
    "max_speed": Metric(
        keys={"particles": _particles}, compute=_max_speed, name=_named_by_particles,
        label=lambda m: (f"largest speed, {_who(m)}", "speed")),
    "final_energy": Metric(
        keys={"part": _part},
        compute=lambda m, result: _final_energy(result)[m.get("part", "total")],
        name=lambda m: ("final_energy" if m.get("part", "total") == "total"
                        else f"final_{m['part']}_energy"),
        label=lambda m: (f"final {m.get('part', 'total')} energy", "energy")),
    "amplitude": Metric(
        keys={"particle": _particle, "axis": _axis, "window": _window}, compute=_amplitude,
        name=lambda m: f"amplitude_{m['particle']}" + (f"_{m['axis']}" if "axis" in m else ""),
        label=lambda m: (f"amplitude of particle {m['particle']}"
                         + (f" along {m['axis']}" if "axis" in m else ""), "length"),
        needs=("particle",), noun="an amplitude"),
    "final_state": Metric(
        keys={}, compute=_final_state, name=lambda m: "final_state",
        label=lambda m: (m["name"], ""), column=False),
}


def check(where: str, m, n: int) -> dict:
    """A [[metrics]] table checked against its kind's entry, for a model of
    n particles, with its name (given or by default)."""
    if not isinstance(m, dict):
        raise ValueError(f"{where} must be a table, got {m!r}")
    kind = m.get("kind")
    if kind not in METRICS:
        raise ValueError(f"{where}: kind must be one of {', '.join(METRICS)}, got {kind!r}")
    metric = METRICS[kind]
    checks.table(where, m, set(metric.keys) | {"kind", "name"})
    m = dict(m)
    for key in metric.needs:
        if key not in m:
            raise ValueError(f"{where}: {metric.noun} needs {key}")
    for key, check_key in metric.keys.items():
        if key in m:
            m[key] = check_key(where, m[key], n)
    if "name" in m:
        if not isinstance(m["name"], str) or not m["name"].isidentifier():
            raise ValueError(f"{where}: name must be a word (letters, digits, _), "
                             f"got {m['name']!r}")
    else:
        m["name"] = metric.name(m)
    return m
