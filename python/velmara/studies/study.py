"""Parameter studies: a base scenario, the parameters that vary, and the few
numbers kept from each run.

    study = vm.load_study("examples/studies/resonance.toml")      # or vm.Study(...)
    table = vm.run_study(study, "resonance-output")               # a local process pool
    table = vm.run_study(study, "out", client=dask_client)        # or a Dask cluster

Each run is built and simulated where it runs, and reduced there to its
metrics, so only small records travel. The client writes each finished run's
record into the results folder as it arrives (runs/<hash>.json, written under a
temporary name, flushed and renamed), so a stopped study loses at most the
runs in flight and a rerun into the same folder runs only what is missing.
The table (table.csv and table.nc) is assembled from those records in run
order, so it is the same to the bit whichever way the runs went.
"""
from __future__ import annotations

import concurrent.futures
import copy
import csv
import hashlib
import itertools
import json
import math
import os
import shutil
import signal
import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from . import _study_worker
from ..files._atomic import atomic_path, atomic_write
from ..plot import _units as _plot_units
from ..simulation._lib import ENERGY_TERMS
from ..scenario import ROWS, RUN_KEYS, SYSTEM_KEYS, load_scenario

__all__ = ["Study", "StudyTable", "StudyChangedError", "StudyInterrupted", "WorkerSetupError",
           "load_study",
           "study_from_dict", "run_study", "read_table", "study_pictures", "METRICS"]

# What each metric kind accepts besides kind and name.
METRICS = {
    "max_displacement": {"particles"},
    "max_speed": {"particles"},
    "final_energy": {"part"},
    "amplitude": {"particle", "axis", "window"},
    "final_state": set(),
}
_ENERGY_PARTS = ("total",) + ENERGY_TERMS
_STUDY_KEYS = {"title", "scenario", "grid", "runs", "perturb", "metrics", "output"}
_OUTPUT_KEYS = {"folder", "trajectories", "plot", "marks", "log", "units"}
_PERTURB_KEYS = {"positions", "velocities", "seed"}
# Parameters that are not a key of the scenario's tables.
_SCALES = {"mass", "stiffness"}


class StudyChangedError(ValueError):
    """The results folder holds another study's runs."""


class WorkerSetupError(RuntimeError):
    """The workers of a Dask cluster cannot run velmara."""


@dataclass
class Study:
    """A parameter study.

    scenario: the base scenario, a dict in the scenario format (as the TOML
    file reads) or the path of a scenario file. grid: {parameter: values},
    every combination run, the last parameter varying fastest; or runs: a
    list of {parameter: value}, one per run. Parameters: "run.KEY" (any
    simulate setting), "system.KEY" (a key of the [system] table),
    "drivers.I.KEY" (a key of driver I), "loads.I.KEY" (a key of the base
    scenario's [[loads]] row I: node, force), "scale.mass", "scale.stiffness"
    (factors on every mass or stiffness) and "seed" (of the perturbed start,
    with perturb = {"positions": width, "velocities": width}, uniform offsets
    on every free axis). metrics: a list of {"kind": ..., ...}; see METRICS.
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
        w = self.where
        base = self.scenario
        if isinstance(base, (str, os.PathLike)):
            path = Path(base)
            if not path.is_absolute() and self.base_dir is not None:
                path = self.base_dir / path
            base = _read_toml(path, f"{w}: scenario {str(self.scenario)!r}")
            source = str(path)
        elif isinstance(base, dict):
            source = f"{w} [scenario]"
        else:
            raise TypeError(f"{w}: scenario must be a dict or the path of a scenario file, "
                            f"got {type(base).__name__}")
        base = _plain(copy.deepcopy(base))
        # A study writes its own folder; the scenario's units label its pictures
        # unless the study's [output] names others.
        output = base.pop("output", None)
        units = output.get("units") if isinstance(output, dict) else None
        try:
            scenario = load_scenario(base)
        except (ValueError, TypeError) as err:
            text = str(err)
            raise ValueError(f"{source}: {text.removeprefix('scenario: ')}") from None
        for rows in ROWS:
            base.setdefault(rows, [])
        self.base = base
        self.model = scenario.model

        if (self.grid is None) == (self.runs is None):
            raise ValueError(f"{w}: give either [grid] or [[runs]], not "
                             f"{'both' if self.grid is not None else 'neither'}")
        if self.grid is not None:
            if not isinstance(self.grid, dict) or not self.grid:
                raise ValueError(f"{w}: [grid] must be a table of parameter = values")
            grid = _flatten(self.grid)
            axes = {}
            for name, values in grid.items():
                self._check_name(f"[grid]", name)
                axes[name] = _values(f"{w}: [grid] {name}", values)
            self.parameters = list(axes)
            self.axes = axes
            self.points = [dict(zip(axes, combo)) for combo in itertools.product(*axes.values())]
        else:
            if not isinstance(self.runs, list) or not self.runs:
                raise ValueError(f"{w}: [[runs]] must be a non-empty array of tables")
            names = []
            points = []
            for k, run in enumerate(self.runs):
                if not isinstance(run, dict):
                    raise ValueError(f"{w}: [[runs]] {k} must be a table, got {run!r}")
                run = _flatten(run)
                for name, value in run.items():
                    self._check_name(f"[[runs]] {k}", name)
                    _value(f"{w}: [[runs]] {k} {name}", value)
                    if name not in names:
                        names.append(name)
                points.append(run)
            self.parameters = names
            self.axes = None
            # A parameter a run leaves out keeps the base scenario's value.
            self.points = points
        seen = {}
        for k, p in enumerate(self.points):
            h = run_hash(p)
            if h in seen:
                raise ValueError(f"{w}: runs {seen[h]} and {k} have the same parameters {p}")
            seen[h] = k
        self.hashes = list(seen)

        if self.perturb is not None:
            _table(f"{w}: [perturb]", self.perturb, _PERTURB_KEYS)
            for key in ("positions", "velocities"):
                if key in self.perturb:
                    _number(f"{w}: [perturb] {key}", self.perturb[key], nonnegative=True)
            if "seed" in self.perturb:
                _seed(f"{w}: [perturb] seed", self.perturb["seed"])
        elif "seed" in self.parameters:
            raise ValueError(f"{w}: seed varies but there is no [perturb] table to say how much")

        if not isinstance(self.metrics, list) or not self.metrics:
            raise ValueError(f"{w}: [[metrics]] must name at least one metric")
        metrics, names = [], set()
        for k, m in enumerate(self.metrics):
            metrics.append(self._check_metric(f"{w}: [[metrics]] {k}", m))
            name = metrics[-1]["name"]
            if name in names or name in self.parameters or name in ("run", "hash", "nonfinite",
                                                                     "error"):
                raise ValueError(f"{w}: [[metrics]] {k}: the column name {name!r} is taken; "
                                 f"give this metric another name")
            names.add(name)
        self.metrics = metrics
        self.metric_names = [m["name"] for m in metrics if m["kind"] != "final_state"]
        self.final_state = any(m["kind"] == "final_state" for m in metrics)

        _table(f"{w}: [output]", self.output, _OUTPUT_KEYS)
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
                isinstance(marks, list) and all(_is_number(x) for x in marks)):
            raise ValueError(f"{w}: [output] marks must be \"normal_modes\" or a list of numbers, "
                             f"got {marks!r}")

    def _check_name(self, table: str, name: str):
        w = self.where
        head, _, rest = name.partition(".")
        kind = self.base["system"].get("kind")
        if head == "run" and rest in RUN_KEYS:
            return
        if head == "system" and rest in SYSTEM_KEYS[kind] - {"kind"}:
            return
        if head == "scale" and rest in _SCALES:
            return
        if name == "seed":
            return
        if head in ROWS:
            index, _, key = rest.partition(".")
            count, one = len(self.base[head]), head[:-1]  # "drivers": a driver
            if not index.isdigit() or int(index) >= count:
                raise ValueError(f"{w}: {table} {name!r}: the base scenario has "
                                 f"{count} {one}{'s' if count != 1 else ''} ({head}.0 .. "
                                 f"{head}.{count - 1})" if count else
                                 f"{w}: {table} {name!r}: the base scenario has no {head}")
            if key in ROWS[head]:
                return
            raise ValueError(f"{w}: {table} {name!r}: a {one} has no key {key!r}; known keys: "
                             f"{', '.join(sorted(ROWS[head]))}")
        known = {"run": sorted(RUN_KEYS), "system": sorted(SYSTEM_KEYS[kind] - {"kind"}),
                 "scale": sorted(_SCALES)}
        if head in known:
            raise ValueError(f"{w}: {table} {name!r}: {head} has no key {rest!r}; known keys: "
                             f"{', '.join(known[head])}")
        raise ValueError(f"{w}: {table} has no parameter {name!r}; parameters are run.KEY, "
                         f"system.KEY, " + "".join(f"{rows}.I.KEY, " for rows in ROWS)
                         + "scale.mass, scale.stiffness and seed")

    def _check_metric(self, where: str, m) -> dict:
        if not isinstance(m, dict):
            raise ValueError(f"{where} must be a table, got {m!r}")
        kind = m.get("kind")
        if kind not in METRICS:
            raise ValueError(f"{where}: kind must be one of {', '.join(METRICS)}, got {kind!r}")
        _table(where, m, METRICS[kind] | {"kind", "name"})
        m = dict(m)
        n = self.model.n
        if "particles" in m:
            ps = m["particles"]
            if not isinstance(ps, list) or not ps:
                raise ValueError(f"{where}: particles must be a non-empty list of indices, "
                                 f"got {ps!r}")
            for p in ps:
                _index(f"{where}: particles", p, n)
        if kind == "amplitude":
            if "particle" not in m:
                raise ValueError(f"{where}: an amplitude needs particle")
            _index(f"{where}: particle", m["particle"], n)
            if "axis" in m and m["axis"] not in _study_worker.AXES:
                raise ValueError(f"{where}: axis must be \"x\", \"y\" or \"z\", got {m['axis']!r}")
            if "window" in m:
                win = m["window"]
                if (not isinstance(win, list) or len(win) != 2
                        or not all(_is_number(t) for t in win) or not win[0] <= win[1]):
                    raise ValueError(f"{where}: window must be [start, end] times with start <= "
                                     f"end, got {win!r}")
                m["window"] = [float(win[0]), float(win[1])]
        if kind == "final_energy" and m.get("part", "total") not in _ENERGY_PARTS:
            raise ValueError(f"{where}: part must be one of {', '.join(_ENERGY_PARTS)}, "
                             f"got {m['part']!r}")
        if "name" in m:
            if not isinstance(m["name"], str) or not m["name"].isidentifier():
                raise ValueError(f"{where}: name must be a word (letters, digits, _), "
                                 f"got {m['name']!r}")
        else:
            m["name"] = _default_name(m)
        return m

    # -- what identifies the study and its runs ------------------------------

    def fingerprint(self) -> dict:
        """Everything that decides the study's results, as plain data."""
        return {"base": self.base, "parameters": self.parameters, "points": self.points,
                "perturb": self.perturb, "metrics": self.metrics,
                "trajectories": bool(self.output.get("trajectories", False))}

    @property
    def runs_count(self) -> int:
        return len(self.points)


def _default_name(m: dict) -> str:
    kind = m["kind"]
    if kind == "final_energy":
        return "final_energy" if m.get("part", "total") == "total" else f"final_{m['part']}_energy"
    if kind == "amplitude":
        return f"amplitude_{m['particle']}" + (f"_{m['axis']}" if "axis" in m else "")
    if kind in ("max_displacement", "max_speed") and "particles" in m:
        return kind + "_" + "_".join(map(str, m["particles"]))
    return kind


def load_study(path) -> Study:
    """A Study from a TOML file; a scenario named by path is read relative
    to the study file's folder."""
    path = Path(path)
    data = _read_toml(path, str(path))
    return study_from_dict(data, where=str(path), base_dir=path.parent)


def _read_toml(path: Path, where: str) -> dict:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as err:
        raise ValueError(f"{where}: {err.strerror}") from None
    except tomllib.TOMLDecodeError as err:
        raise ValueError(f"{where}: not valid TOML: {err}") from None


def study_from_dict(data: dict, where="study", base_dir=None) -> Study:
    if isinstance(data, dict) and "system" in data and "scenario" not in data:
        from ..cli._invocation import command_name
        raise ValueError(f"{where} is a scenario, not a study: run it with `{command_name()} "
                         f"run {where}`, or vary it from a study that names it "
                         f"(scenario = \"{Path(where).name}\")")
    _table(where, data, _STUDY_KEYS)
    if "scenario" not in data:
        raise ValueError(f"{where}: needs a scenario (a [scenario] table, or "
                         f"scenario = \"path.toml\")")
    return Study(scenario=data["scenario"], grid=data.get("grid"), runs=data.get("runs"),
                 metrics=data.get("metrics", []), perturb=data.get("perturb"),
                 title=str(data.get("title", Path(where).stem)), output=dict(data.get("output", {})),
                 where=where, base_dir=base_dir)


# -- small checks --------------------------------------------------------------

def _table(where, value, keys):
    if not isinstance(value, dict):
        raise ValueError(f"{where} must be a table, got {value!r}")
    unknown = sorted(set(value) - keys)
    if unknown:
        raise ValueError(f"{where} has no key {unknown[0]!r}; known keys: "
                         f"{', '.join(sorted(keys))}")
    return value


def _is_number(x) -> bool:
    return not isinstance(x, bool) and isinstance(x, (int, float)) and math.isfinite(x)


def _number(where, x, nonnegative=False):
    if not _is_number(x) or (nonnegative and x < 0):
        raise ValueError(f"{where} must be a finite{' non-negative' if nonnegative else ''} "
                         f"number, got {x!r}")


def _seed(where, x):
    if isinstance(x, bool) or not isinstance(x, int) or x < 0:
        raise ValueError(f"{where} must be a non-negative integer, got {x!r}")


def _index(where, p, n):
    if isinstance(p, bool) or not isinstance(p, int) or not 0 <= p < n:
        raise ValueError(f"{where}: {p!r} is not a particle index (0..{n - 1})")


def _flatten(table: dict, prefix="") -> dict:
    """{"drivers": {"0": {"frequency": v}}} (TOML's dotted keys) and
    {"drivers.0.frequency": v} (a quoted key) both name drivers.0.frequency.
    A table of start, stop and num is a range, not a nesting."""
    out = {}
    for key, value in table.items():
        name = f"{prefix}{key}"
        if isinstance(value, dict) and not (set(value) and set(value) <= {"start", "stop", "num"}):
            out.update(_flatten(value, name + "."))
        else:
            out[name] = value
    return out


def _value(where, v):
    """A parameter value: a number, a string, a boolean, or a list of numbers."""
    if isinstance(v, float) and not math.isfinite(v):
        raise ValueError(f"{where}: {v!r} is not a finite number")
    if isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, list) and v and all(_is_number(x) for x in v):
        return v
    raise ValueError(f"{where}: {v!r} is not a value a parameter can take (a number, a string, "
                     f"or a list of numbers)")


def _values(where, values) -> list:
    if isinstance(values, dict):
        _table(where, values, {"start", "stop", "num"})
        for key in ("start", "stop"):
            if key not in values:
                raise ValueError(f"{where}: a range needs start, stop and num")
            _number(f"{where} {key}", values[key])
        num = values.get("num")
        if isinstance(num, bool) or not isinstance(num, int) or num < 1:
            raise ValueError(f"{where}: num must be a positive integer, got {num!r}")
        return [float(x) for x in np.linspace(values["start"], values["stop"], num)]
    if not isinstance(values, list) or not values:
        raise ValueError(f"{where}: the values must be a non-empty list or a range "
                         f"{{start, stop, num}}, got {values!r}")
    return [_value(where, v) for v in values]


def _plain(x):
    """numpy arrays and scalars as plain lists and numbers, so that the study
    serialises to JSON exactly."""
    if isinstance(x, dict):
        return {str(k): _plain(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_plain(v) for v in x]
    if isinstance(x, np.ndarray):
        return x.tolist()
    if isinstance(x, np.generic):
        return x.item()
    return x


def _canonical(x) -> str:
    # json writes floats with repr: the text reads back as the same double.
    return json.dumps(x, sort_keys=True, separators=(",", ":"), allow_nan=False)


def run_hash(params: dict) -> str:
    """The name of a run's files: a hash of its parameters."""
    return hashlib.sha256(_canonical(params).encode()).hexdigest()[:16]


# -- records: one small file per finished run -----------------------------------

def _write_atomic(path: Path, data: bytes):
    """The file is whole or absent, whenever the process stops."""
    with atomic_write(path, "wb") as out:
        out.write(data)


def _encode(x):
    # Non-finite floats as strings, so the record is strict JSON.
    if isinstance(x, float) and not math.isfinite(x):
        return repr(x)
    return x


def _decode(x):
    return float(x) if x in ("nan", "inf", "-inf") else x


# A run's record is a few hundred bytes; its parameters may hold lists.
_RECORD_BYTES = 16 << 20
_RECORD_KEYS = {"run", "hash", "parameters", "metrics", "nonfinite", "error"}
_RESULT_KEYS = {"metrics", "nonfinite", "error", "final_state", "trajectory"}


def _metrics_fault(metrics, names: list, encoded: bool) -> str | None:
    """What is wrong with a record's metrics: a table of the study's metric
    names to doubles (or, as stored, "nan", "inf" and "-inf")."""
    if not isinstance(metrics, dict):
        return f"metrics must be a table of numbers, got {type(metrics).__name__}"
    unknown = sorted(set(metrics) - set(names))
    if unknown:
        return f"metrics has {unknown[0]!r}, which the study does not measure"
    for name, v in metrics.items():
        if encoded and v in ("nan", "inf", "-inf"):
            continue
        if isinstance(v, bool) or not isinstance(v, (float, int)):
            return f"metric {name} is {v!r}, not a number"
        if isinstance(v, int):
            try:
                float(v)
            except OverflowError:
                return f"metric {name} is an integer of {len(str(abs(v)))} digits, not a double"
        elif encoded and not math.isfinite(v):
            return f"metric {name} is {v!r}, which a record stores as text"
    return None


def _state_file_fault(npy: Path) -> str | None:
    """A final state file must be one (6, n) array of doubles, as its header
    says and its size agrees, before it is read."""
    from ..files.formats import npy_header
    try:
        with open(npy, "rb") as f:
            shape, dtype = npy_header(f)
            held = os.fstat(f.fileno()).st_size - f.tell()
    except (OSError, ValueError) as err:
        return f"{npy.name} is not a readable .npy file ({err})"
    if len(shape) != 2 or shape[0] != 6 or dtype != np.float64:
        return f"{npy.name} holds {dtype} of shape {shape}, not a final state (6, particles)"
    if held != shape[1] * 6 * 8:
        return f"{npy.name} declares {shape[1]} particles but holds {held} bytes"
    return None


def _result_fault(record, study: Study) -> str | None:
    """What is wrong with what a worker sent back as a run's record, or None.
    A worker is another machine's process: its reply is checked before any
    of it is written."""
    from ..simulation.result import Result
    if not isinstance(record, dict):
        return f"{type(record).__name__} {_short(record)}, not a run's record"
    missing = sorted({"metrics", "nonfinite", "error"} - set(record))
    if missing:
        return f"a record without {missing[0]}"
    unknown = sorted(set(record) - _RESULT_KEYS)
    if unknown:
        return f"a record with an unknown field {unknown[0]!r}"
    fault = _metrics_fault(record["metrics"], study.metric_names, encoded=False)
    if fault:
        return fault
    if not isinstance(record["nonfinite"], bool) or not isinstance(record["error"], str):
        return "a record whose nonfinite is not true or false or whose error is not a text"
    state = record.get("final_state")
    if state is not None and not (isinstance(state, np.ndarray) and state.dtype == np.float64
                                  and state.ndim == 2 and state.shape[0] == 6):
        return f"a final state that is not a (6, particles) array of doubles: {_short(state)}"
    trajectory = record.get("trajectory")
    if trajectory is not None:
        if not study.output.get("trajectories"):
            return "a trajectory the study did not ask for"
        if not (isinstance(trajectory, Result) and isinstance(trajectory.state, np.ndarray)
                and trajectory.state.ndim == 3 and trajectory.state.shape[0] == 6
                and trajectory.state.shape[2] == trajectory.model.n
                and np.shape(trajectory.times) == trajectory.state.shape[1:2]):
            return f"a trajectory that is not a run's result: {_short(trajectory)}"
    return None


def _short(x) -> str:
    text = repr(x)
    return text if len(text) <= 60 else text[:57] + "..."


def _report(line: str):
    print(f"velmara: {line}", file=sys.stderr, flush=True)


class _GivenUp(Exception):
    """A record left unsaved because the study was stopped."""


class _InTime:
    """A binary file whose writes stop once `check` raises. The first write
    after that raises; later calls do nothing, so that a writer cleaning up
    (zipfile closing an archive, even at garbage collection) touches neither
    the file, which is discarded, nor stderr."""

    def __init__(self, out, check):
        self._out, self._check, self._stopped = out, check, False

    def write(self, data):
        if self._stopped:
            return len(data)
        try:
            self._check()
        except _GivenUp:
            self._stopped = True
            raise
        return self._out.write(data)

    def seek(self, *args):
        return 0 if self._stopped else self._out.seek(*args)

    def tell(self):
        return 0 if self._stopped else self._out.tell()

    def flush(self):
        if not self._stopped:
            self._out.flush()

    def __getattr__(self, name):
        return getattr(self._out, name)


class _Folder:
    """The results folder of one study."""

    def __init__(self, study: Study, folder, overwrite: bool):
        self.study = study
        self.path = Path(folder)
        self.runs = self.path / "runs"
        self.trajectories = self.path / "trajectories"
        described = _canonical(study.fingerprint())
        marker = self.path / "study.json"
        if marker.exists():
            try:
                if marker.stat().st_size > _RECORD_BYTES:
                    raise ValueError("too large for a study's description")
                old = _canonical(json.loads(marker.read_text(encoding="utf-8"))["study"])
            except (ValueError, KeyError, TypeError, OSError, RecursionError):
                old = None   # unreadable: another study's, as far as this one can tell
            if old != described:
                if not overwrite:
                    raise StudyChangedError(
                        f"{self.path} holds the results of a different study; give another "
                        f"folder, or --force (overwrite=True) to discard them")
                for sub in (self.runs, self.trajectories):
                    shutil.rmtree(sub, ignore_errors=True)
                for stale in ("table.csv", "table.nc"):
                    (self.path / stale).unlink(missing_ok=True)
        elif self.runs.exists() and any(self.runs.iterdir()):
            if not overwrite:
                raise StudyChangedError(f"{self.runs} holds runs of an unknown study; give "
                                        f"another folder, or --force to discard them")
            shutil.rmtree(self.runs)
        self.runs.mkdir(parents=True, exist_ok=True)
        if study.output.get("trajectories"):
            self.trajectories.mkdir(exist_ok=True)
        _write_atomic(marker, (json.dumps({"title": study.title, "study": study.fingerprint()},
                                          indent=1) + "\n").encode())

    def done(self, h: str) -> bool:
        return (self.runs / f"{h}.json").exists()

    # After a Ctrl-C, saving stops at this time.monotonic() value: a record
    # not on disk by then is given up (its run is run again next time), so
    # that a stop never waits on seconds of compressing trajectories.
    stop_at = None

    def save(self, index: int, h: str, params: dict, record: dict):
        """One finished run, durably: its extras first, its record last, so a
        record on disk always has its files."""
        self._in_time()
        result = record.pop("trajectory", None)
        if result is not None:
            from ..files.formats import _write_npz
            with atomic_write(self.trajectories / f"{h}.npz", "wb") as out:
                _write_npz(result, _InTime(out, self._in_time))
        state = record.pop("final_state", None)
        if state is not None:
            with atomic_write(self.runs / f"{h}.npy", "wb") as out:
                np.save(out, state)
        body = {"run": index, "hash": h, "parameters": params,
                "metrics": {k: _encode(v) for k, v in record["metrics"].items()},
                "nonfinite": record["nonfinite"], "error": record["error"]}
        _write_atomic(self.runs / f"{h}.json", (json.dumps(body, allow_nan=False) + "\n").encode())

    def _in_time(self):
        import time
        if self.stop_at is not None and time.monotonic() > self.stop_at:
            raise _GivenUp

    def load(self, h: str) -> dict:
        body = json.loads((self.runs / f"{h}.json").read_text())
        body["metrics"] = {k: _decode(v) for k, v in body["metrics"].items()}
        return body

    def fault(self, k: int, h: str) -> str | None:
        """What is wrong with run k's files in the folder, or None. A folder
        may come from elsewhere: a record is read only once its size is sane,
        and every field is checked against the study."""
        path = self.runs / f"{h}.json"
        try:
            if path.stat().st_size > _RECORD_BYTES:
                return f"{path.stat().st_size} bytes, more than a run's record holds"
            body = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError) as err:
            return f"cannot be read ({err})"
        except (ValueError, RecursionError) as err:
            return f"not JSON ({err})"
        if not isinstance(body, dict) or set(body) != _RECORD_KEYS:
            got = sorted(body) if isinstance(body, dict) else type(body).__name__
            return f"a record holds {', '.join(sorted(_RECORD_KEYS))}; this one {got}"
        if body["run"] != k or isinstance(body["run"], bool) or body["hash"] != h:
            return f"the record of another run (run {body['run']!r}, hash {body['hash']!r})"
        if body["parameters"] != _plain(json.loads(_canonical(self.study.points[k]))):
            return f"parameters {body['parameters']!r} are not this run's"
        fault = _metrics_fault(body["metrics"], self.study.metric_names, encoded=True)
        if fault:
            return fault
        if not isinstance(body["nonfinite"], bool) or not isinstance(body["error"], str):
            return "nonfinite must be true or false and error a text"
        if self.study.final_state:
            npy = self.runs / f"{h}.npy"
            if npy.exists():
                fault = _state_file_fault(npy)
                if fault:
                    return fault
            elif not body["error"]:
                return f"its final state {npy.name} is missing"
        if (self.study.output.get("trajectories") and not body["error"]
                and not (self.trajectories / f"{h}.npz").exists()):
            return f"its trajectory {h}.npz is missing"
        return None

    def discard(self, h: str):
        for path in (self.runs / f"{h}.json", self.runs / f"{h}.npy",
                     self.trajectories / f"{h}.npz"):
            path.unlink(missing_ok=True)


# -- running -------------------------------------------------------------------

def run_study(study: Study, folder=None, *, workers: int | None = None, client=None,
              overwrite: bool = False, progress: bool = True, on_record=None,
              retries: int = 2) -> "StudyTable":
    """Runs every run of `study` not yet in `folder` and returns the table.

    With client=None the runs go to a pool of `workers` processes on this
    machine (default: one per core this process may use); with a
    dask.distributed Client they go to its cluster, and Dask schedules them,
    moves the data and reruns the runs of a worker that died; a worker that
    cannot import velmara stops the study at its first run with
    WorkerSetupError, which says how to give the workers the package. A
    failing run is a row with its error. on_record(index, record) is called as each run
    arrives. overwrite=True discards the results of a different study in the
    folder instead of refusing.
    """
    if not isinstance(study, Study):
        raise TypeError(f"study must be a velmara.Study, got {type(study).__name__}")
    folder = Path(folder if folder is not None else study.output.get("folder", "study-output"))
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    if client is not None and workers is not None:
        raise ValueError("workers is for the local pool; a Dask cluster has its own workers")
    store = _Folder(study, folder, overwrite)
    todo = []
    for k, h in enumerate(study.hashes):
        if store.done(h):
            fault = store.fault(k, h)
            if fault is None:
                continue
            _report(f"{store.runs / f'{h}.json'}: {fault}; run {k} is run again")
            store.discard(h)
        todo.append(k)
    task = (study.base, study.perturb, study.metrics, bool(study.output.get("trajectories")))

    bar = None
    if progress and todo:
        from ..simulation._progress import Bar
        bar = Bar(len(todo), unit="run")
    count = [0]
    # Records are written (and fsynced) by a thread of their own, so that a
    # slow disk holds up neither the runs nor their collection.
    writer = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="velmara-records")
    writes = []

    def arrived(k, record):
        fault = _result_fault(record, study)
        if fault is not None:
            # Nothing of it is written: the run is a row with this error.
            _report(f"run {k} ({study.hashes[k]}): the worker returned {fault}")
            record = {"metrics": {}, "nonfinite": False,
                      "error": f"the worker returned {fault}"}
        writes.append(writer.submit(store.save, k, study.hashes[k], study.points[k],
                                    dict(record)))
        while writes and writes[0].done():
            writes.pop(0).result()  # a record that could not be written stops the study
        count[0] += 1
        if bar:
            bar.update(count[0], len(todo))
        if on_record is not None:
            on_record(k, record)

    try:
        if todo:
            if client is None:
                _run_local(task, study.points, todo, workers, arrived, retries)
            else:
                _run_dask(client, task, study.points, todo, arrived, retries)
    except KeyboardInterrupt:
        import time
        if bar:
            bar.close(complete=False)
            bar = None
        # What arrived is saved as far as a fifth of a second allows, so a
        # stop is prompt even when trajectories of a hundred megabytes each
        # wait to be compressed. (A save in progress stops at its next write,
        # which numpy makes every 16 MiB of an array: up to half a second of
        # compressing.)
        store.stop_at = time.monotonic() + 0.2
        writer.shutdown(wait=True)
        saved = sum(1 for h in study.hashes if store.done(h))
        raise StudyInterrupted(f"stopped: {saved} of {len(study.points)} runs are saved in "
                               f"{store.runs}; run the same study into the same folder to "
                               f"finish it") from None
    finally:
        # Every run that came back is on disk before this returns or raises.
        writer.shutdown(wait=True)
        if bar:
            bar.close(complete=count[0] == len(todo))
    for w in writes:
        w.result()
    table = StudyTable.from_folder(study, store)
    table.written = table.write(folder)
    # Runs found in the folder from an earlier, stopped study, and run now.
    table.reused, table.ran = len(study.points) - len(todo), len(todo)
    return table


class StudyInterrupted(KeyboardInterrupt):
    """A study stopped by Ctrl-C; its finished runs are saved."""


def _start_worker(client: int):
    # Ctrl-C reaches the whole process group: only the client decides to
    # stop, and the workers are ended by the pool's shutdown.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A pool's workers wait on queues whose other ends they hold themselves,
    # so they would outlive a client that is killed or crashes: each one
    # ends itself when the client process is gone.
    import threading
    threading.Thread(target=_exit_with, args=(client,), daemon=True,
                     name="velmara-client-watch").start()


def _exit_with(pid: int):
    import select
    import time
    try:
        fd = os.pidfd_open(pid)
    except (AttributeError, OSError):  # no pidfd on this system: look every second
        while True:
            time.sleep(1.0)
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                os._exit(1)
            except PermissionError:
                pass
    select.select([fd], [], [])
    os._exit(1)


def _run_local(task, points, todo, workers, arrived, retries):
    import concurrent.futures as cf
    import multiprocessing
    from concurrent.futures.process import BrokenProcessPool

    if workers is None:
        workers = len(os.sched_getaffinity(0))
    workers = min(workers, len(todo))
    # forkserver: workers are forked from a fresh interpreter that has
    # imported the package once, so they start fast, and safely whatever
    # threads this process runs (a Dask client, a GUI); it inherits sys.path.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["velmara.studies._study_worker"])
    attempts = {k: 0 for k in todo}
    pending = list(todo)
    while pending:
        pool = cf.ProcessPoolExecutor(max_workers=workers, mp_context=context,
                                      initializer=_start_worker, initargs=(os.getpid(),))
        broken = False
        try:
            futures = {pool.submit(_study_worker.run, task[0], points[k], *task[1:]): k
                       for k in pending}
            for future in cf.as_completed(futures):
                k = futures[future]
                try:
                    record = future.result()
                except BrokenProcessPool:
                    broken = True
                    break
                pending.remove(k)
                arrived(k, record)
        except BaseException:
            # Ctrl-C, or a record that could not be written: the runs in
            # flight are not waited for.
            _stop_pool(pool)
            raise
        finally:
            pool.shutdown(wait=not broken, cancel_futures=True)
        if broken:
            # A worker process died (killed, or crashed in a run): every run
            # not yet back goes to a fresh pool; a run that keeps killing its
            # worker becomes a row with that error.
            for k in list(pending):
                attempts[k] += 1
                if attempts[k] > retries:
                    pending.remove(k)
                    arrived(k, {"metrics": {}, "nonfinite": False,
                                "error": f"the worker process running it died "
                                         f"{attempts[k]} times"})


_WORKERS_NEED_VELMARA = (
    "the Dask workers cannot import velmara ({err}): every worker's Python needs the package, "
    "installed there (pip install --no-build-isolation CHECKOUT, then start dask-worker with "
    "that Python) or from a built checkout (PYTHONPATH=CHECKOUT/python on dask-worker); "
    "see the README's Dask recipe")


def _stop_pool(pool, seconds: float = 0.5):
    """Ends a pool's workers now, the runs in flight lost (they are run again
    by the next study into the folder), without waiting on them.

    A worker ended halfway through sending a large record (a trajectory is
    megabytes) leaves the pool's collecting thread waiting for the rest of
    that message forever: this process holds the write end of the result
    pipe too, so the pipe never reports its end, and a plain shutdown (or
    the interpreter's exit, which joins that thread) would hang. Once the
    workers are gone, closing that write end makes the thread's read end
    with EOF; it then marks the pool broken and finishes."""
    import time
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        process.terminate()
    deadline = time.monotonic() + seconds
    for process in processes:
        process.join(max(0.0, deadline - time.monotonic()))
        if process.exitcode is None:
            process.kill()
            process.join(max(0.0, deadline - time.monotonic()))
    results = getattr(pool, "_result_queue", None)
    writer = getattr(results, "_writer", None)
    if writer is not None:
        writer.close()
    thread = getattr(pool, "_executor_manager_thread", None)
    pool.shutdown(wait=False, cancel_futures=True)
    if thread is not None:
        thread.join(max(0.0, deadline - time.monotonic()))


def _run_dask(client, task, points, todo, arrived, retries):
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    base, rest = task[0], task[1:]
    # The base scenario goes to every worker once, not with every run.
    [base_future] = client.scatter([base], broadcast=True, hash=False)
    futures = {}
    for k in todo:
        f = client.submit(_study_worker.run, base_future, points[k], *rest,
                          key=f"velmara-run-{k}-{os.urandom(4).hex()}", pure=False,
                          retries=retries)
        futures[f] = k
    try:
        # On this client's own event loop: as_completed otherwise follows the
        # process's default client, and a future first waited on from another
        # client's loop cannot be waited on from its own afterwards (its
        # event binds to the first loop), which shows when a worker dies.
        for f in as_completed(futures, loop=client.loop):
            k = futures.pop(f)
            try:
                record = f.result()
            except KilledWorker as err:
                # Dask reran it on other workers and each of them died.
                record = {"metrics": {}, "nonfinite": False, "error": f"KilledWorker: {err}"}
            except ImportError as err:
                # A run catches its own errors: this one came from unpickling
                # the run's function, on a worker whose Python lacks velmara
                # (or numpy).
                raise WorkerSetupError(_WORKERS_NEED_VELMARA.format(err=err)) from None
            # Its result leaves the cluster's memory now, not at the end.
            f.release()
            arrived(k, record)
    except BaseException:
        # Stopped: the runs not yet done leave the cluster. (Finished ones
        # are released as their futures go out of scope.) Releasing them is
        # a message to the scheduler that nothing waits on, so a Ctrl-C is
        # prompt; the scheduler drops a task that no client wants, as
        # client.cancel would, which waits up to a second on each key the
        # scheduler has not yet seen.
        for f in [*futures, base_future]:
            f.release()
        raise


# -- the table -----------------------------------------------------------------

class StudyTable:
    """One row per run: run index, hash, parameters, metrics, nonfinite, error;
    `reused` and `ran` count the runs found in the folder and those run."""

    def __init__(self, study: Study, rows: list, final_states=None):
        self.study = study
        self.rows = rows
        # run_study's count of the runs it found done in the folder, and ran.
        self.reused, self.ran = 0, len(rows)
        self.parameters = list(study.parameters)
        self.metrics = list(study.metric_names)
        self.columns = ["run", "hash", *self.parameters, *self.metrics, "nonfinite", "error"]
        self.final_states = final_states

    @classmethod
    def from_folder(cls, study: Study, store: _Folder) -> "StudyTable":
        rows, states = [], []
        for k, h in enumerate(study.hashes):
            body = store.load(h)
            row = {"run": k, "hash": h}
            for p in study.parameters:
                row[p] = study.points[k].get(p, _base_value(study, p))
            for m in study.metric_names:
                row[m] = body["metrics"].get(m, math.nan)
            row["nonfinite"] = body["nonfinite"]
            row["error"] = body["error"]
            rows.append(row)
            if study.final_state:
                npy = store.runs / f"{h}.npy"
                states.append(np.load(npy) if npy.exists() else None)
        return cls(study, rows, states if study.final_state else None)

    def column(self, name: str) -> np.ndarray:
        return np.array([r[name] for r in self.rows])

    def __len__(self):
        return len(self.rows)

    def write(self, folder) -> list:
        folder = Path(folder)
        written = [folder / "table.csv"]
        _write_atomic(written[0], self.csv_text().encode())
        nc = self.write_netcdf(folder / "table.nc")
        if nc:
            written.append(nc)
        return written

    def csv_text(self) -> str:
        import io
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(self.columns)
        for r in self.rows:
            w.writerow([_cell(r[c]) for c in self.columns])
        return out.getvalue()

    def write_netcdf(self, path: Path):
        """The same numbers as a NetCDF file with one dimension, run, for
        xarray: xr.open_dataset(path). Skipped (None) without xarray and
        netCDF4."""
        import warnings
        try:
            import xarray as xr
            with warnings.catch_warnings():
                # Debian's netCDF4 build warns of a numpy header size it
                # does not depend on.
                warnings.filterwarnings("ignore", "numpy.ndarray size changed")
                import netCDF4  # noqa: F401: the engine xarray writes with
        except ImportError:
            return None
        data = {}
        for c in self.columns[1:]:
            values = [r[c] for r in self.rows]
            if any(isinstance(v, (str, list)) for v in values):
                values = [v if isinstance(v, str) else json.dumps(v) for v in values]
                data[c] = ("run", np.array(values, dtype=object))
            elif c == "nonfinite":
                data[c] = ("run", np.array(values, dtype=bool))
            else:
                data[c] = ("run", np.array(values))
        if self.final_states is not None:
            n = max((s.shape[1] for s in self.final_states if s is not None), default=0)
            block = np.full((len(self.rows), 6, n), np.nan)
            for k, s in enumerate(self.final_states):
                if s is not None:
                    block[k, :, :s.shape[1]] = s
            data["final_state"] = (("run", "quantity", "particle"), block)
        ds = xr.Dataset(data, coords={"run": np.arange(len(self.rows))})
        if self.final_states is not None:
            ds = ds.assign_coords(quantity=["x", "y", "z", "vx", "vy", "vz"])
        ds.attrs.update(title=self.study.title, parameters=json.dumps(self.parameters),
                        metrics=json.dumps(self.metrics))
        with atomic_path(path) as tmp:
            ds.to_netcdf(tmp, engine="netcdf4")
        return path


def _base_value(study: Study, name: str):
    """The base scenario's value of a parameter that a run leaves out."""
    head, _, rest = name.partition(".")
    if head == "run":
        return study.base["run"].get(rest, "")
    if head == "system":
        return study.base["system"].get(rest, "")
    if head in ROWS:
        i, _, key = rest.partition(".")
        return study.base[head][int(i)].get(key, "")
    if head == "scale":
        return 1.0
    return (study.perturb or {}).get("seed", 0)


def _cell(v) -> str:
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, list):
        return json.dumps(v)
    return str(v)


def read_table(folder) -> list:
    """The rows of a study's table.csv, numbers read back exactly."""
    with open(Path(folder) / "table.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    for r in rows:
        for k, v in r.items():
            r[k] = _parse(v)
    return rows


def _parse(v: str):
    if v in ("True", "False"):
        return v == "True"
    try:
        return int(v)
    except ValueError:
        pass
    try:
        return float(v)
    except ValueError:
        return v


def study_pictures(table: StudyTable, folder) -> list:
    """The study's pictures in `folder`: [output] plot's metric, or each
    metric, against a 1-D sweep or over a 2-D grid; none for other studies.
    [output] marks = "normal_modes" draws the base model's normal-mode
    frequencies in cycles per unit time (the unit of a driver's frequency)."""
    from .plots import normal_modes, plot_study
    study = table.study
    if not (len(table.parameters) == 1 or (len(table.parameters) == 2 and study.axes)):
        return []
    marks = study.output.get("marks")
    if marks == "normal_modes":
        marks = (normal_modes(study.model) / (2 * math.pi)).tolist()
    chosen = study.output.get("plot")
    written = []
    for metric in [chosen] if chosen else table.metrics:
        path = Path(folder) / f"{metric}.png"
        plot_study(table, metric, path, marks=marks if len(table.parameters) == 1 else None,
                   log=study.output.get("log", False), units=study.units)
        written.append(path)
    return written
