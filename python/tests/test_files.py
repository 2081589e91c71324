"""Trajectory files read back by the tools users open them with, and energies."""
import json
import math

import numpy as np
import pytest

import velmara as vm
from folders import lay_out, tree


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


def saved_and_loaded(result, tmp_path):
    """The model of `result` back from each place it is kept: an .npz, a
    run file, a pickle."""
    import pickle
    r = result
    vm.simulate(r.model, dt=1e-3, steps=100, save_every=50, out=tmp_path / "t.h5",
                progress=False).close()
    h5 = vm.open_run(tmp_path / "t.h5")
    yield "npz", vm.load_npz(vm.save_npz(r, tmp_path / "t.npz")).model
    yield "h5", h5.model
    h5.close()
    yield "pickle", pickle.loads(pickle.dumps(r.model))


def test_every_model_array_is_kept_bit_for_bit(result, tmp_path):
    # Every array a Model has, whatever it gains later, and its drivers as
    # the library reads them (a file keeps a default offset as its value).
    m = result.model
    assert set(m.as_arrays()) == {a.name for a in vm.simulation.model.ARRAYS}
    for where, back in saved_and_loaded(result, tmp_path):
        for name, array in m.as_arrays().items():
            np.testing.assert_array_equal(back.as_arrays()[name], array, err_msg=where)
            assert back.as_arrays()[name].dtype == array.dtype, (where, name)
        for name, array in m.driver_arrays.items():
            np.testing.assert_array_equal(back.driver_arrays[name], array, err_msg=where)
        assert [d.cycles for d in back.drivers] == [d.cycles for d in m.drivers], where


@pytest.mark.parametrize("name", [a.name for a in vm.simulation.model.ARRAYS])
def test_a_continuation_refuses_a_model_that_differs_in_any_array(result, name):
    m = result.model
    a = m.as_arrays()[name]
    # Flags flipped, springs turned end for end, numbers moved by a half.
    other = ~a if a.dtype == bool else a[..., ::-1] if a.dtype.kind == "i" else a + 0.5
    changed = m.replace(**{name: other})
    with pytest.raises(ValueError, match="another model"):
        vm.simulate(changed, dt=1e-3, steps=10, save_every=50, gravity=(0, 0, -9.81),
                    damping=(0.01, 0.02, 0.03), box=1.5, start=result, progress=False)


def test_an_array_added_later_loads_from_files_without_it(result, tmp_path, monkeypatch):
    # An array a Model gains is marked optional, so that files written before
    # it still load, with the Model's default; velocities stand in for one
    # here (the default, zero, is this model's).
    import h5py
    optional = tuple(a._replace(optional=a.name == "velocities")
                     for a in vm.simulation.model.ARRAYS)
    monkeypatch.setattr(vm.long_runs.h5md, "ARRAYS", optional)
    monkeypatch.setattr(vm.files.formats, "_NPZ_OPTIONAL", {"velocities0"})
    with np.load(vm.save_npz(result, tmp_path / "new.npz")) as z:
        np.savez(tmp_path / "old.npz", **{k: z[k] for k in z.files if k != "velocities0"})
    vm.simulate(result.model, dt=1e-3, steps=100, out=tmp_path / "old.h5", progress=False).close()
    with h5py.File(tmp_path / "old.h5", "r+") as f:
        del f["velmara/model/velocities"]
    h5 = vm.open_run(tmp_path / "old.h5")
    for back in (vm.load_npz(tmp_path / "old.npz"), h5):
        for name, array in result.model.as_arrays().items():
            np.testing.assert_array_equal(back.model.as_arrays()[name], array)
    h5.close()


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
    from velmara.files import formats as files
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
    # Into folders it makes: they go again with the write.
    calls.clear()
    with pytest.raises(OSError, match="disk full"):
        vm.write_vtp(short, tmp_path / "new" / "s")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s", "t.npz"]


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
    assert e == {"kinetic": 2.5, "spring": 4.0, "gravity": 6.0, "contact": 0.0, "external": 0.0,
                 "total": 12.5}


TWO = vm.Model([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], springs=[[0, 1]])
BIG = vm.chain(1000)  # 2^31 - 1 frames of it: more memory than any machine has


def _plot(name):
    def call(r, d):
        from velmara import plot
        return getattr(plot, name)(r, path=f"{d}/p.png") if name != "animate" else \
            plot.animate(r, f"{d}/a.gif")
    return call


def _sim(**kw):
    # {d} in a string argument stands for the test's folder.
    return lambda r, d: vm.simulate(TWO, dt=0.1, steps=5, progress=False, **{
        k: v.format(d=d) if isinstance(v, str) else v for k, v in kw.items()})


# Output mistakes through the Python API, each refused before anything runs
# or is written: (what is there first, the call, the error, its message).
OUTPUT_MISTAKES = [
    ({}, _sim(out="{d}/x.npz"), ValueError,
     "x.npz: a name for HDF5 run files ends in .h5, .hdf5 or .h5md, not .npz"),
    ({}, _sim(out="{d}/missing/x.h5"), FileNotFoundError, "cannot write .*/x.h5: no folder "),
    ({}, _sim(out="/proc/x.h5"), OSError, "cannot write /proc/x.h5: "),
    ({"x.h5": None}, _sim(out="{d}/x.h5", overwrite=True), IsADirectoryError,
     "cannot write .*/x.h5: it is a folder"),
    ({}, lambda r, d: vm.simulate(BIG, dt=0.1, steps=2**31 - 1), MemoryError,
     r"the run needs 93.8 TiB \(2147483647 frames of 1000 particles at 48 bytes per particle, "
     r"plus the state\) but the .*; record fewer frames \(a larger save_every, or max_frames\), "
     r"or stream them to a file with out="),
    ({}, lambda r, d: vm.simulate_many([BIG] * 3, dt=0.1, steps=2**31 - 1), MemoryError,
     r"the run needs 281.3 TiB \(6442450941 frames over 3 runs"),
    ({}, lambda r, d: vm.write_xyz(r, "/proc/x.xyz"), OSError, "cannot write /proc/x.xyz: "),
    ({"t.xyz": "mine"}, lambda r, d: vm.write_xyz(r, f"{d}/t.xyz"), FileExistsError,
     "t.xyz exists; pass overwrite=True"),
    ({"t.npz": "mine"}, lambda r, d: vm.save_npz(r, f"{d}/t"), FileExistsError,
     "t.npz exists; pass overwrite=True"),
    ({"s/frame.pvd": "mine"}, lambda r, d: vm.write_vtp(r, f"{d}/s"), FileExistsError,
     "frame.pvd exists; pass overwrite=True"),
    ({"s/frame_0000.vtk": "mine"}, lambda r, d: vm.write_vtk(r, f"{d}/s"), FileExistsError,
     "frame_0000.vtk exists; pass overwrite=True"),
    ({"s": "a file"}, lambda r, d: vm.write_vtp(r, f"{d}/s"), NotADirectoryError,
     "it is a file, not a folder"),
    ({"p.png": "mine"}, _plot("plot_overview"), FileExistsError,
     "p.png exists; pass overwrite=True"),
    ({"a.gif": "mine"}, _plot("animate"), FileExistsError,
     "a.gif exists; pass overwrite=True"),
]


@pytest.mark.parametrize("layout, call, error, message", OUTPUT_MISTAKES,
                         ids=[f"{i}-{r[3][:30]}" for i, r in enumerate(OUTPUT_MISTAKES)])
def test_an_output_mistake_is_refused_before_anything_is_written(short, tmp_path, layout, call,
                                                                 error, message):
    before = lay_out(tmp_path, layout)
    with pytest.raises(error, match=message):
        call(short, str(tmp_path))
    assert tree(tmp_path) == before


@pytest.mark.parametrize("make, message", [
    (lambda: vm.simulate(vm.chain(10), dt=0.1, steps=10000, progress=False),
     r"the run needs 4.6 MiB \(10000 frames of 10 particles"),
    (lambda: vm.lattice((100, 100)), r"lattice \(100, 100\): building 10000 particles and "
                                     r"19800 springs needs about 3.4 MiB"),
    (lambda: vm.chain(10**5), r"chain\(100000\): building 100000 particles and 99999 springs"),
])
def test_the_address_space_limit_bounds_runs_and_models(monkeypatch, make, message):
    # A limit just above what this process maps leaves no room: refused
    # before anything is allocated, whatever this machine's free memory.
    import resource
    from velmara.simulation import _memory
    monkeypatch.setattr(_memory.resource, "getrlimit",
                        lambda what: (_memory._mapped() + 2**20, resource.RLIM_INFINITY))
    with pytest.raises(MemoryError, match=message + r".* but the room under this process's "
                                                    r"address-space limit is "):
        make()
