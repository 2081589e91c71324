"""Parameter studies: the description and its refusals, the local pool, Dask
(a LocalCluster, and a scheduler and workers started as processes), killed
workers, stopped and resumed studies, the table files and the pictures."""
import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import velmara as vm
from velmara import studies as st

ROOT = Path(__file__).resolve().parents[2]

distributed = pytest.importorskip("distributed")

CHAIN = {
    "system": {"kind": "chain", "n": 12, "spacing": 0.1, "mass": 0.01, "stiffness": 50.0,
               "pin": "last"},
    "drivers": [{"node": 0, "amplitude": [0.0, 0.02, 0.0], "frequency": 1.0,
                 "phase": -math.pi / 2}],
    "run": {"dt": 1e-3, "steps": 1500, "save_every": 10, "integrator": "leapfrog"},
}

METRICS = [
    {"kind": "max_displacement", "particles": [5, 6]},
    {"kind": "max_speed"},
    {"kind": "final_energy"},
    {"kind": "final_energy", "part": "spring"},
    {"kind": "amplitude", "particle": 6, "axis": "y", "window": [0.5, 1.5]},
    {"kind": "amplitude", "particle": 3, "name": "swing"},
    {"kind": "final_state"},
]

# Every kind of parameter, a run the model refuses and one that blows up.
RUNS = [
    {"drivers.0.frequency": 1.0},
    {"drivers.0.frequency": 2.0, "run.damping": 0.1},
    {"scale.stiffness": 2.0, "seed": 1},
    {"scale.mass": 0.5, "seed": 2, "run.integrator": "midpoint"},
    {"scale.mass": -1.0},
    {"run.dt": 0.5, "run.integrator": "euler"},
    {"system.n": 20, "drivers.0.amplitude": [0.0, 0.0, 0.03]},
]


def mixed_study(**changes):
    return vm.Study(scenario=CHAIN, runs=RUNS, metrics=METRICS,
                    perturb={"positions": 1e-3, "velocities": 1e-2}, title="mixed", **changes)


def grid_study(steps=1500, n=12):
    base = json.loads(json.dumps(CHAIN))
    base["system"]["n"] = n
    base["run"]["steps"] = steps
    return vm.Study(scenario=base, grid={"drivers.0.frequency": [0.5, 1.0, 1.5, 2.0],
                                         "run.damping": [0.0, 0.05, 0.2]},
                    metrics=METRICS[:3], title="grid")


def slow_study(runs=40):
    """Runs of some tens of milliseconds each: long enough to stop or kill
    something while others are in flight."""
    base = json.loads(json.dumps(CHAIN))
    base["system"]["n"] = 300
    base["run"]["steps"] = 20000
    base["run"]["save_every"] = 200
    return vm.Study(scenario=base, grid={"drivers.0.frequency": [0.5 + 0.05 * k
                                                                 for k in range(runs)]},
                    metrics=METRICS[:3], title="slow")


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """Each study's table from the local pool, undisturbed."""
    out = {}
    for name, make in (("mixed", mixed_study), ("grid", grid_study), ("slow", slow_study)):
        folder = tmp_path_factory.mktemp(name)
        vm.run_study(make(), folder, workers=2, progress=False)
        out[name] = (folder / "table.csv").read_bytes()
    return out


def _env():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return env


@pytest.fixture(scope="module")
def processes_cluster(tmp_path_factory, dask_processes):
    """A dask-scheduler and two dask-worker processes on 127.0.0.1, started
    here and killed when the module's tests are done."""
    with dask_processes(tmp_path_factory.mktemp("cluster"), _env()) as cluster:
        yield cluster


def _cluster_client(**kw):
    """A client of a LocalCluster of one-thread workers. Its scheduler's HTTP
    server listens whatever the options say (dashboard_address=None would
    put it on every interface): here on 127.0.0.1 only."""
    cluster = distributed.LocalCluster(threads_per_worker=1, dashboard_address="127.0.0.1:0",
                                       **kw)
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture(scope="module")
def local_cluster():
    yield from _cluster_client(n_workers=2, processes=True, host="127.0.0.1")


# -- the local pool --------------------------------------------------------------

def test_local_pool_table_rows_and_files(tmp_path, reference):
    table = vm.run_study(mixed_study(), tmp_path, workers=3, progress=False)
    assert (tmp_path / "table.csv").read_bytes() == reference["mixed"]
    assert table.columns == ["run", "hash", "drivers.0.frequency", "run.damping",
                             "scale.stiffness", "seed", "scale.mass", "run.integrator", "run.dt",
                             "system.n", "drivers.0.amplitude", "max_displacement_5_6",
                             "max_speed", "final_energy", "final_spring_energy", "amplitude_6_y",
                             "swing", "nonfinite", "error"]
    rows = st.read_table(tmp_path)
    assert [r["run"] for r in rows] == list(range(7))
    assert rows[4]["error"] == "ValueError: scale.mass must be positive, got -1.0"
    assert math.isnan(rows[4]["max_speed"]) and rows[4]["nonfinite"] is False
    assert rows[5]["nonfinite"] is True and rows[5]["error"].startswith("blew up: frame ")
    for k in (0, 1, 2, 3, 6):
        assert rows[k]["error"] == "" and rows[k]["nonfinite"] is False
        assert all(math.isfinite(rows[k][m]) for m in table.metrics)
    # A run left out of a parameter shows the base scenario's value.
    assert rows[0]["run.integrator"] == "leapfrog" and rows[2]["scale.mass"] == 1.0

    # Each row, to the bit, what that run alone gives; the floats read back exactly.
    for k in (0, 3):
        scenario = st._study_worker.build(table.study.base, RUNS[k], table.study.perturb)
        result = vm.simulate(scenario.model, progress=False, **scenario.run)
        v = result.state[3:6]
        speed = np.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]).max()
        assert rows[k]["max_speed"] == float(speed)
        e = result.energies()
        assert rows[k]["final_energy"] == pytest.approx(e["total"][-1], rel=1e-12)
        y = result.positions[(result.times >= 0.5) & (result.times <= 1.5), 6, 1]
        assert rows[k]["amplitude_6_y"] == (y.max() - y.min()) / 2
        assert np.array_equal(table.final_states[k], result.state[:, -1, :])
    # The perturbed start: free axes moved, the pinned end not.
    s2 = st._study_worker.build(table.study.base, RUNS[2], table.study.perturb)
    base = vm.load_scenario(CHAIN).model
    assert (s2.model.positions[:-1] != base.positions[:-1]).all()
    assert np.array_equal(s2.model.positions[-1], base.positions[-1])
    assert np.array_equal(s2.model.stiffness, base.stiffness * 2.0)

    # The NetCDF file holds the same numbers, for xarray.
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(tmp_path / "table.nc") as ds:
        assert ds.sizes["run"] == 7
        for m in table.metrics:
            assert np.array_equal(ds[m].values, table.column(m), equal_nan=True)
        assert list(ds["error"].values) == [r["error"] for r in rows]
        assert ds["final_state"].shape == (7, 6, 20)
        assert np.array_equal(ds["final_state"].values[0, :, :12], table.final_states[0])
        assert np.isnan(ds["final_state"].values[0, :, 12:]).all()


@pytest.mark.parametrize("window, amplitude", [
    ([0.25, 0.75], 0.25),    # both ends on frames, where the extremes lie
    ([0.0, 0.5], 0.25),      # from the first frame
    ([0.5, 0.5], 0.0),       # one frame: no swing
    ([0.3, 0.8], 0.125),     # ends between frames: 0.5 and 0.75 are in it
])
def test_amplitude_window_holds_both_its_ends(window, amplitude):
    # A particle gliding at unit speed along y: y = t at every frame time
    # (multiples of 1/4, exact), so the window's extremes lie on its ends.
    m = vm.Model([[0.0, 0.0, 0.0]], velocities=[[0.0, 1.0, 0.0]])
    result = vm.simulate(m, dt=0.25, steps=8, integrator="euler", progress=False)
    metric = {"kind": "amplitude", "particle": 0, "axis": "y", "window": window}
    assert st._study_worker._metric(metric, result) == amplitude


def test_worker_process_killed_in_local_pool(tmp_path, reference):
    import psutil
    me = psutil.Process()
    before = {p.pid for p in me.children(recursive=True)}
    killed = []

    def kill_one(k, record):
        if not killed:
            # The pool's workers are forked by its server, not by this process.
            workers = [p for p in me.children(recursive=True)
                       if p.pid not in before and p.ppid() != me.pid]
            workers[0].kill()
            killed.append(workers[0].pid)

    vm.run_study(slow_study(), tmp_path, workers=2, progress=False, on_record=kill_one)
    assert killed
    assert (tmp_path / "table.csv").read_bytes() == reference["slow"]


def test_stopped_study_resumes_where_it_stopped(tmp_path, reference):
    seen = []

    def stop_after_three(k, record):
        seen.append(k)
        if len(seen) == 3:
            raise KeyboardInterrupt

    with pytest.raises(st.StudyInterrupted, match=r"stopped: 3 of 12 runs are saved"):
        vm.run_study(grid_study(), tmp_path, workers=2, progress=False,
                     on_record=stop_after_three)
    assert len(list((tmp_path / "runs").glob("*.json"))) == 3
    assert not (tmp_path / "table.csv").exists()
    rerun = []
    table = vm.run_study(grid_study(), tmp_path, workers=2, progress=False,
                         on_record=lambda k, r: rerun.append(k))
    assert sorted(rerun) == sorted(set(range(12)) - set(seen))
    assert (table.reused, table.ran) == (3, 9)
    assert (tmp_path / "table.csv").read_bytes() == reference["grid"]
    # Complete: a third run runs nothing.
    again = []
    table = vm.run_study(grid_study(), tmp_path, progress=False,
                         on_record=lambda k, r: again.append(k))
    assert again == [] and (table.reused, table.ran) == (12, 0)


def _ctrl_c_once_saved(cmd, folder, stop_within, saved=2, start_within=120):
    """Starts the study command `cmd`, sends its process group SIGINT (what a
    terminal's Ctrl-C does) once `saved` records are in `folder`/runs, and
    returns its exit code and standard error; it must end within
    `stop_within` seconds of the signal."""
    p = subprocess.Popen(cmd, env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, encoding="utf-8", errors="replace", start_new_session=True)
    try:
        deadline = time.monotonic() + start_within
        while len(list((folder / "runs").glob("*.json"))) < saved:
            assert time.monotonic() < deadline and p.poll() is None, p.communicate()
            time.sleep(0.01)
        os.killpg(p.pid, signal.SIGINT)
        _, err = p.communicate(timeout=stop_within)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    return p.returncode, err


def test_ctrl_c_on_the_command_line_then_resume(tmp_path, reference):
    study = tmp_path / "slow.toml"
    s = slow_study()
    study.write_text(_toml(s))
    folder = tmp_path / "out"
    cmd = [sys.executable, "-m", "velmara", "study", study, "-o", folder, "--workers", "2",
           "--no-progress", "--no-plot"]
    returncode, err = _ctrl_c_once_saved(cmd, folder, stop_within=60)
    assert returncode == 130, err
    assert "runs are saved in" in err and "Traceback" not in err
    saved = len(list((folder / "runs").glob("*.json")))
    assert 2 <= saved < 40
    done = subprocess.run(cmd, env=_env(), capture_output=True, text=True, encoding="utf-8", errors="replace", timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"40 runs (0 failed): {saved} reused from {folder}, {40 - saved} run in " in done.stdout
    assert (folder / "table.csv").read_bytes() == reference["slow"]


@pytest.mark.parametrize("where", ["pool", "dask"])
def test_ctrl_c_ends_a_study_with_trajectories(tmp_path, request, where):
    """Records of some megabytes each, so that Ctrl-C finds workers halfway
    through sending one; the study still ends at once, its records whole."""
    base = json.loads(json.dumps(CHAIN))
    base["system"]["n"] = 400
    # 1000 frames, 19 MB a trajectory; runs long enough that the workers are
    # still busy when the first records are on disk.
    base["run"].update(steps=24000, save_every=24)
    s = vm.Study(scenario=base, grid={"drivers.0.frequency": [0.5 + 0.05 * k for k in range(16)]},
                 metrics=METRICS[:1], title="heavy", output={"trajectories": True})
    study = tmp_path / "heavy.toml"
    study.write_text(_toml(s) + "[output]\ntrajectories = true\n")
    folder = tmp_path / "out"
    where_args = ["--workers", "2"]
    if where == "dask":
        where_args = ["--scheduler", request.getfixturevalue("processes_cluster")[1]]
    cmd = [sys.executable, "-m", "velmara", "study", study, "-o", folder, *where_args,
           "--no-progress", "--no-plot"]
    # It stops within a second here; the bound leaves room for a slow machine.
    returncode, err = _ctrl_c_once_saved(cmd, folder, stop_within=15)
    assert returncode == 130, err
    assert "runs are saved in" in err and "Traceback" not in err and "Exception" not in err
    records = sorted(r.stem for r in (folder / "runs").glob("*.json"))
    assert 2 <= len(records) < 16
    # Each record has its trajectory, whole; nothing half-written is left.
    assert sorted(t.stem for t in (folder / "trajectories").glob("*.npz")) == records
    assert vm.load_npz(folder / "trajectories" / f"{records[0]}.npz").state.shape == (6, 1000, 400)
    assert not [f for f in folder.rglob(".*") if f.is_file()]


def test_stopping_a_pool_whose_worker_stopped_halfway_through_a_record(tmp_path):
    """A worker ended while sending its result leaves the pool's collecting
    thread inside a read that would never end: the stop ends it all the same.
    The worker here writes half a message and waits, as one does when it is
    ended in that instant."""
    script = tmp_path / "half.py"
    script.write_text(
        "import concurrent.futures as cf, multiprocessing, os, pathlib, struct, sys, time\n"
        "from velmara.studies import local as study\n"
        "def half(flag):\n"
        "    import gc\n"
        "    from multiprocessing.queues import SimpleQueue\n"
        "    [q] = [o for o in gc.get_objects() if isinstance(o, SimpleQueue)]\n"
        "    os.write(q._writer.fileno(), struct.pack('!i', 1 << 20) + b'x' * 1000)\n"
        "    pathlib.Path(flag).touch()\n"
        "    time.sleep(120)\n"
        "if __name__ == '__main__':\n"
        "    pool = cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context('forkserver'))\n"
        "    pool.submit(half, sys.argv[1])\n"
        "    while not os.path.exists(sys.argv[1]):\n"
        "        time.sleep(0.01)\n"
        "    study._stop_pool(pool)\n"
        "    pool.shutdown(wait=True)\n"
        "    print('stopped')\n")
    run = subprocess.run([sys.executable, script, tmp_path / "flag"], env=_env(), cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout == "stopped\n", run.stderr


def test_killed_client_leaves_no_worker_behind(tmp_path):
    import psutil
    study = tmp_path / "slow.toml"
    study.write_text(_toml(slow_study()))
    p = subprocess.Popen([sys.executable, "-m", "velmara", "study", study, "-o", tmp_path / "out",
                          "--workers", "2", "--no-progress"], env=_env(),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not list((tmp_path / "out" / "runs").glob("*.json")):
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.01)
        left = psutil.Process(p.pid).children(recursive=True)
        assert len(left) >= 3  # the fork server, two workers (and a resource tracker)
    finally:
        p.kill()  # a crash: no Ctrl-C, no clean-up in the client
        p.wait()
    gone, alive = psutil.wait_procs(left, timeout=20)
    for q in alive:
        q.kill()
    assert alive == []


def _toml(study) -> str:
    """A study as TOML text (enough of TOML for these tests' values)."""
    def value(v):
        if isinstance(v, dict):
            return "{ " + ", ".join(f"{k} = {value(x)}" for k, x in v.items()) + " }"
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return json.dumps(v)
        return repr(v)
    lines = [f"title = {value(study.title)}"]
    for table in ("system", "run"):
        lines.append(f"[scenario.{table}]")
        lines += [f"{k} = {value(v)}" for k, v in study.base[table].items()]
    for d in study.base["drivers"]:
        lines.append("[[scenario.drivers]]")
        lines += [f"{k} = {value(v)}" for k, v in d.items()]
    lines.append("[grid]")
    lines += [f'"{k}" = {value(v)}' for k, v in study.axes.items()]
    for m in study.metrics:
        lines.append("[[metrics]]")
        lines += [f"{k} = {value(v)}" for k, v in m.items()]
    return "\n".join(lines) + "\n"


# -- a changed study, refusals -------------------------------------------------

def test_changed_study_refuses_the_old_folder(tmp_path):
    vm.run_study(grid_study(), tmp_path, workers=2, progress=False)
    with pytest.raises(st.StudyChangedError, match="holds the results of a different study"):
        vm.run_study(grid_study(steps=1600), tmp_path, workers=2, progress=False)
    assert len(list((tmp_path / "runs").glob("*.json"))) == 12
    ran = []
    vm.run_study(grid_study(steps=1600), tmp_path, workers=2, progress=False, overwrite=True,
                 on_record=lambda k, r: ran.append(k))
    assert sorted(ran) == list(range(12))
    assert st.read_table(tmp_path)[0]["run"] == 0


GOOD = """
[scenario.system]
kind = "chain"
n = 4
[[scenario.drivers]]
node = 0
frequency = 1.0
amplitude = 0.1
[scenario.run]
dt = 0.01
steps = 100
[grid]
"drivers.0.frequency" = [1.0, 2.0]
[[metrics]]
kind = "max_speed"
"""


@pytest.mark.parametrize("edit, message", [
    (("", "colour = 1\n"), "has no key 'colour'"),
    (('"drivers.0.frequency"', '"drivers.0.frequncy"'), "a driver has no key 'frequncy'"),
    (('"drivers.0.frequency"', '"drivers.1.frequency"'), "the base scenario has 1 driver"),
    (('"drivers.0.frequency"', '"loads.0.force"'), "'loads.0.force': the base scenario has no "
                                                   "loads"),
    (('"drivers.0.frequency"', '"run.stpes"'), "run has no key 'stpes'"),
    (('"drivers.0.frequency"', '"system.shape"'), "system has no key 'shape'"),
    (('"drivers.0.frequency"', '"colour"'), "[grid] has no parameter 'colour'"),
    (('"drivers.0.frequency"', '"contacts.friction"'), "contacts has no key 'friction'"),
    (('"drivers.0.frequency"', '"seed.x"'), "[grid] has no parameter 'seed.x'; parameters are "
     "run.KEY, system.KEY, contacts.KEY, drivers.I.KEY, loads.I.KEY, scale.mass, scale.stiffness "
     "and seed"),
    (('"drivers.0.frequency"', '"scale.length"'),
     "scale has no key 'length'; known keys: mass, stiffness"),
    (("[[scenario.drivers]]\nnode = 0\nfrequency = 1.0\namplitude = 0.1\n", ""),
     "[grid] 'drivers.0.frequency': the base scenario has no drivers"),
    (('"drivers.0.frequency"', '"seed"'), "seed varies but there is no [perturb]"),
    (("[1.0, 2.0]", "[]"), "[grid] drivers.0.frequency: the values must be a non-empty list"),
    (("[1.0, 2.0]", "[1.0, 1.0]"), "runs 0 and 1 have the same parameters"),
    (("[1.0, 2.0]", "{ start = 1.0, stop = 2.0, num = 0 }"), "num must be a positive integer"),
    (("[1.0, 2.0]", "[1.0, [1, 'a']]"), "is not a value a parameter can take"),
    (('kind = "max_speed"', 'kind = "max_speeed"'), "kind must be one of max_displacement"),
    (('kind = "max_speed"', 'kind = "amplitude"'), "[[metrics]] 0: an amplitude needs particle"),
    (('kind = "max_speed"', 'kind = "max_speed"\nparticles = [9]'),
     "particles: 9 is not a particle index (0..3)"),
    (('kind = "max_speed"', 'kind = "amplitude"\nparticle = 1\nwindow = [2.0, 1.0]'),
     "window must be [start, end]"),
    (('kind = "max_speed"', 'kind = "amplitude"\nparticle = 1\naxis = "w"'),
     'axis must be "x", "y" or "z"'),
    (('kind = "max_speed"', 'kind = "final_energy"\npart = "heat"'), "part must be one of"),
    (('kind = "max_speed"', 'kind = "max_speed"\nname = "run"'), "the column name 'run' is taken"),
    (('kind = "max_speed"', 'kind = "max_speed"\nsteps = 3'), "has no key 'steps'"),
    (("n = 4", "n = -4"), "[scenario]: [system] n must be at least 0, got -4"),
    (("steps = 100", "stepz = 100"), "[run] has no key 'stepz'"),
    (("[grid]", "[[runs]]\n[grid]"), "give either [grid] or [[runs]], not both"),
    (("[scenario.system]", "[system]"), "has no key 'system'"),
    (("", "[output]\nplot = 'speed'\n"), "[output] plot must name a metric"),
    (("", "[output]\nunits = 'cgs'\n"), "[output] units must be None, 'SI' or a dict"),
])
def test_bad_study_is_refused_by_name(tmp_path, capsys, edit, message):
    from velmara.__main__ import main
    old, new = edit
    text = GOOD.replace(old, new, 1) if old else new + GOOD
    path = tmp_path / "bad.toml"
    path.write_text(text)
    assert main(["study", str(path), "-o", str(tmp_path / "o")]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"velmara: {path}") and message in err, err
    assert not (tmp_path / "o").exists()  # refused before anything ran


def test_a_study_sweeps_contact_parameters(tmp_path):
    # Two balls meeting head on (the grid's last parameter varies fastest):
    # with neither stiffness nor damping they pass through each other (to the
    # last frame, t = 1.49); damping alone brings them to rest overlapping;
    # stiffness turns each back at the greatest overlap, v sqrt(m / 2k) each
    # (less when damped).
    balls = {"system": {"kind": "particles", "positions": [[-1.0, 0, 0], [1.0, 0, 0]],
                        "velocities": [[1.0, 0, 0], [-1.0, 0, 0]], "radius": 0.5},
             "contacts": {"stiffness": 1000.0},
             "run": {"dt": 1e-3, "steps": 1500, "save_every": 10}}
    study = vm.Study(scenario=balls, grid={"contacts.stiffness": [0.0, 1000.0],
                                           "contacts.damping": [0.0, 5.0]},
                     metrics=[{"kind": "max_displacement", "particles": [0]},
                              {"kind": "max_speed", "particles": [0]}])
    table = vm.run_study(study, tmp_path, workers=1, progress=False)
    moved = table.column("max_displacement_0")
    assert moved[0] == pytest.approx(1.49, abs=1e-12)
    assert 0.5 < moved[1] < 1.0
    assert moved[2] == pytest.approx(0.5 + (0.5 / 1000) ** 0.5, abs=2e-3)
    assert 0.5 < moved[3] < moved[2]


def tiny_study(**changes):
    base = json.loads(json.dumps(CHAIN))
    base["run"]["steps"] = 200
    return vm.Study(scenario=base, grid={"drivers.0.frequency": [1.0, 2.0, 3.0]},
                    metrics=[{"kind": "max_speed"}, {"kind": "final_state"}], title="tiny",
                    **changes)


@pytest.fixture(scope="module")
def tiny_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tiny")
    vm.run_study(tiny_study(), folder, workers=1, progress=False)
    return folder


def _record(folder, k):
    return folder / "runs" / f"{tiny_study().hashes[k]}.json"


def _edit_record(change):
    def edit(folder):
        path = _record(folder, 0)
        body = json.loads(path.read_text())
        change(body)
        path.write_text(json.dumps(body))
    return edit


@pytest.mark.parametrize("edit, message", [
    (lambda f: _record(f, 0).write_text("{}"),
     "a record holds error, hash, metrics, nonfinite, parameters, run; this one []"),
    (lambda f: _record(f, 0).write_text(""), "not JSON (Expecting value: line 1 column 1 (char 0))"),
    (lambda f: _record(f, 0).write_bytes(b"\xff\xfe"), "cannot be read ('utf-8' codec"),
    (_edit_record(lambda b: b.update(metrics=[1.0])), "metrics must be a table of numbers, got list"),
    (_edit_record(lambda b: b["metrics"].update(max_speed=10 ** 399)),
     "metric max_speed is an integer of 400 digits, not a double"),
    (_edit_record(lambda b: b["metrics"].update(max_speed="fast")),
     "metric max_speed is 'fast', not a number"),
    (_edit_record(lambda b: b["metrics"].update(colour=1.0)),
     "metrics has 'colour', which the study does not measure"),
    (_edit_record(lambda b: b.update(run=2)), "the record of another run (run 2, hash "),
    (_edit_record(lambda b: b.update(parameters={"drivers.0.frequency": 9.0})),
     "parameters {'drivers.0.frequency': 9.0} are not this run's"),
    (_edit_record(lambda b: b.update(error=None)), "nonfinite must be true or false and error a text"),
    (lambda f: np.save(_record(f, 0).with_suffix(".npy"), np.zeros((3, 3))),
     ".npy holds float64 of shape (3, 3), not a final state (6, particles)"),
    (lambda f: _record(f, 0).with_suffix(".npy").write_bytes(
        _record(f, 0).with_suffix(".npy").read_bytes()[:-8]),
     ".npy declares 12 particles but holds 568 bytes"),
    (lambda f: _record(f, 0).with_suffix(".npy").unlink(), ".npy is missing"),
])
def test_bad_record_in_the_folder_is_named_and_run_again(tmp_path, capsys, tiny_folder, edit,
                                                         message):
    import shutil
    folder = tmp_path / "copy"
    shutil.copytree(tiny_folder, folder)
    edit(folder)
    ran = []
    vm.run_study(tiny_study(), folder, workers=1, progress=False,
                 on_record=lambda k, r: ran.append(k))
    err = capsys.readouterr().err
    assert err.startswith(f"velmara: {_record(folder, 0)}: ") and message in err, err
    assert err.endswith("; run 0 is run again\n") and err.count("\n") == 1, err
    assert ran == [0]
    assert (folder / "table.csv").read_bytes() == (tiny_folder / "table.csv").read_bytes()


@pytest.fixture(scope="module")
def thread_cluster():
    """Dask workers as threads of this process: they run what this process
    hands them, so a test can make one return anything."""
    yield from _cluster_client(n_workers=1, processes=False)  # inproc:// for the workers


@pytest.mark.parametrize("returned, message", [
    (None, "NoneType None, not a run's record"),
    ("records are overrated", "str 'records are overrated', not a run's record"),
    ({"nonfinite": False, "error": ""}, "a record without metrics"),
    ({"metrics": {"max_speed": "fast"}, "nonfinite": False, "error": ""},
     "metric max_speed is 'fast', not a number"),
    ({"metrics": {}, "nonfinite": "no", "error": ""},
     "a record whose nonfinite is not true or false or whose error is not a text"),
    ({"metrics": {}, "nonfinite": False, "error": "", "final_state": [[0.0]]},
     "a final state that is not a (6, particles) array of doubles: [[0.0]]"),
    ({"metrics": {}, "nonfinite": False, "error": "", "trajectory": "frames"},
     "a trajectory that is not a run's result: 'frames'"),
    ({"metrics": {}, "nonfinite": False, "error": "", "evil": 1},
     "a record with an unknown field 'evil'"),
])
def test_what_a_worker_returns_is_checked_before_it_is_written(tmp_path, capsys, monkeypatch,
                                                               thread_cluster, returned, message):
    monkeypatch.setattr(st._study_worker, "run", lambda *args: returned)
    s = tiny_study(output={"trajectories": True})
    table = vm.run_study(s, tmp_path, client=thread_cluster, progress=False)
    lines = capsys.readouterr().err.splitlines()
    assert lines == [f"velmara: run {k} ({h}): the worker returned {message}"
                     for k, h in enumerate(s.hashes)]
    assert [r["error"] for r in table.rows] == [f"the worker returned {message}"] * 3
    assert not list((tmp_path / "trajectories").iterdir())
    assert not list((tmp_path / "runs").glob("*.npy"))


def test_scenario_by_path_relative_to_the_study(tmp_path):
    (tmp_path / "scenarios").mkdir()
    (tmp_path / "scenarios" / "whip.toml").write_text(
        (ROOT / "examples/scenarios/whip.toml").read_text())
    path = tmp_path / "s.toml"
    path.write_text('scenario = "scenarios/whip.toml"\n[grid]\n"run.steps" = [10, 20]\n'
                    '[[metrics]]\nkind = "max_speed"\n')
    s = vm.load_study(path)
    assert s.base["system"]["n"] == 40 and "output" not in s.base
    example = vm.load_study(ROOT / "examples/studies/whip_map.toml")
    assert example.base == s.base and example.runs_count == 32
    path.write_text(path.read_text().replace("whip", "whop"))
    with pytest.raises(ValueError, match=r"scenario 'scenarios/whop.toml': No such file"):
        vm.load_study(path)


# -- Dask ------------------------------------------------------------------------

def test_local_cluster_gives_the_same_table(tmp_path, reference, local_cluster):
    vm.run_study(mixed_study(), tmp_path, client=local_cluster, progress=False)
    assert (tmp_path / "table.csv").read_bytes() == reference["mixed"]


def test_scheduler_and_worker_processes_give_the_same_table(tmp_path, reference,
                                                            processes_cluster):
    client, address = processes_cluster
    vm.run_study(grid_study(), tmp_path / "py", client=client, progress=False)
    assert (tmp_path / "py" / "table.csv").read_bytes() == reference["grid"]
    # The command line, pointed at the same scheduler.
    study = tmp_path / "grid.toml"
    study.write_text(_toml(grid_study()))
    run = subprocess.run([sys.executable, "-m", "velmara", "study", study, "-o", tmp_path / "cli",
                          "--scheduler", address, "--no-progress"],
                         env=_env(), capture_output=True, text=True, encoding="utf-8", errors="replace", timeout=120)
    assert run.returncode == 0, run.stderr
    assert f"on {address}" in run.stdout
    assert (tmp_path / "cli" / "table.csv").read_bytes() == reference["grid"]
    assert (tmp_path / "cli" / "max_speed.png").stat().st_size > 10000


def test_workers_without_velmara_are_told_in_one_line(tmp_path, dask_processes):
    bare = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if subprocess.run([sys.executable, "-c", "import velmara"], env=bare, cwd=tmp_path,
                      capture_output=True).returncode == 0:
        pytest.skip("velmara is installed in this Python, so a worker can import it")
    study = tmp_path / "grid.toml"
    study.write_text(_toml(grid_study()))
    with dask_processes(tmp_path, bare, workers=1) as (client, address):
        with pytest.raises(st.WorkerSetupError, match=r"^the Dask workers cannot import "
                                                      r"velmara \(No module named 'velmara'\): "
                                                      r".* \(pip install "):
            vm.run_study(grid_study(), tmp_path / "py", client=client, progress=False)
        run = subprocess.run([sys.executable, "-m", "velmara", "study", study, "-o",
                              tmp_path / "cli", "--scheduler", address, "--no-progress"],
                             env=_env(), capture_output=True, text=True, timeout=120)
    assert run.returncode == 1 and run.stdout == "", run.stderr
    assert run.stderr.startswith("velmara: the Dask workers cannot import velmara (No module "
                                 "named 'velmara'): every worker's Python needs the package")
    assert run.stderr.count("\n") == 1 and "README" in run.stderr
    assert not list((tmp_path / "cli" / "runs").glob("*.json"))


def test_worker_killed_mid_study_is_retried(tmp_path, reference, processes_cluster):
    client, _ = processes_cluster
    pids = client.run(os.getpid)
    killed = []

    def kill_one(k, record):
        if not killed:
            os.kill(next(iter(pids.values())), signal.SIGKILL)
            killed.append(k)

    vm.run_study(slow_study(), tmp_path, client=client, progress=False, on_record=kill_one)
    assert killed
    assert (tmp_path / "table.csv").read_bytes() == reference["slow"]
    # The nanny starts a fresh worker; the next test finds two again.
    client.wait_for_workers(2, timeout=60)
    assert set(client.run(os.getpid).values()) != set(pids.values())


# -- trajectories and pictures ---------------------------------------------------

def test_trajectories_named_by_the_hash_of_their_parameters(tmp_path):
    s = mixed_study(output={"trajectories": True})
    table = vm.run_study(s, tmp_path, workers=2, progress=False)
    files = sorted(p.stem for p in (tmp_path / "trajectories").glob("*.npz"))
    assert files == sorted(r["hash"] for r in table.rows if "ValueError" not in r["error"])
    assert table.rows[3]["hash"] == st.run_hash(RUNS[3])
    r = vm.load_npz(tmp_path / "trajectories" / f"{st.run_hash(RUNS[3])}.npz")
    scenario = st._study_worker.build(s.base, RUNS[3], s.perturb)
    alone = vm.simulate(scenario.model, progress=False, **scenario.run)
    assert np.array_equal(r.state, alone.state) and r.settings.integrator == "midpoint"


def test_pictures_of_1d_and_2d_sweeps(tmp_path):
    table = vm.run_study(grid_study(), tmp_path, workers=2, progress=False)
    from velmara.study_plot import plot_study
    fig = plot_study(table, "max_speed", tmp_path / "map.png", units="SI")
    ax = fig.axes[0]
    # Words and units on the axes, the study's own keys beside them.
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("damping coefficient (kg/s)",
                                                  "driver 0 frequency (Hz)")
    assert fig.axes[1].get_ylabel() == "largest speed, any particle (m/s)"  # the colour bar
    keys = [t.get_text() for a in fig.axes for t in a.texts]
    assert sorted(keys) == ["drivers.0.frequency", "max_speed", "run.damping"]
    mesh = ax.collections[0].get_array().reshape(4, 3)
    assert np.array_equal(mesh, table.column("max_speed").reshape(4, 3))
    assert st.study_pictures(table, tmp_path) == [tmp_path / f"{m}.png" for m in table.metrics]
    # Units come from the study's [output], else from its scenario's.
    for scenario, output, units in [({**CHAIN, "output": {"units": "SI"}}, {}, "SI"),
                                    ({**CHAIN, "output": {"units": "SI"}}, {"units": {"time": "ms"}},
                                     {"time": "ms"}),
                                    (CHAIN, {}, None)]:
        assert vm.Study(scenario=scenario, grid={"run.damping": [0.0, 0.1]}, output=output,
                        metrics=[{"kind": "max_speed"}]).units == units
    one = vm.Study(scenario=CHAIN, grid={"run.integrator": ["euler", "midpoint", "leapfrog"]},
                   metrics=[{"kind": "max_speed"}])
    t1 = vm.run_study(one, tmp_path / "one", workers=1, progress=False)
    fig = plot_study(t1, path=tmp_path / "one.png", marks=[0.5])
    assert fig.axes[0].get_xlabel() == "integrator"
    assert [t.get_text() for t in fig.axes[0].get_xticklabels()] == ["euler", "midpoint",
                                                                     "leapfrog"]
    with pytest.raises(ValueError, match="a sweep of one parameter or a grid of two"):
        plot_study(vm.run_study(mixed_study(), tmp_path / "m", workers=2, progress=False))


@pytest.mark.parametrize("key, label", [
    ("run.damping", "damping coefficient (kg/s)"),
    ("system.mass", "particle mass (kg)"),
    ("drivers.0.phase", "driver 0 phase (rad)"),
    ("drivers.0.node", "driver 0 particle"),
    ("scale.stiffness", "stiffness factor"),
    ("seed", "seed of the perturbed start"),
    ("max_displacement_5_6", "largest displacement, particles 5, 6 (m)"),
    ("final_spring_energy", "final spring energy (J)"),
    ("amplitude_6_y", "amplitude of particle 6 along y (m)"),
    ("swing", "amplitude of particle 3 (m)"),
])
def test_parameters_and_metrics_are_labelled_in_words(key, label):
    from velmara.study_plot import describe
    assert describe(mixed_study(), key, "SI") == label


@pytest.mark.parametrize("damping, scale, edges", [
    # Evenly spaced: cells centred on the values.
    ([0.0, 0.05, 0.1], "linear", [-0.025, 0.025, 0.075, 0.125]),
    # Uneven but within a factor of 10: the true scale, cells meeting halfway.
    ([1.0, 2.0, 5.0], "linear", [0.5, 1.5, 3.5, 6.5]),
    # Decades: a log scale, cells meeting at the geometric means.
    ([0.001, 0.01, 0.1], "log", [10 ** -3.5, 10 ** -2.5, 10 ** -1.5, 10 ** -0.5]),
    # Zero and then a factor of 4 a step: linear up to the first nonzero value,
    # log above it, so 0.0005, 0.002 and 0.008 are evenly spaced in their log.
    ([0.0, 0.0005, 0.002, 0.008], "symlog", None),
])
def test_heat_map_axes_keep_the_values_true_spacing(damping, scale, edges):
    from matplotlib.colors import Normalize
    from velmara.study_plot import plot_study
    study = vm.Study(scenario=CHAIN, grid={"drivers.0.frequency": [1.0, 2.0],
                                           "run.damping": damping},
                     metrics=[{"kind": "amplitude", "particle": 6, "axis": "y"}])
    rows = [{"run": k, "hash": h, **p, "amplitude_6_y": float(k), "nonfinite": False,
             "error": None} for k, (h, p) in enumerate(zip(study.hashes, study.points))]
    fig = plot_study(st.StudyTable(study, rows), units={"time": "ms", "length": "mm"})
    ax = fig.axes[0]
    assert ax.get_xscale() == scale
    assert (ax.get_xlabel(), ax.get_ylabel(), fig.axes[1].get_ylabel()) == (
        "damping coefficient", "driver 0 frequency (1/ms)", "amplitude of particle 6 along y (mm)")
    assert [float(t.get_text()) for t in ax.get_xticklabels()] == damping
    # The cells' edges along x, from the mesh's corners.
    x = np.unique(ax.collections[0].get_coordinates()[..., 0])
    if edges is not None:
        assert x == pytest.approx(edges, rel=1e-12)
    else:
        # Symlog measures the axis in units of its linear part, 0.0005 wide.
        t = ax.xaxis.get_transform()
        assert t.linthresh == 0.0005
        gaps = np.diff(t.transform(np.array(damping)))
        assert gaps[1:] == pytest.approx([0.0005 * math.log10(4)] * 2, rel=1e-9)
        assert gaps[0] > gaps[1]
        assert np.diff(t.transform(x))[2:] == pytest.approx(gaps[1:], rel=1e-9)
    assert all(a < v < b for a, v, b in zip(x, damping, x[1:]))
    # A sweep of the same values: a curve on the same scale.
    sweep = vm.Study(scenario=CHAIN, grid={"run.damping": damping},
                     metrics=[{"kind": "max_speed"}])
    rows = [{"run": k, "hash": h, **p, "max_speed": 1.0 + k, "nonfinite": False, "error": None}
            for k, (h, p) in enumerate(zip(sweep.hashes, sweep.points))]
    ax = plot_study(st.StudyTable(sweep, rows)).axes[0]
    assert ax.get_xscale() == scale
    assert ax.lines[0].get_xydata().tolist() == [[d, 1.0 + k] for k, d in enumerate(damping)]


# -- the resonance example: a physics check ----------------------------------------

def test_resonance_peaks_fall_on_the_normal_modes(tmp_path):
    run = subprocess.run([sys.executable, "-m", "velmara", "study",
                          ROOT / "examples/studies/resonance.toml", "-o", tmp_path,
                          "--workers", "2"],
                         env=_env(), capture_output=True, text=True, encoding="utf-8", errors="replace", timeout=300)
    assert run.returncode == 0, run.stderr
    assert "141/141" in run.stderr  # the bar counts runs
    assert (tmp_path / "amplitude_6_x.png").stat().st_size > 10000
    rows = st.read_table(tmp_path)
    f = np.array([r["drivers.0.frequency"] for r in rows])
    a = np.array([r["amplitude_6_x"] for r in rows])
    step = f[1] - f[0]
    peaks = f[1:-1][(a[1:-1] > a[:-2]) & (a[1:-1] > a[2:])]

    n, k, m = 6, 1.0, 1.0
    omega = [2 * math.sqrt(k / m) * math.sin(j * math.pi / (2 * (n + 1))) for j in range(1, n + 1)]
    expected = np.array(omega) / (2 * math.pi)  # the driver's unit: cycles per unit time
    assert len(peaks) == n, peaks
    assert np.abs(peaks - expected).max() <= step
    # The marks in the picture are the same frequencies, from the model itself.
    from velmara.study_plot import normal_modes
    model = vm.load_study(ROOT / "examples/studies/resonance.toml").model
    assert np.allclose(np.sort(normal_modes(model)), omega, rtol=1e-12, atol=0)


def test_a_study_sweeps_a_load(tmp_path):
    base = dict(json.loads(json.dumps(CHAIN)), drivers=[],
                loads=[{"node": 0, "force": [0.0, 0.0, -0.01]}])
    s = vm.Study(scenario=base, grid={"loads.0.force": [[0.0, 0.0, -0.01], [0.02, 0.0, 0.0]]},
                 metrics=[{"kind": "final_energy", "part": "external"}])
    table = vm.run_study(s, tmp_path, workers=1, progress=False)
    for row, force in zip(table.rows, ([0.0, 0.0, -0.01], [0.02, 0.0, 0.0])):
        scenario = st._study_worker.build(s.base, {"loads.0.force": force}, None)
        assert scenario.model.loads[0].tolist() == force
        alone = vm.simulate(scenario.model, progress=False, **scenario.run)
        assert row["final_external_energy"] == alone.energies()["external"][-1] != 0.0
