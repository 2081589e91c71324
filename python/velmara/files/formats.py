"""Trajectory files: extended XYZ, .npz, VTK XML PolyData with a .pvd
collection, legacy VTK polydata, and the energies per frame as CSV.

Every file is written under a temporary name and renamed into place, so an
interrupted write never leaves a truncated file under the final name. Numbers
in text formats are written so that they read back as the same doubles; the
binary formats hold the doubles themselves.
"""
from __future__ import annotations

import base64
import dataclasses
import json
import math
import os
import re
import zipfile
import zlib
from pathlib import Path
from typing import Iterator
from xml.sax.saxutils import quoteattr

import numpy as np
from numpy.lib import format as npformat

from ..simulation import _check, _outputs
from ._atomic import atomic_files, atomic_write
from ..simulation._calls import FinalState
from ..simulation._lib import ENERGY_TERMS
from ..simulation.model import ARRAYS, DRIVER_ARRAYS, Model, drivers_from_arrays
from ..simulation.result import Result, Settings

__all__ = ["write_xyz", "save_npz", "load_npz", "write_vtp", "write_vtk", "write_energies"]


def _num(x: float) -> str:
    # repr is the shortest text that reads back as the same double.
    return repr(float(x))


def _frames(result: Result, frames) -> np.ndarray:
    """All frames, or the selected ones (negative numbers count from the end)."""
    if frames is None:
        return np.arange(result.frames)
    return _check.frame_selection("frames", frames, result.frames)


def _velocities_at(result: Result, chosen) -> Iterator[np.ndarray]:
    """Each chosen frame's velocities at the frame's own time
    (Result.frame_velocities: a leapfrog's recorded velocities are half a
    step behind), worked out some frames at a time."""
    chosen = [int(f) for f in chosen]
    batch = max(1, (1 << 18) // max(3 * result.n, 1))
    for a in range(0, len(chosen), batch):
        yield from result.frame_velocities(chosen[a:a + batch])


def _distinct(frames: np.ndarray) -> list:
    # A frame chosen twice is one file in a series.
    return list(dict.fromkeys(int(f) for f in frames))


def write_xyz(result: Result, path, frames=None, species: str = "X", *,
              overwrite: bool = False) -> Path:
    """Writes frames (all by default) as extended XYZ, one block per frame.
    An existing file is refused unless overwrite=True.

    Each comment line carries the frame's Time and Frame number, the box as
    Lattice and Origin when it has walls, and the columns

        species:S:1 pos:R:3 vel:R:3 momenta:R:3 masses:R:1 pinned:L:3

    `pos`, `vel` and `masses` are what OVITO and ASE read as positions,
    velocities and masses; `pinned` is T for each held axis. `vel` is the
    velocity at the frame's Time (`Result.frame_velocities()`), for every
    integrator: a leapfrog run's recorded velocities, half a step behind the
    positions, stay in the result and in its .npz and .h5 files. ASE keeps
    velocities as momenta (its `get_velocities()` is momenta / masses), so
    the file also holds momenta = mass * velocity: ASE's `get_masses()` and
    positions are then ours exactly, and its `get_velocities()` is ours
    exactly for masses that are powers of two and otherwise within two
    roundings (a relative 2.2e-16); `atoms.arrays["vel"]` is ours exactly.
    ASE applies no unit factor when reading: it takes the numbers as its own
    units (Angstrom, u, and Angstrom * sqrt(u / eV) per time), see
    docs/units.md.
    """
    path = _outputs.file(path, overwrite=overwrite)
    box = result.settings.box
    cell = ""
    if math.isfinite(box):
        w, o = _num(2 * box), _num(-box)
        cell = (f'Lattice="{w} 0.0 0.0 0.0 {w} 0.0 0.0 0.0 {w}" '
                f'Origin="{o} {o} {o}" pbc="F F F" ')
    m = result.model
    masses = m.masses
    pins = [" ".join("T" if a else "F" for a in row) for row in m.pinned.tolist()]
    chosen = _frames(result, frames)
    with atomic_write(path) as out:
        for f, v in zip(chosen, _velocities_at(result, chosen)):
            out.write(f"{result.n}\n")
            out.write(f"{cell}Properties=species:S:1:pos:R:3:vel:R:3:momenta:R:3:masses:R:1:"
                      f"pinned:L:3 Time={_num(result.times[f])} Frame={int(f)}\n")
            table = np.column_stack([result.positions[f], v, masses[:, None] * v, masses])
            out.write("".join(f"{species} {' '.join(map(repr, row))} {pin}\n"
                              for row, pin in zip(table.tolist(), pins)))
    return path


def write_energies(result: Result, path, *, overwrite: bool = False) -> Path:
    """Writes the energies of every frame (Result.energies) as CSV: a
    header row, then one row per frame of its number, its time, each energy
    term (kinetic, spring, gravity, contact, external) and their total,
    each number as the shortest text that reads back as the same double. An
    existing file is refused unless overwrite=True."""
    path = _outputs.file(path, overwrite=overwrite)
    e = result.energies()
    names = list(ENERGY_TERMS) + ["total"]
    columns = [e[name].tolist() for name in names]
    with atomic_write(path) as out:
        out.write(",".join(["frame", "time"] + names) + "\n")
        for f, row in enumerate(zip(*columns)):
            out.write(f"{f},{_num(result.times[f])}," + ",".join(map(repr, row)) + "\n")
    return path


def save_npz(result: Result, path, *, overwrite: bool = False) -> Path:
    """Saves a result, its model, its settings and its final state to one
    .npz file; `load_npz` gives back the same arrays bit for bit, so
    `simulate(..., start=load_npz(path))` goes on from the saved run as from
    the result itself. The settings are stored as strict JSON (a box without
    walls as null). An existing file is refused unless overwrite=True."""
    path = Path(path)
    # numpy appends .npz to a name without it; so do we, to say where it went.
    if path.suffix != ".npz":
        path = path.with_name(path.name + ".npz")
    _outputs.file(path, overwrite=overwrite)
    with atomic_write(path, "wb") as out:
        _write_npz(result, out)
    return path


def _write_npz(result: Result, out) -> None:
    """The arrays of `save_npz` into the binary file `out`."""
    m = result.model
    d = m.driver_arrays
    settings = result.settings.as_dict()
    if not math.isfinite(settings["box"]):
        settings["box"] = None
    np.savez_compressed(
        out, state=result.state, times=result.times, **_final_arrays(result.final),
        **({} if result.image_block is None else {"images": result.image_block}),
        **{_npz_key(name): array for name, array in m.as_arrays().items()},
        **{f"driver_{name}": array for name, array in d.items()},
        settings=np.array(json.dumps(settings, allow_nan=False)),
        **({} if result.engine_energies is None
           else {"energies": np.asarray(result.engine_energies)}),
    )


def _npz_key(name: str) -> str:
    """A model array's name in the file: the initial positions and velocities
    are positions0 and velocities0, beside the frames' state."""
    return name + "0" if name in ("positions", "velocities") else name


# The dtype kinds each array may hold in a file, by the kind it is made
# with: numbers of any kind become floats exactly, flags stay flags.
_KINDS = {"f": "fiu", "i": "iu", "b": "b"}
# What save_npz writes: each array's dtype kinds and shape, in the sizes
# n (particles), m (springs), d (drivers) and f (frames). A driver's finite
# flag may be stored as a bool too.
_NPZ_LAYOUT = {
    "state": ("f", (6, "f", "n")), "times": ("f", ("f",)),
    **{_npz_key(a.name): (_KINDS[np.dtype(a.dtype).kind], (a.per, *a.row)) for a in ARRAYS},
    **{f"driver_{a.name}": ("biu" if a.name == "finite" else _KINDS[np.dtype(a.dtype).kind],
                            (a.per, *a.row)) for a in DRIVER_ARRAYS},
    "settings": ("U", ()),
}
# Arrays a Model gained after files were first written: older files lack them.
_NPZ_OPTIONAL = {_npz_key(a.name) for a in ARRAYS if a.optional}
# The state to go on from (Result.final), kept since files could be
# continued; files written before it load with final None.
_FINAL_LAYOUT = {
    "final_positions": ("f", ("n", 3)), "final_velocities": ("f", ("n", 3)),
    "final_time": ("f", ()), "final_step": ("iu", ()),
}
# The image counts of runs with periodic axes, absent from other runs' files,
# and the engine's energies of each frame, kept since the second call computed
# them (files without them load with the energies worked out from the frames).
_OPTIONAL_LAYOUT = {"images": ("iu", (3, "f", "n")), "final_images": ("iu", ("n", 3)),
                   "energies": ("f", ("f", len(ENERGY_TERMS)))}
# The first array that sets each size, to name in a mismatch.
_SIZE_FROM = {"n": "positions0", "m": "springs", "d": "driver_node", "f": "times"}


def _memory_bytes() -> int:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return 1 << 62


def _npz_headers(path, z: zipfile.ZipFile) -> dict:
    """Each array's shape and dtype, read from its header alone: nothing a
    header declares is allocated before it is checked."""
    out = {}
    names = set(z.namelist())
    finals = [key for key in _FINAL_LAYOUT if f"{key}.npy" in names]
    if finals and len(finals) != len(_FINAL_LAYOUT):
        missing = sorted(set(_FINAL_LAYOUT) - set(finals))
        raise ValueError(f"{path}: the final state is incomplete: it has no {missing[0]!r} array")
    layout = dict(_NPZ_LAYOUT, **({key: _FINAL_LAYOUT[key] for key in finals}),
                  **{key: v for key, v in _OPTIONAL_LAYOUT.items() if f"{key}.npy" in names})
    for key, (kinds, _) in layout.items():
        member = f"{key}.npy"
        if member not in names and key in _NPZ_OPTIONAL:
            continue
        if member not in names:
            raise ValueError(f"{path}: not a velmara run: it has no {key!r} array")
        with z.open(member) as f:
            try:
                shape, dtype = npy_header(f)
            except ValueError as err:
                raise ValueError(f"{path}: the {key!r} array has no readable header "
                                 f"({err})") from None
            start = f.tell()
        if dtype.hasobject or dtype.kind not in kinds:
            raise ValueError(f"{path}: the {key!r} array holds {dtype}, not the "
                             f"{'text' if kinds == 'U' else 'numbers'} a run keeps there")
        nbytes = math.prod(shape) * dtype.itemsize
        held = z.getinfo(member).file_size - start
        if nbytes != held:
            raise ValueError(f"{path}: the {key!r} array declares shape {shape} of {dtype} "
                             f"({_size(nbytes)}) but holds {_size(held)}")
        out[key] = (shape, dtype, nbytes)
    return out


def npy_header(f) -> tuple:
    """(shape, dtype) from the header of the .npy data that the binary file
    `f` is positioned at, leaving `f` at the first byte of the data; a header
    of a version numpy's save does not write raises ValueError. Nothing the
    header declares is allocated."""
    version = npformat.read_magic(f)
    if version == (1, 0):
        shape, _, dtype = npformat.read_array_header_1_0(f)
    elif version == (2, 0):
        shape, _, dtype = npformat.read_array_header_2_0(f)
    else:
        raise ValueError(f"format version {version[0]}.{version[1]} is not one numpy's save "
                         "writes for such an array")
    return shape, dtype


def _size(nbytes: int) -> str:
    for unit, scale in (("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if nbytes >= scale:
            return f"{nbytes / scale:.1f} {unit}"
    return f"{nbytes} bytes"


def _npz_sizes(path, headers: dict) -> dict:
    """n, m, d and f, with every array's shape checked against them: driver
    arrays of different lengths, or a state that is not (6, frames, n), are
    refused rather than cut to fit."""
    sizes = {}
    for size, key in _SIZE_FROM.items():
        dims = _NPZ_LAYOUT[key][1]
        shape = headers[key][0]
        if len(shape) == len(dims):
            sizes[size] = shape[dims.index(size)]
    words = {"n": "particles", "m": "springs", "d": "drivers", "f": "frames"}
    for key, (_, dims) in dict(_NPZ_LAYOUT, **_FINAL_LAYOUT, **_OPTIONAL_LAYOUT).items():
        if key not in headers:
            continue  # the final state, an optional array, the energies: absent from older files
        shape = headers[key][0]
        expected = tuple(sizes.get(x, x) for x in dims)
        if shape == expected:
            continue
        if len(shape) == len(dims):
            for x, got, want in zip(dims, shape, expected):
                if isinstance(x, str) and got != want:
                    raise ValueError(f"{path}: the {key!r} array holds {got} {words[x]} where "
                                     f"{_SIZE_FROM[x]!r} holds {want}")
        raise ValueError(f"{path}: the {key!r} array has shape {shape}, expected "
                         f"({', '.join(map(str, expected))})")
    total = sum(nbytes for _, _, nbytes in headers.values())
    if total > _memory_bytes():
        raise ValueError(f"{path}: its arrays would take {_size(total)}, more than this "
                         f"machine's {_size(_memory_bytes())} of memory")
    return sizes


def open_npz(path):
    """The model, times and settings of a run written by `save_npz`, every
    array's header checked first, and a function that reads its state."""
    try:
        with zipfile.ZipFile(path) as z:
            headers = _npz_headers(path, z)
    except (zipfile.BadZipFile, EOFError, zlib.error) as err:
        raise ValueError(f"{path}: the file is truncated or damaged ({err})") from None
    sizes = _npz_sizes(path, headers)
    frames = sizes["f"]

    def read(key):
        try:
            with np.load(path, allow_pickle=False) as npz:
                return npz[key]
        except (zipfile.BadZipFile, EOFError, zlib.error) as err:
            raise ValueError(f"{path}: the file is truncated or damaged ({err})") from None
        except ValueError as err:
            raise ValueError(f"{path}: the {key!r} array cannot be read ({err})") from None

    try:
        with np.load(path, allow_pickle=False) as z:
            drivers = drivers_from_arrays({a.name: z[f"driver_{a.name}"] for a in DRIVER_ARRAYS})
            model = Model.from_arrays({a.name: z[_npz_key(a.name)] for a in ARRAYS
                                       if _npz_key(a.name) in headers}, drivers)
            energies = z["energies"] if "energies" in z else None
            times = z["times"]
            settings = _npz_settings(path, str(z["settings"]))
            final = _final_state(z)
            if settings.periodic and ("images" not in z or (final is not None) != (
                    "final_images" in z)):
                raise ValueError(f"a run periodic on {settings.periodic} keeps its image "
                                 "counts with its frames and its final state")
    except (zipfile.BadZipFile, EOFError, zlib.error) as err:
        raise ValueError(f"{path}: the file is truncated or damaged ({err})") from None
    except (ValueError, TypeError) as err:
        raise ValueError(f"{path}: not a readable velmara run ({err})") from None

    def read_state():
        state = read("state")
        if state.shape != (6, frames, model.n):   # the file changed since its header was read
            raise ValueError(f"{path}: the file changed while it was read")
        return state

    def read_images():
        """The (3, frames, n) int32 image counts of a periodic run, else None."""
        if not settings.periodic:
            return None
        images = read("images")
        if images.shape != (3, frames, model.n):
            raise ValueError(f"{path}: the file changed while it was read")
        return images.astype(np.int32, copy=False)

    read_state.images = read_images
    read_state.energies = energies
    return model, times, settings, final, read_state


def _final_arrays(final) -> dict:
    if final is None:
        return {}
    images = {} if final.images is None else {"final_images": final.images}
    return dict(final_positions=final.positions, final_velocities=final.velocities,
                final_time=np.float64(final.time), final_step=np.int64(final.step), **images)


def _final_state(z):
    if "final_positions" not in z:
        return None
    images = np.array(z["final_images"], dtype=np.int32) if "final_images" in z else None
    return FinalState(z["final_positions"], z["final_velocities"], float(z["final_time"]),
                      int(z["final_step"]), images)


def _npz_settings(path, text: str) -> Settings:
    try:
        s = json.loads(text)
    except ValueError as err:
        raise ValueError(f"settings are not JSON ({err})") from None
    keys = set(Settings.__dataclass_fields__)
    needed = {k for k, f in Settings.__dataclass_fields__.items()
              if f.default is dataclasses.MISSING}
    if not isinstance(s, dict) or not needed <= set(s) <= keys:
        got = sorted(s) if isinstance(s, dict) else type(s).__name__
        raise ValueError(f"settings must be an object with the keys {', '.join(sorted(needed))}"
                         f", got {got}")
    # Older files wrote the open box as Infinity, which json still reads.
    if s["box"] is None:
        s["box"] = math.inf
    for key in ("gravity", "damping"):
        if s[key] is not None:
            if not isinstance(s[key], list):
                raise ValueError(f"settings {key} must be a list or null, got {s[key]!r}")
            s[key] = tuple(s[key])
    return Settings(**s)


def load_npz(path) -> Result:
    """Reads a result written by `save_npz`. Each array's header is checked
    against the others (and the file's size) before anything is read, so a
    small crafted file cannot ask for a huge allocation; a file that does
    not check is refused with one line naming it."""
    model, times, settings, final, read_state = open_npz(path)
    return Result(model, read_state(), times, settings, final, read_state.images(),
                  energies=read_state.energies)


def _frame_name(prefix: str, f: int, frames: int, ext: str) -> str:
    return f"{prefix}_{f:0{max(4, len(str(frames - 1)))}d}.{ext}"


def _ours(prefix: str, ext: str) -> re.Pattern:
    # The frame files a series of this prefix writes, whatever their count.
    return re.compile(rf"{re.escape(prefix)}_\d+\.{ext}")


def _series(prefix: str, ext: str, index: str) -> re.Pattern:
    # A series' frame files and its index file.
    return re.compile(rf"{re.escape(prefix)}(_\d+\.{ext}|{re.escape(index)})")


# -- VTK XML PolyData --------------------------------------------------------

def _vtk_array(name: str | None, a: np.ndarray, vtk_type: str, dtype: str) -> str:
    """A DataArray in VTK's inline binary form: base64 of a UInt64 byte count
    followed by the little-endian values."""
    raw = np.ascontiguousarray(a, dtype=dtype).tobytes()
    data = base64.b64encode(np.uint64(len(raw)).astype("<u8").tobytes() + raw).decode("ascii")
    components = a.shape[1] if a.ndim == 2 else 1
    named = f" Name={quoteattr(name)}" if name else ""
    return (f'<DataArray type="{vtk_type}"{named} NumberOfComponents="{components}" '
            f'format="binary">{data}</DataArray>\n')


def _f64(name, a):
    return _vtk_array(name, a, "Float64", "<f8")


def _cells(tag: str, connectivity: np.ndarray, size: int) -> str:
    count = len(connectivity) // size
    return (f"<{tag}>\n"
            + _vtk_array("connectivity", connectivity, "Int64", "<i8")
            + _vtk_array("offsets", np.arange(1, count + 1) * size, "Int64", "<i8")
            + f"</{tag}>\n")


def write_vtp(result: Result, folder, frames=None, prefix: str = "frame", *,
              overwrite: bool = False) -> list:
    """Writes one VTK XML PolyData file per frame into `folder`, named
    `<prefix>_0000.vtp` and so on, and `<prefix>.pvd`, the collection that
    ParaView opens as one time series (the frames' times as its timesteps).

    Particles are vertices and springs lines; the point data are velocity
    and speed at the frame's time (`Result.frame_velocities()`, for the
    leapfrog too), mass and pinned (three 0/1 flags, x y z); each file holds
    its time as the field TimeValue. Values are stored as the doubles
    themselves. Frame files of an earlier series of this prefix that this
    one does not write again are removed; a folder that already holds a
    series of this prefix is refused unless overwrite=True. Returns the frame
    files' paths.
    """
    _outputs.series(folder, _series(prefix, "vtp", ".pvd"), overwrite=overwrite, create=True)
    m = result.model
    n = result.n
    chosen = _distinct(_frames(result, frames))
    verts = _cells("Verts", np.arange(n), 1)
    lines = _cells("Lines", m.springs.reshape(-1), 2) if m.n_springs else ""
    mass = _f64("mass", m.masses)
    pinned = _vtk_array("pinned", m.pinned, "UInt8", "u1")
    paths, collection = [], []
    with atomic_files(folder, stale=_ours(prefix, "vtp")) as out:
        for f, v in zip(chosen, _velocities_at(result, chosen)):
            name = _frame_name(prefix, f, result.frames, "vtp")
            with out.open(name) as file:
                file.write(
                    '<?xml version="1.0"?>\n'
                    '<VTKFile type="PolyData" version="1.0" byte_order="LittleEndian" '
                    'header_type="UInt64">\n<PolyData>\n<FieldData>\n'
                    f'<DataArray type="Float64" Name="TimeValue" NumberOfTuples="1" '
                    f'format="ascii">{_num(result.times[f])}</DataArray>\n</FieldData>\n'
                    f'<Piece NumberOfPoints="{n}" NumberOfVerts="{n}" '
                    f'NumberOfLines="{m.n_springs}" NumberOfStrips="0" NumberOfPolys="0">\n'
                    '<PointData Vectors="velocity" Scalars="speed">\n'
                    + _f64("velocity", v) + _f64("speed", np.sqrt((v * v).sum(axis=1)))
                    + mass + pinned + "</PointData>\n"
                    "<Points>\n" + _f64("position", result.positions[f]) + "</Points>\n"
                    + verts + lines + "</Piece>\n</PolyData>\n</VTKFile>\n")
            paths.append(Path(folder) / name)
            collection.append(f'<DataSet timestep="{_num(result.times[f])}" part="0" '
                              f'file={quoteattr(name)}/>\n')
        with out.open(f"{prefix}.pvd") as file:
            file.write('<?xml version="1.0"?>\n'
                       '<VTKFile type="Collection" version="1.0" byte_order="LittleEndian">\n'
                       "<Collection>\n" + "".join(collection) + "</Collection>\n</VTKFile>\n")
    return paths


# -- legacy VTK --------------------------------------------------------------

def write_vtk(result: Result, folder, frames=None, prefix: str = "frame", *,
              overwrite: bool = False) -> list:
    """Writes one legacy VTK polydata file per frame into `folder`:
    particles as vertices, springs as lines, velocity and speed at the
    frame's time (as `write_vtp`), mass and pinned (three 0/1 flags) as
    point data and the time as TIME field data, plus `<prefix>.vtk.series`,
    which gives ParaView the time of each file. Frame files of an earlier
    series of this prefix that this one does not write again are removed;
    a folder that already holds a series of this prefix is refused unless
    overwrite=True. Returns the frame files' paths. For ParaView, `write_vtp`
    is the richer choice."""
    _outputs.series(folder, _series(prefix, "vtk", ".vtk.series"), overwrite=overwrite,
                    create=True)
    m = result.model
    n, springs = result.n, m.springs
    chosen = _distinct(_frames(result, frames))
    vertices = "".join(f"1 {i}\n" for i in range(n))
    lines = "".join(f"2 {a} {b}\n" for a, b in springs.tolist())
    mass = "".join(f"{_num(x)}\n" for x in m.masses)
    pinned = "".join(f"{int(x)} {int(y)} {int(z)}\n" for x, y, z in m.pinned.tolist())
    paths, series = [], []
    with atomic_files(folder, stale=_ours(prefix, "vtk")) as out:
        for f, v in zip(chosen, _velocities_at(result, chosen)):
            name = _frame_name(prefix, f, result.frames, "vtk")
            p = result.positions[f]
            speed = np.sqrt((v * v).sum(axis=1))
            with out.open(name) as file:
                file.write("# vtk DataFile Version 3.0\n")
                file.write(f"velmara frame {f} time {_num(result.times[f])}\n")
                file.write("ASCII\nDATASET POLYDATA\n")
                file.write(f"FIELD FieldData 1\nTIME 1 1 double\n{_num(result.times[f])}\n")
                file.write(f"POINTS {n} double\n")
                file.write("".join(f"{_num(x)} {_num(y)} {_num(z)}\n" for x, y, z in p))
                file.write(f"VERTICES {n} {2 * n}\n{vertices}")
                if len(springs):
                    file.write(f"LINES {len(springs)} {3 * len(springs)}\n{lines}")
                file.write(f"POINT_DATA {n}\nVECTORS velocity double\n")
                file.write("".join(f"{_num(x)} {_num(y)} {_num(z)}\n" for x, y, z in v))
                file.write("SCALARS speed double 1\nLOOKUP_TABLE default\n")
                file.write("".join(f"{_num(s)}\n" for s in speed))
                file.write(f"SCALARS mass double 1\nLOOKUP_TABLE default\n{mass}")
                file.write(f"SCALARS pinned unsigned_char 3\nLOOKUP_TABLE default\n{pinned}")
            paths.append(Path(folder) / name)
            series.append({"name": name, "time": float(result.times[f])})
        with out.open(f"{prefix}.vtk.series") as file:
            json.dump({"file-series-version": "1.0", "files": series}, file, indent=1)
    return paths
