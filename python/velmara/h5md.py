"""Runs streamed to HDF5 (H5MD layout) chunk by chunk, and resumed after a crash.

The file, readable by any HDF5 or H5MD tool:

    /h5md                         version 1.1, author, creator
    /particles/all/box            dimension 3, boundary "none" (walls, not periodic), edges
    /particles/all/position       value (frames, n, 3), step (frames,), time (frames,)
    /particles/all/velocity       value (frames, n, 3), step and time (links to position's):
                                  the velocities at the frames' times
    /particles/all/half_step_velocity   (leapfrog runs) the same, but the velocities as
                                  the integrator carries them, half a step (dt/2) before
                                  the frames' times
    /particles/all/mass           (n,)
    /particles/all/pinned         (n, 3) flags, 1 where that axis is pinned
    /connectivity/springs         (m, 2) particle indices; particles_group -> /particles/all
    /velmara                      the model, the settings and the checkpoint

Each velocity element says in its attributes when its values are
(`time_offset`, from the frame's time, and `description`), and
/velmara's `recorded_velocity` names the element a run continues from
exactly. The leapfrog's velocities at the frames' times are worked out from
the frames (Result.frame_velocities); files of format version 1 hold the
recorded velocities as `velocity`, whatever the integrator, and are read as
before.

A finished run is extended in place (`resume(path, steps=N)`): the frames it
holds are copied into a new file laid out for them and the N steps more
(`/velmara` attribute `earlier_frames`), which streams and resumes like any
run and replaces the old file when it is finished.

Crash safety. Every dataset is laid out at full size when the file is made
(contiguous, allocated at once), so a chunk writes raw data into place and
never changes HDF5's own metadata, the part that a process killed mid-write
can leave inconsistent. After a chunk's frames, the state to go on from goes
into one of two checkpoint slots, the one not in use, and then a commit
record (generation, chunk count, step and a CRC, in one of two rows) makes it
current, each after a flush. A kill at any moment leaves the file readable
with the last committed chunk; frames beyond it are not counted and are
written again on resume.

While it runs the file is `<out>.part`; it is renamed to `<out>` when the
run ends. Memory, however long the run: one chunk of frames in memory
shared with the library's process (`chunk_frames` frames of 48 bytes per
particle, about 64 MiB by default), up to 8 MiB of frames being packed for
the file (for the leapfrog, 2 MiB and some 20 MiB of work bringing their
velocities to the frames' time), and a few single frames (states).
"""
from __future__ import annotations

import json
import math
import os
import struct
import zlib
from pathlib import Path

import numpy as np

from . import _atomic
from ._needs import command_name
from ._child import SharedBlock
from ._segments import FinalState, Timeline, segment
from .model import Driver, Model
from .result import STAGGERED, Result, Settings, _first_nonfinite, level_velocities

__all__ = ["stream", "resume", "open_run", "FORMAT", "FORMAT_VERSION"]

FORMAT = "velmara run"
FORMAT_VERSION = 2
_READS = (1, 2)  # version 1: `velocity` holds the recorded velocities
CHUNK_BYTES = 64 * 2**20
# What a run file's name may end in.
SUFFIXES = (".h5", ".hdf5", ".h5md")
_AXES = ("x", "y", "z", "vx", "vy", "vz")
_MODEL_ARRAYS = ("positions", "velocities", "masses", "pinned", "springs", "stiffness",
                 "rest_length")
_DRIVER_FIELDS = ("node", "amplitude", "frequency", "phase", "offset", "cycles", "finite")


class RunFileError(ValueError):
    """A file that cannot be resumed or read as a velmara run."""


def _h5py():
    try:
        import h5py
    except ImportError:
        raise ImportError("streaming to HDF5 needs h5py (Debian: python3-h5py)") from None
    return h5py


def _part(path: Path) -> Path:
    return path.with_name(path.name + ".part")


def _final_name(part: Path) -> Path:
    return part.with_name(part.name[:-len(".part")])


def default_chunk_frames(n: int) -> int:
    return max(1, CHUNK_BYTES // max(48 * n, 1))


def _chunks(run, chunk_frames: int) -> list:
    """(first frame, end frame, end step) of each chunk of the run."""
    tl = run.timeline
    span = chunk_frames * tl.every
    j, g, out = run.j0, run.first_step, []
    fresh = run.start is None
    while j < run.j1:
        end = min(j + chunk_frames, run.j1)
        g = tl.step_of(end) if end < run.j1 else min(run.last_step, tl.step_of(end - 1) + span)
        out.append((j, end, g))
        j = end
    while g < run.last_step or not out:
        g = min(run.last_step, g + span)
        if fresh and not out:
            g = min(run.last_step, max(g, tl.warmup))  # a fresh start never stops in its warm-up
        out.append((run.j1, run.j1, g))
    return out


# -- writing -----------------------------------------------------------------

def _dataset(group, name: str, shape: tuple, dtype):
    """A contiguous dataset whose space is allocated now (and not filled),
    so that writing it later touches raw data only."""
    h5py = _h5py()
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
    dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
    space = h5py.h5s.create_simple(tuple(int(s) for s in shape))
    tid = h5py.h5t.py_create(np.dtype(dtype), logical=True)
    return h5py.Dataset(h5py.h5d.create(group.id, name.encode(), tid, space, dcpl=dcpl))


def _create(path: Path, run, chunk_frames: int, earlier=None) -> None:
    """Lays out the file of `run`; `earlier`, a finished FileResult this run
    extends, gives the frames held before the run's own."""
    h5py = _h5py()
    from . import __version__
    m, s, tl = run.model, run.settings, run.timeline
    frames = run.j1 - run.j0
    held = 0 if earlier is None else earlier.frames
    with h5py.File(path, "w", libver="earliest") as f:
        h = f.create_group("h5md")
        h.attrs["version"] = np.array([1, 1], dtype=np.int32)
        h.create_group("author").attrs["name"] = os.environ.get("USER", "velmara user")
        creator = h.create_group("creator")
        creator.attrs["name"] = "velmara"
        creator.attrs["version"] = __version__
        group = f.create_group("particles/all")
        box = group.create_group("box")
        box.attrs["dimension"] = np.int32(3)
        box.attrs["boundary"] = np.array([b"none"] * 3)
        if math.isfinite(s.box):
            box.create_dataset("edges", data=np.full(3, 2.0 * s.box))
        steps = np.arange(run.j0, run.j1, dtype=np.int64) * tl.every + tl.warmup
        times = run.times(run.j0, run.j1)
        if earlier is not None:
            steps = np.concatenate([earlier.file["particles/all/position/step"][...], steps])
            times = np.concatenate([earlier.times, times])
        for name in ("position", "velocity"):
            element = group.create_group(name)
            _dataset(element, "value", (held + frames, m.n, 3), np.float64)
            if name == "position":
                element.create_dataset("step", data=steps)
                element.create_dataset("time", data=times)
            else:
                element["step"] = group["position/step"]
                element["time"] = group["position/time"]
        group.create_dataset("mass", data=m.masses)
        group.create_dataset("pinned", data=m.pinned.astype(np.uint8))
        springs = f.create_group("connectivity").create_dataset("springs", data=m.springs)
        springs.attrs["particles_group"] = group.ref

        v = f.create_group("velmara")
        v.attrs["format"] = FORMAT
        v.attrs["format_version"] = np.int32(FORMAT_VERSION)
        v.attrs["velmara_version"] = __version__
        v.attrs["settings"] = json.dumps(s.as_dict())
        v.attrs["frames"] = np.int64(frames)
        v.attrs["first_frame"] = np.int64(run.j0)
        v.attrs["chunk_frames"] = np.int64(chunk_frames)
        _velocity_elements(f, run, held + frames)
        if earlier is not None:
            _hold_earlier(f, earlier)
        model = v.create_group("model")
        for name in _MODEL_ARRAYS:
            model.create_dataset(name, data=getattr(m, name))
        drivers = v.create_group("drivers")
        for name in _DRIVER_FIELDS:
            drivers.create_dataset(name, data=m.driver_arrays[name])
        drivers.attrs["cycles_given"] = np.array([d.cycles is not None for d in m.drivers],
                                                 dtype=np.uint8)
        check = v.create_group("checkpoint")
        for slot in ("slot0", "slot1"):
            for name in ("position", "velocity"):
                _dataset(check, f"{slot}_{name}", (m.n, 3), np.float64)
        commit = _dataset(check, "commit", (2, 5), np.int64)
        # The first frame that is not finite, once a chunk has found one.
        _dataset(check, "first_nonfinite", (1,), np.int64)[...] = -1
        # Generation 0: nothing done yet, the run starts from its beginning
        # (step -1 marks a fresh start) or from the state it continues.
        if run.start is not None:
            check["slot0_position"][...] = run.start.positions
            check["slot0_velocity"][...] = run.start.velocities
        commit[...] = np.array([_record(0, 0, run.start.step if run.start else -1),
                                _record(-1, 0, -1)])


def _velocity_elements(f, run, frames: int) -> None:
    """Says when each velocity is; a leapfrog run also keeps the velocities
    it carries, half a step behind, as `half_step_velocity`."""
    group = f["particles/all"]
    velocity = group["velocity"]
    velocity.attrs["time_offset"] = 0.0
    velocity.attrs["description"] = "velocity at the frame's time"
    recorded = "velocity"
    if run.settings.integrator in STAGGERED:
        velocity.attrs["description"] = (
            "velocity at the frame's time, worked out from the frame's positions and "
            "half_step_velocity (the second half of the leapfrog's kick)")
        half = group.create_group("half_step_velocity")
        _dataset(half, "value", (frames, run.model.n, 3), np.float64)
        half["step"] = group["position/step"]
        half["time"] = group["position/time"]
        half.attrs["time_offset"] = -0.5 * run.settings.dt
        half.attrs["description"] = (
            "velocity half a step (dt/2) before the frame's time, as the leapfrog integrator "
            "carries it: a run continues exactly from these")
        recorded = "half_step_velocity"
    f["velmara"].attrs["recorded_velocity"] = recorded


def _recorded_velocity(f) -> str:
    """The element holding the velocities as the run recorded them."""
    name = f["velmara"].attrs.get("recorded_velocity", "velocity")
    return f"particles/all/{name}/value"


def _hold_earlier(f, earlier) -> None:
    """Copies the frames of the finished run `earlier` (a FileResult) to
    the start of the new file, a bounded block at a time, and notes how many
    frames and steps came before this run."""
    v = f["velmara"]
    held = earlier.frames
    v.attrs["earlier_frames"] = np.int64(held)
    v.attrs["earlier_start_step"] = np.int64(earlier.settings.start_step)
    batch = max(1, (8 * 2**20) // max(24 * earlier.n, 1))
    old, new = earlier.file, f
    pairs = [("particles/all/position/value", "particles/all/position/value"),
             (_recorded_velocity(old), _recorded_velocity(new))]
    if _recorded_velocity(new) != "particles/all/velocity/value":
        # A leapfrog run's velocities at the frames' time: as the old file
        # holds them, or (a file of version 1) worked out here.
        levelled = _recorded_velocity(old) != "particles/all/velocity/value"
        pairs.append(("particles/all/velocity/value" if levelled else None,
                      "particles/all/velocity/value"))
    for a in range(0, held, batch):
        b = min(held, a + batch)
        for source, target in pairs:
            new[target][a:b] = (earlier.frame_velocities(range(a, b)) if source is None
                                else old[source][a:b])
    if earlier.first_nonfinite_frame is not None:
        v["checkpoint/first_nonfinite"][0] = earlier.first_nonfinite_frame


def _record(generation: int, chunks: int, step: int, version: int = FORMAT_VERSION) -> list:
    body = [generation, chunks, step, version]
    crc = zlib.crc32(struct.pack("<4q", *body))
    return body + [crc]


def _valid(row) -> bool:
    body = [int(x) for x in row[:4]]
    return int(row[4]) == zlib.crc32(struct.pack("<4q", *body)) and body[0] >= 0


class _Writer:
    """Appends chunks to an open run file."""

    def __init__(self, f, run):
        self.f, self.run = f, run
        self.position = f["particles/all/position/value"]
        self.velocity = f["particles/all/velocity/value"]
        recorded = _recorded_velocity(f)
        # Files of version 1 and other integrators' runs hold one velocity.
        self.half_step = None if recorded.endswith("/velocity/value") else f[recorded]
        self.held = int(f["velmara"].attrs.get("earlier_frames", 0))
        self.version = int(f["velmara"].attrs["format_version"])
        self.check = f["velmara/checkpoint"]
        self.commit = self.check["commit"]

    def frames(self, block: np.ndarray, count: int, at: int) -> None:
        at += self.held  # the frames of the run this one extends come first
        nonfinite = self.check["first_nonfinite"]
        if nonfinite[0] < 0 or nonfinite[0] >= at:  # a resumed chunk looks again
            first = _first_nonfinite(block[:, :count])
            nonfinite[0] = -1 if first is None else at + first
        n = block.shape[2]
        # Pack 8 MiB at a time; 2 MiB where the velocities are brought to the
        # frames' time, whose force pass takes some times the frames' size.
        size = 8 * 2**20 if self.half_step is None else 2 * 2**20
        batch = max(1, size // max(24 * n, 1))
        for a in range(0, count, batch):
            b = min(count, a + batch)
            self.position[at + a:at + b] = block[0:3, a:b, :].transpose(1, 2, 0)
            v = block[3:6, a:b, :].transpose(1, 2, 0)
            if self.half_step is None:
                self.velocity[at + a:at + b] = v
            else:
                self.half_step[at + a:at + b] = v
                self.velocity[at + a:at + b] = level_velocities(
                    self.run.model, self.run.settings, block[0:3, a:b, :],
                    block[3:6, a:b, :]).transpose(1, 2, 0)
        self.f.flush()

    def checkpoint(self, generation: int, chunks: int, state: FinalState) -> None:
        slot = f"slot{generation % 2}"
        self.check[f"{slot}_position"][...] = state.positions
        self.check[f"{slot}_velocity"][...] = state.velocities
        self.f.flush()
        self.commit[generation % 2] = _record(generation, chunks, state.step, self.version)
        self.f.flush()


# -- reading -----------------------------------------------------------------

def _open(path: Path, mode: str = "r"):
    h5py = _h5py()
    if not path.exists():
        raise FileNotFoundError(f"{path}: no such file")
    with open(path, "rb") as raw:
        head = raw.read(8)
    if head != b"\x89HDF\r\n\x1a\n":
        raise RunFileError(f"{path}: not an HDF5 file, so not a velmara run")
    try:
        return h5py.File(path, mode)
    except OSError as err:
        text = str(err)
        if "truncated" in text:
            raise RunFileError(f"{path}: the file is truncated (HDF5: {text})") from None
        raise RunFileError(f"{path}: HDF5 cannot open it ({text})") from None


class _Saved:
    """What a run file says about its run, checked; the model and the state
    are read only when asked for, while the file is open."""

    def __init__(self, path: Path, f):
        self.path = path
        v = f.get("velmara")
        if v is None or v.attrs.get("format") != FORMAT:
            raise RunFileError(f"{path}: not a velmara run file (no /velmara group of format "
                               f"{FORMAT!r})")
        version = int(v.attrs.get("format_version", -1))
        if version not in _READS:
            raise RunFileError(f"{path}: written in run-file format version {version} (by velmara "
                               f"{v.attrs.get('velmara_version', '?')}); this velmara reads "
                               f"versions {', '.join(map(str, _READS))}")
        try:
            self.settings = json.loads(v.attrs["settings"])
            self.frames = int(v.attrs["frames"])
            self.first_frame = int(v.attrs["first_frame"])
            self.chunk_frames = int(v.attrs["chunk_frames"])
            rows = v["checkpoint/commit"][...]
            for where in [f"model/{name}" for name in _MODEL_ARRAYS] + [
                    f"drivers/{name}" for name in _DRIVER_FIELDS] + [
                    f"checkpoint/slot{k}_{name}" for k in (0, 1) for name in ("position", "velocity")
            ] + ["checkpoint/first_nonfinite"]:
                if where not in v:
                    raise KeyError(f"no /velmara/{where}")
        except (KeyError, OSError, ValueError, TypeError) as err:
            raise RunFileError(f"{path}: a velmara run file with missing or damaged parts "
                               f"({err})") from None
        self._group = v
        good = [row for row in rows if _valid(row)]
        if not good:
            raise RunFileError(f"{path}: no valid checkpoint record; the file is damaged")
        best = max(good, key=lambda row: int(row[0]))
        self.generation, self.chunks, self.step = (int(x) for x in best[:3])

    def model(self) -> Model:
        v = self._group
        m = {name: v["model"][name][...] for name in _MODEL_ARRAYS}
        d = {name: v["drivers"][name][...] for name in _DRIVER_FIELDS}
        given = v["drivers"].attrs["cycles_given"]
        drivers = tuple(
            Driver(node=int(d["node"][i]), amplitude=d["amplitude"][i],
                   frequency=d["frequency"][i], phase=d["phase"][i], offset=d["offset"][i],
                   cycles=float(d["cycles"][i]) if given[i] else None)
            for i in range(len(d["node"])))
        return Model(m["positions"], m["velocities"], m["masses"], m["pinned"], m["springs"],
                     m["stiffness"], m["rest_length"], drivers)

    def state(self):
        """The committed state to go on from, or None for a fresh start."""
        if self.step < 0:
            return None
        slot = self.generation % 2
        position = self._group[f"checkpoint/slot{slot}_position"][...]
        velocity = self._group[f"checkpoint/slot{slot}_velocity"][...]
        dt = Settings(**_settings(self.settings)).dt
        return FinalState(position, velocity, float(self.step) * dt, self.step)


def _settings(s: dict) -> dict:
    s = dict(s)
    for key in ("gravity", "damping"):
        if s.get(key) is not None:
            s[key] = tuple(s[key])
    return s


class _FileFrames:
    """(frames, n, 3) frames read from a dataset on demand."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.shape, self.dtype, self.ndim = dataset.shape, dataset.dtype, 3

    def __len__(self):
        return self.shape[0]

    def __getitem__(self, key):
        first = key[0] if isinstance(key, tuple) else key
        rest = key[1:] if isinstance(key, tuple) else ()
        if isinstance(first, (int, np.integer)):
            f = int(first)
            if f < 0:
                f += self.shape[0]
            if not 0 <= f < self.shape[0]:
                raise IndexError(f"frame {first} is outside 0..{self.shape[0] - 1}")
            return self.dataset[f][rest] if rest else self.dataset[f]
        if isinstance(first, slice) and (first.step is None or first.step > 0):
            a, b, step = first.indices(self.shape[0])
            out = self.dataset[a:b][::step] if b > a else np.empty((0,) + self.shape[1:])
            return out[(slice(None),) + rest] if rest else out
        return np.asarray(self)[key]

    def __array__(self, dtype=None):
        a = self.dataset[...]
        return a if dtype is None else a.astype(dtype)


def open_run(path, model: Model | None = None) -> "Result":
    """A finished run file as a Result whose frames are read on demand
    (`model`: the run's model, if at hand, instead of reading it back)."""
    path = Path(path)
    f = _open(path)
    try:
        saved = _Saved(path, f)
        saved.model_ = model if model is not None else saved.model()
    except BaseException:
        f.close()
        raise
    if saved.chunks == 0 and saved.frames or saved.step != Settings(
            **_settings(saved.settings)).start_step + saved.settings["steps"]:
        f.close()
        raise RunFileError(f"{path}: the run is not finished (step {saved.step}); resume it")
    return FileResult(f, saved)


def _whole_run(settings: Settings, v) -> Settings:
    """The settings of the whole run a file holds: those of its last
    stretch, which an extended file records, from the first step of the run
    it extends."""
    if "earlier_start_step" not in v.attrs:
        return settings
    first = int(v.attrs["earlier_start_step"])
    return Settings(**dict(settings.as_dict(), start_step=first,
                           steps=settings.start_step + settings.steps - first))


class FileResult(Result):
    """A Result whose frames stay in their HDF5 file until read."""

    def __init__(self, f, saved):
        self.file = f
        group = f["particles/all"]
        self.model = saved.model_
        self.settings = _whole_run(Settings(**_settings(saved.settings)), f["velmara"])
        self.times = group["position/time"][...]
        self.positions = _FileFrames(group["position/value"])
        # The velocities as recorded, as a Result holds them (a leapfrog's
        # half a step behind): what frame_velocities, continuation and the
        # viewer start from.
        self.velocities = _FileFrames(f[_recorded_velocity(f)])
        self.final = saved.state()
        held = int(f["velmara"].attrs.get("earlier_frames", 0))
        self._frames, self._n = held + saved.frames, self.model.n
        first = int(f["velmara/checkpoint/first_nonfinite"][0])
        self.first_nonfinite_frame = None if first < 0 else first
        self.first_nonfinite_time = None if first < 0 else float(self.times[first])

    @property
    def frames(self) -> int:
        return self._frames

    @property
    def n(self) -> int:
        return self._n

    @property
    def state(self) -> np.ndarray:
        """All frames as one (6, frames, n) block, read now."""
        p, v = np.asarray(self.positions), np.asarray(self.velocities)
        return np.concatenate([p.transpose(2, 0, 1), v.transpose(2, 0, 1)])

    def energies(self) -> dict:
        return Result(self.model, self.state, self.times, self.settings).energies()

    def close(self):
        self.file.close()


# -- running -----------------------------------------------------------------

def stream(run, out, *, overwrite: bool = False, chunk_frames: int | None = None):
    """Runs a prepared run into the HDF5 file `out`; see simulate(out=...)."""
    from . import _check
    path = Path(out)
    if path.suffix == ".part":
        raise ValueError(f"out must be the finished file's name, not a .part name: {path}")
    part = _part(path)
    if not overwrite:
        if path.exists():
            raise FileExistsError(f"{path} exists; pass overwrite=True (--force) to replace it")
        if part.exists():
            raise FileExistsError(f"{part} holds an unfinished run: finish it with "
                                  f"velmara.resume({str(part)!r}), or pass overwrite=True "
                                  "(--force) to start again")
    if chunk_frames is None:
        chunk_frames = default_chunk_frames(run.model.n)
    chunk_frames = _check.integer("chunk_frames", chunk_frames, minimum=1)
    # The new file is laid out under a temporary name and appears as .part
    # only when whole.
    with _atomic.atomic_path(part) as tmp:
        _create(tmp, run, chunk_frames)
    if overwrite:
        path.unlink(missing_ok=True)  # the old file must not pass for this run's
    return _go_on(part, run, progress=run.progress)


def resume(path, *, progress=True, library: str | None = None, steps: int | None = None):
    """Finishes a run streamed to `path` (its .part file, or the finished
    name with the .part file beside it) and returns its Result. A finished
    file is returned as it is. A file that is not a velmara run, of another
    format version, truncated or damaged raises RunFileError naming the file
    and the fault, and is left as it was.

    steps: run the finished run (finished first if need be) this many steps
    further, into the same file: its frames, times and final state are then
    those of one run of all the steps, as `simulate(..., start=result)` goes
    on. The longer run streams to `<path>.part` beside the old file, which it
    replaces when it is finished; an interrupted extension is resumed like
    any run."""
    from .run import INTEGRATORS, _Run
    from ._lib import load_library
    path = Path(path)
    if steps is not None:
        from . import _check
        steps = _check.integer("steps", steps, minimum=0)
        done = resume(path, progress=progress, library=library)
        finished = Path(done.file.filename)
        done.close()
        return _extend(finished, steps, progress=progress, library=library)
    # The .part beside a finished file is the run that extends it.
    if path.suffix != ".part" and _part(path).exists():
        path = _part(path)
    with _open(path) as f:
        saved = _Saved(path, f)
        if path.suffix == ".part":
            model, start = saved.model(), saved.state()
    settings = Settings(**_settings(saved.settings))
    if path.suffix != ".part":
        return open_run(path)
    lib_name = library if library is not None else (
        settings.library if os.path.exists(settings.library) else "velmara")
    lib = load_library(lib_name)
    tl = Timeline(lib, model, dt=settings.dt, warmup=settings.warmup,
                  every=settings.save_every, code=INTEGRATORS[settings.integrator],
                  gravity=settings.gravity, damping=settings.damping, box=settings.box)
    # A continued run goes on from a state, never afresh; which state is the
    # committed one's business (_go_on reads it), so the latest stands in here.
    run = _Run(lib, model, settings, tl, start if settings.start_step else None, saved.first_frame,
               saved.first_frame + saved.frames, progress)
    return _go_on(path, run, progress=progress)


def _extend(path: Path, steps: int, *, progress, library) -> "FileResult":
    """Runs the finished run file `path` `steps` steps further (see resume)."""
    from .run import _prepare
    old = open_run(path)
    try:
        s = old.settings
        run = _prepare(old.model, dt=s.dt, steps=steps, save_every=s.save_every,
                       integrator=s.integrator, gravity=s.gravity, damping=s.damping, box=s.box,
                       library=library if library is not None else "velmara",
                       progress=progress, start=old)
        part = _part(path)
        # In the chunks the run was streamed in.
        chunk_frames = int(old.file["velmara"].attrs["chunk_frames"])
        with _atomic.atomic_path(part) as tmp:
            _create(tmp, run, chunk_frames, earlier=old)
    finally:
        old.close()
    return _go_on(part, run, progress=progress)


def _go_on(part: Path, run, progress):
    """Runs the chunks that `part` does not yet hold, then renames it."""
    from . import _progress
    h5py = _h5py()
    with _open(part) as f:
        saved = _Saved(part, f)
        state = saved.state()
    chunks = _chunks(run, saved.chunk_frames)
    done_chunks, generation = saved.chunks, saved.generation
    frames_in_chunk = max((b - a for a, b, _ in chunks), default=0)
    block = SharedBlock((6, frames_in_chunk + 1, run.model.n))
    reporter = _progress.reporter(progress, run.recorded)
    complete = False
    try:
        for c in range(done_chunks, len(chunks)):
            j0, j1, g1 = chunks[c]
            gen = segment(run.timeline, state, j0, j1, g1, block,
                          steps_before=max((state.step if state else 0) - max(
                              run.first_step, run.settings.warmup), 0))
            state = run.run_calls(gen, reporter)
            # Open only between calls: a forked library process never holds
            # the file (or its lock), and each close leaves it whole on disk.
            with h5py.File(part, "r+") as f:
                writer = _Writer(f, run)
                writer.frames(block.array, j1 - j0, j0 - run.j0)
                generation += 1
                writer.checkpoint(generation, c + 1, state)
        complete = True
    except KeyboardInterrupt:
        raise KeyboardInterrupt(f"interrupted; {part} holds the chunks done so far: "
                                f"`{command_name()} resume {part}` finishes the run") from None
    finally:
        if reporter:
            reporter.close(complete=complete)
    final = _final_name(part)
    os.replace(part, final)
    return open_run(final, run.model)
