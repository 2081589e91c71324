"""A study's results folder: study.json (what the study is), one record per
finished run (runs/<hash>.json, with its final state runs/<hash>.npy) and on
request its trajectory (trajectories/<hash>.npz). Each file is written under
a temporary name, flushed and renamed, so it is whole or absent whenever the
process stops. A folder may come from anyone: every record is checked
against the study before it is used, as is every reply of a worker before
it is written."""
from __future__ import annotations

import json
import math
import os
import shutil
from pathlib import Path

import numpy as np

from .description import canonical, plain
from ..files._atomic import atomic_write

__all__ = ["Folder", "GivenUp", "StudyChangedError", "result_fault"]


class StudyChangedError(ValueError):
    """The results folder holds another study's runs."""


def write_atomic(path: Path, data: bytes):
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


def result_fault(record, study) -> str | None:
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


class GivenUp(Exception):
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
        except GivenUp:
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


class Folder:
    """The results folder of one study."""

    def __init__(self, study, folder, overwrite: bool):
        self.study = study
        self.path = Path(folder)
        self.runs = self.path / "runs"
        self.trajectories = self.path / "trajectories"
        described = canonical(study.fingerprint())
        marker = self.path / "study.json"
        if marker.exists():
            try:
                if marker.stat().st_size > _RECORD_BYTES:
                    raise ValueError("too large for a study's description")
                old = canonical(json.loads(marker.read_text(encoding="utf-8"))["study"])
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
        write_atomic(marker, (json.dumps({"title": study.title, "study": study.fingerprint()},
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
        write_atomic(self.runs / f"{h}.json", (json.dumps(body, allow_nan=False) + "\n").encode())

    def _in_time(self):
        import time
        if self.stop_at is not None and time.monotonic() > self.stop_at:
            raise GivenUp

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
        if body["parameters"] != plain(json.loads(canonical(self.study.points[k]))):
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


