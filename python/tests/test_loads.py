"""External loads, a force function of one's own, and the engine's energies."""
import math
import traceback

import h5py
import numpy as np
import pytest

import velmara as vm
from velmara.long_runs.h5md import RunFileError
from velmara.simulation._lib import ENERGY_TERMS

# A chain of four along x, its first particle pinned; springs of stiffness 50
# at rest, so only the loads and the force function move it.
CHAIN = vm.chain(4, spacing=0.5, mass=[1.0, 0.5, 2.0, 0.25], stiffness=50.0, pin="first")
PULL = {3: (1.5, 0.0, -0.5), 1: (0.0, 0.25, 0.0)}
RUN = dict(dt=1e-3, steps=300, save_every=7, gravity=(0.0, 0.0, -2.0), damping=0.3,
           progress=False)


def test_a_static_load_stretches_each_spring_by_its_share():
    # Every spring of a chain pinned at one end carries the load beyond it:
    # an end load F stretches each spring by F / k. Damped, the chain settles
    # there, and the energies are those of the stretched springs and the
    # displaced load.
    f, k = 2.0, 50.0
    model = CHAIN.replace(loads={3: (f, 0.0, 0.0)})
    r = vm.simulate(model, dt=1e-2, steps=4000, save_every=4000 - 1, damping=5.0,
                    integrator="implicit_euler", progress=False)
    x = r.final.positions[:, 0]
    np.testing.assert_allclose(np.diff(x), 0.5 + f / k, rtol=0, atol=1e-12)
    e = r.energies()
    assert e["spring"][-1] == pytest.approx(3 * 0.5 * k * (f / k) ** 2, rel=1e-9)
    assert e["external"][-1] == pytest.approx(-f * r.positions[-1][3, 0], rel=1e-15)


@pytest.mark.parametrize("integrator", vm.INTEGRATORS)
def test_a_force_function_of_the_loads_gives_the_loads_bits(integrator):
    # The engine adds the loads as F / m after the springs, and the function's
    # accelerations after them, before the damping term: the same operations.
    loads = np.zeros((4, 3))
    for node, force in PULL.items():
        loads[node] = force
    masses = CHAIN.masses[:, None]
    calls = []

    def pull(positions, velocities, t):
        calls.append(t)
        assert positions.shape == velocities.shape == (4, 3) and not positions.flags.writeable
        return loads / masses

    kw = dict(RUN, integrator=integrator)
    loaded = vm.simulate(CHAIN.replace(loads=PULL), **kw)
    pulled = vm.simulate(CHAIN, force=pull, **kw)
    np.testing.assert_array_equal(pulled.state, loaded.state)
    np.testing.assert_array_equal(pulled.final.positions, loaded.final.positions)
    # Once per evaluation: twice a step for the midpoint, once more for the
    # leapfrog's start-up half-kick; times k dt.
    per_step = 2 if integrator == "midpoint" else 1
    assert len(calls) == per_step * RUN["steps"] + (integrator == "leapfrog")
    assert calls[-per_step] == (RUN["steps"] - 1) * RUN["dt"]
    # The function has no potential: its energies leave it out.
    assert not pulled.energies()["external"].any() and loaded.energies()["external"].any()


def test_threads_do_not_change_a_bit():
    runs = [vm.simulate(vm.lattice((7, 6), spacing=0.1, stiffness=30.0, pin="edges").replace(
        loads={20: (0.0, 0.0, -3.0), 9: (0.5, 0.0, 0.0)}), threads=threads,
        force=lambda p, v, t: -0.1 * p, **RUN) for threads in (1, 3)]
    np.testing.assert_array_equal(runs[0].state, runs[1].state)
    np.testing.assert_array_equal(runs[0].engine_energies, runs[1].engine_energies)


class Boom(Exception):
    pass


def _raises_at(when):
    def force(positions, velocities, t):
        if t >= when:
            raise Boom(f"no force at t = {t}")
        return np.zeros_like(positions)
    return force


def test_a_raising_force_function_stops_the_run_with_its_error(tmp_path):
    with pytest.raises(Boom, match="no force at t = 0.1") as caught:
        vm.simulate(CHAIN, force=_raises_at(0.1), **RUN)
    # Its own traceback: the frame that raised is the function's.
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "force"
    # Streamed: the file keeps the chunks completed before, as the run made them.
    out = tmp_path / "run.h5"
    with pytest.raises(Boom):
        vm.simulate(CHAIN, force=_raises_at(0.2), out=out, chunk_frames=10, **RUN)
    assert not out.exists()
    kept = vm.open_run(tmp_path / "run.h5.part")
    whole = vm.simulate(CHAIN, force=_raises_at(math.inf), **RUN)
    assert kept.frames == 20 and not kept.finished
    np.testing.assert_array_equal(kept.state, whole.state[:, :20])
    assert (kept.energies()["total"] == whole.energies()["total"][:20]).all()
    kept.close()
    # The file names the function it cannot hold: resumed only with it again.
    with pytest.raises(RunFileError, match=r"made with the force function "
                       r"test_loads._raises_at.<locals>.force, which a file cannot hold"):
        vm.resume(tmp_path / "run.h5.part", progress=False)
    done = vm.resume(tmp_path / "run.h5.part", progress=False, force=_raises_at(math.inf))
    np.testing.assert_array_equal(done.state, whole.state)
    np.testing.assert_array_equal(done.final.positions, whole.final.positions)
    done.close()


@pytest.mark.parametrize("returned, message", [
    (lambda p: p[:2], r"the force function must return \(n, 3\) = \(4, 3\) real accelerations, "
                      r"got shape \(2, 3\) of float64"),
    (lambda p: None, r"got None"),
    (lambda p: p.astype(str), r"got shape \(4, 3\) of <U"),
])
def test_a_force_function_returning_no_accelerations_is_named(returned, message):
    with pytest.raises(ValueError, match=message):
        vm.simulate(CHAIN, force=lambda p, v, t: returned(p), **RUN)


def _reference(result, f):
    """Frame f's energy terms summed here with math.fsum and libm's sqrt,
    from the velocities at the frame's time."""
    m = result.model
    x = result.positions[f].tolist()
    v = result.frame_velocities([f])[0].tolist()
    masses = m.masses.tolist()
    kinetic = 0.5 * math.fsum(mi * (a * a + b * b + c * c) for mi, (a, b, c) in zip(masses, v))
    spring = 0.0
    if m.n_springs:
        terms = []
        for (i, j), k, rest in zip(m.springs.tolist(), m.stiffness.tolist(),
                                   m.rest_length.tolist()):
            d = [x[j][a] - x[i][a] for a in range(3)]
            s = math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - rest
            terms.append(k * s * s)
        spring = 0.5 * math.fsum(terms)
    g = result.settings.gravity or (0.0, 0.0, 0.0)
    gravity = -math.fsum(mi * (p[0] * g[0] + p[1] * g[1] + p[2] * g[2])
                         for mi, p in zip(masses, x))
    external = -math.fsum(F[0] * p[0] + F[1] * p[1] + F[2] * p[2]
                          for F, p in zip(m.loads.tolist(), x))
    return dict(kinetic=kinetic, spring=spring, gravity=gravity, contact=0.0, external=external)


ENERGY_RUNS = [
    (vm.lattice((5, 4), spacing=0.2, stiffness=40.0, pin="edges", rest_length=0.18), "leapfrog",
     dict(gravity=(0.0, 0.0, -9.81))),
    (CHAIN.replace(loads=PULL), "midpoint", dict(gravity=(0.0, -1.0, 0.0))),
    (CHAIN.replace(loads=PULL), "leapfrog", dict(damping=0.2)),
    (CHAIN.replace(loads=PULL, velocities=np.full((4, 3), 0.3)), "euler", {}),
]


@pytest.mark.parametrize("model, integrator, forces", ENERGY_RUNS)
def test_the_engines_energies_are_the_hosts_to_rounding(model, integrator, forces, tmp_path):
    kw = dict(dt=2e-3, steps=200, save_every=20, integrator=integrator, progress=False, **forces)
    r = vm.simulate(model, **kw)
    e = r.energies()
    assert list(e) == list(ENERGY_TERMS) + ["total"]
    for f in range(r.frames):
        ref = _reference(r, f)
        scale = max(abs(value) for value in ref.values()) or 1.0
        for term, value in ref.items():
            assert abs(e[term][f] - value) <= 64 * np.finfo(float).eps * scale, (term, f)
        assert e["total"][f] == (((e["kinetic"][f] + e["spring"][f]) + e["gravity"][f])
                                 + e["contact"][f]) + e["external"][f]
    # The file's observables and the CSV beside the outputs hold them as they are.
    streamed = vm.simulate(model, out=tmp_path / "run.h5", chunk_frames=3, **kw)
    with h5py.File(tmp_path / "run.h5") as h:
        for term, values in e.items():
            np.testing.assert_array_equal(h[f"observables/{term}_energy/value"][...], values)
            assert h[f"observables/{term}_energy/time"][...].tolist() == r.times.tolist()
    streamed.close()
    rows = vm.write_energies(r, tmp_path / "energies.csv").read_text().splitlines()
    assert rows[0] == "frame,time,kinetic,spring,gravity,contact,external,total"
    table = np.array([[float(x) for x in row.split(",")] for row in rows[1:]])
    np.testing.assert_array_equal(table[:, 1], r.times)
    np.testing.assert_array_equal(table[:, 2:], np.column_stack(list(e.values())))


def test_loads_and_energies_survive_the_files(tmp_path):
    r = vm.simulate(CHAIN.replace(loads=PULL), **RUN)
    back = vm.load_npz(vm.save_npz(r, tmp_path / "run.npz"))
    np.testing.assert_array_equal(back.model.loads, r.model.loads)
    np.testing.assert_array_equal(back.engine_energies, r.engine_energies)
    # A continuation needs the same loads.
    with pytest.raises(ValueError, match="start was run with another model"):
        vm.simulate(CHAIN, start=r, **dict(RUN, steps=5))
    more = vm.simulate(back.model, start=back, **dict(RUN, steps=70))
    whole = vm.simulate(CHAIN.replace(loads=PULL), **dict(RUN, steps=370))
    np.testing.assert_array_equal(more.final.positions, whole.final.positions)
    np.testing.assert_array_equal(more.engine_energies, whole.engine_energies[-more.frames:])


def test_the_energy_plot_draws_the_loads_term():
    pytest.importorskip("matplotlib")
    from velmara import plot
    r = vm.simulate(CHAIN.replace(loads=PULL), **RUN)
    lines = {line.get_label(): line for line in plot.plot_energy(r).axes[0].lines}
    assert {"kinetic", "spring", "gravity", "external", "total"} <= set(lines)
    assert "contact" not in lines  # zero throughout: no contacts
    np.testing.assert_array_equal(lines["external"].get_ydata(), r.energies()["external"])
    np.testing.assert_array_equal(lines["total"].get_ydata(), r.energies()["total"])


def test_simulate_many_runs_the_loads():
    # Its runs go through run_dynamics' arguments, which have no loads: the
    # second call takes them beside, the same bits as simulate.
    loaded = CHAIN.replace(loads=PULL)
    many = vm.simulate_many([loaded, CHAIN], workers=2, **RUN)
    np.testing.assert_array_equal(many[0].state, vm.simulate(loaded, **RUN).state)
    np.testing.assert_array_equal(many[1].state, vm.simulate(CHAIN, **RUN).state)
    assert many[0].energies()["external"].any() and not many[1].energies()["external"].any()
