"""The command line, end to end."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velmara as vm

ROOT = Path(__file__).resolve().parents[2]


def velmara(*args, cwd=None):
    import os
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return subprocess.run([sys.executable, "-m", "velmara", *map(str, args)], env=env,
                          capture_output=True, text=True, cwd=cwd, timeout=120)


def test_demo_writes_trajectory_and_picture(tmp_path):
    from PIL import Image
    run = velmara("demo", "-o", tmp_path)
    assert run.returncode == 0, run.stderr
    assert "Driven membrane" in run.stdout and "441 particles" in run.stdout
    assert "6000/6000" in run.stderr  # the progress bar
    r = vm.load_npz(tmp_path / "membrane.npz")
    assert r.frames == 300 and r.n == 441
    assert len((tmp_path / "membrane.xyz").read_text().splitlines()) == 300 * 443
    with Image.open(tmp_path / "membrane.png") as image:
        assert image.format == "PNG" and image.width > 1000


def test_toml_scenario_runs(tmp_path):
    run = velmara("run", ROOT / "examples/scenarios/whip.toml", "-o", tmp_path, "--no-progress")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    r = vm.load_npz(tmp_path / "whip.npz")
    assert (r.frames, r.n, r.settings.integrator) == (400, 40, "leapfrog")
    assert r.model.drivers[0].cycles == 3.0
    assert (tmp_path / "whip.png").stat().st_size > 10000


@pytest.mark.parametrize("text, message", [
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nstep = 5\n", "[run] has no key 'step'"),
    ("[system]\nkind = 'blob'\n[run]\ndt = 0.1\nsteps = 5\n", "kind must be one of"),
    ("[system]\nkind = 'chain'\nn = -3\n[run]\ndt = 0.1\nsteps = 5\n", "n must be at least 0"),
    ("[system]\nkind = 'chain'\nn = 3\n", "needs a [system] and a [run] table"),
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\n", "[run] needs steps"),
    ("[system]\nn = 3\n[run]\ndt = 0.1\nsteps = 5\n", "[system] needs kind, one of"),
    ("[system]\nkind = 'chain'\nn = 0\n[run]\ndt = 0.1\nsteps = 5\n",
     "[system] n must be at least 1 for a chain, got 0"),
    ("[system]\nkind = 'chain'\nn = 3\nspacing = -1.0\n[run]\ndt = 0.1\nsteps = 5\n",
     "[system] spacing must be positive"),
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\nintegrator = 'rk4'\n",
     "[run] integrator must be one of"),
    ("[system]\nkind = 'chain'\nn = 3\n[[drivers]]\nnode = 7\n[run]\ndt = 0.1\nsteps = 5\n",
     "[[drivers]]: drivers[0].node is 7, outside 0..2"),
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = = 5\n",
     "not valid TOML: Invalid value (at line 6, column 9)"),
    *[(f"[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\n[output]\nname = {name}\n",
       f"[output] name must be a plain file name, without folders or '..' (the files go into "
       f"the output folder), got {shown}")
      for name, shown in (("'../../escaped'", "'../../escaped'"), ("'/tmp/abs'", "'/tmp/abs'"),
                          ("'..'", "'..'"), ("'sub/run'", "'sub/run'"),
                          ("'a\\b'", "'a\\\\b'"))],
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\n[output]\nname = 3\n",
     "[output] name must be a file name (text), got 3"),
])
def test_bad_scenario_is_named(tmp_path, text, message):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    run = velmara("run", path, "-o", tmp_path / "out" / "here")
    assert run.returncode == 1 and f"velmara: {path}: " in run.stderr and message in run.stderr
    assert "Traceback" not in run.stderr
    assert [p.name for p in tmp_path.rglob("*")] == ["bad.toml"]   # nothing written, anywhere


def test_particles_scenario(tmp_path):
    # The explicit form: every array spelled out.
    path = tmp_path / "two.toml"
    path.write_text("""
[system]
kind = "particles"
positions = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]
pinned = [[true, true, true], [false, false, false]]
springs = [[0, 1]]
stiffness = 4.0
[run]
dt = 0.0625
steps = 8
integrator = "euler"
gravity = [0.0, 0.0, -8.0]
[output]
png = false
xyz = false
""")
    sc = vm.load_scenario(path)
    result, summary, written = vm.run_scenario(sc, out=tmp_path, progress=False)
    assert written == [tmp_path / "trajectory.npz"]
    np.testing.assert_array_equal(result.positions[:, 0], 0.0)
    assert result.positions[-1, 1, 2] < 0


@pytest.fixture
def no_numpy(tmp_path):
    # A folder whose numpy cannot be imported, first on the path: the
    # interpreter then behaves as one without numpy.
    (tmp_path / "fake" / "numpy").mkdir(parents=True)
    (tmp_path / "fake" / "numpy" / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'numpy'\", name='numpy')\n")
    return str(tmp_path / "fake")


@pytest.mark.parametrize("command, env, message", [
    ("info", dict(VELMARA_LIBRARY="/nonexistent"), "VELMARA_LIBRARY=/nonexistent does not exist"),
    ("info", dict(VELMARA_LIBRARY="{tmp}", BUILD_DIR="no-such-build"),
     "could not load the velmara library 'velmara'; tried: {tmp}/libvelmara.so: no such file; "),
    ("demo", dict(PYTHONPATH="{no_numpy}:" + str(ROOT / "python")), "numpy is missing from"),
    ("script", dict(PYTHONPATH="{no_numpy}", VELMARA_PYTHON=sys.executable),
     f"VELMARA_PYTHON={sys.executable} cannot run velmara"),
    ("script", dict(VELMARA_PYTHON="/no/such/python"), "VELMARA_PYTHON=/no/such/python: no such"),
])
def test_front_door_failures_are_one_line(tmp_path, no_numpy, command, env, message):
    import os
    env = {k: v.format(tmp=tmp_path, no_numpy=no_numpy) for k, v in env.items()}
    message = message.format(tmp=tmp_path)
    full = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    full.pop("VELMARA_PYTHON", None)
    full.update(env)
    if command == "script":
        argv = ["bash", str(ROOT / "scripts/python.sh"), "-m", "velmara", "info"]
    else:
        argv = [sys.executable, "-m", "velmara", command]
    run = subprocess.run(argv, env=full, capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr, run.stderr
    assert message in run.stderr
