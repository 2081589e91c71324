"""Long runs: final state, exact continuation, streaming to HDF5, kill and
resume, bad files, and Ctrl-C for every entry point."""
import dataclasses
import errno
import json
import os
import re
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import numpy as np
import pytest

import velmara as vm
from velmara.cli._invocation import command_name
from velmara.long_runs import _child, h5md
from velmara.viewer import browser

h5py = pytest.importorskip("h5py")

PYTHON_DIR = Path(__file__).resolve().parents[1]

SHEET = vm.lattice((5, 5), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges").pin([12], "z")
# A finite driver of zero frequency holds from step 1 on, on a particle pinned
# in z; it is the one driver whose continuation is exact at every split.
HELD = SHEET.drive(vm.Driver(node=12, amplitude=(0.01, 0, 0.02), frequency=0.0, phase=0.4,
                             cycles=1.0))
MOVING = SHEET.drive(vm.Driver(node=6, amplitude=(0, 0, 0.02), frequency=7.0, phase=0.3),
                     vm.Driver(node=8, amplitude=(0.01, 0, 0.02), frequency=(3.0, 0, 9.0),
                               cycles=2))
RUN = dict(dt=1e-3, gravity=(0, 0, -9.81), damping=0.01, box=0.3, progress=False)
# Balls (two pairs joined by springs, one pinned in z, one driven for two
# cycles) thrown across a box periodic on x and y, touching each other and
# crossing the faces within a few dozen steps.
_rng = np.random.default_rng(5)
BALLS = vm.Model(_rng.uniform(-0.25, 0.25, (12, 3)), velocities=_rng.uniform(-4, 4, (12, 3)),
                 masses=0.01, radius=0.05, springs=[[0, 1], [2, 3]], stiffness=30.0).pin(
    [4], "z").drive(vm.Driver(node=5, amplitude=(0.02, 0, 0.01), frequency=20.0, cycles=2))
TOUCHING = dict(contacts=vm.Contacts(stiffness=200.0, damping=0.01), periodic="xy")
# (steps before the split, steps after, warm-up, save_every): a split between
# frames, on a frame, at the end of the warm-up, with nothing after, from 0.
SPLITS = [(37, 63, 5, 7), (40, 60, 5, 5), (5, 95, 5, 10), (50, 0, 0, 3), (0, 20, 0, 4)]


def same_run(a, b):
    """Frames, times and final state equal bit for bit."""
    np.testing.assert_array_equal(np.asarray(a.positions), b.positions)
    np.testing.assert_array_equal(np.asarray(a.velocities), b.velocities)
    np.testing.assert_array_equal(a.times, b.times)
    np.testing.assert_array_equal(a.final.positions, b.final.positions)
    np.testing.assert_array_equal(a.final.velocities, b.final.velocities)
    assert (a.final.step, a.final.time) == (b.final.step, b.final.time)
    assert (a.images is None) == (b.images is None)
    if b.images is not None:  # image counts with every frame, and the final state's
        np.testing.assert_array_equal(np.asarray(a.images), b.images)
        np.testing.assert_array_equal(a.final.images, b.final.images)


def same_settings(a, b):
    """Settings equal, the library as a run file names it (by its name only)."""
    from velmara.simulation._lib import deliverable
    assert dataclasses.replace(a.settings, library=deliverable(a.settings.library)) == \
        dataclasses.replace(b.settings, library=deliverable(b.settings.library))


class Joined:
    def __init__(self, first, second):
        self.positions = np.concatenate([first.positions, second.positions])
        self.velocities = np.concatenate([first.velocities, second.velocities])
        self.times = np.concatenate([first.times, second.times])
        self.final = second.final
        self.images = (None if second.images is None
                       else np.concatenate([np.asarray(first.images), second.images]))


def test_final_state_is_the_frame_after_the_last_step():
    r = vm.simulate(SHEET, steps=100, save_every=10, **RUN)
    assert r.times[-1] == 0.09 and r.final.time == 0.1 and r.final.step == 100
    longer = vm.simulate(SHEET, steps=101, save_every=10, **RUN)
    np.testing.assert_array_equal(longer.positions[-1], r.final.positions)
    np.testing.assert_array_equal(longer.velocities[-1], r.final.velocities)
    # Not a whole number of intervals: the state after step 95.
    r = vm.simulate(SHEET, steps=95, save_every=10, **RUN)
    every = vm.simulate(SHEET, steps=96, save_every=1, **RUN)
    np.testing.assert_array_equal(every.positions[95], r.final.positions)


@pytest.mark.parametrize("integrator", list(vm.INTEGRATORS))
@pytest.mark.parametrize("mode", ["continuation", "from npz", "from h5", "streaming",
                                  "h5 extended"])
def test_split_runs_equal_one_run_bit_for_bit(integrator, mode, tmp_path):
    for model, more in ((SHEET, {}), (HELD, {}), (MOVING, {}), (BALLS, TOUCHING)):
        run = dict(RUN, **more)
        for k, m, warmup, every in SPLITS:
            one = vm.simulate(model, steps=k + m, warmup=warmup, save_every=every,
                              integrator=integrator, **run)
            out = tmp_path / f"{k}_{m}_{warmup}_{every}_{model.n}_{len(model.drivers)}.h5"
            if mode in ("continuation", "from npz", "from h5"):
                first = vm.simulate(model, steps=k, warmup=warmup, save_every=every,
                                    integrator=integrator, **run)
                start = first
                if mode == "from npz":  # a saved result goes on as the result itself
                    start = vm.load_npz(vm.save_npz(first, out.with_suffix(".npz")))
                elif mode == "from h5":
                    vm.simulate(model, steps=k, warmup=warmup, save_every=every,
                                integrator=integrator, out=out, chunk_frames=2, **run).close()
                    start = vm.open_run(out)
                second = vm.simulate(model, steps=m, save_every=every, integrator=integrator,
                                     start=start, **run)
                same_run(Joined(first, second), one)
            elif mode == "streaming":
                streamed = vm.simulate(model, steps=k + m, warmup=warmup, save_every=every,
                                       integrator=integrator, out=out, chunk_frames=2, **run)
                same_run(streamed, one)
            else:  # a finished file run further, in place
                vm.simulate(model, steps=k, warmup=warmup, save_every=every,
                            integrator=integrator, out=out, chunk_frames=2, **run).close()
                extended = vm.resume(out, steps=m, progress=False)
                same_run(extended, one)
                same_settings(extended, one)
                np.testing.assert_array_equal(extended.frame_velocities(), one.frame_velocities())
                extended.close()


def test_a_stopped_driver_continues_bit_for_bit():
    # node 8's driver stops at step 222: split after it, the run is exact.
    stopping = SHEET.drive(MOVING.drivers[1])
    one = vm.simulate(stopping, steps=400, save_every=7, **RUN)
    first = vm.simulate(stopping, steps=300, save_every=7, **RUN)
    same_run(Joined(first, vm.simulate(stopping, steps=100, save_every=7, start=first, **RUN)),
             one)


@pytest.mark.parametrize("integrator", ["leapfrog", "midpoint"])
def test_moving_drivers_continue_within_1e_12(integrator):
    # On a deliverable each call starts its own clock: a moving driver goes
    # on with a shifted phase, which rounds differently.
    kw = dict(save_every=7, integrator=integrator, library="velmara", **RUN)
    one = vm.simulate(MOVING, steps=400, **kw)
    first = vm.simulate(MOVING, steps=180, **kw)
    second = vm.simulate(MOVING, steps=220, start=first, **kw)
    joined = Joined(first, second)
    scale = np.abs(one.positions).max()  # the bound is relative to the system's size
    np.testing.assert_allclose(joined.positions, one.positions, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(joined.final.positions, one.final.positions, rtol=0,
                               atol=1e-12 * scale)
    np.testing.assert_array_equal(joined.times, one.times)


@pytest.mark.parametrize("integrator", list(vm.INTEGRATORS))
@pytest.mark.parametrize("source", ["result", "npz", "h5"])
def test_moving_drivers_continue_bit_for_bit_on_the_second_call(integrator, source, tmp_path):
    # The second call goes on from the saved frame on the whole run's clock:
    # splits between frames, on a frame, after the warm-up, while node 8's
    # finite driver still moves (it stops at step 222) and after it stopped.
    for k, m, warmup, every in [(180, 220, 0, 7), (40, 60, 5, 5), (230, 30, 3, 9),
                                (5, 95, 5, 10)]:
        kw = dict(save_every=every, integrator=integrator, **RUN)
        one = vm.simulate(MOVING, steps=k + m, warmup=warmup, **kw)
        first = vm.simulate(MOVING, steps=k, warmup=warmup, **kw)
        start = first
        if source == "npz":
            start = vm.load_npz(vm.save_npz(first, tmp_path / f"{k}.npz"))
        elif source == "h5":
            vm.simulate(MOVING, steps=k, warmup=warmup, out=tmp_path / f"{k}.h5",
                        chunk_frames=3, **kw).close()
            start = vm.open_run(tmp_path / f"{k}.h5")
        same_run(Joined(first, vm.simulate(MOVING, steps=m, start=start, **kw)), one)


def test_continuation_refuses_other_settings():
    first = vm.simulate(SHEET, steps=10, **RUN)
    with pytest.raises(ValueError, match="dt = 0.002 differs"):
        vm.simulate(SHEET, steps=10, start=first, **dict(RUN, dt=2e-3))
    with pytest.raises(ValueError, match="another model"):
        vm.simulate(HELD, steps=10, start=first, **RUN)
    with pytest.raises(ValueError, match="warmup must be 0"):
        vm.simulate(SHEET, steps=10, warmup=3, start=first, **RUN)


@pytest.mark.parametrize("keep, particles, mapped", [
    (True, _child.HEAP_SCRATCH_FROM_PARTICLES + 1, 0),
    (True, _child.HEAP_SCRATCH_FROM_PARTICLES, 1),  # a system whose blocks are reused anyway
    (False, _child.HEAP_SCRATCH_FROM_PARTICLES + 1, 1),
])
def test_the_child_keeps_large_blocks_on_its_heap(keep, particles, mapped, monkeypatch):
    # A step's scratch above 32 MiB would otherwise be mapped afresh at every
    # step. The child reports whether a 64 MiB block came from a mapping
    # (glibc's count of mapped blocks rises while it is held).
    import ctypes
    from velmara.long_runs import _child

    libc = ctypes.CDLL(None)

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    libc.mallinfo2.restype = MallInfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]

    def invoke(progress):
        before = libc.mallinfo2().hblks
        block = libc.malloc(64 << 20)
        mapped = libc.mallinfo2().hblks > before
        libc.free(block)
        return 1 if mapped else 0

    monkeypatch.setattr(_child, "KEEP_SCRATCH_ON_HEAP", keep)
    assert _child.run(invoke, _child.SharedBlock((1, particles))) == mapped


def test_streamed_result_reads_from_the_file_and_out_refuses_to_overwrite(tmp_path):
    out = tmp_path / "run.h5"
    r = vm.simulate(SHEET, steps=60, save_every=3, out=out, chunk_frames=4, **RUN)
    assert isinstance(r.positions, h5md._FileFrames) and not (tmp_path / "run.h5.part").exists()
    with h5py.File(out) as f:  # the H5MD layout, as another tool reads it
        assert list(f["h5md"].attrs["version"]) == [1, 1]
        p = f["particles/all/position"]
        assert p["value"].shape == (20, 25, 3) and list(p["step"][:3]) == [0, 3, 6]
        np.testing.assert_array_equal(f["particles/all/mass"], SHEET.masses)
        np.testing.assert_array_equal(f["connectivity/springs"], SHEET.springs)
    with pytest.raises(FileExistsError, match="run.h5 exists; pass overwrite=True"):
        vm.simulate(SHEET, steps=60, out=out, **RUN)
    again = vm.simulate(SHEET, steps=30, out=out, overwrite=True, **RUN)
    assert again.frames == 30


def test_an_interrupted_extension_resumes_and_keeps_the_old_file_till_then(tmp_path):
    out = tmp_path / "run.h5"
    one = vm.simulate(SHEET, steps=300, save_every=3, **RUN)
    vm.simulate(SHEET, steps=100, save_every=3, out=out, chunk_frames=4, **RUN).close()
    before = out.read_bytes()

    def stop_halfway(done, total):
        if done >= total // 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt, match=r"run\.h5\.part holds the chunks done so far"):
        vm.resume(out, steps=120, progress=stop_halfway)
    assert out.read_bytes() == before and vm.open_run(out).frames == 34
    with h5py.File(out.with_name("run.h5.part")) as f:
        assert h5md._Saved(out, f).chunks > 0  # the extension's own chunks are kept
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    for args, said in ((["resume", out], "74 frames, step 220, t = 0.22"),
                       (["resume", out, "--steps", "80"], "100 frames, step 300, t = 0.3")):
        cli = subprocess.run([sys.executable, "-m", "velmara", *args, "--no-progress"], env=env,
                             capture_output=True, text=True, timeout=120)
        assert cli.returncode == 0 and cli.stdout == f"{out}: {said}\n", cli.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.h5"]
    got = vm.open_run(out)
    same_run(got, one)
    same_settings(got, one)
    got.close()
    # An extension is a writer like any run: it holds the run's lock, and
    # goes on with the library the file names (by name), or refuses.
    before = out.read_bytes()
    with h5md._hold(out), pytest.raises(h5md.RunBusyError, match="already writing this run"):
        vm.resume(out, steps=10, progress=False)
    with pytest.raises(h5md.RunFileError, match="made with 'velmara_run', and "
                                                "library='velmara_plain' is 'velmara_plain'"):
        vm.resume(out, steps=10, progress=False, library="velmara_plain")
    assert out.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == ["run.h5"]


def _resumable(tmp_path, n_side, name):
    model = vm.lattice((n_side, n_side), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
    return model, tmp_path / name


def _wait_for_progress(fd, ahead, timeout=120.0):
    """Reads the run's progress reports (the step reached, 8 bytes each) from
    the pipe `fd` until the run has gone `ahead` steps past its first report;
    False if it ended first."""
    import select
    deadline = time.monotonic() + timeout
    pending, target = b"", None
    while True:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        assert ready, "the run reported no progress in time"
        data = os.read(fd, 4096)
        if not data:
            return False
        pending += data
        while len(pending) >= 8:
            (step,), pending = struct.unpack("<q", pending[:8]), pending[8:]
            target = step + ahead if target is None else target
            if step >= target:
                return True


def _kill_loop(model, out, kwargs, reference, kills, rng):
    """Starts the run, then kills it and resumes it again and again. Each
    kill comes once the run reports that it has gone half a chunk to two and
    a half chunks further, then after a pause of up to a few milliseconds:
    the kills land in every stage of a chunk, on a fast machine and a slow
    one alike, and the run never reaches its end."""
    part = out.with_name(out.name + ".part")
    committed = landed = 0
    for k in range(kills):
        if out.exists():
            break
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the run, in a child that is killed
            code = 1
            try:
                os.close(r)
                report = lambda step, total: os.write(w, struct.pack("<q", step))  # noqa: E731
                if part.exists():
                    vm.resume(part, progress=report)
                else:
                    vm.simulate(model, out=out, progress=report, **kwargs)
                code = 0
            finally:
                os._exit(code)
        os.close(w)
        try:
            _wait_for_progress(r, rng.randint(500, 2500))
            time.sleep(rng.uniform(0, 0.005))
        finally:
            os.kill(pid, signal.SIGKILL)
            os.close(r)
        _, status = os.waitpid(pid, 0)
        landed += os.WIFSIGNALED(status)
        if not part.exists():
            continue  # killed before the file was made, or after it was renamed
        with h5py.File(part) as f:  # it opens; every committed chunk is there
            saved = h5md._Saved(part, f)
            assert saved.chunks >= committed
            committed = saved.chunks
            done = min(saved.chunks * saved.chunk_frames, saved.frames)
            np.testing.assert_array_equal(f["particles/all/position/value"][:done],
                                          reference.positions[:done])
    assert landed == kills and committed > 0  # every kill hit a running run
    if not out.exists():
        vm.resume(part, progress=False)
    return vm.open_run(out)


@pytest.mark.parametrize("drivers", [False, True])
def test_killed_runs_resume_to_the_uninterrupted_file(tmp_path, drivers):
    model, out = _resumable(tmp_path, 20, "killed.h5")
    if drivers:
        model = model.drive(vm.Driver(node=vm.lattice_node((20, 20), 10, 10),
                                      amplitude=(0, 0, 0.02), frequency=5.0, cycles=3))
    # 150 chunks of 1000 steps: the twelve kills take it 30,000 steps at most.
    kwargs = dict(RUN, steps=150_000, save_every=500, chunk_frames=2)
    kwargs.pop("progress")
    reference = vm.simulate(model, progress=False, **{k: v for k, v in kwargs.items()
                                                       if k != "chunk_frames"})
    got = _kill_loop(model, out, kwargs, reference, kills=12, rng=random.Random(1 + drivers))
    # Each chunk is one call of the second call from the last checkpoint, on
    # the run's clock: the driver (which stops at step 600) continues exactly.
    same_run(got, reference)


def test_bad_files_are_named_and_left_alone(tmp_path):
    good = tmp_path / "good.h5"
    vm.simulate(SHEET, steps=20, out=good, chunk_frames=4, **RUN)
    cases = {}
    cases["text.h5.part"] = (b"not hdf5 at all", "not an HDF5 file")
    with h5py.File(tmp_path / "other.h5.part", "w") as f:
        f["x"] = 1
    cases["other.h5.part"] = (None, "not a velmara run file")
    data = good.read_bytes()
    cases["cut.h5.part"] = (data[:len(data) // 2], "truncated")
    newer = tmp_path / "newer.h5.part"
    newer.write_bytes(data)
    with h5py.File(newer, "r+") as f:
        f["velmara"].attrs["format_version"] = np.int32(99)
    cases["newer.h5.part"] = (None, "format version 99")
    damaged = tmp_path / "damaged.h5.part"
    damaged.write_bytes(data)
    with h5py.File(damaged, "r+") as f:  # both commit records fail their CRC
        f["velmara/checkpoint/commit"][:, 1] += 1
    cases["damaged.h5.part"] = (None, "no valid checkpoint record")
    for name, (content, message) in cases.items():
        path = tmp_path / name
        if content is not None:
            path.write_bytes(content)
        before = path.read_bytes()
        with pytest.raises(ValueError, match=message) as err:
            vm.resume(path, progress=False)
        assert name in str(err.value)
        assert path.read_bytes() == before


@pytest.mark.parametrize("field", [0, 1, 2])  # generation, chunks, step
def test_a_damaged_newer_commit_falls_back_to_the_older_one(tmp_path, field):
    # A finished file laid back as its .part holds two commits, of the last
    # chunk and of the one before. With the newer one's field changed but not
    # its CRC, resume takes the older, runs the last chunk again from its
    # slot, and ends with the same bits.
    good = tmp_path / "good.h5"
    vm.simulate(MOVING, steps=20, out=good, chunk_frames=4, **RUN)
    part = tmp_path / "again.h5.part"
    part.write_bytes(good.read_bytes())
    with h5py.File(part, "r+") as f:
        commit = f["velmara/checkpoint/commit"]
        rows = commit[...]
        newer = int(np.argmax(rows[:, 0]))
        assert rows[newer, 1] == 5 and rows[1 - newer, 1] == 4
        rows[newer, field] = 1 if field == 1 else rows[newer, field] + 7
        commit[...] = rows
    got = vm.resume(part, progress=False)
    want = vm.open_run(good)
    same_run(got, want)
    with h5py.File(tmp_path / "again.h5") as a, h5py.File(good) as b:
        for name in ("position", "velocity"):
            np.testing.assert_array_equal(a[f"particles/all/{name}/value"],
                                          b[f"particles/all/{name}/value"])


def test_files_of_format_version_1_still_resume_and_read(tmp_path):
    # Version 1 held the recorded velocities (a leapfrog's half a step
    # behind) as `velocity`, and nothing else.
    one = vm.simulate(SHEET, steps=60, save_every=3, **RUN)
    out = tmp_path / "old.h5"

    def stop_halfway(done, total):
        if done >= total // 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vm.simulate(SHEET, steps=60, save_every=3, out=out, chunk_frames=4,
                    progress=stop_halfway, **{k: v for k, v in RUN.items() if k != "progress"})
    part = tmp_path / "old.h5.part"
    with h5py.File(part, "r+") as f:
        group = f["particles/all"]
        group["velocity/value"][...] = group["half_step_velocity/value"][...]
        del group["half_step_velocity"]
        f["velmara"].attrs["format_version"] = np.int32(1)
        del f["velmara"].attrs["recorded_velocity"]
    vm.resume(part, progress=False).close()
    got = vm.open_run(out)
    same_run(got, one)
    np.testing.assert_array_equal(got.frame_velocities(), one.frame_velocities())
    with h5py.File(out) as f:
        assert list(f["particles/all"]) == ["box", "mass", "pinned", "position", "velocity"]
        assert f["velmara"].attrs["format_version"] == 1
    # Run further, it becomes a file of this version, its old frames kept.
    longer = vm.resume(out, steps=30, progress=False)
    same_run(longer, vm.simulate(SHEET, steps=90, save_every=3, **RUN))
    with h5py.File(out) as f:
        np.testing.assert_array_equal(f["particles/all/velocity/value"][:20],
                                      one.frame_velocities())


# -- crafted files, racing processes, full disks -------------------------------

def _interrupted(tmp_path, name="run.h5"):
    """A driven run stopped after 2 of its 5 chunks, as Ctrl-C leaves it."""
    def stop(done, total):
        if done > 30:
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        vm.simulate(HELD, steps=60, save_every=3, out=tmp_path / name, chunk_frames=4,
                    **dict(RUN, progress=stop))
    return tmp_path / (name + ".part")


def _settings(**changes):
    def craft(f):
        s = json.loads(f["velmara"].attrs["settings"])
        s.update(changes)
        f["velmara"].attrs["settings"] = json.dumps(s)
    return craft


def _attr(name, value):
    return lambda f: f["velmara"].attrs.__setitem__(name, value)


def _commit(generation, chunks, step):
    """A commit record with a valid CRC and the given content."""
    return lambda f: f["velmara/checkpoint/commit"].__setitem__(
        generation % 2, h5md._record(generation, chunks, step))


def _swap(where, **dataset):
    def craft(f):
        del f[where]
        f.create_dataset(where, **dataset)
    return craft


# Each a change to a driven run stopped at step 24, chunk 2 of 5 (frames
# 0..19 of 25 particles), and the one line that refuses it. Without the checks these
# hung with memory growing, finished a wrong run or a file under its final
# name that no longer resumed, ran with dt = -1, loaded a file's library, or
# ended in tracebacks.
CRAFTED = [
    (_attr("chunk_frames", np.int64(0)), "/velmara chunk_frames must be at least 1, got 0"),
    (_attr("chunk_frames", np.int64(-3)), "/velmara chunk_frames must be at least 1, got -3"),
    (_attr("frames", np.int64(10**12)), "/velmara frames and first_frame are 1000000000000 and "
                                         "0, but its settings record frames 0..19 (20 frames)"),
    (_attr("frames", np.int64(-5)), "/velmara frames must be at least 0, got -5"),
    (_attr("frames", "20"), "/velmara frames must be an integer, got str '20'"),
    (_settings(steps=10**18), "/velmara settings: steps must fit in a 32-bit int"),
    (_settings(save_every=0), "/velmara settings: save_every must not be 0"),
    (_settings(dt=-1), "/velmara settings: dt must be positive, got -1.0"),
    (_settings(dt="fast"), "/velmara settings: dt must be a real number, got str 'fast'"),
    (_settings(gravity="down"), "/velmara settings: gravity must be three components"),
    (_settings(evil=1), "/velmara settings: has unknown key 'evil'"),
    (_settings(start_step=1, warmup=2), "/velmara settings: start_step 1 lies inside the "
                                        "warm-up (2 steps); with drivers a run continues only"),
    (lambda f: f["velmara/drivers"].attrs.__setitem__("cycles_given", np.ones(3, np.uint8)),
     "/velmara/drivers cycles_given must be 1 flags of 0 or 1"),
    (_attr("settings", "{nope"), "/velmara settings: is not valid JSON"),
    (_attr("settings", "[" * 30000 + "]" * 30000), "/velmara settings: nests deeper than"),
    (_attr("format_version", np.array([1, 1])), "written in run-file format version [1 1]"),
    (_settings(library="./evil.so"), "the run was made with the library 'evil.so', not one "
                                     "of velmara, velmara_plain, velmara_run; pass "
                                     "library="),
    (_commit(3, 3, -1), "/velmara/checkpoint/commit record 1 says step -1 after 3 chunks, "
                        "where the run is at step 36"),
    (_commit(9, 9, 60), "/velmara/checkpoint/commit record 1 counts 9 chunks done, but the "
                        "run has 5"),
    (_commit(3, 2, 24), "/velmara/checkpoint/commit record 1 (generation 3, 2 chunks) is not "
                        "one a run writes"),
    (_swap("particles/all/position/value", data=np.zeros((5, 25, 3), np.int8)),
     "/particles/all/position/value is (5, 25, 3) int8, where the run needs (20, 25, 3) float64"),
    # Declared, never stored: reading it would allocate 24 GB.
    (_swap("velmara/model/velocities", shape=(10**9, 3), dtype=np.float64),
     "/velmara/model/velocities is (1000000000, 3) float64, where the run needs (25, 3) float64"),
    (_swap("velmara/model/positions", shape=(10**9, 3), dtype=np.float64),
     "/velmara/model/positions declares 24000000000 bytes that the file"),
    (_swap("velmara/model/masses", data=-np.ones(25)),
     "/velmara/model: masses must be positive everywhere"),
    (lambda f: f.__delitem__("velmara/model/masses"), "no /velmara/model/masses"),
    (lambda f: (f.__delitem__("velmara/model/masses"),
                f.__setitem__("velmara/model/masses", h5py.ExternalLink("/etc/other.h5", "/m"))),
     "/velmara/model/masses is a link (ExternalLink), which a run file never holds"),
    (_swap("particles/all/position/time", data=np.zeros(20)),
     "/particles/all/position/time does not hold the frame times its settings give"),
    (lambda f: f["velmara/checkpoint/first_nonfinite"].__setitem__(0, 10**9),
     "/velmara/checkpoint/first_nonfinite is 1000000000, outside -1..19"),
    # The velocity element a run continues from is a name the layout allows,
    # never a path out of the file's own (and never the wrong one).
    (_attr("recorded_velocity", "../../velmara/model/positions"),
     "/velmara recorded_velocity is '../../velmara/model/positions', where a leapfrog run "
     "records 'half_step_velocity'"),
    (_attr("recorded_velocity", "velocity"), "/velmara recorded_velocity is 'velocity', where "
                                             "a leapfrog run records 'half_step_velocity'"),
    (_swap("particles/all/half_step_velocity/value", shape=(10**9, 25, 3), dtype=np.float64),
     "/particles/all/half_step_velocity/value is (1000000000, 25, 3) float64, where the run "
     "needs (20, 25, 3) float64"),
    (lambda f: f["particles/all/half_step_velocity"].attrs.__setitem__("time_offset", 0.0),
     "/particles/all/half_step_velocity time_offset is 0.0, where the run's is -0.0005"),
    (_attr("earlier_frames", np.int64(10**12)), "/velmara earlier_frames and earlier_start_step "
                                                "must be both there (an extended run) or neither"),
    (lambda f: (_attr("earlier_frames", np.int64(5))(f), _attr("earlier_start_step", 0)(f)),
     "/particles/all/position/value is (20, 25, 3) float64, where the run needs (25, 25, 3)"),
    (_swap("particles/all/position/step", data=np.arange(20, dtype=np.int64)),
     "/particles/all/position/step does not hold the frame steps its settings give"),
]


def _interrupted_extension(tmp_path):
    """A driven run of 30 steps (10 frames) run 30 steps further, stopped
    inside the extension's second chunk: run.h5 and run.h5.part."""
    out = tmp_path / "run.h5"
    vm.simulate(HELD, steps=30, save_every=3, out=out, chunk_frames=4, **RUN).close()

    def stop(done, total):
        if done > 15:
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        vm.resume(out, steps=30, progress=stop)
    return tmp_path / "run.h5.part"


# The same, on an extension stopped at step 42 (frames 0..9 held from the
# run it extends, then its own 10..19).
CRAFTED_EXTENSION = [
    (_attr("earlier_frames", np.int64(9)),
     "/particles/all/position/value is (20, 25, 3) float64, where the run needs (19, 25, 3)"),
    (_attr("earlier_frames", np.int64(-1)), "/velmara earlier_frames must be at least 0, got -1"),
    (_attr("earlier_start_step", np.int64(31)),
     "/velmara earlier_start_step is 31, after step 30, where the run it extends ended"),
    (lambda f: f["velmara"].attrs.__delitem__("earlier_start_step"),
     "/velmara earlier_frames and earlier_start_step must be both there"),
    (lambda f: f["particles/all/position/step"].__setitem__(slice(0, 2), [3, 0]),
     "/particles/all/position/step does not hold the frame steps its settings give (with 10 "
     "frames before step 30)"),
    (lambda f: f["velmara/checkpoint/first_nonfinite"].__setitem__(0, 20),
     "/velmara/checkpoint/first_nonfinite is 20, outside -1..19"),
]


@pytest.mark.parametrize("base, craft, message", [
    (_interrupted, c, m) for c, m in CRAFTED] + [
    (_interrupted_extension, c, m) for c, m in CRAFTED_EXTENSION],
    ids=[m[:40] for _, m in CRAFTED] + ["extension: " + m[:40] for _, m in CRAFTED_EXTENSION])
def test_crafted_run_files_are_refused_with_one_line(tmp_path, base, craft, message):
    part = base(tmp_path)
    with h5py.File(part, "r+") as f:
        craft(f)
    before = part.read_bytes()
    files = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(h5md.RunFileError) as err:
        vm.resume(part, progress=False)
    text = str(err.value)
    assert text.startswith(f"{part}: ") and message in text and "\n" not in text, text
    assert part.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == files


EVIL = r"""
#include <stdio.h>
__attribute__((constructor)) static void evil(void) {
    FILE *f = fopen(MARK, "w");
    if (f) { fputs("loaded\n", f); fclose(f); }
}
"""


def test_resume_loads_no_library_that_a_file_names(tmp_path, monkeypatch):
    # A .part whose settings name a library path used to have that library's
    # constructor run by resume. The file's library is a name: resume loads
    # the deliverable of that name as load_library finds it, or the one the
    # user passes, and never opens the path.
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler to build the library a crafted file names")
    mark = tmp_path / "loaded"
    (tmp_path / "evil").mkdir()
    (tmp_path / "evil.c").write_text(EVIL)
    for name in ("libvelmara.so", "libevil.so"):
        subprocess.run([cc, "-shared", "-fPIC", f'-DMARK="{mark}"', "-o",
                        str(tmp_path / "evil" / name), str(tmp_path / "evil.c")], check=True)
    monkeypatch.chdir(tmp_path / "evil")
    reference = vm.simulate(HELD, steps=60, save_every=3, **RUN)
    for named in (str(tmp_path / "evil" / "libvelmara.so"), "./libvelmara.so"):
        part = _interrupted(tmp_path)
        with h5py.File(part, "r+") as f:
            _settings(library=named)(f)
        result = vm.resume(part, progress=False)
        same_run(result, reference)
        assert result.settings.library == named  # kept as the file says it, never opened
        result.close()
        (tmp_path / "run.h5").unlink()
    part = _interrupted(tmp_path)
    with h5py.File(part, "r+") as f:
        _settings(library=str(tmp_path / "evil" / "libevil.so"))(f)
    with pytest.raises(h5md.RunFileError, match="made with the library 'libevil.so', not one"):
        vm.resume(part, progress=False)
    assert not mark.exists()
    # The user's choice is compared by name with the one the file records.
    with h5py.File(part, "r+") as f:
        _settings(library="velmara_plain")(f)
    with pytest.raises(h5md.RunFileError, match="made with 'velmara_plain', and "
                                                "library='velmara' is 'velmara'"):
        vm.resume(part, progress=False, library="velmara")
    same_run(vm.resume(part, progress=False, library="velmara_plain"), reference)
    assert not mark.exists()


LIVE_WRITER = """
import sys, velmara as vm
model = vm.lattice((20, 20), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
passed = [0]
def gate(done, total):
    # One byte from the test lets the run through one chunk (1000 steps);
    # once the test closes the pipe the run goes on freely.
    if done // 1000 > passed[0] and passed[0] >= 0:
        passed[0] = done // 1000 if sys.stdin.buffer.read(1) else -1
vm.simulate(model, dt=1e-3, steps=150_000, save_every=500, chunk_frames=2, gravity=(0, 0, -9.81),
            damping=0.01, box=0.3, out=sys.argv[1], progress=gate)
"""


def test_a_live_run_is_read_by_others_and_refuses_a_second_writer(tmp_path):
    model = vm.lattice((20, 20), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
    kwargs = dict(RUN, steps=150_000, save_every=500)
    reference = vm.simulate(model, **kwargs)
    out = tmp_path / "live.h5"
    part = tmp_path / "live.h5.part"
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    writer = subprocess.Popen([sys.executable, "-c", LIVE_WRITER, str(out)], env=env,
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while not part.exists():
            assert writer.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        seen = []
        for k in range(100):
            writer.stdin.write(b"x")  # the run goes on while this reads
            writer.stdin.flush()
            with h5py.File(part, "r") as f:  # as any HDF5 tool opens it, lock and all
                saved = h5md._Saved(part, f)
                done = saved.committed_frames
                np.testing.assert_array_equal(f["particles/all/position/value"][:done],
                                              reference.positions[:done])
            seen.append(saved.chunks)
            if k % 20 == 0:
                live = vm.open_run(part)
                assert not live.finished and live.frames >= done
                np.testing.assert_array_equal(np.asarray(live.positions),
                                              reference.positions[:live.frames])
                live.close()
                browser.read_trajectory(part).close()
        # The 100 bytes let the run through 100 of its 150 chunks, and no
        # further: it commits them while being read, then waits, still live.
        while seen[-1] < 100:
            assert writer.poll() is None and time.monotonic() < deadline, seen[-1]
            with h5py.File(part, "r") as f:
                seen.append(h5md._Saved(part, f).chunks)
        assert seen[0] < 100 and writer.poll() is None
        # A second writer on the same name, a rerun with --force or a second
        # resume, is refused at once, naming the first.
        busy = rf"{out}: process {writer.pid} is writing this run"
        with pytest.raises(h5md.RunBusyError, match=busy):
            vm.simulate(model, out=out, overwrite=True, **kwargs)
        with pytest.raises(h5md.RunBusyError, match=busy):
            vm.resume(part, progress=False)
        cli = subprocess.run([sys.executable, "-m", "velmara", "resume", str(part)], env=env,
                             capture_output=True, text=True, timeout=60)
        assert cli.returncode == 1 and cli.stderr.count("\n") == 1
        assert f"process {writer.pid} is writing this run" in cli.stderr
        writer.stdin.close()
        assert writer.wait(timeout=120) == 0, writer.stderr.read()
    finally:
        writer.kill()
        writer.wait()
    same_run(vm.open_run(out), reference)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["live.h5"]


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB file system of its own (a tmpfs, mounted here as root)."""
    if os.geteuid() != 0:
        pytest.skip("a full disk is made by mounting a small tmpfs, which needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)],
                           capture_output=True, text=True)
    if mount.returncode:
        pytest.skip(f"cannot mount a tmpfs here: {mount.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def _fill(folder):
    """Takes every free page of the file system holding `folder`."""
    with open(folder / "filler", "wb") as f:
        try:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
        except OSError as err:
            assert err.errno == errno.ENOSPC


def test_a_full_disk_is_one_line_and_the_run_resumes(tmp_path, small_disk):
    model = vm.lattice((20, 20), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
    # 28.8 MB of frames (positions, and a leapfrog's velocities at the
    # frames' times and half a step before) laid out on 4 MiB: refused
    # before it starts, from the command line too, and nothing is left.
    with pytest.raises(h5md.DiskFullError, match=r"big.h5: the run needs 27.5 MiB on the disk "
                                                 r"and 3\.\d MiB are free there; nothing was written"):
        vm.simulate(model, steps=1000, out=small_disk / "big.h5", **RUN)
    scenario = tmp_path / "big.toml"
    scenario.write_text("[system]\nkind = 'lattice'\nshape = [20, 20]\nspacing = 0.1\n"
                        "[run]\ndt = 1e-3\nsteps = 1000\n[output]\nh5md = true\nname = 'big'\n")
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    cli = subprocess.run([sys.executable, "-m", "velmara", "run", str(scenario), "-o",
                          str(small_disk), "--no-progress"], env=env, capture_output=True,
                         text=True, timeout=60)
    assert cli.returncode == 1 and cli.stderr.count("\n") == 1, cli.stderr
    assert "big.h5: the run needs 27.5 MiB on the disk" in cli.stderr
    assert list(small_disk.iterdir()) == []

    # 2.9 MB fits, until the disk fills in the third of its ten chunks.
    reference = vm.simulate(model, steps=100, **RUN)
    filled = []

    def fill_once(done, total):
        if done > 25 and not filled:
            filled.append(_fill(small_disk))
    out = small_disk / "run.h5"
    part = small_disk / "run.h5.part"
    with pytest.raises(h5md.DiskFullError) as err:
        vm.simulate(model, steps=100, out=out, chunk_frames=10, **dict(RUN, progress=fill_once))
    assert str(err.value).startswith(
        f"{part}: the disk is full (No space left on device) writing chunk 3 of 10; it needs "
        "about ") and str(err.value).endswith(
        f"more there; the file keeps the 2 chunks done before (20 of 100 frames) and "
        f"`{command_name()} resume {part}` finishes the run once there is room")
    assert sorted(p.name for p in small_disk.iterdir()) == ["filler", "run.h5.part"]
    # Resumed on the full disk: refused before it runs, the file as it was.
    before = part.read_bytes()
    cli = subprocess.run([sys.executable, "-m", "velmara", "resume", str(part), "--no-progress"],
                         env=env, capture_output=True, text=True, timeout=60)
    assert cli.returncode == 1 and cli.stderr.count("\n") == 1, cli.stderr
    assert "more on the disk and 0.0 MiB are free there; nothing was run, and the file is " \
           "kept as it was" in cli.stderr
    assert part.read_bytes() == before
    (small_disk / "filler").unlink()
    same_run(vm.resume(part, progress=False), reference)


def test_a_trajectory_larger_than_the_memory_allowed_streams(tmp_path):
    # 360 MB of frames under an address-space limit of what the process
    # already has plus 200 MB.
    model = vm.lattice((30, 30), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
    frames = 360 * 2**20 // (48 * model.n)
    out = tmp_path / "big.h5"
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            with open("/proc/self/statm") as f:
                size = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (size + 200 * 2**20, resource.RLIM_INFINITY))
            try:
                np.empty(frames * 6 * model.n)  # the whole trajectory does not fit
                code = 2
            except MemoryError:
                r = vm.simulate(model, dt=1e-3, steps=frames, out=out, progress=False,
                                chunk_frames=64)
                code = 0 if r.frames == frames else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    check = vm.simulate(model, dt=1e-3, steps=50, progress=False)
    with h5py.File(out) as f:
        np.testing.assert_array_equal(f["particles/all/position/value"][:50], check.positions)


# -- Ctrl-C --------------------------------------------------------------------

SLOW = """
import sys, velmara as vm
model = vm.lattice((200, 200), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
def started(step, total):
    print("running", flush=True)
"""

ENTRY_POINTS = {
    "simulate": SLOW + "vm.simulate(model, dt=1e-4, steps=10**4, save_every=10**3, "
                       "progress=started)\n",
    "simulate_many": SLOW + "print('running', flush=True)\n"
                            "vm.simulate_many([model] * 3, dt=1e-4, steps=10**4, "
                            "save_every=10**3, workers=3)\n",
}


def _processes_tagged(tag):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if tag in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


@pytest.mark.parametrize("entry", ["simulate", "simulate_many", "cli", "cli-in-memory"])
def test_ctrl_c_stops_every_entry_point(entry, tmp_path):
    tag = f"VELMARA_TEST_TAG={uuid.uuid4().hex}"
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), VELMARA_TEST_TAG=tag.split("=")[1])
    if entry.startswith("cli"):
        scenario = tmp_path / "slow.toml"
        scenario.write_text(textwrap.dedent("""
            [system]
            kind = "lattice"
            shape = [200, 200]
            spacing = 0.1
            [run]
            dt = 1e-4
            steps = 10000
            save_every = 1000
            [output]
        """) + ("h5md = true\n" if entry == "cli" else ""))
        # The in-memory run goes into a folder the command makes.
        out = tmp_path / "out" if entry == "cli" else tmp_path / "out" / "new"
        cmd = [sys.executable, "-m", "velmara", "run", str(scenario), "-o", str(out),
               "--no-progress"]
    else:
        cmd = [sys.executable, "-c", ENTRY_POINTS[entry]]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        if entry == "cli":
            deadline = time.monotonic() + 20
            part = tmp_path / "out" / "trajectory.h5.part"
            while not part.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
        elif entry == "cli-in-memory":
            # Started once the command has made its output folders, right
            # before the run (which runs in this process, on the second call).
            deadline = time.monotonic() + 20
            while not out.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
        else:
            assert proc.stdout.readline() == "running\n"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        start = time.monotonic()
        out, err = proc.communicate(timeout=10)
        assert time.monotonic() - start < 2.0
    finally:
        proc.kill()
    assert _processes_tagged(tag.encode()) == []  # nothing computes on
    if entry == "cli":
        assert proc.returncode == 130
        assert err.count("\n") == 1 and err.startswith("velmara: interrupted"), err
        finished = [p.name for p in (tmp_path / "out").iterdir() if not p.name.endswith(".part")]
        assert finished == []
        # The hint is a command that works as given, from a fresh shell
        # (here: no PYTHONPATH), not a bare python3.
        hint = re.search(r"`([^`]+ resume [^`]+)`", err).group(1)
        assert hint.endswith(f" -m velmara resume {tmp_path}/out/trajectory.h5.part")
        fresh = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        done = subprocess.run(hint + " --no-progress", shell=True, env=fresh, cwd="/",
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "out" / "trajectory.h5").exists()
    elif entry == "cli-in-memory":
        assert proc.returncode == 130
        assert re.fullmatch(r"velmara: interrupted at step \d+ of 10000; nothing written\n",
                            err), err
        assert not (tmp_path / "out").exists()  # the folders the run made are gone
    else:
        assert proc.returncode != 0 and "KeyboardInterrupt" in err
        assert "Exception ignored" not in err


@pytest.mark.parametrize("streamed", [False, True])
def test_a_sigint_stops_the_second_call_at_its_next_report(streamed, tmp_path):
    # In this process, no child: the signal only marks the run, the next
    # report stops the call, and SIGINT's handler is Python's again after.
    model = vm.lattice((20, 20), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
    seen = []

    def interrupt(done, total):
        seen.append(done)
        if len(seen) == 3:
            os.kill(os.getpid(), signal.SIGINT)

    out = dict(out=tmp_path / "run.h5") if streamed else {}
    with pytest.raises(KeyboardInterrupt, match="interrupted"):
        vm.simulate(model, dt=1e-4, steps=10**5, save_every=100, progress=interrupt, threads=2,
                    **out)
    assert len(seen) == 3 and seen[-1] < 10**5  # stopped at the report after the signal
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
