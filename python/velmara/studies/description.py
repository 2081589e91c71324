"""A study's description (Study, load_study) and its checks: the base
scenario, the runs (a grid or a list), the perturbed start, the metrics and
the [output] table, all checked before anything runs; and the hash that
names each run's files."""
from __future__ import annotations

import copy
import hashlib
import itertools
import json
import os
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from . import checks, metrics as _metrics, parameters
from .table import LEADING, TRAILING
from ..plot import _units as _plot_units
from ..scenario import load_scenario

__all__ = ["Study", "load_study", "study_from_dict", "run_hash"]

_STUDY_KEYS = {"title", "scenario", "grid", "runs", "perturb", "metrics", "output"}
_OUTPUT_KEYS = {"folder", "trajectories", "plot", "marks", "log", "units"}
_PERTURB_KEYS = {"positions", "velocities", "seed"}


@dataclass
class Study:
    """A parameter study.

    scenario: the base scenario, a dict in the scenario format (as the TOML
    file reads) or the path of a scenario file. grid: {parameter: values},
    every combination run, the last parameter varying fastest; or runs: a
    list of {parameter: value}, one per run. Parameters: "run.KEY" (any
    simulate setting), "system.KEY" (a key of the [system] table),
    "drivers.I.KEY" (a key of driver I), "loads.I.KEY" (a key of [[loads]]
    row I: node, force), "scale.mass", "scale.stiffness"
    (factors on every mass or stiffness) and "seed" (of the perturbed start,
    with perturb = {"positions": width, "velocities": width}, uniform offsets
    on every free axis); see studies.parameters. metrics: a list of
    {"kind": ..., ...}; see studies.metrics.METRICS.
    """

    scenario: object
    grid: dict | None = None
    runs: list | None = None
    metrics: list = field(default_factory=list)
    perturb: dict | None = None
    title: str = "study"
    output: dict = field(default_factory=dict)
    where: str = "study"
    base_dir: Path | None = None

    def __post_init__(self):
        self._check()

    # -- the description, checked as a whole before anything runs ------------

    def _check(self):
        units = self._read_base()
        if (self.grid is None) == (self.runs is None):
            raise ValueError(f"{self.where}: give either [grid] or [[runs]], not "
                             f"{'both' if self.grid is not None else 'neither'}")
        if self.grid is not None:
            self._grid_points()
        else:
            self._listed_points()
        self._check_hashes()
        self._check_perturb()
        self._check_metrics()
        self._check_output(units)

    def _read_base(self):
        """The base scenario, read and checked: self.base (its data) and
        self.model. Returns the units its [output] names, if any."""
        w = self.where
        base = self.scenario
        if isinstance(base, (str, os.PathLike)):
            path = Path(base)
            if not path.is_absolute() and self.base_dir is not None:
                path = self.base_dir / path
            base = checks.read_toml(path, f"{w}: scenario {str(self.scenario)!r}")
            source = str(path)
        elif isinstance(base, dict):
            source = f"{w} [scenario]"
        else:
            raise TypeError(f"{w}: scenario must be a dict or the path of a scenario file, "
                            f"got {type(base).__name__}")
        base = plain(copy.deepcopy(base))
        # A study writes its own folder; the scenario's units label its pictures
        # unless the study's [output] names others.
        output = base.pop("output", None)
        units = output.get("units") if isinstance(output, dict) else None
        try:
            scenario = load_scenario(base)
        except (ValueError, TypeError) as err:
            text = str(err)
            raise ValueError(f"{source}: {text.removeprefix('scenario: ')}") from None
        base.setdefault("drivers", [])
        self.base = base
        self.model = scenario.model
        return units

    def _grid_points(self):
        if not isinstance(self.grid, dict) or not self.grid:
            raise ValueError(f"{self.where}: [grid] must be a table of parameter = values")
        axes = {}
        for name, values in checks.flatten(self.grid).items():
            self._check_name("[grid]", name)
            axes[name] = checks.values(f"{self.where}: [grid] {name}", values)
        self.parameters = list(axes)
        self.axes = axes
        self.points = [dict(zip(axes, combo)) for combo in itertools.product(*axes.values())]

    def _listed_points(self):
        w = self.where
        if not isinstance(self.runs, list) or not self.runs:
            raise ValueError(f"{w}: [[runs]] must be a non-empty array of tables")
        names = []
        points = []
        for k, run in enumerate(self.runs):
            if not isinstance(run, dict):
                raise ValueError(f"{w}: [[runs]] {k} must be a table, got {run!r}")
            run = checks.flatten(run)
            for name, value in run.items():
                self._check_name(f"[[runs]] {k}", name)
                checks.value(f"{w}: [[runs]] {k} {name}", value)
                if name not in names:
                    names.append(name)
            points.append(run)
        self.parameters = names
        self.axes = None
        # A parameter a run leaves out keeps the base scenario's value.
        self.points = points

    def _check_hashes(self):
        seen = {}
        for k, p in enumerate(self.points):
            h = run_hash(p)
            if h in seen:
                raise ValueError(f"{self.where}: runs {seen[h]} and {k} have the same "
                                 f"parameters {p}")
            seen[h] = k
        self.hashes = list(seen)

    def _check_name(self, table: str, name: str):
        found = parameters.find(name)
        if found is None:
            raise ValueError(f"{self.where}: {table} has no parameter {name!r}; parameters are "
                             f"{parameters.described()}")
        family, rest = found
        problem = family.problem(self.base, rest)
        if problem is not None:
            raise ValueError(f"{self.where}: {table} {name!r}: {problem}")

    def _check_perturb(self):
        w = self.where
        if self.perturb is not None:
            checks.table(f"{w}: [perturb]", self.perturb, _PERTURB_KEYS)
            for key in ("positions", "velocities"):
                if key in self.perturb:
                    checks.number(f"{w}: [perturb] {key}", self.perturb[key], nonnegative=True)
            if "seed" in self.perturb:
                checks.seed(f"{w}: [perturb] seed", self.perturb["seed"])
        elif "seed" in self.parameters:
            raise ValueError(f"{w}: seed varies but there is no [perturb] table to say how much")

    def _check_metrics(self):
        w = self.where
        if not isinstance(self.metrics, list) or not self.metrics:
            raise ValueError(f"{w}: [[metrics]] must name at least one metric")
        checked, names = [], set()
        for k, m in enumerate(self.metrics):
            checked.append(_metrics.check(f"{w}: [[metrics]] {k}", m, self.model.n))
            name = checked[-1]["name"]
            if name in names or name in self.parameters or name in (*LEADING, *TRAILING):
                raise ValueError(f"{w}: [[metrics]] {k}: the column name {name!r} is taken; "
                                 f"give this metric another name")
            names.add(name)
        self.metrics = checked
        columns = [_metrics.METRICS[m["kind"]].column for m in checked]
        self.metric_names = [m["name"] for m, column in zip(checked, columns) if column]
        self.final_state = not all(columns)

    def _check_output(self, units):
        w = self.where
        checks.table(f"{w}: [output]", self.output, _OUTPUT_KEYS)
        self.units = self.output.get("units", units)
        try:
            _plot_units(self.units)
        except (ValueError, TypeError) as err:
            raise ValueError(f"{w}: [output] {err}") from None
        if not isinstance(self.output.get("trajectories", False), bool):
            raise ValueError(f"{w}: [output] trajectories must be true or false, got "
                             f"{self.output['trajectories']!r}")
        plot = self.output.get("plot")
        if plot is not None and plot not in self.metric_names:
            raise ValueError(f"{w}: [output] plot must name a metric ({', '.join(self.metric_names)})"
                             f", got {plot!r}")
        if not isinstance(self.output.get("log", False), bool):
            raise ValueError(f"{w}: [output] log must be true or false, got "
                             f"{self.output['log']!r}")
        marks = self.output.get("marks")
        if marks is not None and marks != "normal_modes" and not (
                isinstance(marks, list) and all(checks.is_number(x) for x in marks)):
            raise ValueError(f"{w}: [output] marks must be \"normal_modes\" or a list of numbers, "
                             f"got {marks!r}")

    # -- what identifies the study and its runs ------------------------------

    def fingerprint(self) -> dict:
        """Everything that decides the study's results, as plain data."""
        return {"base": self.base, "parameters": self.parameters, "points": self.points,
                "perturb": self.perturb, "metrics": self.metrics,
                "trajectories": bool(self.output.get("trajectories", False))}

    @property
    def runs_count(self) -> int:
        return len(self.points)


def load_study(path) -> Study:
    """A Study from a TOML file; a scenario named by path is read relative
    to the study file's folder."""
    path = Path(path)
    data = checks.read_toml(path, str(path))
    return study_from_dict(data, where=str(path), base_dir=path.parent)


def study_from_dict(data: dict, where="study", base_dir=None) -> Study:
    if isinstance(data, dict) and "system" in data and "scenario" not in data:
        from ..cli._invocation import command_name
        raise ValueError(f"{where} is a scenario, not a study: run it with `{command_name()} "
                         f"run {where}`, or vary it from a study that names it "
                         f"(scenario = \"{Path(where).name}\")")
    checks.table(where, data, _STUDY_KEYS)
    if "scenario" not in data:
        raise ValueError(f"{where}: needs a scenario (a [scenario] table, or "
                         f"scenario = \"path.toml\")")
    return Study(scenario=data["scenario"], grid=data.get("grid"), runs=data.get("runs"),
                 metrics=data.get("metrics", []), perturb=data.get("perturb"),
                 title=str(data.get("title", Path(where).stem)), output=dict(data.get("output", {})),
                 where=where, base_dir=base_dir)


def plain(x):
    """numpy arrays and scalars as plain lists and numbers, so that the study
    serialises to JSON exactly."""
    if isinstance(x, dict):
        return {str(k): plain(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [plain(v) for v in x]
    if isinstance(x, np.ndarray):
        return x.tolist()
    if isinstance(x, np.generic):
        return x.item()
    return x


def canonical(x) -> str:
    # json writes floats with repr: the text reads back as the same double.
    return json.dumps(x, sort_keys=True, separators=(",", ":"), allow_nan=False)


def run_hash(params: dict) -> str:
    """The name of a run's files: a hash of its parameters."""
    return hashlib.sha256(canonical(params).encode()).hexdigest()[:16]
