"""The part of a study that runs where the run runs: build one run's model from
the base scenario and its parameters, simulate it, and reduce the frames to
the few numbers the study keeps (studies.metrics computes them).

Everything here is deterministic to the bit: the same base and parameters
give the same record on any worker, in any order.
"""
from __future__ import annotations

import copy
import math
import traceback
import warnings

import numpy as np

from . import parameters
from .metrics import METRICS
from ..simulation.run import simulate
from ..scenario import load_scenario


def build(base: dict, params: dict, perturb: dict | None):
    """The Scenario of one run: the base scenario's data with the run's
    parameters put in, then the model scaled and perturbed as asked."""
    built = parameters.Built(copy.deepcopy(base))
    for name, value in params.items():
        found = parameters.find(name)
        if found is None:  # the study's checks let nothing else through
            raise AssertionError(name)
        family, rest = found
        family.put(built, rest, value)
    scenario = load_scenario(built.data)
    model = parameters.FAMILIES["scale"].apply(scenario.model, built.scale)
    seed = built.seed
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


def run(base: dict, params: dict, perturb, metrics: list, trajectory: bool) -> dict:
    """One run's record: its metrics, whether it turned non-finite, its
    error if it failed, and on request its final state and trajectory.
    A failing run returns its error; it never raises."""
    record = {"metrics": {m["name"]: math.nan for m in metrics if METRICS[m["kind"]].column},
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
    blow_up = result.blow_up()
    if blow_up:
        record["nonfinite"] = True
        record["error"] = f"blew up: {blow_up}"
    for m in metrics:
        if not METRICS[m["kind"]].column:
            record["final_state"] = METRICS[m["kind"]].compute(m, result)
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
    return METRICS[m["kind"]].compute(m, result)
