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
    levelled = result.frame_velocities()  # at each frame's time, not the leapfrog's half step
    assert not np.array_equal(levelled, result.velocities)
    for f, atoms in enumerate(frames):
        assert atoms.info["Time"] == result.times[f] and atoms.info["Frame"] == f
        np.testing.assert_array_equal(atoms.cell[:], 3.0 * np.eye(3))
        np.testing.assert_array_equal(atoms.info["Origin"], [-1.5, -1.5, -1.5])
        assert not atoms.pbc.any()
        np.testing.assert_array_equal(atoms.positions, result.positions[f])
        np.testing.assert_array_equal(atoms.get_masses(), m.masses)
        np.testing.assert_array_equal(atoms.arrays["vel"], levelled[f])
        np.testing.assert_array_equal(atoms.arrays["pinned"], m.pinned)
        # ASE divides momenta by masses: exact for powers of two, otherwise
        # within the two roundings of m * v and / m.
        v, got = levelled[f], atoms.get_velocities()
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
    for name in ("positions", "velocities", "time", "step"):  # the state to go on from
        np.testing.assert_array_equal(getattr(back.final, name), getattr(result.final, name))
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


def test_npz_without_a_final_state_still_loads(result, tmp_path):
    # A file written before the final state was kept.
    with np.load(vm.save_npz(result, tmp_path / "new.npz")) as z:
        arrays = {k: z[k] for k in z.files if not k.startswith("final_")}
    np.savez(tmp_path / "old.npz", **arrays)
    old = vm.load_npz(tmp_path / "old.npz")
    assert old.final is None and old.settings == result.settings
    np.testing.assert_array_equal(old.state, result.state)
    with pytest.raises(ValueError, match="start holds no final state"):
        vm.simulate(old.model, dt=1e-3, steps=10, start=old, progress=False)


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
    v = result.frame_velocities([f])[0]
    np.testing.assert_array_equal(got["velocity"], v)
    np.testing.assert_array_equal(got["speed"], np.sqrt((v ** 2).sum(axis=1)))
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
    write(short, tmp_path)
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
        vm.save_npz(result, path)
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
        vm.write_vtp(short, tmp_path / "s")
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


# Particles of mass 1 let go from rest under g = -10 with dt = 0.1, the
# second pinned in z; two frames: the v_z each integrator records and the
# v_z at the frames' times, of both. The leapfrog's start-up half-kick
# records +0.5 (half a step before t = 0), on the pinned axis too; without
# it, the given rest is taken as that of t = -dt/2.
LET_GO = [
    ("leapfrog", [[0.5, 0.5], [-0.5, 0.0]], [[0.0, 0.0], [-1.0, 0.0]]),
    ("leapfrog_no_half_kick", [[0.0, 0.0], [-1.0, 0.0]], [[-0.5, 0.0], [-1.5, 0.0]]),
    ("euler", [[0.0, 0.0], [-1.0, 0.0]], [[0.0, 0.0], [-1.0, 0.0]]),
]


@pytest.mark.parametrize("integrator, recorded, at_frame", LET_GO)
def test_files_hold_the_velocities_at_the_frames_time(integrator, recorded, at_frame, tmp_path):
    import ase.io
    import h5py
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy
    r = vm.simulate(vm.Model([[0.0, 0.0, 1.0], [1.0, 0.0, 1.0]], pinned=[[0, 0, 0], [0, 0, 1]]),
                    dt=0.1, steps=2, integrator=integrator, gravity=(0, 0, -10), progress=False)
    assert r.velocities[:, :, 2].tolist() == recorded
    assert r.frame_velocities()[:, :, 2].tolist() == at_frame
    assert r.frame_velocities([-1, 0])[:, :, 2].tolist() == at_frame[::-1]
    read = {"xyz": [a.arrays["vel"][:, 2].tolist()
                    for a in ase.io.read(vm.write_xyz(r, tmp_path / "t.xyz"), index=":")]}
    for name, write, reader in (("vtp", vm.write_vtp, vtk.vtkXMLPolyDataReader),
                                ("vtk", vm.write_vtk, vtk.vtkPolyDataReader)):
        read[name] = []
        for path in write(r, tmp_path / name):
            file = reader()
            file.SetFileName(str(path))
            file.Update()
            read[name].append(vtk_to_numpy(
                file.GetOutput().GetPointData().GetArray("velocity"))[:, 2].tolist())
    streamed = vm.simulate(r.model, dt=0.1, steps=2, integrator=integrator, gravity=(0, 0, -10),
                           progress=False, out=tmp_path / "t.h5")
    assert r.energies()["kinetic"].tolist() == [0.5 * sum(v * v for v in f) for f in at_frame]
    with h5py.File(tmp_path / "t.h5") as f:
        group, attrs = f["particles/all"], f["particles/all/velocity"].attrs
        read["h5md"] = group["velocity/value"][:, :, 2].tolist()
        assert attrs["time_offset"] == 0.0 and "frame's time" in attrs["description"]
        if integrator.startswith("leapfrog"):
            half = group["half_step_velocity"]
            assert half["value"][:, :, 2].tolist() == recorded
            assert half.attrs["time_offset"] == -0.05 and "dt/2" in half.attrs["description"]
            assert half["time"] == group["position/time"]  # one dataset, linked
            assert f["velmara"].attrs["recorded_velocity"] == "half_step_velocity"
        else:
            assert "half_step_velocity" not in group
            assert f["velmara"].attrs["recorded_velocity"] == "velocity"
    assert read == {k: at_frame for k in ("xyz", "vtp", "vtk", "h5md")}
    # Read back by velmara: the velocities as recorded, to go on from.
    assert np.asarray(streamed.velocities)[:, :, 2].tolist() == recorded
    assert streamed.frame_velocities()[:, :, 2].tolist() == at_frame
    streamed.close()


def test_energies_of_a_known_state():
    # A 3-4-5 spring stretched by 2, both masses 1 above the origin, moving.
    m = vm.Model([[0, 0, 1], [3, 4, 1]], velocities=[[1, 0, 0], [0, 1, 1]], masses=[1.0, 2.0],
                 springs=[[0, 1]], stiffness=2.0, rest_length=3.0)
    r = vm.simulate(m, dt=0.01, steps=1, integrator="euler", gravity=(0, 0, -2), progress=False)
    e = {k: v[0] for k, v in r.energies().items()}
    assert e == {"kinetic": 2.5, "spring": 4.0, "gravity": 6.0, "total": 12.5}
