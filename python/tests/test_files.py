"""Trajectory files read back by the tools users open them with, and energies."""
import json
import math

import numpy as np
import pytest

import velmara as vm


@pytest.fixture(scope="module")
def result():
    m = vm.lattice((3, 3), spacing=0.25, mass=[1.0, 2.0, 1.5] * 3, stiffness=40.0,
                   pin="corners").pin([7], "z")
    m = m.drive(vm.Driver(node=4, amplitude=(0, 0, 0.1), frequency=2.0, cycles=1),
                vm.Driver(node=1, amplitude=0.05, frequency=(1.0, 0.0, 3.0), phase=0.5))
    return vm.simulate(m, dt=1e-3, steps=600, save_every=50, gravity=(0, 0, -9.81),
                       damping=(0.01, 0.02, 0.03), box=1.5, progress=False)


@pytest.fixture(scope="module")
def short(result):
    """The same system for 2 frames: a shorter series than `result`'s 12."""
    return vm.simulate(result.model, dt=1e-3, steps=100, save_every=50, progress=False)


def test_extended_xyz_read_by_ase(result, tmp_path):
    import ase.io
    frames = ase.io.read(vm.write_xyz(result, tmp_path / "t.xyz"), index=":")
    assert len(frames) == result.frames == 12
    m = result.model
    power_of_two = np.isin(m.masses, [1.0, 2.0])
    for f, atoms in enumerate(frames):
        assert atoms.info["Time"] == result.times[f] and atoms.info["Frame"] == f
        np.testing.assert_array_equal(atoms.cell[:], 3.0 * np.eye(3))
        np.testing.assert_array_equal(atoms.info["Origin"], [-1.5, -1.5, -1.5])
        assert not atoms.pbc.any()
        np.testing.assert_array_equal(atoms.positions, result.positions[f])
        np.testing.assert_array_equal(atoms.get_masses(), m.masses)
        np.testing.assert_array_equal(atoms.arrays["vel"], result.velocities[f])
        np.testing.assert_array_equal(atoms.arrays["pinned"], m.pinned)
        # ASE divides momenta by masses: exact for powers of two, otherwise
        # within the two roundings of m * v and / m.
        v, got = result.velocities[f], atoms.get_velocities()
        np.testing.assert_array_equal(got[power_of_two], v[power_of_two])
        assert (np.abs(got - v) <= 2.3e-16 * np.abs(v)).all()
    assert m.pinned.any() and not m.pinned.all()


def test_extended_xyz_without_walls_has_no_cell(tmp_path):
    import ase.io
    r = vm.simulate(vm.chain(3), dt=0.1, steps=2, progress=False)
    atoms = ase.io.read(vm.write_xyz(r, tmp_path / "t.xyz"), index=0)
    assert len(atoms) == 3 and not atoms.cell.any() and "Origin" not in atoms.info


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


def strict_json(text):
    def refuse(name):
        raise ValueError(f"not strict JSON: {name}")
    return json.loads(text, parse_constant=refuse)


def test_npz_settings_are_strict_json(tmp_path):
    r = vm.simulate(vm.chain(2), dt=0.5, steps=2, progress=False)   # no walls: box = inf
    path = vm.save_npz(r, tmp_path / "open.npz")
    with np.load(path) as z:
        settings = strict_json(str(z["settings"]))
    assert settings["box"] is None and settings["gravity"] is None
    assert vm.load_npz(path).settings.box == math.inf


def vtk_arrays(data):
    from vtk.util.numpy_support import vtk_to_numpy
    point = data.GetPointData()
    arrays = {point.GetArrayName(k): vtk_to_numpy(point.GetArray(k))
              for k in range(point.GetNumberOfArrays())}
    arrays["points"] = vtk_to_numpy(data.GetPoints().GetData())
    lines = vtk_to_numpy(data.GetLines().GetData()).reshape(-1, 3)
    assert (lines[:, 0] == 2).all()
    arrays["lines"] = lines[:, 1:]
    return arrays


def check_vtk_frame(data, result, f):
    got = vtk_arrays(data)
    m = result.model
    assert data.GetNumberOfPoints() == data.GetNumberOfVerts() == result.n
    np.testing.assert_array_equal(got["points"], result.positions[f])
    np.testing.assert_array_equal(got["lines"], m.springs)
    np.testing.assert_array_equal(got["velocity"], result.velocities[f])
    np.testing.assert_array_equal(got["speed"], np.sqrt((result.velocities[f] ** 2).sum(axis=1)))
    np.testing.assert_array_equal(got["mass"], m.masses)
    np.testing.assert_array_equal(got["pinned"], m.pinned.astype(np.uint8))


def test_vtp_series_read_by_vtk(result, tmp_path):
    import xml.etree.ElementTree as ET

    import vtk
    from vtk.util.numpy_support import vtk_to_numpy
    paths = vm.write_vtp(result, tmp_path, frames=[0, 5, -1])
    assert [p.name for p in paths] == ["frame_0000.vtp", "frame_0005.vtp", "frame_0011.vtp"]
    # The collection ParaView opens: one data set per frame, at its time.
    sets = ET.parse(tmp_path / "frame.pvd").getroot().find("Collection")
    assert [(d.get("file"), float(d.get("timestep"))) for d in sets] == [
        (p.name, result.times[f]) for p, f in zip(paths, (0, 5, 11))]
    for p, f in zip(paths, (0, 5, 11)):
        reader = vtk.vtkXMLPolyDataReader()
        reader.SetFileName(str(p))
        reader.Update()
        assert reader.GetErrorCode() == 0
        data = reader.GetOutput()
        check_vtk_frame(data, result, f)
        time = vtk_to_numpy(data.GetFieldData().GetArray("TimeValue"))
        assert time.tolist() == [result.times[f]]


def test_legacy_vtk_series_read_by_vtk(result, tmp_path):
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy
    paths = vm.write_vtk(result, tmp_path, frames=[0, -1])
    assert [p.name for p in paths] == ["frame_0000.vtk", "frame_0011.vtk"]
    for p, f in zip(paths, (0, 11)):
        reader = vtk.vtkPolyDataReader()
        reader.SetFileName(str(p))
        reader.ReadAllScalarsOn()
        reader.ReadAllVectorsOn()
        reader.Update()
        data = reader.GetOutput()
        check_vtk_frame(data, result, f)
        assert vtk_to_numpy(data.GetFieldData().GetArray("TIME")).tolist() == [result.times[f]]
    series = json.loads((tmp_path / "frame.vtk.series").read_text())
    assert [f["time"] for f in series["files"]] == [result.times[0], result.times[-1]]


@pytest.mark.parametrize("write, ext, index", [(vm.write_vtp, "vtp", "frame.pvd"),
                                               (vm.write_vtk, "vtk", "frame.vtk.series")])
def test_a_shorter_series_leaves_no_stale_frames(result, short, tmp_path, write, ext, index):
    theirs = ["frame_notes.txt", f"other_0003.{ext}", f"frame_0003.{ext}.bak"]
    for name in theirs:
        (tmp_path / name).write_text("not ours")
    write(result, tmp_path)
    write(short, tmp_path, overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        theirs + [index, f"frame_0000.{ext}", f"frame_0001.{ext}"])


def test_interrupted_writes_leave_the_old_files(result, short, tmp_path, monkeypatch):
    path = vm.save_npz(result, tmp_path / "t.npz")
    before = path.read_bytes()

    def fails_midway(out, **arrays):
        out.write(b"PK partial")
        raise KeyboardInterrupt

    monkeypatch.setattr(np, "savez_compressed", fails_midway)
    with pytest.raises(KeyboardInterrupt):
        vm.save_npz(result, path, overwrite=True)
    monkeypatch.undo()
    assert path.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["t.npz"]
    # A set of files: none of the new ones appears, the old series stays whole.
    vm.write_vtp(result, tmp_path / "s")
    old = {p.name: p.read_bytes() for p in (tmp_path / "s").iterdir()}
    from velmara import files
    calls = []

    def fails_on_third(*args):
        calls.append(1)
        if len(calls) == 3:
            raise OSError("disk full")
        return real(*args)

    real = files._f64
    monkeypatch.setattr(files, "_f64", fails_on_third)
    with pytest.raises(OSError, match="disk full"):
        vm.write_vtp(short, tmp_path / "s", overwrite=True)
    assert {p.name: p.read_bytes() for p in (tmp_path / "s").iterdir()} == old


@pytest.mark.parametrize("frames", [12, -13, [0, 12], [-20]])
def test_frames_outside_the_run_are_refused(result, tmp_path, frames):
    from velmara import plot
    writers = [lambda: vm.write_xyz(result, tmp_path / "t.xyz", frames=frames),
               lambda: vm.write_vtp(result, tmp_path, frames=frames),
               lambda: vm.write_vtk(result, tmp_path, frames=frames),
               lambda: plot.plot_frames(result, frames),
               lambda: plot.plot_overview(result, frames)]
    for write in writers:
        with pytest.raises(ValueError, match=r"outside this run's frames 0\.\.11 "
                                             r"\(or -12\.\.-1"):
            write()
    with pytest.raises(TypeError, match="frames must be integer frame numbers"):
        vm.write_xyz(result, tmp_path / "t.xyz", frames=[0.5])
    assert list(tmp_path.iterdir()) == []


def test_energies_of_a_known_state():
    # A 3-4-5 spring stretched by 2, both masses 1 above the origin, moving.
    m = vm.Model([[0, 0, 1], [3, 4, 1]], velocities=[[1, 0, 0], [0, 1, 1]], masses=[1.0, 2.0],
                 springs=[[0, 1]], stiffness=2.0, rest_length=3.0)
    r = vm.simulate(m, dt=0.01, steps=1, integrator="euler", gravity=(0, 0, -2), progress=False)
    e = {k: v[0] for k, v in r.energies().items()}
    assert e == {"kinetic": 2.5, "spring": 4.0, "gravity": 6.0, "total": 12.5}
