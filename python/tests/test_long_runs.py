"""Long runs: final state, exact continuation, streaming to HDF5, kill and
resume, bad files, and Ctrl-C for every entry point."""
import os
import re
import random
import resource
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
from velmara import h5md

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


class Joined:
    def __init__(self, first, second):
        self.positions = np.concatenate([first.positions, second.positions])
        self.velocities = np.concatenate([first.velocities, second.velocities])
        self.times = np.concatenate([first.times, second.times])
        self.final = second.final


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
    for model in (SHEET, HELD):
        for k, m, warmup, every in SPLITS:
            one = vm.simulate(model, steps=k + m, warmup=warmup, save_every=every,
                              integrator=integrator, **RUN)
            out = tmp_path / f"{k}_{m}_{warmup}_{every}_{model.n}_{len(model.drivers)}.h5"
            if mode in ("continuation", "from npz", "from h5"):
                first = vm.simulate(model, steps=k, warmup=warmup, save_every=every,
                                    integrator=integrator, **RUN)
                start = first
                if mode == "from npz":  # a saved result goes on as the result itself
                    start = vm.load_npz(vm.save_npz(first, out.with_suffix(".npz")))
                elif mode == "from h5":
                    vm.simulate(model, steps=k, warmup=warmup, save_every=every,
                                integrator=integrator, out=out, chunk_frames=2, **RUN).close()
                    start = vm.open_run(out)
                second = vm.simulate(model, steps=m, save_every=every, integrator=integrator,
                                     start=start, **RUN)
                same_run(Joined(first, second), one)
            elif mode == "streaming":
                streamed = vm.simulate(model, steps=k + m, warmup=warmup, save_every=every,
                                       integrator=integrator, out=out, chunk_frames=2, **RUN)
                same_run(streamed, one)
            else:  # a finished file run further, in place
                vm.simulate(model, steps=k, warmup=warmup, save_every=every,
                            integrator=integrator, out=out, chunk_frames=2, **RUN).close()
                extended = vm.resume(out, steps=m, progress=False)
                same_run(extended, one)
                assert extended.settings == one.settings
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
    one = vm.simulate(MOVING, steps=400, save_every=7, integrator=integrator, **RUN)
    first = vm.simulate(MOVING, steps=180, save_every=7, integrator=integrator, **RUN)
    second = vm.simulate(MOVING, steps=220, save_every=7, integrator=integrator, start=first,
                         **RUN)
    joined = Joined(first, second)
    scale = np.abs(one.positions).max()  # the bound is relative to the system's size
    np.testing.assert_allclose(joined.positions, one.positions, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(joined.final.positions, one.final.positions, rtol=0,
                               atol=1e-12 * scale)
    np.testing.assert_array_equal(joined.times, one.times)


def test_continuation_refuses_other_settings():
    first = vm.simulate(SHEET, steps=10, **RUN)
    with pytest.raises(ValueError, match="dt = 0.002 differs"):
        vm.simulate(SHEET, steps=10, start=first, **dict(RUN, dt=2e-3))
    with pytest.raises(ValueError, match="another model"):
        vm.simulate(HELD, steps=10, start=first, **RUN)
    with pytest.raises(ValueError, match="warmup must be 0"):
        vm.simulate(SHEET, steps=10, warmup=3, start=first, **RUN)


@pytest.mark.parametrize("keep, particles, mapped", [
    (True, vm._child.HEAP_SCRATCH_FROM_PARTICLES + 1, 0),
    (True, vm._child.HEAP_SCRATCH_FROM_PARTICLES, 1),  # a system whose blocks are reused anyway
    (False, vm._child.HEAP_SCRATCH_FROM_PARTICLES + 1, 1),
])
def test_the_child_keeps_large_blocks_on_its_heap(keep, particles, mapped, monkeypatch):
    # A step's scratch above 32 MiB would otherwise be mapped afresh at every
    # step. The child reports whether a 64 MiB block came from a mapping
    # (glibc's count of mapped blocks rises while it is held).
    import ctypes
    from velmara import _child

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
    assert got.settings == one.settings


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
    if drivers:  # the driver stops at step 600: its path differs by rounding
        np.testing.assert_allclose(np.asarray(got.positions), reference.positions, rtol=0,
                                   atol=1e-12 * np.abs(reference.positions).max())
    else:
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
            # Started once the command has forked the library's process.
            deadline = time.monotonic() + 20
            while len(_processes_tagged(tag.encode())) < 2 and time.monotonic() < deadline:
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
