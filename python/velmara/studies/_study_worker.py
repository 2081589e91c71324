"""The part of a study that runs where the run runs: build one run's model from
the base scenario and its parameters, simulate it, and reduce the frames to
the few numbers the study keeps.

Everything here is deterministic to the bit: the same base and parameters
give the same record on any worker, in any order. Reductions are maxima,
minima and exactly rounded sums (math.fsum), never sums whose rounding depends
on how numpy splits them.
"""
from __future__ import annotations

import copy
import math
import traceback
import warnings

import numpy as np

from ..simulation import _energy
from ..simulation.result import Result
from ..simulation.run import simulate
from ..scenario import ROWS, load_scenario

AXES = "xyz"


def build(base: dict, params: dict, perturb: dict | None):
    """The Scenario of one run: the base scenario's data with the run's
    parameters put in, then the model scaled and perturbed as asked."""
    data = copy.deepcopy(base)
    scale, seed = {}, None
    for name, value in params.items():
        head, _, rest = name.partition(".")
        if head == "run":
            data["run"][rest] = value
        elif head == "system":
            data["system"][rest] = value
        elif head in ROWS:
            index, _, key = rest.partition(".")
            data[head][int(index)][key] = value
        elif head == "scale":
            scale[rest] = value
        elif head == "seed":
            seed = value
        else:  # the study's checks let nothing else through
            raise AssertionError(name)
    scenario = load_scenario(data)
    model = scenario.model
    if "mass" in scale:
        model = model.replace(masses=model.masses * _positive("scale.mass", scale["mass"]))
    if "stiffness" in scale:
        model = model.replace(stiffness=model.stiffness * _real("scale.stiffness",
                                                                scale["stiffness"]))
    if perturb:
        if seed is None:
            seed = perturb.get("seed", 0)
        if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
            raise ValueError(f"seed must be a non-negative integer, got {seed!r}")
        # Uniform offsets: PCG64 and its doubles are the same on every machine.
        rng = np.random.default_rng(seed)
        free = ~model.pinned
        changes = {}
        for key, current in (("positions", model.positions), ("velocities", model.velocities)):
            width = float(perturb.get(key, 0.0))
            if width > 0:
                offsets = rng.uniform(-width, width, size=current.shape)
                changes[key] = np.where(free, current + offsets, current)
        if changes:
            # The rest lengths stay those of the unperturbed start.
            model = model.replace(**changes)
    scenario.model = model
    return scenario


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    return float(value)


def _positive(name, value):
    value = _real(name, value)
    if not value > 0:
        raise ValueError(f"{name} must be positive, got {value!r}")
    return value


def run(base: dict, params: dict, perturb, metrics: list, trajectory: bool) -> dict:
    """One run's record: its metrics, whether it turned non-finite, its
    error if it failed, and on request its final state and trajectory.
    A failing run returns its error; it never raises."""
    record = {"metrics": {m["name"]: math.nan for m in metrics if m["kind"] != "final_state"},
              "nonfinite": False, "error": ""}
    try:
        scenario = build(base, params, perturb)
        with warnings.catch_warnings():
            # A blow-up is the record's to report, not a warning on the
            # worker's terminal.
            warnings.simplefilter("ignore", RuntimeWarning)
            # One thread a run: the study's workers fill the machine.
            result = simulate(scenario.model, progress=False, **dict(scenario.run, threads=1))
    except (ValueError, TypeError, MemoryError, KeyError, IndexError) as err:
        record["error"] = f"{type(err).__name__}: {err}"
        return record
    except Exception as err:  # noqa: BLE001: one bad run must not end the study
        record["error"] = f"{type(err).__name__}: {err}\n{traceback.format_exc(limit=3)}"
        return record
    state = result.state
    blow_up = result.blow_up()
    if blow_up:
        record["nonfinite"] = True
        record["error"] = f"blew up: {blow_up}"
    for m in metrics:
        if m["kind"] == "final_state":
            record["final_state"] = (np.array(state[:, -1, :]) if result.frames
                                     else np.full((6, result.n), np.nan))
            continue
        try:
            with np.errstate(all="ignore"):
                record["metrics"][m["name"]] = _metric(m, result)
        except ValueError as err:
            record["error"] = record["error"] or f"metric {m['name']}: {err}"
    if trajectory:
        record["trajectory"] = result
    return record


def _metric(m: dict, result) -> float:
    if result.frames == 0:
        raise ValueError("the run recorded no frames")
    kind = m["kind"]
    if kind == "final_energy":
        return _final_energy(result)[m.get("part", "total")]
    particles = m.get("particles")
    sel = slice(None) if particles is None else np.asarray(particles, dtype=np.int64)
    if kind == "max_displacement":
        start = result.model.positions[sel]
        d = [result.state[a][:, sel] - start[:, a] for a in range(3)]
        return float(np.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]).max())
    if kind == "max_speed":
        # The velocities as recorded (a leapfrog's half a step behind their
        # frame): bringing every frame level costs a force evaluation per
        # frame, more than many a run.
        v = [result.state[3 + a][:, sel] for a in range(3)]
        return float(np.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]).max())
    if kind == "amplitude":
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
    raise AssertionError(kind)


def _final_energy(result) -> dict:
    """The energy terms and total of the last frame: the engine's, which it
    sums in a fixed order, where the run has them; else each summed here
    exactly rounded, so that no summation order can change a bit."""
    if result.engine_energies is not None:
        return {name: float(values[-1]) for name, values in result.energies().items()}
    # The velocities at the frame's own time (a leapfrog's are recorded half
    # a step behind), as Result.energies takes them.
    last = Result(result.model, result.state[:, -1:, :], result.times[-1:], result.settings)
    return _energy.energies(result.model, result.settings, last.positions[0],
                            last.frame_velocities()[0], _energy.EXACT)
