"""Runs streamed to HDF5 (H5MD layout) chunk by chunk, and resumed after a crash.

The file, readable by any HDF5 or H5MD tool::

    /h5md                         version 1.1, author, creator
    /particles/all/box            dimension 3, boundary per axis: "none" (walls) or
                                  "periodic"; edges (2 box on each axis)
    /particles/all/position       value (frames, n, 3), step (frames,), time (frames,)
    /particles/all/velocity       value (frames, n, 3), step and time (links to position's):
                                  the velocities at the frames' times
    /particles/all/half_step_velocity   (leapfrog runs) the same, but the velocities as
                                  the integrator carries them, half a step (dt/2) before
                                  the frames' times
    /particles/all/mass           (n,)
    /particles/all/pinned         (n, 3) flags, 1 where that axis is pinned
    /particles/all/image          (runs with periodic axes) value (frames, n, 3) int32
                                  image counts, step and time (links to position's): the
                                  unwrapped position is position + image * edges
    /connectivity/springs         (m, 2) particle indices; particles_group -> /particles/all
    /observables/<term>_energy    value (frames,), step and time (links to position's): each
                                  energy term of ENERGY_TERMS per frame (kinetic, spring,
                                  gravity, contact, external) and total_energy, as
                                  Result.energies gives them (files made before they were
                                  written have none; their energies are worked out)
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
into one of two checkpoint slots, the one not in use, and once both are on
the disk a commit record (generation, chunk count, step and a CRC, in one of
two rows) makes them current. A kill at any moment leaves the file readable
with the last committed chunk; frames beyond it are not counted and are
written again on resume.

One writer, any readers. A run holds its file for its whole length: a lock
on `<out>.lock` (a second writer on the same name is refused at once, naming
the process that holds it) and one descriptor that every write goes
through, at the datasets' own offsets; HDF5 itself only ever reads the file
while the run goes on. Any HDF5 tool may open it meanwhile and sees the
committed chunks, and `open_run` of the .part gives them as a Result.

Files are untrusted. Everything read from a run file is checked against the
file itself before anything is allocated or run (see _Saved), and the
library that finishes a run is named, never loaded from a path the file
gives. A full disk ends the run with one line (DiskFullError) and the file
as its last commit left it; the room a run needs is checked before it
starts where the file system can tell.

While it runs the file is `<out>.part`; it is renamed to `<out>` when the
run ends and the finished file reads back as finished. Memory, however long
the run: one chunk of frames in memory (shared with the library's process
on the deliverables; on the second call each chunk is one call in this
process, from the last checkpoint's state on the run's clock) (`chunk_frames` frames of 48 bytes per particle, about 64 MiB by default),
up to 8 MiB of frames being packed for the file (for the leapfrog, 2 MiB and
some 20 MiB of work bringing their velocities to the frames' time), and a
few single frames (states).
"""
from __future__ import annotations

import contextlib
import dataclasses
import errno
import fcntl
import json
import math
import os
import struct
import threading
import zlib
from pathlib import Path

import numpy as np

from ..files import _atomic
from ..simulation import _check, _integrators
from .._version import __version__
from ..cli._invocation import command_name
from ._child import SharedBlock
from ..simulation._lib import ENERGY_TERMS, deliverable
from ..simulation._calls import FinalState, Timeline, segment
from ..simulation._prepared import PreparedRun, prepare
from ..simulation.model import ARRAYS, DRIVER_ARRAYS, Model, drivers_from_arrays
from ..simulation.result import (RUN_SETTINGS, Result, Settings, checked_settings,
                                 continued_settings, energy_table, first_nonfinite,
                                 frame_count, level_velocities)

__all__ = ["stream", "resume", "open_run", "FORMAT", "FORMAT_VERSION", "RunFileError",
           "RunBusyError", "DiskFullError"]

#: The `format` attribute of /velmara: the file is a velmara run.
FORMAT = "velmara run"
#: The layout version written; files of version 1 are read as well.
FORMAT_VERSION = 2
_READS = (1, 2)  # version 1: `velocity` holds the recorded velocities
_VELOCITIES = ("velocity", "half_step_velocity")  # what recorded_velocity may name
CHUNK_BYTES = 64 * 2**20
# What a run file's name may end in.
SUFFIXES = (".h5", ".hdf5", ".h5md")
_AXES = ("x", "y", "z", "vx", "vy", "vz")
# H5MD observables: each energy term per frame, and their total.
_OBSERVABLES = tuple(f"{term}_energy" for term in ENERGY_TERMS + ("total",))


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


class _Layout:
    """Where a run's frames and chunks lie on its global clock, from its
    settings alone: frames first_frame..end_frame-1, global steps first_step..last_step, and
    chunk k's (first frame, end frame, end step), each computed when asked
    for (a run of many short chunks needs no list of them).

    Chunks of `chunk_frames` frames come first; a chunk ends at the next
    frame's step, the last one with frames `chunk_frames` intervals after its
    last frame (or at the run's end). Then chunks without frames, each
    `chunk_frames` intervals long, carry the run to its last step; a run with
    no frames has at least one, and a fresh start's first never stops inside
    its warm-up."""

    def __init__(self, *, first_frame, end_frame, first_step, last_step, warmup, every, fresh,
                 chunk_frames):
        self.first_frame, self.end_frame, self.first_step, self.last_step = first_frame, end_frame, first_step, last_step
        self.warmup, self.every, self.chunk_frames = warmup, every, chunk_frames
        self.frames = end_frame - first_frame
        self.span = chunk_frames * every
        self.framed = -(-self.frames // chunk_frames)
        if self.framed:
            self._hop_from = self._framed_chunk(self.framed - 1)[2]
            hops = 0
        else:
            g = min(last_step, first_step + self.span)
            if fresh:
                g = min(last_step, max(g, warmup))
            self._hop_from, hops = g, 1
        if self._hop_from < last_step:
            hops += -(-(last_step - self._hop_from) // self.span)
        self.count = self.framed + hops

    @classmethod
    def of_settings(cls, s, chunk_frames: int) -> "_Layout":
        every, start = abs(s.save_every), s.start_step
        first_frame = 0 if start <= s.warmup else -(-(start - s.warmup) // every)
        end_frame = max(first_frame, frame_count(start + s.steps, s.warmup, s.save_every))
        if s.max_frames is not None:
            end_frame = min(end_frame, first_frame + s.max_frames)
        return cls(first_frame=first_frame, end_frame=end_frame, first_step=start,
                   last_step=start + s.steps, warmup=s.warmup,
                   every=every, fresh=start == 0, chunk_frames=chunk_frames)

    def step_of(self, j: int) -> int:
        return self.warmup + j * self.every

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, k: int) -> tuple:
        if not 0 <= k < self.count:
            raise IndexError(f"chunk {k} is outside 0..{self.count - 1}")
        if k < self.framed:
            return self._framed_chunk(k)
        h = k - self.framed
        if self.framed:
            return self.end_frame, self.end_frame, min(self.last_step,
                                                       self._hop_from + (h + 1) * self.span)
        return self.end_frame, self.end_frame, min(self.last_step, self._hop_from + h * self.span)

    def _framed_chunk(self, k: int) -> tuple:
        j = self.first_frame + k * self.chunk_frames
        end = min(j + self.chunk_frames, self.end_frame)
        g = self.step_of(end) if end < self.end_frame else min(self.last_step,
                                                       self.step_of(end - 1) + self.span)
        return j, end, g

    def frames_done(self, chunks: int) -> int:
        """How many frames the first `chunks` chunks hold."""
        return min(chunks * self.chunk_frames, self.frames)

    def step_after(self, chunks: int) -> int:
        return self[chunks - 1][2]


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
    m, s, timeline = run.model, run.settings, run.timeline
    frames = run.end_frame - run.first_frame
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
        box.attrs["boundary"] = np.array([b"periodic" if a in s.periodic else b"none"
                                          for a in "xyz"])
        if math.isfinite(s.box):
            box.create_dataset("edges", data=np.full(3, 2.0 * s.box))
        steps = np.arange(run.first_frame, run.end_frame,
                          dtype=np.int64) * timeline.every + timeline.warmup
        times = run.times(run.first_frame, run.end_frame)
        if earlier is not None:
            steps = np.concatenate([earlier.file["particles/all/position/step"][:held], steps])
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
        if s.periodic:
            image = group.create_group("image")
            _dataset(image, "value", (held + frames, m.n, 3), np.int32)
            image["step"] = group["position/step"]
            image["time"] = group["position/time"]
        observables = f.create_group("observables")
        for name in _OBSERVABLES:
            element = observables.create_group(name)
            _dataset(element, "value", (held + frames,), np.float64)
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
        # The library by name only: a file never says which code to load.
        v.attrs["settings"] = json.dumps(dict(s.as_dict(), library=deliverable(s.library)))
        v.attrs["frames"] = np.int64(frames)
        v.attrs["first_frame"] = np.int64(run.first_frame)
        v.attrs["chunk_frames"] = np.int64(chunk_frames)
        if run.timeline.force is not None:
            # A function cannot be kept in a file, only said to be needed.
            v.attrs["force_function"] = _function_name(run.timeline.force)
        _velocity_elements(f, run, held + frames)
        if earlier is not None:
            _hold_earlier(f, earlier)
        model = v.create_group("model")
        for name, array in m.as_arrays().items():
            model.create_dataset(name, data=array)
        drivers = v.create_group("drivers")
        for name, array in m.driver_arrays.items():
            drivers.create_dataset(name, data=array)
        drivers.attrs["cycles_given"] = np.array([d.cycles is not None for d in m.drivers],
                                                 dtype=np.uint8)
        check = v.create_group("checkpoint")
        for slot in ("slot0", "slot1"):
            for name in ("position", "velocity"):
                _dataset(check, f"{slot}_{name}", (m.n, 3), np.float64)
            if s.periodic:
                _dataset(check, f"{slot}_image", (m.n, 3), np.int32)
        commit = _dataset(check, "commit", (2, 5), np.int64)
        # The first frame that is not finite, once a chunk has found one.
        # (The run it extends may have found one already.)
        first = None if earlier is None else earlier.first_nonfinite_frame
        _dataset(check, "first_nonfinite", (1,), np.int64)[...] = -1 if first is None else first
        # Generation 0: nothing done yet, the run starts from its beginning
        # (step -1 marks a fresh start) or from the state it continues.
        if run.start is not None:
            check["slot0_position"][...] = run.start.positions
            check["slot0_velocity"][...] = run.start.velocities
            if s.periodic:
                check["slot0_image"][...] = run.start.images
        elif s.periodic:
            check["slot0_image"][...] = 0
        commit[...] = np.array([_record(0, 0, run.start.step if run.start else -1),
                                _record(-1, 0, -1)])


def _function_name(force) -> str:
    name = getattr(force, "__qualname__", None) or type(force).__name__
    return f"{getattr(force, '__module__', None) or '?'}.{name}"[:200]


def _velocity_elements(f, run, frames: int) -> None:
    """Says when each velocity is; a leapfrog run also keeps the velocities
    it carries, half a step behind, as `half_step_velocity`."""
    group = f["particles/all"]
    velocity = group["velocity"]
    velocity.attrs["time_offset"] = 0.0
    velocity.attrs["description"] = "velocity at the frame's time"
    recorded = "velocity"
    if _integrators.TABLE[run.settings.integrator].staggered:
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
    """The element holding the velocities as the run recorded them, in a
    file this process is making (a file read back has it checked, as
    _Saved.recorded): one of _VELOCITIES."""
    name = f["velmara"].attrs["recorded_velocity"]
    if name not in _VELOCITIES:  # never a path a file makes up
        raise RunFileError(f"{f.filename}: /velmara recorded_velocity is {name!r}, not one of "
                           f"{', '.join(_VELOCITIES)}")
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
    recorded = f"particles/all/{earlier.recorded}/value"  # as its file was checked
    pairs = [("particles/all/position/value", "particles/all/position/value"),
             (recorded, _recorded_velocity(new))]
    if _recorded_velocity(new) != "particles/all/velocity/value":
        # A leapfrog run's velocities at the frames' time: as the old file
        # holds them, or (a file of version 1) worked out here.
        levelled = recorded != "particles/all/velocity/value"
        pairs.append(("particles/all/velocity/value" if levelled else None,
                      "particles/all/velocity/value"))
    if earlier.images is not None:
        pairs.append(("particles/all/image/value", "particles/all/image/value"))
    for a in range(0, held, batch):
        b = min(held, a + batch)
        for source, target in pairs:
            new[target][a:b] = (earlier.frame_velocities(range(a, b)) if source is None
                                else old[source][a:b])
        for name, values in zip(_OBSERVABLES, _energy_columns(earlier.energies_of(a, b))):
            new[f"observables/{name}/value"][a:b] = values


def _energy_columns(energies: dict) -> list:
    """Result.energies' terms and total, in the order of _OBSERVABLES."""
    return [energies[name[:-len("_energy")]] for name in _OBSERVABLES]


def _record(generation: int, chunks: int, step: int, version: int = FORMAT_VERSION) -> list:
    body = [generation, chunks, step, version]
    crc = zlib.crc32(struct.pack("<4q", *body))
    return body + [crc]


def _valid(row) -> bool:
    body = [int(x) for x in row[:4]]
    return int(row[4]) == zlib.crc32(struct.pack("<4q", *body)) and body[0] >= 0


class _Writer:
    """Writes a run's chunks into its file through one descriptor, held open
    for the whole run. Every write is raw bytes at a dataset's own place in
    the file (its contiguous storage, allocated when the file was made), so
    HDF5 never has the file open for writing while the run goes on: no
    metadata is touched, no HDF5 lock is taken, and readers (h5py, h5ls, the
    viewer) may open it at any time and see what the last commit vouches
    for. A write that fails (a full disk) fails here, as an OSError, with
    the file as the last commit left it."""

    def __init__(self, fd: int, saved: "_Saved", run):
        self.fd, self.run = fd, run
        self.at = saved.offsets
        self.first_nonfinite = saved.first_nonfinite
        self.held = saved.earlier_frames  # the frames of the run this one extends come first
        self.version = saved.version
        # Files of version 1 and other integrators' runs hold one velocity.
        self.half_step = "half_step_velocity" in self.at
        self.periodic = "image" in self.at
        # Files made before the energies were written hold none.
        self.observables = all(name in self.at for name in _OBSERVABLES)

    def _put(self, name: str, first: int, array: np.ndarray) -> None:
        """Writes `array` (C order, the dataset's dtype) from row `first` on."""
        data = memoryview(np.ascontiguousarray(array)).cast("B")
        if not len(data):
            return
        rows = array.shape[0] if array.ndim else 1
        offset = self.at[name] + first * (len(data) // max(rows, 1))
        while len(data):
            done = os.pwrite(self.fd, data, offset)
            data, offset = data[done:], offset + done

    def frames(self, block: np.ndarray, count: int, at: int, images=None,
               energies=None) -> None:
        """Writes `count` frames of `block` at frame `at` of the run, their
        image counts (periodic runs) and their energies: the engine's (a
        (frames, ENERGY_TERMS) block), else worked out from the frames."""
        at += self.held
        if self.periodic and count:
            self._put("image", at, images[:, :count, :].transpose(1, 2, 0))
        if self.observables and count:
            chunk = Result(self.run.model, block[:, :count], np.zeros(count), self.run.settings,
                           images=None if images is None else images[:, :count],
                           energies=None if energies is None else energies[:count])
            for name, values in zip(_OBSERVABLES, _energy_columns(chunk.energies())):
                self._put(name, at, np.ascontiguousarray(values, dtype=np.float64))
        if self.first_nonfinite < 0 or self.first_nonfinite >= at:  # a resumed chunk looks again
            first = first_nonfinite(block[:, :count])
            found = -1 if first is None else at + first
            if found != self.first_nonfinite:
                self.first_nonfinite = found
                self._put("first_nonfinite", 0, np.array([found], dtype=np.int64))
        n = block.shape[2]
        # Pack 8 MiB at a time; 2 MiB where the velocities are brought to the
        # frames' time, whose force pass takes some times the frames' size.
        size = 8 * 2**20 if not self.half_step else 2 * 2**20
        batch = max(1, size // max(24 * n, 1))
        for a in range(0, count, batch):
            b = min(count, a + batch)
            self._put("position", at + a, block[0:3, a:b, :].transpose(1, 2, 0))
            v = block[3:6, a:b, :].transpose(1, 2, 0)
            if not self.half_step:
                self._put("velocity", at + a, v)
            else:
                self._put("half_step_velocity", at + a, v)
                self._put("velocity", at + a, level_velocities(
                    self.run.model, self.run.settings, block[0:3, a:b, :],
                    block[3:6, a:b, :]).transpose(1, 2, 0))

    def checkpoint(self, chunks: int, state: FinalState) -> None:
        """Makes `chunks` chunks current: the state goes into the slot not in
        use, reaches the disk with the frames, and only then the commit
        record that points at it is written (a crash in between leaves the
        older record current)."""
        slot = chunks % 2
        self._put(f"slot{slot}_position", 0, np.asarray(state.positions, dtype=np.float64))
        self._put(f"slot{slot}_velocity", 0, np.asarray(state.velocities, dtype=np.float64))
        if self.periodic:
            self._put(f"slot{slot}_image", 0, np.asarray(state.images, dtype=np.int32))
        os.fdatasync(self.fd)
        self._put("commit", slot, np.array([_record(chunks, chunks, state.step, self.version)],
                                           dtype=np.int64))


# -- holding a run -----------------------------------------------------------

class RunBusyError(FileExistsError):
    """Another process (or this one) is streaming to the same run file."""


class DiskFullError(OSError):
    """The run's file system has no room for what the run still writes."""


_held: dict = {}
_held_guard = threading.Lock()


@contextlib.contextmanager
def _hold(final: Path):
    """Holds the run that ends as `final` for one writer: a POSIX lock on
    `<final>.lock` beside it, taken without waiting. A second writer on the
    same name (a rerun with --force while the first still runs, a second
    resume) is refused at once, with the process that holds it; the holder's
    forked library processes do not inherit the lock, and a killed holder's
    lock goes with it. The lock file is removed when the run lets go (a
    killed run leaves it behind, harmless and unlocked)."""
    lock = final.with_name(final.name + ".lock")
    key = os.path.join(os.path.realpath(lock.parent), lock.name)
    with _held_guard:
        if key in _held:
            # This process's own lock: POSIX locks do not stop their owner.
            raise RunBusyError(f"{final}: this process (pid {os.getpid()}) is already writing "
                               f"this run; one run writes a file at a time")
        while True:
            try:
                fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            except FileNotFoundError:
                raise FileNotFoundError(f"{final}: there is no folder {final.parent} to write "
                                        "the run in") from None
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as err:
                if err.errno not in (errno.EACCES, errno.EAGAIN):
                    os.close(fd)
                    raise
                holder = _lock_holder(fd)
                os.close(fd)
                raise RunBusyError(
                    f"{final}: {holder} is writing this run (it holds {lock}); a second "
                    "writer would corrupt it: wait for that run to end, or stop it") from None
            # The name may have been let go (and removed) between our open
            # and our lock: hold it only if it is still the lock file's.
            try:
                held = os.fstat(fd)
                named = os.stat(lock)
                same = (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino)
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        with contextlib.suppress(OSError):  # only a hint beside the lock (a full disk refuses it)
            os.ftruncate(fd, 0)
            os.write(fd, f"{os.getpid()}\n".encode())
        _held[key] = fd
    try:
        yield
    finally:
        with _held_guard:
            del _held[key]
            with contextlib.suppress(FileNotFoundError):
                os.unlink(lock)
            os.close(fd)


def _lock_holder(fd: int) -> str:
    """Which process holds the lock on fd's file, in words."""
    try:  # struct flock: l_type, l_whence, l_start, l_len, l_pid
        got = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
        kind, _, _, _, pid = struct.unpack("hhqqi4x", got)
        if kind != fcntl.F_UNLCK and pid > 0:
            return f"process {pid}"
    except (OSError, struct.error):
        pass
    try:
        text = os.pread(fd, 32, 0).decode("ascii").strip()
        if text.isdigit():
            return f"process {int(text)}"
    except (OSError, UnicodeDecodeError):
        pass
    return "another process"


def _mib(size: int) -> str:
    return f"{size / 2**20:.1f} MiB"


def _room(fd: int, folder: Path) -> tuple | None:
    """(bytes the file still has to be given, bytes free for it) where the
    file system can say, else None. The file's datasets are laid out at full
    size, but a sparse file system reserves nothing for them: what is still
    to be written is its size less what is allocated."""
    try:
        st = os.fstat(fd)
        fs = os.statvfs(folder)
    except OSError:
        return None
    if not fs.f_blocks or not hasattr(st, "st_blocks"):
        return None
    return max(0, st.st_size - 512 * st.st_blocks), fs.f_bavail * fs.f_frsize


# -- reading -----------------------------------------------------------------

def _open(path: Path):
    """`path` opened read-only by HDF5. A run is written by raw writes that
    never take HDF5's file lock (see _Writer), so this open, with HDF5's
    default locking as any other tool's, goes through while a run streams."""
    h5py = _h5py()
    if not path.exists():
        raise FileNotFoundError(f"{path}: no such file")
    with open(path, "rb") as raw:
        head = raw.read(8)
    if head != b"\x89HDF\r\n\x1a\n":
        raise RunFileError(f"{path}: not an HDF5 file, so not a velmara run")
    try:
        return h5py.File(path, "r")
    except OSError as err:
        text = str(err)
        if "truncated" in text:
            raise RunFileError(f"{path}: the file is truncated (HDF5: {text})") from None
        raise RunFileError(f"{path}: HDF5 cannot open it ({text})") from None


_SETTINGS = tuple(field.name for field in dataclasses.fields(Settings))
# Positions count to 2**53 and step counts to 2**62 without a rounding.
_LARGEST_STEP = 2**53


def _checked_settings(text) -> Settings:
    """A run file's settings, checked as simulate checks its arguments."""
    if not isinstance(text, str) or len(text) > 65536:
        raise ValueError("is not a JSON text of at most 64 KiB")
    try:
        s = json.loads(text)
    except ValueError as err:
        raise ValueError(f"is not valid JSON ({err})") from None
    except RecursionError:
        raise ValueError("nests deeper than JSON settings do") from None
    if not isinstance(s, dict):
        raise ValueError(f"must be a JSON object, got {type(s).__name__}")
    unknown = sorted(set(s) - set(_SETTINGS))
    if unknown:
        raise ValueError(f"has unknown key {unknown[0]!r}")
    # A setting added since files were first written (optional) may be absent.
    missing = [k for k in _SETTINGS if k not in s
               and not RUN_SETTINGS.get(k, {}).get("optional")]
    if missing:
        raise ValueError(f"has no {missing[0]!r}")
    c = checked_settings({name: s[name] for name in RUN_SETTINGS if name in s})
    from ..simulation.contacts import periodic_axes
    periodic_axes(c["periodic"], c["box"])
    if not isinstance(s["library"], str) or len(s["library"]) > 4096:
        raise TypeError(f"library must be a library's name, got {s['library']!r}")
    start = _check.integer("start_step", s["start_step"], minimum=0, maximum=_LARGEST_STEP)
    return Settings(**dict(c, start_step=start))


class _Saved:
    """What a run file says about its run, every field checked against the
    file itself before anything is allocated or run: the settings as
    simulate checks them, the frame count and first frame against what the
    settings give, each dataset's link, shape, dtype and storage against the
    layout (so that no dataset can ask for more memory than the file holds),
    the commit record against the chunks of the run and the frame times
    against the settings. The model and the state are read only when asked
    for, while the file is open.

    layout: the run's chunks (_Layout); chunks, step: what the current
    commit record says is done; finished: every chunk is done; offsets:
    where each dataset a run writes lies in the file; earlier_frames,
    earlier_start_step: the frames held before the run's own and the first
    step of the run they are of (an extended run; else 0 and the run's
    start); recorded: the velocity element the run continues from."""

    def __init__(self, path: Path, f):
        self.path = path
        try:
            v = f.get("velmara")
            kind = v.attrs.get("format") if isinstance(v, _h5py().Group) else None
            if not (isinstance(kind, str) and kind == FORMAT):
                raise RunFileError(f"{path}: not a velmara run file (no /velmara group of format "
                                   f"{FORMAT!r})")
            version = v.attrs.get("format_version", -1)
            if not (isinstance(version, (int, np.integer)) and version in _READS):
                raise RunFileError(f"{path}: written in run-file format version {version} (by "
                                   f"velmara {v.attrs.get('velmara_version', '?')}); this velmara "
                                   f"reads versions {', '.join(map(str, _READS))}")
            self.version = int(version)
            self._check(path, f, v)
        except RunFileError:
            raise
        except (KeyError, OSError, ValueError, TypeError, RuntimeError) as err:
            raise RunFileError(f"{path}: a velmara run file with missing or damaged parts "
                               f"({err})") from None
        self._group = v

    def _check(self, path, f, v):
        def bad(field, why):
            return RunFileError(f"{path}: {field} {why}")

        try:
            self.settings = _checked_settings(v.attrs.get("settings"))
        except (ValueError, TypeError) as err:
            raise bad("/velmara settings:", err) from None
        attrs = {}
        for name, least in (("chunk_frames", 1), ("frames", 0), ("first_frame", 0)):
            try:
                attrs[name] = _check.integer(f"/velmara {name}", v.attrs.get(name), minimum=least,
                                             maximum=_LARGEST_STEP)
            except (ValueError, TypeError) as err:
                raise RunFileError(f"{path}: {err}") from None
        self.chunk_frames, self.frames, self.first_frame = (
            attrs["chunk_frames"], attrs["frames"], attrs["first_frame"])
        start = self.settings.start_step
        # An extended run: frames of the run it goes on from come first.
        earlier = [name in v.attrs for name in ("earlier_frames", "earlier_start_step")]
        if any(earlier) and not all(earlier):
            raise bad("/velmara earlier_frames and earlier_start_step", "must be both there "
                      "(an extended run) or neither")
        self.earlier_frames, self.earlier_start_step = 0, start
        if all(earlier):
            try:
                self.earlier_frames = _check.integer(
                    "/velmara earlier_frames", v.attrs["earlier_frames"], minimum=0,
                    maximum=_LARGEST_STEP)
                self.earlier_start_step = _check.integer(
                    "/velmara earlier_start_step", v.attrs["earlier_start_step"], minimum=0,
                    maximum=_LARGEST_STEP)
            except (ValueError, TypeError) as err:
                raise RunFileError(f"{path}: {err}") from None
            if self.earlier_start_step > start:
                raise bad("/velmara earlier_start_step", f"is {self.earlier_start_step}, after "
                          f"step {start}, where the run it extends ended")
        # Which element holds the velocities as recorded: a name the layout
        # allows (never a path read from the file), the one of its integrator.
        if self.version == 1:
            recorded = "velocity"
        else:
            recorded = v.attrs.get("recorded_velocity")
            want = ("half_step_velocity" if _integrators.TABLE[self.settings.integrator].staggered
                    else "velocity")
            if not (isinstance(recorded, str) and recorded == want):
                raise bad("/velmara recorded_velocity", f"is {recorded!r}, where a "
                          f"{self.settings.integrator} run records {want!r}")
        self.recorded = recorded
        # The name of the force function the run was made with, if any (a
        # text the file gives: only ever shown, never looked up).
        named = v.attrs.get("force_function")
        if named is not None and not (isinstance(named, str) and len(named) <= 200):
            raise bad("/velmara force_function", "must be a function's name of at most 200 "
                      "characters")
        self.force_function = named
        layout = self.layout = _Layout.of_settings(self.settings, self.chunk_frames)
        if (self.frames, self.first_frame) != (layout.frames, layout.first_frame):
            raise bad("/velmara frames and first_frame",
                      f"are {self.frames} and {self.first_frame}, but its settings record frames "
                      f"{layout.first_frame}..{layout.end_frame - 1} ({layout.frames} frames)")

        size = f.id.get_filesize()
        first = _data(path, f, size, "velmara/model/positions", (None, 3), np.float64)
        n = first.shape[0]
        springs = _data(path, f, size, "velmara/model/springs", (None, 2), np.int32).shape[0]
        drivers = _data(path, f, size, "velmara/drivers/node", (None,), np.int32).shape[0]
        warmup = self.settings.warmup
        if drivers and 0 < start < warmup:  # as simulate(start=...) refuses it
            raise bad("/velmara settings:", f"start_step {start} lies inside the warm-up "
                                            f"({warmup} steps); with drivers a run continues "
                                            "only after its warm-up")
        sizes = {"n": n, "m": springs, "d": drivers}
        # An optional array, which older files lack, is read only where the file has it.
        self._model_arrays = [a.name for a in ARRAYS
                              if not (a.optional and a.name not in v["model"])]
        for group, arrays in (("model", [a for a in ARRAYS if a.name in self._model_arrays]),
                              ("drivers", DRIVER_ARRAYS)):
            for a in arrays:
                _data(path, f, size, f"velmara/{group}/{a.name}", (sizes[a.per], *a.row),
                      np.dtype(a.dtype))
        given = v["drivers"].attrs.get("cycles_given")
        if not (isinstance(given, np.ndarray) and given.shape == (drivers,)
                and given.dtype == np.uint8 and np.isin(given, (0, 1)).all()):
            raise bad("/velmara/drivers cycles_given", f"must be {drivers} flags of 0 or 1")
        self._given = given.astype(bool)

        held = self.earlier_frames
        frames = held + self.frames  # the rows of the frames' datasets
        written = {"position": ("particles/all/position/value", (frames, n, 3), np.float64),
                   "velocity": ("particles/all/velocity/value", (frames, n, 3), np.float64),
                   "commit": ("velmara/checkpoint/commit", (2, 5), np.int64),
                   "first_nonfinite": ("velmara/checkpoint/first_nonfinite", (1,), np.int64)}
        if recorded != "velocity":
            written[recorded] = (f"particles/all/{recorded}/value", (frames, n, 3), np.float64)
        if self.settings.periodic:
            written["image"] = ("particles/all/image/value", (frames, n, 3), np.int32)
        if "observables" in f:  # written since the energies were
            for name in _OBSERVABLES:
                written[name] = (f"observables/{name}/value", (frames,), np.float64)
        self.observables = "observables" in f
        for k in (0, 1):
            for name in ("position", "velocity"):
                written[f"slot{k}_{name}"] = (f"velmara/checkpoint/slot{k}_{name}", (n, 3),
                                              np.float64)
            if self.settings.periodic:
                written[f"slot{k}_image"] = (f"velmara/checkpoint/slot{k}_image", (n, 3),
                                             np.int32)
        self.offsets, regions = {}, []
        for key, (where, shape, dtype) in written.items():
            d = _data(path, f, size, where, shape, dtype, written=True)
            self.offsets[key] = d.id.get_offset() if d.nbytes else 0
            if d.nbytes:
                regions.append((self.offsets[key], self.offsets[key] + d.nbytes, where))
        regions.sort()
        for (_, end, one), (begin, _, other) in zip(regions, regions[1:]):
            if begin < end:
                raise bad(f"/{other}", f"overlaps /{one} in the file")
        if self.version > 1:
            offsets = (("velocity", 0.0), ("half_step_velocity", -0.5 * self.settings.dt))
            for name, offset in offsets:
                if name == "velocity" or recorded == name:
                    said = f[f"particles/all/{name}"].attrs.get("time_offset")
                    if not (isinstance(said, (float, np.floating)) and said == offset):
                        raise bad(f"/particles/all/{name} time_offset",
                                  f"is {said!r}, where the run's is {offset!r}")
        steps = _data(path, f, size, "particles/all/position/step", (frames,), np.int64)[...]
        own = np.arange(layout.first_frame, layout.end_frame,
                        dtype=np.int64) * layout.every + layout.warmup
        before = steps[:held]
        # The run extended: its frames on the same clock, in order, before this run's.
        if not (np.array_equal(steps[held:], own)
                and (before >= self.earlier_start_step).all() and (before < start).all()
                and (before >= layout.warmup).all()
                and ((before - layout.warmup) % layout.every == 0).all()
                and (np.diff(before) > 0).all()):
            raise bad("/particles/all/position/step", "does not hold the frame steps its "
                      "settings give" + (f" (with {held} frames before step {start})"
                                         if held else ""))
        times = _data(path, f, size, "particles/all/position/time", (frames,), np.float64)
        if not np.array_equal(times[...], steps.astype(np.float64) * self.settings.dt):
            raise bad("/particles/all/position/time", "does not hold the frame times its "
                      "settings give")

        rows = f[written["commit"][0]][...]
        good = [(k, row) for k, row in enumerate(rows) if _valid(row)]
        if not good:
            raise RunFileError(f"{path}: no valid checkpoint record; the file is damaged")
        k, best = max(good, key=lambda item: int(item[1][0]))
        self.generation, self.chunks, self.step = (int(x) for x in best[:3])
        record = f"/velmara/checkpoint/commit record {k}"
        if self.generation != self.chunks or k != self.chunks % 2:
            raise bad(record, f"(generation {self.generation}, {self.chunks} chunks) is not one "
                              "a run writes")
        if not 0 <= self.chunks <= layout.count:
            raise bad(record, f"counts {self.chunks} chunks done, but the run has "
                              f"{layout.count}")
        if self.chunks:
            expected = {layout.step_after(self.chunks)}
        else:  # nothing done: a fresh start, or the state the run continues from
            expected = {self.settings.start_step} if self.settings.start_step else {-1, 0}
        if self.step not in expected:
            raise bad(record, f"says step {self.step} after {self.chunks} chunks, where the "
                              f"run is at step {min(expected)}")
        self.finished = self.chunks == layout.count
        self.first_nonfinite = int(f[written["first_nonfinite"][0]][0])
        if not -1 <= self.first_nonfinite < frames:
            raise bad("/velmara/checkpoint/first_nonfinite",
                      f"is {self.first_nonfinite}, outside -1..{frames - 1}")

    @property
    def committed_frames(self) -> int:
        """The frames the file holds: those of the run it extends, if any,
        and this run's committed ones."""
        return self.earlier_frames + self.layout.frames_done(self.chunks)

    def whole_run(self) -> Settings:
        """The settings of the whole run the file holds: those of its last
        stretch, which an extended file records, from the first step of the
        run it extends."""
        s = self.settings
        if self.earlier_start_step == s.start_step:
            return s
        first = self.earlier_start_step
        return Settings(**dict(s.as_dict(), start_step=first,
                               steps=s.start_step + s.steps - first))

    def model(self) -> Model:
        v = self._group
        try:
            m = {name: v["model"][name][...] for name in self._model_arrays}
            d = {a.name: v["drivers"][a.name][...] for a in DRIVER_ARRAYS}
            # A driver stops after its cycles where the file says they were given.
            return Model.from_arrays(m, drivers_from_arrays(dict(d, finite=self._given)))
        except (ValueError, TypeError) as err:
            raise RunFileError(f"{self.path}: /velmara/model: {err}") from None
        except OSError as err:
            raise RunFileError(f"{self.path}: /velmara/model cannot be read ({err})") from None

    def state(self):
        """The committed state to go on from, or None for a fresh start."""
        if self.step < 0:
            return None
        slot = self.chunks % 2
        try:
            position = self._group[f"checkpoint/slot{slot}_position"][...]
            velocity = self._group[f"checkpoint/slot{slot}_velocity"][...]
            images = (self._group[f"checkpoint/slot{slot}_image"][...]
                      if self.settings.periodic else None)
        except OSError as err:
            raise RunFileError(f"{self.path}: /velmara/checkpoint cannot be read ({err})") from None
        return FinalState(position, velocity, float(self.step) * self.settings.dt, self.step,
                          images)


def _data(path: Path, f, size: int, where: str, shape: tuple, dtype, written: bool = False):
    """The dataset at `where`, checked before any of it is read: reached
    through hard links only (no link out to another file), of exactly
    `shape` (None: any length) and `dtype`, stored as the writer stores it
    (contiguous or compact, no filter, nothing outside the file) and inside
    the file. A dataset the run writes must be contiguous."""
    h5py = _h5py()
    node = f
    for name in where.split("/"):
        link = node.get(name, getlink=True) if isinstance(node, h5py.Group) else None
        if link is None:
            raise RunFileError(f"{path}: no /{where}")
        if not isinstance(link, h5py.HardLink):
            raise RunFileError(f"{path}: /{where} is a link ({type(link).__name__}), which a "
                               "run file never holds")
        node = node[name]
    if not isinstance(node, h5py.Dataset):
        raise RunFileError(f"{path}: /{where} is not a dataset")
    if node.dtype != np.dtype(dtype) or len(node.shape) != len(shape) or any(
            want is not None and want != got for want, got in zip(shape, node.shape)):
        want = "(" + ", ".join("any" if s is None else str(s) for s in shape) + (
            ",)" if len(shape) == 1 else ")")
        raise RunFileError(f"{path}: /{where} is {node.shape} {node.dtype}, where the run "
                           f"needs {want} {np.dtype(dtype)}")
    plist = node.id.get_create_plist()
    layouts = (h5py.h5d.CONTIGUOUS,) if written else (h5py.h5d.CONTIGUOUS, h5py.h5d.COMPACT)
    if plist.get_layout() not in layouts or plist.get_nfilters() or plist.get_external_count():
        raise RunFileError(f"{path}: /{where} is not stored as a run file stores it "
                           "(contiguous, unfiltered, inside the file)")
    if node.nbytes and plist.get_layout() == h5py.h5d.CONTIGUOUS:
        offset = node.id.get_offset()
        if offset is None or node.id.get_storage_size() < node.nbytes \
                or offset + node.nbytes > size:
            raise RunFileError(f"{path}: /{where} declares {node.nbytes} bytes that the file "
                               f"({size} bytes) does not hold")
    return node


class _FileFrames:
    """(frames, n, 3) frames read from a dataset on demand: the first
    `frames` of its rows (those a run has committed)."""

    def __init__(self, dataset, frames: int | None = None):
        self.dataset = dataset
        count = dataset.shape[0] if frames is None else frames
        self.shape, self.dtype, self.ndim = (count,) + dataset.shape[1:], dataset.dtype, 3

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
        a = self.dataset[:self.shape[0]]
        return a if dtype is None else a.astype(dtype)


def open_run(path, model: Model | None = None) -> "Result":
    """A run file as a Result whose frames are read on demand (`model`: the
    run's model, if at hand, instead of reading it back). A finished file
    gives the whole run; a .part file, a run still streaming or one that
    was interrupted, gives the frames committed so far (`finished` is then
    False), read while the run goes on."""
    path = Path(path)
    f = _open(path)
    try:
        saved = _Saved(path, f)
        if not saved.finished and path.suffix != ".part":
            raise RunFileError(f"{path}: the file records an unfinished run (step {saved.step} "
                               f"of {saved.layout.last_step}), and a run gets its final name "
                               "only when finished: the file was renamed or damaged")
        return FileResult(f, saved, model if model is not None else saved.model())
    except BaseException:
        f.close()
        raise


class FileResult(Result):
    """A Result whose frames stay in their HDF5 file until read."""

    def __init__(self, f, saved, model):
        self.file = f
        group = f["particles/all"]
        frames = saved.committed_frames
        self.model = model
        self.settings = saved.whole_run()
        self.finished = saved.finished
        self.times = group["position/time"][:frames]
        self.positions = _FileFrames(group["position/value"], frames)
        # The velocities as recorded, as a Result holds them (a leapfrog's
        # half a step behind): what frame_velocities, continuation and the
        # viewer start from.
        self.recorded = saved.recorded
        self.velocities = _FileFrames(group[f"{saved.recorded}/value"], frames)
        self.images = (_FileFrames(group["image/value"], frames) if self.settings.periodic
                       else None)
        self.final = saved.state()
        self._frames, self._n = frames, self.model.n
        self._observables = saved.observables
        self.force_function = saved.force_function  # its name, if the run had one
        first = saved.first_nonfinite
        self.first_nonfinite_frame = None if not 0 <= first < frames else first
        self.first_nonfinite_time = (None if self.first_nonfinite_frame is None
                                     else float(self.times[first]))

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

    @property
    def image_block(self) -> np.ndarray | None:
        """All frames' image counts as one (3, frames, n) block, read now."""
        return None if self.images is None else np.ascontiguousarray(
            np.asarray(self.images).transpose(2, 0, 1))

    @property
    def engine_energies(self):
        """The energy terms of the committed frames as the file holds them
        (/observables), read now; None for a file made before they were."""
        return None if not self._observables else self._energy_rows(0, self._frames)

    def _energy_rows(self, a: int, b: int) -> np.ndarray:
        return np.stack([self.file[f"observables/{term}_energy/value"][a:b]
                         for term in ENERGY_TERMS], axis=1)

    def energies(self) -> dict:
        if self._observables:
            return energy_table(self._energy_rows(0, self._frames))
        return Result(self.model, self.state, self.times, self.settings,
                      images=self.image_block).energies()

    def energies_of(self, a: int, b: int) -> dict:
        """Result.energies of frames a .. b - 1."""
        if self._observables:
            return energy_table(self._energy_rows(a, b))
        state = np.concatenate([np.asarray(self.positions[a:b]).transpose(2, 0, 1),
                                np.asarray(self.velocities[a:b]).transpose(2, 0, 1)])
        images = None if self.images is None else np.ascontiguousarray(
            np.asarray(self.images[a:b]).transpose(2, 0, 1))
        return Result(self.model, state, self.times[a:b], self.settings,
                      images=images).energies()

    def close(self):
        self.file.close()


# -- running -----------------------------------------------------------------

def stream(run, out, *, overwrite: bool = False, chunk_frames: int | None = None):
    """Runs a prepared run into the HDF5 file `out`; see simulate(out=...)."""
    path = Path(out)
    if path.suffix == ".part":
        raise ValueError(f"out must be the finished file's name, not a .part name: {path}")
    part = _part(path)
    if chunk_frames is None:
        chunk_frames = default_chunk_frames(run.model.n)
    chunk_frames = _check.integer("chunk_frames", chunk_frames, minimum=1)
    with _hold(path):
        if not overwrite:
            if path.exists():
                raise FileExistsError(f"{path} exists; pass overwrite=True (--force) to replace it")
            if part.exists():
                raise FileExistsError(f"{part} holds an unfinished run: finish it with "
                                      f"velmara.resume({str(part)!r}), or pass overwrite=True "
                                      "(--force) to start again")
        _lay_out(path, part, run, chunk_frames)
        if overwrite:
            path.unlink(missing_ok=True)  # the old file must not pass for this run's
        return _go_on(part, run, progress=run.progress)


def _lay_out(path: Path, part: Path, run, chunk_frames: int, earlier=None) -> None:
    """Makes the file `part` of the run that ends as `path` (see _create):
    laid out under a temporary name, it appears as `part` only when whole,
    and only if the disk has room for it."""
    with _atomic.atomic_path(part) as tmp:
        try:
            _create(tmp, run, chunk_frames, earlier)
        except OSError as err:
            if "No space left" in str(err) or getattr(err, "errno", None) == errno.ENOSPC:
                raise DiskFullError(f"{path}: the disk is full: the run's file cannot be "
                                    "laid out there; nothing was written") from None
            raise
        fd = os.open(tmp, os.O_RDONLY)
        try:
            room = _room(fd, path.parent)
        finally:
            os.close(fd)
        if room and room[0] > room[1]:
            raise DiskFullError(f"{path}: the run needs {_mib(room[0])} on the disk and "
                                f"{_mib(room[1])} are free there; nothing was written")


def resume(path, *, progress=True, library: str | None = None, steps: int | None = None,
           force=None):
    """Finishes a run streamed to `path` (its .part file, or the finished
    name with the .part file beside it) and returns its Result. A finished
    file is returned as it is. A file that is not a velmara run, of another
    format version, truncated, damaged or crafted raises RunFileError naming
    the file and the fault, and is left as it was.

    library: the library to finish the run with, by default the deliverable
    the file names ("velmara" or "velmara_plain", found as load_library
    finds it). The file's name for it must match: a file names the library
    that made it, it never says where to load one from.

    steps: run the finished run (finished first if need be) this many steps
    further, into the same file: its frames, times and final state are then
    those of one run of all the steps, as `simulate(..., start=result)` goes
    on. The longer run streams to `<path>.part` beside the old file, which it
    replaces when it is finished; an interrupted extension is resumed like
    any run.

    force: the force function a run was made with (simulate(..., force=));
    a file says that its run had one, by name, and cannot hold it, so such a
    run is resumed or extended only with it given again (and a run without
    one only without)."""
    path = Path(path)
    if steps is not None:
        steps = _check.integer("steps", steps, minimum=0)
        done = resume(path, progress=progress, library=library)
        finished = Path(done.file.filename)
        done.close()
        return _extend(finished, steps, progress=progress, library=library, force=force)
    # The .part beside a finished file is the run that extends it.
    if path.suffix != ".part" and _part(path).exists():
        path = _part(path)
    if path.suffix != ".part":
        return open_run(path)
    with _hold(_final_name(path)):
        with _open(path) as f:
            saved = _Saved(path, f)
            model, start = saved.model(), saved.state()
        settings = saved.settings
        _check_force(path, saved.force_function, force)
        lib = _library_for(path, settings.library, library)
        # A continued run goes on from a state, never afresh; which state is the
        # committed one's business (_go_on reads it), so the latest stands in here.
        run = PreparedRun(lib, model, settings, Timeline(lib, model, settings, force=force),
                          start if settings.start_step else None,
                          saved.first_frame, saved.first_frame + saved.frames, progress)
        return _go_on(path, run, progress=progress, resuming=True)


def _check_force(path: Path, named, force) -> None:
    """Refuses to go on with a run's file without the force function it was
    made with, or with one it was not."""
    if force is not None and not callable(force):
        raise TypeError(f"force must be a function (positions, velocities, t) -> "
                        f"accelerations, got {type(force).__name__}")
    if named is not None and force is None:
        raise RunFileError(f"{path}: the run was made with the force function {named}, which "
                           "a file cannot hold; pass it again (resume(..., force=...))")
    if named is None and force is not None:
        raise ValueError(f"{path}: the run was made without a force function; resume it "
                         "without force=")


def _extend(path: Path, steps: int, *, progress, library, force=None) -> "FileResult":
    """Runs the finished run file `path` `steps` steps further (see resume),
    holding the run as any writer does, with the library its file names."""
    part = _part(path)
    with _hold(path):
        if part.exists():  # another extension began since this one was asked for
            raise FileExistsError(f"{part} holds an unfinished run: finish it with "
                                  f"velmara.resume({str(part)!r}) first")
        old = open_run(path)
        try:
            s = old.settings
            made_by = deliverable(s.library)
            _library_for(path, s.library, library)  # refuses a library not the file's
            _check_force(path, old.force_function, force)
            run = prepare(old.model, steps=steps,
                          library=made_by if library is None else library,
                          progress=progress, start=old, force=force, **continued_settings(s))
            # In the chunks the run was streamed in.
            _lay_out(path, part, run, int(old.file["velmara"].attrs["chunk_frames"]),
                     earlier=old)
        finally:
            old.close()
        return _go_on(part, run, progress=progress)


def _library_for(path: Path, recorded: str, library):
    """The library that finishes a run whose file names `recorded`."""
    from ..simulation._lib import _KNOWN, load_library
    made_by = deliverable(recorded)
    if library is None:
        if made_by not in _KNOWN:
            raise RunFileError(f"{path}: the run was made with the library {made_by!r}, not "
                               f"one of {', '.join(_KNOWN)}; pass library= (resume --library) "
                               "to name the library that finishes it")
        return load_library(made_by)
    lib = load_library(library)
    if deliverable(lib.path) != made_by:
        raise RunFileError(f"{path}: the run was made with {made_by!r}, and library={library!r} "
                           f"is {deliverable(lib.path)!r}; a run is finished by the library "
                           "that started it")
    return lib


def _go_on(part: Path, run, progress, resuming: bool = False):
    """Runs the chunks that `part` does not yet hold, then renames it; the
    caller holds the run (_hold)."""
    from ..simulation import _progress
    fd = os.open(part, os.O_RDWR | os.O_CLOEXEC)
    try:
        with _open(part) as f:
            ours = os.fstat(fd)
            theirs = os.stat(part)
            if (ours.st_dev, ours.st_ino) != (theirs.st_dev, theirs.st_ino):
                raise RunFileError(f"{part}: the file changed while it was being opened")
            saved = _Saved(part, f)
            state = saved.state()
        writer = _Writer(fd, saved, run)
        if resuming:
            room = _room(fd, part.parent)
            if room and room[0] > room[1]:
                raise DiskFullError(f"{part}: the run needs {_mib(room[0])} more on the disk and "
                                    f"{_mib(room[1])} are free there; nothing was run, and the "
                                    "file is kept as it was")
        layout = saved.layout
        block = SharedBlock((6, min(layout.chunk_frames, layout.frames) + 1, run.model.n))
        images = run.image_block(min(layout.chunk_frames, layout.frames) + 1)
        energy_block = np.zeros((min(layout.chunk_frames, layout.frames) + 1, len(ENERGY_TERMS)))
        reporter = _progress.reporter(progress, run.recorded)
        complete = False
        c = saved.chunks
        try:
            second = run.on_second_call()
            for c in range(saved.chunks, layout.count):
                first_frame, end_frame, end_step = layout[c]
                before = max((state.step if state else 0) - max(
                    run.first_step, run.settings.warmup), 0)
                if second:
                    # One call for the chunk, from the last checkpoint's state
                    # on the whole run's clock: the in-memory run's bits.
                    state = run.second_call(run.timeline, state, first_frame=first_frame,
                                            end_frame=end_frame, end_step=end_step,
                                            out=block.array, reporter=reporter,
                                            steps_before=before, images=images,
                                            energies=energy_block)
                else:
                    gen = segment(run.timeline, state, first_frame, end_frame, end_step, block,
                                  steps_before=before)
                    state = run.run_calls(gen, reporter)
                writer.frames(block.array, end_frame - first_frame,
                              first_frame - layout.first_frame, images,
                              energies=energy_block if second else None)
                writer.checkpoint(c + 1, state)
            os.fsync(fd)
            complete = True
        except KeyboardInterrupt:
            raise KeyboardInterrupt(f"interrupted; {part} holds the chunks done so far: "
                                    f"`{command_name()} resume {part}` finishes the run") from None
        except OSError as err:
            raise _write_failed(part, fd, err, layout, c) from None
        finally:
            if reporter:
                reporter.close(complete=complete)
    finally:
        os.close(fd)
    # The finished name goes only to a file that checks as finished.
    with _open(part) as f:
        if not _Saved(part, f).finished:
            raise RunFileError(f"{part}: every chunk was written, but the file does not read "
                               "back as finished; it is kept under its .part name")
    final = _final_name(part)
    os.replace(part, final)
    _atomic.fsync_folder(final.parent)
    return open_run(final, run.model)


def _write_failed(part: Path, fd: int, err: OSError, layout: _Layout, c: int) -> OSError:
    """One line for a write that failed: what is kept and how to go on."""
    kept = (f"the file keeps the {c} chunks done before ({layout.frames_done(c)} of "
            f"{layout.frames} frames) and `{command_name()} resume {part}` finishes the run")
    reason = err.strerror or str(err)
    if err.errno in (errno.ENOSPC, errno.EDQUOT):
        room = _room(fd, part.parent)
        need = f"; it needs about {_mib(room[0])} more there" if room else ""
        return DiskFullError(f"{part}: the disk is full ({reason}) writing chunk {c + 1} of "
                             f"{layout.count}{need}; {kept} once there is room")
    return OSError(f"{part}: writing chunk {c + 1} of {layout.count} failed ({reason}); {kept}")
