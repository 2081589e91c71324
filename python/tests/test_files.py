"""Trajectory files read back, energies, and pictures."""
import json
import shlex

import numpy as np
import pytest

import velmara as vm


@pytest.fixture(scope="module")
def result():
    m = vm.lattice((3, 3), spacing=0.25, mass=[1.0, 2.0, 1.5] * 3, stiffness=40.0,
                   pin="corners")
    m = m.drive(vm.Driver(node=4, amplitude=(0, 0, 0.1), frequency=2.0, cycles=1),
                vm.Driver(node=1, amplitude=0.05, frequency=(1.0, 0.0, 3.0), phase=0.5))
    return vm.simulate(m, dt=1e-3, steps=600, save_every=50, gravity=(0, 0, -9.81),
                       damping=(0.01, 0.02, 0.03), box=1.5, progress=False)


def parse_xyz(path):
    lines = path.read_text().splitlines()
    frames = []
    while lines:
        n = int(lines[0])
        header = dict(item.split("=", 1) for item in shlex.split(lines[1]))
        rows = [line.split() for line in lines[2:2 + n]]
        frames.append((header, rows))
        lines = lines[2 + n:]
    return frames


def test_extended_xyz_reads_back(result, tmp_path):
    frames = parse_xyz(vm.write_xyz(result, tmp_path / "t.xyz"))
    assert len(frames) == result.frames == 12
    for f, (header, rows) in enumerate(frames):
        assert header["Properties"] == "species:S:1:pos:R:3:vel:R:3"
        assert float(header["Time"]) == result.times[f]
        assert header["Lattice"] == "3.0 0.0 0.0 0.0 3.0 0.0 0.0 0.0 3.0"
        assert header["Origin"] == "-1.5 -1.5 -1.5" and header["pbc"] == "F F F"
        values = np.array([[float(v) for v in row[1:]] for row in rows])
        np.testing.assert_array_equal(values[:, :3], result.positions[f])
        np.testing.assert_array_equal(values[:, 3:], result.velocities[f])


def test_extended_xyz_without_walls_has_no_cell(tmp_path):
    r = vm.simulate(vm.chain(3), dt=0.1, steps=2, progress=False)
    (header, rows), _ = parse_xyz(vm.write_xyz(r, tmp_path / "t.xyz"))
    assert "Lattice" not in header and len(rows) == 3


def test_npz_round_trip_is_exact(result, tmp_path):
    back = vm.load_npz(vm.save_npz(result, tmp_path / "t"))
    assert back.settings == result.settings
    for name in ("state", "times", "positions", "velocities"):
        np.testing.assert_array_equal(getattr(back, name), getattr(result, name))
    for name in ("positions", "velocities", "masses", "pinned", "springs", "stiffness",
                 "rest_length"):
        np.testing.assert_array_equal(getattr(back.model, name), getattr(result.model, name))
    for name, array in result.model.driver_arrays.items():
        np.testing.assert_array_equal(back.model.driver_arrays[name], array)
    assert [d.cycles for d in back.model.drivers] == [1.0, None]
    # The loaded positions are views of one block, as a fresh result's are.
    assert back.positions.base is back.state


def test_vtk_series(result, tmp_path):
    paths = vm.write_vtk(result, tmp_path, frames=[0, -1])
    assert [p.name for p in paths] == ["frame_0000.vtk", "frame_0011.vtk"]
    text = paths[1].read_text().splitlines()
    assert text[:4] == ["# vtk DataFile Version 3.0", text[1], "ASCII", "DATASET POLYDATA"]
    at = {line.split()[0]: k for k, line in enumerate(text) if line[:1].isalpha()}
    assert float(text[at["TIME"] + 1]) == result.times[-1]
    n = result.n
    assert text[at["POINTS"]] == f"POINTS {n} double"
    points = np.array([[float(v) for v in line.split()] for line in text[at["POINTS"] + 1:][:n]])
    np.testing.assert_array_equal(points, result.positions[-1])
    m = result.model.n_springs
    assert text[at["LINES"]] == f"LINES {m} {3 * m}"
    lines = [[int(v) for v in line.split()] for line in text[at["LINES"] + 1:][:m]]
    assert lines == [[2, a, b] for a, b in result.model.springs.tolist()]
    series = json.loads((tmp_path / "frame.vtk.series").read_text())
    assert [f["time"] for f in series["files"]] == [result.times[0], result.times[-1]]


def test_energies_of_a_known_state():
    # A 3-4-5 spring stretched by 2, both masses 1 above the origin, moving.
    m = vm.Model([[0, 0, 1], [3, 4, 1]], velocities=[[1, 0, 0], [0, 1, 1]], masses=[1.0, 2.0],
                 springs=[[0, 1]], stiffness=2.0, rest_length=3.0)
    r = vm.simulate(m, dt=0.01, steps=1, integrator="euler", gravity=(0, 0, -2), progress=False)
    e = {k: v[0] for k, v in r.energies().items()}
    assert e == {"kinetic": 2.5, "spring": 4.0, "gravity": 6.0, "total": 12.5}


def test_pictures(result, tmp_path):
    from PIL import Image

    from velmara import plot
    plot.plot_frames(result, [0, 5, -1], path=tmp_path / "frames.png")
    plot.plot_energy(result, path=tmp_path / "energy.png")
    plot.animate(result, tmp_path / "run.gif", stride=3)
    for name in ("frames.png", "energy.png"):
        with Image.open(tmp_path / name) as image:
            assert image.format == "PNG" and image.width > 300
    with Image.open(tmp_path / "run.gif") as gif:
        assert gif.n_frames == 4
