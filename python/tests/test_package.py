"""The package as users install it: a wheel with its three libraries inside,
installed into a fresh venv, working from any folder with no variable set."""
import importlib.util
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from velmara._version import cmake_version

ROOT = Path(__file__).resolve().parents[2]

SMALL_RUN = """
import velmara as vm
m = vm.chain(5, spacing=0.2, pin="first")
r = vm.simulate(m, dt=1e-3, steps=50, gravity=(0, 0, -9.81), progress=False)
plain = vm.simulate(m, dt=1e-3, steps=50, gravity=(0, 0, -9.81), progress=False,
                    library="velmara_plain")
assert (r.state == plain.state).all() and r.frames == 50
assert r.settings.library.endswith("libvelmara_run.so")  # the second call, by default
print(vm.__version__, vm.__file__, r.settings.library)
"""


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_wheel_installs_into_a_fresh_venv_and_runs(tmp_path, dask_processes):
    # A copy of the tree, so that the build leaves nothing in the checkout.
    source = tmp_path / "source"
    def leave_out(folder, names):
        at_root = Path(folder) == ROOT
        return [n for n in names if n in (".git", "__pycache__") or n.endswith(".egg-info")
                or (at_root and (n.startswith("build") or n in ("velmara-output", "out")))
                or n == "three.bundle.js"]   # built afresh by setup.py (from node_modules)

    shutil.copytree(ROOT, source, ignore=leave_out)
    venv = tmp_path / "venv"
    # Debian's interpreter, whose site-packages hold numpy, setuptools and wheel.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("VELMARA_LIBRARY", "PYTHONPATH", "BUILD_DIR", "VELMARA_PYTHON")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    python = str(venv / "bin" / "python")

    def run(*argv, cwd=tmp_path):
        done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    run(python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", tmp_path / "dist",
        source)
    version = cmake_version(ROOT / "CMakeLists.txt")
    wheel, = (tmp_path / "dist").glob("velmara-*.whl")
    assert wheel.name.startswith(f"velmara-{version}-py3-none-linux_")
    names = zipfile.ZipFile(wheel).namelist()
    for inside in ("libvelmara.so", "libvelmara_plain.so", "libvelmara_run.so", "velmara.h",
                   "velmara_run.h", "VERSION", "simulation/run.py",
                   "viewer/assets/page.html", "viewer/assets/page.js", "viewer/assets/three.bundle.js"):
        assert f"velmara/{inside}" in names

    run(python, "-m", "pip", "install", "--no-deps", wheel)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    got_version, where, library = run(python, "-c", SMALL_RUN, cwd=elsewhere).split()
    assert got_version == version
    assert where.startswith(str(venv)) and library.startswith(str(venv))
    assert run(python, "-m", "velmara", "--version", cwd=elsewhere).strip() == f"velmara {version}"
    assert "vector path on this CPU:" in run(python, "-m", "velmara", "info", cwd=elsewhere)
    out = run(python, "-m", "velmara", "demo", "--no-progress", "-o", "demo", cwd=elsewhere)
    assert "441 particles" in out and (elsewhere / "demo" / "membrane.npz").is_file()
    out = run(python, "-m", "velmara", "view", "demo/membrane.npz", cwd=elsewhere)
    assert "/* three.js 0." in (elsewhere / "demo" / "membrane.html").read_text(encoding="utf-8")
    assert run(venv / "bin" / "velmara", "--version").strip() == f"velmara {version}"
    # Commands that velmara suggests name what runs it here: the venv's
    # interpreter, or the installed script, never a python3 without velmara.
    (elsewhere / "s.toml").write_text("[system]\nkind = 'chain'\nn = 3\n[run]\ndt = 0.1\n"
                                      "steps = 5\n")
    for argv, command in (([python, "-m", "velmara"], f"{python} -m velmara"),
                          ([str(venv / "bin" / "velmara")], f"{venv}/bin/velmara")):
        done = subprocess.run([*argv, "study", "s.toml"], cwd=elsewhere, env=env,
                              capture_output=True, text=True, timeout=120)
        assert f"run it with `{command} run s.toml`" in done.stderr, done.stderr

    # The README's recipe for Dask workers with the package installed: a
    # worker run by the venv's Python, no variable set, runs a study's runs.
    if importlib.util.find_spec("distributed") is None:
        return
    import velmara as vm
    (tmp_path / "cluster").mkdir()
    with dask_processes(tmp_path / "cluster", env, workers=1, python=python) as (client, _):
        where = client.run(lambda: __import__("velmara").__file__)
        table = vm.run_study(vm.Study(scenario={"system": {"kind": "chain", "n": 4},
                                                "run": {"dt": 1e-3, "steps": 20}},
                                      grid={"run.dt": [1e-3, 2e-3]},
                                      metrics=[{"kind": "max_speed"}]),
                             tmp_path / "study", client=client, progress=False)
    assert [w.startswith(str(venv)) for w in where.values()] == [True]
    assert [r["error"] for r in table.rows] == ["", ""]
