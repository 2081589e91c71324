"""The command line, end to end."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velmara as vm
from folders import lay_out, tree

ROOT = Path(__file__).resolve().parents[2]


def velmara(*args, cwd=None):
    import os
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return subprocess.run([sys.executable, "-m", "velmara", *map(str, args)], env=env,
                          capture_output=True, text=True, encoding="utf-8", cwd=cwd, timeout=120)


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
    ("[system]\nkind = 'chain'\nn = 3\n[[loads]]\nnode = 1\nforce = [0, nan, 0]\n[run]\n"
     "dt = 0.1\nsteps = 5\n", "[[loads]] 0 loads[1] is (0.0, nan, 0.0): a load must be finite"),
    ("[system]\nkind = 'chain'\nn = 3\n[[loads]]\nnode = 1\nforce = [1, 0, 0]\n[[loads]]\n"
     "node = 1\nforce = [0, 1, 0]\n[run]\ndt = 0.1\nsteps = 5\n",
     "[[loads]] 1 node 1 carries a load already ([[loads]] 0)"),
    ("[system]\nkind = 'chain'\nn = 3\n[[loads]]\nforce = [1, 0, 0]\n[run]\ndt = 0.1\n"
     "steps = 5\n", "[[loads]] 0 needs node"),
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = = 5\n",
     "not valid TOML: Invalid value (at line 6, column 9)"),
    # A scenario names a deliverable; a path in it would load that file's code.
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\nlibrary = './libvelmara.so'\n",
     "[run] library must be one of velmara, velmara_plain, velmara_run, got './libvelmara.so'"),
    *[(f"[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\n[output]\nname = {name}\n",
       f"[output] name must be a plain file name, without folders or '..' (the files go into "
       f"the output folder), got {shown}")
      for name, shown in (("'../../escaped'", "'../../escaped'"), ("'/tmp/abs'", "'/tmp/abs'"),
                          ("'..'", "'..'"), ("'sub/run'", "'sub/run'"),
                          ("'a\\b'", "'a\\\\b'"))],
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\n[output]\nname = 3\n",
     "[output] name must be a file name (text), got 3"),
    ("[system]\nkind = 'chain'\nn = 3\nradius = -0.1\n[run]\ndt = 0.1\nsteps = 5\n",
     "[system] radius must not be negative, got -0.1"),
    ("[system]\nkind = 'chain'\nn = 3\nradius = 0.1\n[contacts]\nstiffness = inf\n[run]\n"
     "dt = 0.1\nsteps = 5\n", "[contacts] stiffness must be finite, got inf"),
    ("[system]\nkind = 'chain'\nn = 3\n[contacts]\nstiffness = 1.0\n[run]\ndt = 0.1\n"
     "steps = 5\n", "[system] contacts are given, but every particle of the model has radius 0"),
    ("[system]\nkind = 'chain'\nn = 3\n[contacts]\nstifness = 1.0\n[run]\ndt = 0.1\n"
     "steps = 5\n", "[contacts] has no key 'stifness'; known keys: damping, exclude_springs, "
     "stiffness"),
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\nperiodic = 'x'\n",
     "[run] periodic = 'x' needs a finite box"),
    ("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\nperiodic = 'x'\nbox = 1.0\n",
     "[system] positions[1] has x = 1.0, outside the periodic box [-1, 1) on x"),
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
    assert written == [tmp_path / "trajectory.npz", tmp_path / "trajectory_energies.csv"]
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


SCENARIO = "[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\nsteps = 5\n"


# What a user does wrong, and the one line that says so; nothing is written.
# Each row: files to lay out first (name -> text, or None for a folder), the
# arguments, and the line expected ({cmd}: the command that starts velmara from this
# checkout, found through PYTHONPATH).
MISTAKES = [
    ({}, ["run", "nothere.toml"], "velmara: no scenario file nothere.toml"),
    ({"s.toml": SCENARIO.replace("steps = 5", "steps = 5\ngravity = [0, 'down', 0]")},
     ["run", "s.toml"], "velmara: s.toml: [run] gravity must hold real numbers, but "
                        "gravity[1] is 'down'"),
    ({"s.toml": SCENARIO}, ["study", "s.toml"],
     "velmara: s.toml is a scenario, not a study: run it with `{cmd} run s.toml`, "
     "or vary it from a study that names it (scenario = \"s.toml\")"),
    ({"f": "a file"}, ["study", str(ROOT / "examples/studies/resonance.toml"), "-o", "f"],
     "velmara: cannot write f: f is a file, not a folder"),
    ({"s.toml": SCENARIO, "out": "a file"}, ["run", "s.toml", "-o", "out"],
     "velmara: cannot write out: out is a file, not a folder"),
    ({"s.toml": SCENARIO, "f": "a file"}, ["run", "s.toml", "-o", "f/new"],
     "velmara: cannot write f/new: f is a file, not a folder"),
    ({"s.toml": SCENARIO}, ["run", "s.toml", "-o", "/proc/velmara-out"],
     "velmara: cannot write /proc/velmara-out: "),
    ({"s.toml": SCENARIO, "out/trajectory.xyz": "mine"}, ["run", "s.toml", "-o", "out"],
     "velmara: out/trajectory.xyz exists; pass overwrite=True (--force) to replace it"),
    ({"s.toml": SCENARIO, "out/trajectory.npz": None}, ["run", "s.toml", "-o", "out", "--force"],
     "velmara: cannot write out/trajectory.npz: it is a folder"),
    ({"s.toml": SCENARIO + "[output]\nvtk = true\n", "out/trajectory_vtk/trajectory.pvd": "x"},
     ["run", "s.toml", "-o", "out"],
     "velmara: out/trajectory_vtk/trajectory.pvd exists; pass overwrite=True (--force) to "
     "replace it"),
    ({"s.toml": SCENARIO + "[output]\nh5md = true\n", "out/trajectory.h5": "x"},
     ["run", "s.toml", "-o", "out"],
     "velmara: out/trajectory.h5 exists; pass overwrite=True (--force) to replace it"),
    # 2^31 - 1 frames of 1000 particles: more memory than any machine has.
    ({"s.toml": SCENARIO.replace("n = 3", "n = 1000").replace("steps = 5", "steps = 2147483647")},
     ["run", "s.toml", "-o", "new/deeper"],
     "velmara: the run needs 93.8 TiB (2147483647 frames of 1000 particles at 48 bytes per "
     "particle, plus the state) but the "),
]


@pytest.mark.parametrize("layout, args, line", MISTAKES,
                         ids=[f"{i}-{' '.join(r[1])[:30]}" for i, r in enumerate(MISTAKES)])
def test_a_mistake_is_one_line_and_writes_nothing(tmp_path, layout, args, line):
    before = lay_out(tmp_path, layout)
    run = velmara(*args, "--no-progress" if args[0] == "run" else "--no-plot", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.count("\n") == 1 and run.stderr.startswith(
        line.format(cmd=f"bash {ROOT / 'scripts/python.sh'} -m velmara")), \
        run.stderr
    assert tree(tmp_path) == before


def test_summary_says_units_max_frames_and_a_repelling_spring(tmp_path):
    path = tmp_path / "s.toml"
    path.write_text(SCENARIO.replace("steps = 5", "steps = 10\nmax_frames = 4")
                    .replace("n = 3", "n = 3\nstiffness = -1.0")
                    + "[output]\nunits = 'SI'\npng = false\n")
    run = velmara("run", path, "-o", tmp_path / "out", "--no-progress")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ("velmara: warning: stiffness is negative for 2 of 2 springs "
                          "(springs[0]: -1): such a spring repels, pushing its ends apart the "
                          "more it is stretched\n")
    lines = run.stdout.splitlines()
    assert lines[2].startswith("  10 steps of 0.1 s (leapfrog), 4 frames in ")
    assert lines[3] == ("  max_frames = 4 kept 4 of 10 frames: the recording stops at t = 0.3 "
                        "of 1 s (the run itself went on to its end)")
    assert lines[4].startswith("  time 0 .. 0.3 s; total energy ") and lines[4].endswith(" J")
    assert lines[5].startswith("  largest displacement at the end: ") and " m (particle" in lines[5]
    # Again, into the same folder: refused without --force, replaced with it.
    again = velmara("run", path, "-o", tmp_path / "out", "--no-progress")
    assert again.returncode == 1 and "exists; pass overwrite=True (--force)" in again.stderr
    assert velmara("run", path, "-o", tmp_path / "out", "--no-progress", "--force").returncode == 0


def test_a_closed_pipe_ends_quietly(tmp_path):
    # `velmara info | head`: the reader is gone before the first line.
    import os
    read, write = os.pipe()
    os.close(read)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    run = subprocess.run([sys.executable, "-m", "velmara", "info"], stdout=write, env=env,
                         stderr=subprocess.PIPE, timeout=60)
    os.close(write)
    assert run.stderr == b"" and run.returncode == 141
