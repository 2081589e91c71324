"""Every example scenario, run end to end by the command line, and the
tutorial's code as written."""
import math
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest

import velmara as vm
from test_contacts import closest_unjoined

ROOT = Path(__file__).resolve().parents[2]
SCENARIOS = ROOT / "examples" / "scenarios"


def bead_stays_on_its_rod(r):
    bead = r.positions[:, 1]
    assert (bead[:, 1:] == 0.0).all() and np.ptp(bead[:, 0]) > 0.5
    # It reaches the wall at x = +0.5 and is turned back, never through it.
    assert 0.49 < bead[:, 0].max() <= 0.5
    np.testing.assert_array_equal(r.positions[:, 0], np.broadcast_to([-0.4, 0.0, 0.0], (r.frames, 3)))


def chain_hangs_from_its_first_particle(r):
    np.testing.assert_array_equal(r.positions[:, 0], np.broadcast_to(r.model.positions[0], (r.frames, 3)))
    assert r.positions[:, -1, 2].min() < r.model.positions[-1, 2] - 1.0   # the free end swings down


def cloth_lands_in_its_box(r):
    assert np.abs(r.positions).max() <= 0.5
    assert r.positions[-1, :, 2].max() < -0.2                            # it has come down


def cloth_folds_without_passing_through_itself(r):
    # No two particles that no spring joins come closer than half their
    # contact distance (without contacts they meet), and the sheet, folded
    # out of its plane, lies on the floor in layers a few balls high.
    assert closest_unjoined(r.model, r.positions[::5]).min() > 0.5
    end = r.positions[-1]
    assert end[:, 2].min() == -0.5 and np.ptp(end[:, 2]) < 0.2 and np.ptp(end[:, 1]) > 0.4


def membrane_edges_stay_pinned(r):
    pinned = r.model.pinned.all(axis=1)
    assert pinned.sum() == 80
    np.testing.assert_array_equal(r.positions[:, pinned], np.broadcast_to(
        r.model.positions[pinned], (r.frames, 80, 3)))


def string_holds_its_load(r):
    # At rest each half is straight, and the tension of its 10 springs holds
    # the load: 2 k (h / 10 - L0) s / h = F, h the half's length, s the sag.
    k, rest, force = 200.0, 0.045, 0.5
    lo, hi = 0.0, 0.5
    for _ in range(100):
        sag = (lo + hi) / 2
        h = math.hypot(0.5, sag)
        lo, hi = (sag, hi) if 2 * k * (h / 10 - rest) * sag / h < force else (lo, sag)
    z = r.positions[-1, :, 2]
    assert z.argmin() == 10 and abs(z[10] + sag) < 1e-3
    assert r.energies()["external"][-1] == force * z[10]  # -F . x, F pointing down


def whip_free_end_moves(r):
    assert np.ptp(r.positions[:, -1, 0]) > 0.1


CHECKS = {"pinned_axis": bead_stays_on_its_rod, "hanging_chain": chain_hangs_from_its_first_particle,
          "cloth_drop": cloth_lands_in_its_box,
          "cloth_drop_contact": cloth_folds_without_passing_through_itself,
          "driven_membrane": membrane_edges_stay_pinned,
          "whip": whip_free_end_moves, "loaded_string": string_holds_its_load}


def test_every_scenario_is_checked():
    assert sorted(p.stem for p in SCENARIOS.glob("*.toml")) == sorted(CHECKS)


@pytest.mark.parametrize("name", sorted(CHECKS))
def test_scenario_runs_end_to_end(name, tmp_path):
    path = SCENARIOS / f"{name}.toml"
    scenario = tomllib.loads(path.read_text())
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    run = subprocess.run([sys.executable, "-m", "velmara", "run", path, "-o", tmp_path,
                          "--no-progress"], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = scenario.get("output", {})
    stem = out.get("name", "trajectory")
    r = vm.load_npz(tmp_path / f"{stem}.npz")
    s = scenario["run"]
    # The summary's numbers carry the units the scenario names.
    u = {k: f" {v}" if v else "" for k, v in vm.plot._units(out.get("units")).items()}
    e = r.energies()["total"]
    for said in (f" steps of {s['dt']:g}{u['time']} (",
                 f"time {r.times[0]:g} .. {r.times[-1]:g}{u['time']}; "
                 f"total energy {e[0]:.4g} -> {e[-1]:.4g}{u['energy']}\n",
                 f"largest displacement at the end: "):
        assert said in run.stdout, run.stdout
    moved = np.sqrt(((r.positions[-1] - r.model.positions) ** 2).sum(axis=1)).max()
    assert f"at the end: {moved:.4g}{u['length']} (particle" in run.stdout
    assert r.frames == vm.frame_count(s["steps"], s.get("warmup", 0), s.get("save_every", 1),
                                      s.get("max_frames"))
    assert (tmp_path / f"{stem}.png").stat().st_size > 10000
    assert (tmp_path / f"{stem}.xyz").exists() == out.get("xyz", True)
    assert (tmp_path / f"{stem}.gif").exists() == out.get("gif", False)
    # The energies beside them, each number the run's own.
    rows = (tmp_path / f"{stem}_energies.csv").read_text().splitlines()
    table = np.array([[float(x) for x in row.split(",")] for row in rows[1:]])
    np.testing.assert_array_equal(table[:, 2:], np.column_stack(list(r.energies().values())))
    vtk = tmp_path / f"{stem}_vtk"
    assert (vtk / f"{stem}.pvd").exists() == out.get("vtk", False)
    assert (vtk / f"{stem}.vtk.series").exists() == out.get("vtk_legacy", False)
    CHECKS[name](r)


def test_tutorial_runs_as_written(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    run = subprocess.run([sys.executable, ROOT / "scripts" / "tutorial.py", "--workdir", tmp_path],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    for name in ("membrane.png", "membrane.gif", "sweep.png", "membrane.xyz", "membrane.npz"):
        assert (tmp_path / name).stat().st_size > 0
    assert "same frames: True" in run.stdout and "positions as simulated: True" in run.stdout
