"""A study's table: one row per run, in run order (run, hash, the
parameters, the metrics, nonfinite, error), assembled from the records in
the results folder and written as table.csv and, where xarray and netCDF4
are installed, table.nc."""
from __future__ import annotations

import csv
import json
import math
from pathlib import Path

import numpy as np

from . import parameters
from ..files._atomic import atomic_path, atomic_write

__all__ = ["StudyTable", "read_table", "LEADING", "TRAILING"]

# The columns before the parameters and after the metrics: names no metric
# may take.
LEADING = ("run", "hash")
TRAILING = ("nonfinite", "error")


class StudyTable:
    """One row per run: run index, hash, parameters, metrics, nonfinite, error;
    `reused` and `ran` count the runs found in the folder and those run."""

    def __init__(self, study, rows: list, final_states=None):
        self.study = study
        self.rows = rows
        # run_study's count of the runs it found done in the folder, and ran.
        self.reused, self.ran = 0, len(rows)
        self.parameters = list(study.parameters)
        self.metrics = list(study.metric_names)
        self.columns = [*LEADING, *self.parameters, *self.metrics, *TRAILING]
        self.final_states = final_states

    @classmethod
    def from_folder(cls, study, store) -> "StudyTable":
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
        with atomic_write(written[0], "wb") as out:
            out.write(self.csv_text().encode())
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


def _base_value(study, name: str):
    """The base scenario's value of a parameter that a run leaves out."""
    family, rest = parameters.find(name)
    return family.base_value(study, rest)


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


