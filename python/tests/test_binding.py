"""The binding against the library: exact results, frames, pins, drivers,
loading and status codes."""
import dataclasses
import inspect
import math
import os
import re
import subprocess
import warnings
import sys
from pathlib import Path

import numpy as np
import pytest

import velmara as vm
from velmara.long_runs import _child
from velmara.simulation import _lib
from velmara.simulation._prepared import prepare

DT, G = 1.0 / 16, -8.0

# Closed forms for constant acceleration, per integrator: position at frame
# k and the velocity recorded with it (leapfrog records v half a step back).
FREE_FALL = {
    "euler": (lambda k: k * k - k, lambda k: k),
    "implicit_euler": (lambda k: k * k + k, lambda k: k),
    "midpoint": (lambda k: k * k, lambda k: k),
    "leapfrog": (lambda k: k * k, lambda k: k - 0.5),
    "leapfrog_no_half_kick": (lambda k: k * k + k, lambda k: k),
}


@pytest.mark.parametrize("integrator", FREE_FALL)
def test_free_fall_is_exact(falling, integrator):
    pos_k2, vel_k = FREE_FALL[integrator]
    r = vm.simulate(falling, dt=DT, steps=12, integrator=integrator, gravity=(0, 0, G),
                    progress=False)
    k = np.arange(12.0)
    # z = z0 + k dt v0 + g dt^2 * (pos_k2 / 2); x moves uniformly.
    z = k * DT * 2.0 + G * DT * DT * np.array([pos_k2(i) for i in k]) / 2
    vz = 2.0 + G * DT * np.array([vel_k(i) for i in k])
    np.testing.assert_array_equal(r.positions[:, 0, 2], z)
    np.testing.assert_array_equal(r.velocities[:, 0, 2], vz)
    np.testing.assert_array_equal(r.positions[:, 0, 0], k * DT)
    np.testing.assert_array_equal(r.positions[:, 0, 1], 0.0)
    np.testing.assert_array_equal(r.times, k * DT)


def test_outputs_are_the_buffers_the_library_wrote(falling):
    r = vm.simulate(falling, dt=DT, steps=5, progress=False)
    assert r.state.shape == (6, 5, 1)
    assert np.shares_memory(r.positions, r.state[0:3])
    assert np.shares_memory(r.velocities, r.state[3:6])


def reference_leapfrog(model, dt, steps):
    """The library's leapfrog for free springs, operation for operation."""
    x, v = model.positions.copy(), model.velocities.copy()
    a_, b_ = model.springs[:, 0], model.springs[:, 1]

    def accel(x):
        acc = np.zeros_like(x)
        for s, (a, b) in enumerate(zip(a_, b_)):
            d = x[b] - x[a]
            length = math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])
            fx = d * (((length - model.rest_length[s]) * model.stiffness[s]) / length)
            acc[a] = acc[a] + fx / model.masses[a]
            acc[b] = acc[b] - fx / model.masses[b]
        return acc

    v = v - (0.5 * accel(x)) * dt
    frames = []
    for _ in range(steps):
        frames.append(np.concatenate([x, v], axis=1))
        v = v + dt * accel(x)
        x = x + dt * v
    return np.array(frames)


def test_single_spring_matches_the_reference_bit_for_bit():
    # An oblique spring, so every axis carries force; unequal masses and
    # stiffness != rest length catch any argument given in the wrong place.
    m = vm.Model([[0.1, -0.2, 0.3], [0.9, 0.4, -0.5]], velocities=[[0, 0.5, 0], [0, 0, 0]],
                 masses=[1.0, 3.0], springs=[[0, 1]], stiffness=7.0, rest_length=0.6)
    r = vm.simulate(m, dt=0.01, steps=200, progress=False)
    expect = reference_leapfrog(m, 0.01, 200)
    np.testing.assert_array_equal(r.positions, expect[:, :, :3])
    np.testing.assert_array_equal(r.velocities, expect[:, :, 3:])
    # And it does oscillate: the length swings on both sides of 0.6.
    length = m.spring_lengths(r.positions)[:, 0]
    assert length.min() < 0.6 < length.max()


def test_springs_at_default_rest_length_push_nothing():
    # Irrational lengths: the default rest length must be the library's own
    # length to the last bit, or the chain creeps.
    m = vm.chain(6, spacing=0.3, direction=(1.0, 2.0, 3.0), stiffness=1e6)
    r = vm.simulate(m, dt=1e-3, steps=50, save_every=7, progress=False)
    np.testing.assert_array_equal(r.positions, np.broadcast_to(m.positions, r.positions.shape))


@pytest.mark.parametrize("steps, warmup, save_every, max_frames, recorded_steps", [
    (10, 0, 3, None, [0, 3, 6, 9]),
    (10, 0, -3, None, [0, 3, 6, 9]),
    (10, 4, 3, None, [4, 7]),
    (10, 0, 1, 4, [0, 1, 2, 3]),
    (10, 0, -4, 2, [0, 4]),
    (10, 0, 20, None, [0]),
    (10, 0, 3, 0, []),
    (5, 5, 1, None, []),
    (3, 7, 1, None, []),
])
def test_frame_count_and_times(steps, warmup, save_every, max_frames, recorded_steps):
    # A particle drifting at speed 1 has x = t, so each frame shows its own
    # time and any frame left unwritten would show.
    m = vm.Model([[0.0, 0.0, 0.0]], velocities=[[1.0, 0.0, 0.0]])
    r = vm.simulate(m, dt=0.125, steps=steps, warmup=warmup, save_every=save_every,
                    max_frames=max_frames, integrator="euler", progress=False)
    times = np.array(recorded_steps, dtype=float) * 0.125
    assert r.state.shape == (6, len(times), 1)
    np.testing.assert_array_equal(r.times, times)
    np.testing.assert_array_equal(r.positions[:, 0, 0], times)


def test_pinned_axes_hold_and_free_axes_move():
    m = vm.Model([[0.25, 0.5, 0.75]], pinned=[[True, False, True]])
    r = vm.simulate(m, dt=DT, steps=8, gravity=(-8.0, -8.0, -8.0), progress=False)
    np.testing.assert_array_equal(r.positions[:, 0, 0], 0.25)
    np.testing.assert_array_equal(r.positions[:, 0, 2], 0.75)
    assert r.positions[-1, 0, 1] < 0.5


@pytest.mark.parametrize("integrator", ["euler", "midpoint"])
def test_damping_acts_per_axis(integrator):
    # Coefficient c on an axis takes c/m of the velocity per unit time; with
    # these numbers every step is exact.
    c = np.array([1.0, 2.0, 4.0])
    m = vm.Model([[0.0, 0.0, 0.0]], velocities=[[1.0, 1.0, 1.0]], masses=2.0)
    r = vm.simulate(m, dt=DT, steps=6, damping=c, integrator=integrator, progress=False)
    v = np.ones(3)
    for k in range(6):
        np.testing.assert_array_equal(r.velocities[k, 0], v)
        if integrator == "euler":
            v = v - DT * ((c * v) / 2.0)
        else:
            half = v + (0.5 * (-(c * v) / 2.0)) * DT
            v = v + DT * (-(c * half) / 2.0)


def test_walls_keep_particles_in_the_box(falling):
    r = vm.simulate(falling, dt=DT, steps=200, gravity=(0, 0, G), box=0.5, progress=False)
    assert np.abs(r.positions).max() <= 0.5
    assert (r.positions[:, 0, 2] == -0.5).any()


def test_finite_driver_follows_its_path_then_holds():
    # Different numbers on every axis catch a driver array laid out wrongly.
    d = vm.Driver(node=1, amplitude=(0.1, 0.2, 0.3), frequency=(1.0, 2.0, 0.5),
                  phase=(0.0, 0.3, -1.0), offset=(1.0, 2.0, 3.0), cycles=1.0)
    m = vm.Model(np.zeros((2, 3)), drivers=[d, vm.Driver(node=0, amplitude=0.5, frequency=1.0)])
    dt = 1.0 / 64
    r = vm.simulate(m, dt=dt, steps=64, progress=False)
    cutoff = int((1.0 / 2.0) / dt)  # the fastest axis, 2 Hz, does one cycle

    def path(t, axis):
        theta = (6.283185307179586 * d.frequency[axis]) * t + d.phase[axis]
        return d.offset[axis] + d.amplitude[axis] * math.cos(theta)

    for axis in range(3):
        expect = [path(s * dt, axis) for s in range(cutoff + 1)]
        np.testing.assert_array_equal(r.positions[:cutoff + 1, 1, axis], expect)
        np.testing.assert_array_equal(r.positions[cutoff + 1:, 1, axis], expect[-1])
    np.testing.assert_array_equal(r.velocities[cutoff + 1:, 1], 0.0)
    # The endless driver keeps going: by default a sine about its start,
    # which begins where the particle is, at full speed.
    assert r.positions[cutoff + 1:, 0, 0].std() > 0.1
    # libm's cosine, as the library's: NumPy's vectorised one can differ by an ulp.
    swing = [0.5 * math.cos((6.283185307179586 * 1.0) * t + -math.pi / 2) for t in r.times]
    np.testing.assert_array_equal(r.positions[:, 0, 1], swing)
    np.testing.assert_array_equal(r.positions[:, 0, 2], swing)
    assert abs(r.positions[0, 0, 0]) < 1e-16 and r.velocities[0, 0, 0] == 0.5 * 6.283185307179586


@pytest.mark.parametrize("shape, springs, edges, corners", [
    ((3, 4), 17, 10, 4),
    ((5, 1), 4, 5, 2),
    ((2, 2, 2), 12, 8, 8),
    ((3, 3, 3), 54, 26, 8),
])
def test_lattice(shape, springs, edges, corners):
    m = vm.lattice(shape, spacing=0.5, center=(1.0, 2.0, 3.0))
    assert m.n == math.prod(shape) and m.n_springs == springs
    np.testing.assert_allclose(m.spring_lengths(m.positions), 0.5)
    np.testing.assert_allclose(m.positions.mean(axis=0), [1.0, 2.0, 3.0])
    pairs = {tuple(sorted(p)) for p in m.springs.tolist()}
    assert len(pairs) == springs  # no spring twice
    assert vm.lattice(shape, pin="edges").pinned.all(axis=1).sum() == edges
    assert vm.lattice(shape, pin="corners").pinned.all(axis=1).sum() == corners
    last = vm.lattice_node(shape, *[s - 1 for s in shape])
    np.testing.assert_allclose(m.positions[last] - m.positions[0],
                               [(s - 1) * 0.5 for s in shape] + [0.0] * (3 - len(shape)))


@pytest.mark.parametrize("pin, pinned", [("first", [0]), ("last", [3]), ("ends", [0, 3]),
                                         ([1, 2], [1, 2]), (None, [])])
def test_chain_pins(pin, pinned):
    m = vm.chain(4, spacing=0.5, pin=pin)
    assert np.flatnonzero(m.pinned.all(axis=1)).tolist() == pinned
    assert m.springs.tolist() == [[0, 1], [1, 2], [2, 3]]


def test_plain_library_gives_the_same_bits():
    m = vm.lattice((4, 4), spacing=0.2, stiffness=30.0, pin="corners")
    kw = dict(dt=1e-3, steps=300, save_every=10, gravity=(0, 0, -9.81), damping=0.01, box=0.5)
    a = vm.simulate(m, progress=False, **kw)
    b = vm.simulate(m, progress=False, library="velmara_plain", **kw)
    assert "libvelmara_plain.so" in b.settings.library
    assert a.settings.library != b.settings.library
    np.testing.assert_array_equal(a.state, b.state)


_SHEET = vm.lattice((6, 6), spacing=0.1, mass=0.01, stiffness=50.0, pin="corners").pin([14], "z")
# (model, warm-up, steps, save_every): every run's recorded steps a whole
# number of intervals, so that every library's final state is one call's.
THREE_LIBRARY_RUNS = [
    (_SHEET, 0, 210, 7),
    (_SHEET, 13, 133, 10),
    (_SHEET.drive(vm.Driver(node=20, amplitude=(0.01, 0, 0.02), frequency=(3.0, 0, 9.0))),
     5, 205, 4),
    (_SHEET.drive(vm.Driver(node=20, amplitude=(0.01, 0, 0.02), frequency=7.0, phase=0.3,
                            cycles=1.5),
                  vm.Driver(node=3, amplitude=(0, 0.01, 0), frequency=2.0, cycles=0.0)),
     11, 311, 6),
]


@pytest.mark.parametrize("model, warmup, steps, every", THREE_LIBRARY_RUNS)
@pytest.mark.parametrize("integrator", sorted(vm.INTEGRATORS))
def test_the_three_libraries_give_the_same_bits(model, warmup, steps, every, integrator):
    # Walls close enough to be hit, damping, gravity, pins, moving and
    # finite drivers; the second call on 1, 2 and 3 threads.
    kw = dict(dt=1e-3, steps=steps, warmup=warmup, save_every=every, integrator=integrator,
              gravity=(0, 0, -9.81), damping=(0.01, 0.02, 0.03), box=0.28, progress=False)
    reference = vm.simulate(model, library="velmara", **kw)
    runs = [vm.simulate(model, library="velmara_plain", **kw)] + [
        vm.simulate(model, threads=threads, **kw) for threads in (1, 2, 3)]
    assert all("libvelmara_run.so" in r.settings.library for r in runs[1:])
    for r in runs:
        np.testing.assert_array_equal(r.state, reference.state)
        np.testing.assert_array_equal(r.times, reference.times)
        np.testing.assert_array_equal(r.final.positions, reference.final.positions)
        np.testing.assert_array_equal(r.final.velocities, reference.final.velocities)
        assert (r.final.step, r.final.time) == (reference.final.step, reference.final.time)


@pytest.mark.parametrize("integrator", ["leapfrog", "midpoint"])
@pytest.mark.parametrize("warmup, steps", [(13, 100), (20, 10), (20, 20)])
def test_the_second_calls_final_state_is_the_frame_of_one_longer_call(integrator, warmup,
                                                                      steps):
    # Ends between frames and inside the warm-up, drivers moving: the final
    # state is the frame one run_dynamics call records at that step.
    model = THREE_LIBRARY_RUNS[3][0]
    kw = dict(dt=1e-3, warmup=warmup, integrator=integrator, gravity=(0, 0, -9.81),
              box=0.28, progress=False)
    r = vm.simulate(model, steps=steps, save_every=10, threads=2, **kw)
    at = min(steps, warmup)
    one = vm.simulate(model, library="velmara", steps=at + 1 + max(steps - warmup, 0),
                      save_every=1, **dict(kw, warmup=at))
    np.testing.assert_array_equal(r.final.positions, one.positions[max(steps - warmup, 0)])
    np.testing.assert_array_equal(r.final.velocities, one.velocities[max(steps - warmup, 0)])


@pytest.mark.parametrize("threads, library, error, message", [
    (-1, "velmara_run", ValueError, "threads must be at least 0"),
    (1.0, "velmara_run", TypeError, "threads must be an integer"),
    (True, "velmara_run", TypeError, "threads must be an integer"),
    (1025, "velmara_run", ValueError, "threads must fit"),
    (2, "velmara", ValueError, "runs on one thread; threads apply to the second call"),
])
def test_threads_are_checked(threads, library, error, message):
    with pytest.raises(error, match=message):
        vm.simulate(_SHEET, dt=1e-3, steps=3, threads=threads, library=library, progress=False)


def test_the_run_structs_are_the_headers():
    # Each ctypes struct has the header's fields, in its order.
    text = re.sub(r"/\*.*?\*/", "", _lib.header_path("velmara_run.h").read_text(), flags=re.S)
    for name, struct in _lib.RUN_STRUCTS.items():
        body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), text, re.S).group(1)
        fields = []
        for declaration in body.split(";")[:-1]:
            names = declaration.replace("*", " ").replace(",", " ").split()
            fields += [re.sub(r"\[\d+\]", "", word) for word in names[
                next(i for i, w in enumerate(names) if w not in ("const", "size_t", "int",
                                                                  "double", "void")
                     and not w.startswith("Velmara")):]]
        assert fields == [f for f, _ in struct._fields_], name
    assert _lib.RUN_CODES["stopped"] == 1 and _lib.RUN_CODES["recorded"] == 2


def test_missing_library_names_every_path_tried(tmp_path):
    # A fresh interpreter: in this one the loader already knows the library
    # by its SONAME and would find it anyway.
    env = dict(os.environ, VELMARA_LIBRARY=str(tmp_path), BUILD_DIR="no-such-build",
               PYTHONPATH=str(Path(vm.__file__).parents[1]))
    code = "import velmara; velmara.load_library('velmara_plain')"
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode != 0
    assert "LibraryNotFoundError" in run.stderr
    for tried in (tmp_path / "libvelmara_plain.so", "python/velmara/libvelmara_plain.so",
                  "no-such-build/engine/libvelmara_plain.so", "libvelmara_plain.so.0"):
        assert str(tried) in run.stderr
    with pytest.raises(vm.LibraryNotFoundError, match="/nowhere/libvelmara.so: no such file"):
        vm.load_library("/nowhere/libvelmara.so")
    with pytest.raises(ValueError, match="library must be one of"):
        vm.load_library("velmara_fast")


def test_library_found_through_the_variable(monkeypatch):
    path = vm.load_library().path
    monkeypatch.setattr(_lib, "_cache", {})
    monkeypatch.setenv("VELMARA_LIBRARY", path)  # a file works as well as its folder
    monkeypatch.setenv("BUILD_DIR", "no-such-build")
    assert vm.load_library().path == path


def _call(**changes):
    m = vm.Model(np.zeros((3, 3)), springs=[[0, 2]])
    return prepare(m, dt=0.1, steps=4, progress=False, **changes)


PARTICLE_ARRAYS = ("pos0", "vel0", "mass", "fixed", "out_x", "out_y", "out_z", "out_vx",
                   "out_vy", "out_vz")


@pytest.mark.parametrize("changes, error", [
    (dict(n=-1, **dict.fromkeys(PARTICLE_ARRAYS)), MemoryError),        # the library's -1
    (dict(springs=np.array([[0, 3]], dtype=np.int32)), ValueError),     # index out of range: -3
    (dict(save_every=0), ValueError),                                   # -3
])
def test_library_status_codes_become_exceptions(changes, error):
    # Python refuses all of these first; forcing them through shows what
    # the library's own answers turn into.
    calls = _call().calls()
    call = next(calls)
    call.args.update(changes)
    with pytest.raises(error, match="run_dynamics returned"):
        calls.send(_child.run(call.invoke, call.block, check=call.check))


def test_the_argument_table_is_the_headers_prototype():
    # The one description of the call, checked against the declaration the
    # library is built from: names, order and C types.
    text = re.sub(r"/\*.*?\*/", "", _lib.header_path().read_text(), flags=re.S)
    start = text.index("int run_dynamics(") + len("int run_dynamics(")
    kinds = {"int": "int", "double": "double", "const double*": "double*",
             "const int*": "int*", "double*": "out double*", "ProgressCallback": "callback",
             "VelmaraProgressCallback": "callback"}
    declared = []
    for parameter in text[start:text.index(");", start)].split(","):
        ctype, name = re.fullmatch(r"\s*(.*?\*?)\s*(\w+)\s*", parameter).groups()
        declared.append((name, kinds[" ".join(ctype.split())]))
    assert declared == [(a.name, a.kind) for a in _lib.ARGUMENTS]
    assert vm.INTEGRATORS == {"euler": 0, "implicit_euler": 1, "midpoint": 2, "leapfrog": 3,
                              "leapfrog_no_half_kick": 4}


# What simulate takes besides the run settings, which Settings describes.
NOT_SETTINGS = {"model", "progress", "start", "out", "overwrite", "chunk_frames", "threads",
                "force"}  # a function, not a setting a run or its file records


def test_simulate_spells_out_every_run_setting_and_no_other():
    # simulate's signature is written out for help() and editors: each run
    # setting there, with the default Settings gives it, and in its text;
    # a keyword Settings does not know would never reach the run.
    params = inspect.signature(vm.simulate).parameters
    assert set(params) - NOT_SETTINGS == set(vm.simulation.result.RUN_SETTINGS)
    for name, about in vm.simulation.result.RUN_SETTINGS.items():
        default = params[name].default
        assert params[name].kind is inspect.Parameter.KEYWORD_ONLY, name
        assert (default is inspect.Parameter.empty if about["default"] is dataclasses.MISSING
                else default == about["default"]), name
        assert re.search(rf"\b{name}\b", vm.simulate.__doc__), name


def oscillator_energy_error(integrator, dt, span=20.0):
    # A unit mass on a unit spring from a pinned anchor, stretched by 0.1
    # and let go, undamped: its total energy should stay what it was.
    m = vm.Model([[0, 0, 0], [1.1, 0, 0]], springs=[[0, 1]], rest_length=1.0,
                 pinned=[[1, 1, 1], [0, 0, 0]])
    r = vm.simulate(m, dt=dt, steps=round(span / dt), integrator=integrator, progress=False)
    np.testing.assert_array_equal(r.frame_velocities()[:, 0], 0.0)  # the anchor stays at rest
    total = r.energies()["total"]
    return np.abs(total / 0.005 - 1).max()


@pytest.mark.parametrize("integrator, order", [
    ("leapfrog", 2), ("leapfrog_no_half_kick", 2),
    # The midpoint's energy grows by (omega dt)^4 / 4 a step on an
    # oscillator: over a fixed span, third order.
    ("midpoint", 3),
])
def test_energies_converge_at_the_integrators_order(integrator, order):
    # With velocities half a step old the leapfrog's error would be first
    # order (5.0e-2 at dt = 0.1, 2.5e-2 at 0.05).
    coarse, fine = (oscillator_energy_error(integrator, dt) for dt in (0.1, 0.05))
    assert coarse / fine == pytest.approx(2**order, rel=0.01)
    assert coarse < 0.005


@pytest.mark.parametrize("integrator", ["leapfrog", "leapfrog_no_half_kick"])
def test_frame_velocities_take_the_damped_half_kick(integrator):
    # A free particle, damped on x and z only: the half kick from the
    # recorded velocity to the frame's time is v (1 - k) / (1 + k) with
    # k = c (dt / 2) / (2 m), which for dt = 1/4 and m = 1 is 15/17 on x
    # (c = 1), 1 on y (c = 0) and 13/19 on z (c = 3); a kick without the
    # damping would leave every velocity as recorded.
    m = vm.Model([[0.0, 0.0, 0.0]], velocities=[[1.0, -2.0, 3.0]])
    r = vm.simulate(m, dt=0.25, steps=12, damping=(1.0, 0.0, 3.0), integrator=integrator,
                    progress=False)
    recorded = r.velocities[:, 0]
    assert len(set(recorded[:, 0].tolist())) == r.frames  # the damping acts on every step
    expected = [[(vx * 15) / 17, vy, (vz * 13) / 19] for vx, vy, vz in recorded.tolist()]
    np.testing.assert_array_equal(r.frame_velocities()[:, 0], expected)


def test_a_run_that_blows_up_says_where(tmp_path):
    m = vm.chain(3, spacing=1.0, stiffness=1e6, rest_length=0.9)
    with pytest.warns(RuntimeWarning, match=r"blew up: frame (\d+) \(t = ") as caught:
        r = vm.simulate(m, dt=0.1, steps=400, integrator="euler", progress=False)
    assert len(caught) == 1
    bad = np.flatnonzero(~np.isfinite(r.state).all(axis=(0, 2)))
    assert r.first_nonfinite_frame == bad[0] > 0 and r.first_nonfinite_time == r.times[bad[0]]
    assert f"frame {bad[0]} (t = {r.times[bad[0]]:g})" in str(caught[0].message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        e = r.energies()
        assert not np.isfinite(e["total"][bad[0]:]).any()
        scenario = vm.load_scenario({"system": {"kind": "chain", "n": 3, "stiffness": 1e6,
                                                "rest_length": 0.9},
                                     "run": {"dt": 0.1, "steps": 400, "integrator": "euler"},
                                     "output": {"npz": False, "xyz": False, "png": False}})
        _, summary, _ = vm.run_scenario(scenario, out=tmp_path, progress=False)
    assert f"blew up: frame {bad[0]}" in summary
    assert vm.simulate(m, dt=1e-5, steps=10, progress=False).first_nonfinite_frame is None


def test_info_reads_the_cpu_as_the_engine_does():
    # The library cannot be asked which loops it takes; the package reads the
    # CPU flags the engine's probe tests, and this keeps the two lists one.
    source = Path(vm.__file__).parents[2] / "engine" / "cpu_features.cpp"
    if not source.is_file():
        pytest.skip("no engine source beside this package")
    probe = source.read_text()
    probe = probe[probe.index("probe_widest()"):]
    probe = probe[:probe.index("VectorPath::portable")]
    engine = [(path, tuple(re.findall(r'__builtin_cpu_supports\("(\w+)"\)', test)))
              for test, path in re.findall(r"if \((.*?)\)\s*return VectorPath::(\w+);", probe,
                                           flags=re.S)]
    assert engine == list(_lib.VECTOR_PATHS)
    assert _lib.vector_path() in [p for p, _ in engine] + ["portable"]
