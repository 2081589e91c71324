"""Trajectory files: extended XYZ, .npz and legacy VTK polydata."""
from __future__ import annotations

import json
import math
import os
from pathlib import Path

import numpy as np

from .model import Driver, Model
from .result import Result, Settings

__all__ = ["write_xyz", "save_npz", "load_npz", "write_vtk"]


def _num(x: float) -> str:
    # repr is the shortest text that reads back as the same double.
    return repr(float(x))


def _frames(result: Result, frames) -> np.ndarray:
    if frames is None:
        return np.arange(result.frames)
    f = np.atleast_1d(np.asarray(frames))
    if f.dtype.kind not in "iu":
        raise TypeError(f"frames must be integer frame numbers, got dtype {f.dtype}")
    if f.size and (f.min() < -result.frames or f.max() >= result.frames):
        raise ValueError(f"frames must lie in 0..{result.frames - 1}")
    return f % max(result.frames, 1)


def write_xyz(result: Result, path, frames=None, species: str = "X") -> Path:
    """Writes frames (all by default) as extended XYZ, one block per frame.

    Each comment line carries the frame's Time, the box as Lattice and
    Origin when it has walls, and Properties=species:S:1:pos:R:3:vel:R:3, so
    OVITO and ASE read positions and velocities by name. Numbers are written
    so that they read back as the same doubles.
    """
    path = Path(path)
    box = result.settings.box
    cell = ""
    if math.isfinite(box):
        w, o = _num(2 * box), _num(-box)
        cell = (f'Lattice="{w} 0.0 0.0 0.0 {w} 0.0 0.0 0.0 {w}" '
                f'Origin="{o} {o} {o}" pbc="F F F" ')
    with open(path, "w") as out:
        for f in _frames(result, frames):
            out.write(f"{result.n}\n")
            out.write(f"{cell}Properties=species:S:1:pos:R:3:vel:R:3 "
                      f"Time={_num(result.times[f])} Frame={int(f)}\n")
            p, v = result.positions[f], result.velocities[f]
            for i in range(result.n):
                out.write(f"{species} {_num(p[i, 0])} {_num(p[i, 1])} {_num(p[i, 2])} "
                          f"{_num(v[i, 0])} {_num(v[i, 1])} {_num(v[i, 2])}\n")
    return path


def save_npz(result: Result, path) -> Path:
    """Saves a result, its model and its settings to one .npz file;
    `load_npz` gives back the same arrays bit for bit."""
    path = Path(path)
    m = result.model
    d = m.driver_arrays
    np.savez_compressed(
        path, state=result.state, times=result.times,
        positions0=m.positions, velocities0=m.velocities, masses=m.masses, pinned=m.pinned,
        springs=m.springs, stiffness=m.stiffness, rest_length=m.rest_length,
        driver_node=d["node"], driver_amplitude=d["amplitude"],
        driver_frequency=d["frequency"], driver_phase=d["phase"], driver_offset=d["offset"],
        driver_cycles=d["cycles"], driver_finite=d["finite"],
        settings=np.array(json.dumps(result.settings.as_dict())),
    )
    # numpy appends .npz to a name without it.
    return path if path.suffix == ".npz" else path.with_name(path.name + ".npz")


def load_npz(path) -> Result:
    """Reads a result written by `save_npz`."""
    with np.load(path, allow_pickle=False) as z:
        drivers = tuple(
            Driver(node=int(node), amplitude=amp, frequency=freq, phase=ph, offset=off,
                   cycles=float(cyc) if fin else None)
            for node, amp, freq, ph, off, cyc, fin in zip(
                z["driver_node"], z["driver_amplitude"], z["driver_frequency"],
                z["driver_phase"], z["driver_offset"], z["driver_cycles"], z["driver_finite"]))
        model = Model(z["positions0"], z["velocities0"], z["masses"], z["pinned"], z["springs"],
                      z["stiffness"], z["rest_length"], drivers)
        s = json.loads(str(z["settings"]))
        for key in ("gravity", "damping"):
            if s[key] is not None:
                s[key] = tuple(s[key])
        return Result(model, z["state"], z["times"], Settings(**s))


def write_vtk(result: Result, folder, frames=None, prefix: str = "frame") -> list:
    """Writes one legacy VTK polydata file per frame into `folder`:
    particles as vertices, springs as lines, velocity and speed as point
    data and the time as TIME field data, plus `<prefix>.vtk.series`, which
    gives ParaView the time of each file. Returns the frame files' paths."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    m = result.model
    n, springs = result.n, m.springs
    frame_list = _frames(result, frames)
    width = max(4, len(str(result.frames - 1)))
    vertices = "".join(f"1 {i}\n" for i in range(n))
    lines = "".join(f"2 {a} {b}\n" for a, b in springs)
    paths, series = [], []
    for f in frame_list:
        name = f"{prefix}_{int(f):0{width}d}.vtk"
        p, v = result.positions[f], result.velocities[f]
        speed = np.sqrt((v * v).sum(axis=1))
        with open(folder / name, "w") as out:
            out.write("# vtk DataFile Version 3.0\n")
            out.write(f"velmara frame {int(f)} time {_num(result.times[f])}\n")
            out.write("ASCII\nDATASET POLYDATA\n")
            out.write(f"FIELD FieldData 1\nTIME 1 1 double\n{_num(result.times[f])}\n")
            out.write(f"POINTS {n} double\n")
            out.write("".join(f"{_num(x)} {_num(y)} {_num(z)}\n" for x, y, z in p))
            out.write(f"VERTICES {n} {2 * n}\n{vertices}")
            if len(springs):
                out.write(f"LINES {len(springs)} {3 * len(springs)}\n{lines}")
            out.write(f"POINT_DATA {n}\nVECTORS velocity double\n")
            out.write("".join(f"{_num(x)} {_num(y)} {_num(z)}\n" for x, y, z in v))
            out.write("SCALARS speed double 1\nLOOKUP_TABLE default\n")
            out.write("".join(f"{_num(s)}\n" for s in speed))
        paths.append(folder / name)
        series.append({"name": name, "time": float(result.times[f])})
    with open(folder / f"{prefix}.vtk.series", "w") as out:
        json.dump({"file-series-version": "1.0", "files": series}, out, indent=1)
    return paths
