"""Contact between particles and periodic boundaries, as a user meets them:
balls that collide, a pile that settles, a periodic chain and sheet under
stretch, image counts, and the same bits on every thread count. (The cloth
that folds onto itself is the scenario cloth_drop_contact, test_scenarios.)"""
import math

import numpy as np
import pytest

import velmara as vm


def closest_unjoined(model, positions, periodic="", box=math.inf):
    """Per frame, the smallest distance between two particles that no spring
    joins, over their contact distance r_i + r_j (nearest images across the
    periodic axes)."""
    n = model.n
    i, j = np.triu_indices(n, 1)
    joined = np.zeros((n, n), dtype=bool)
    joined[model.springs[:, 0], model.springs[:, 1]] = True
    keep = ~(joined | joined.T)[i, j]
    i, j = i[keep], j[keep]
    reach = model.radius[i] + model.radius[j]
    out = []
    for frame in np.asarray(positions):
        d = frame[j] - frame[i]
        for a in ("xyz".index(c) for c in periodic):
            d[:, a] -= 2 * box * np.round(d[:, a] / (2 * box))
        out.append((np.sqrt((d * d).sum(axis=1)) / reach).min())
    return np.array(out)


# Two equal balls (mass 1, radius 0.5) meet head on: at x = -1 and +1 moving
# together, or at -1.4 and +1.4 moving apart towards the faces of a periodic
# box of half-width 2, where they meet across the face (1.2 apart there).
COLLISIONS = {
    "in the open": dict(x=(-1.0, 1.0), v=(1.25, -0.75), box=math.inf, periodic="", time=1.0),
    "across a periodic face": dict(x=(-1.4, 1.4), v=(-1.25, 0.75), box=2.0, periodic="x",
                                   time=0.5),
}


def collide(case, dt, integrator):
    c = COLLISIONS[case]
    model = vm.Model([[c["x"][0], 0, 0], [c["x"][1], 0, 0]],
                     velocities=[[c["v"][0], 0, 0], [c["v"][1], 0, 0]], radius=0.5)
    steps = int(round(c["time"] / dt))
    return vm.simulate(model, dt=dt, steps=steps, save_every=steps // 4, integrator=integrator,
                       contacts=vm.Contacts(stiffness=1000.0), box=c["box"],
                       periodic=c["periodic"], progress=False)


@pytest.mark.parametrize("case", sorted(COLLISIONS))
@pytest.mark.parametrize("integrator, order", [("leapfrog", 2), ("midpoint", 2), ("euler", 1)])
def test_equal_balls_meeting_head_on_swap_their_velocities(case, integrator, order):
    # Errors of order p stay below K dt^p as dt shrinks 4 times (a scheme of
    # a lower order would not: explicit Euler's energy error is 0.07 at the
    # smaller dt, where the second-order bound is 2e-5); the contact's onset
    # falls anywhere in a step, so the error is bounded, not a clean power.
    K = {1: 100.0, 2: 300.0}[order]
    v0 = np.array(COLLISIONS[case]["v"])
    for dt in (1e-3, 2.5e-4):
        r = collide(case, dt, integrator)
        v = r.frame_velocities()[-1, :, 0]
        # Elastic and equal masses: the velocities are exchanged, the relative
        # velocity reversed; nothing moves off the line of centres.
        assert np.abs(v - v0[::-1]).max() < K * dt ** order
        assert (r.positions[:, :, 1:] == 0).all() and (r.velocities[:, :, 1:] == 0).all()
        # Momentum to rounding (the pair's forces are equal and opposite)...
        assert abs(r.velocities[-1, :, 0].sum() - v0.sum()) < 4e-15
        # ... energy to the integrator's order.
        assert abs((v * v).sum() - (v0 * v0).sum()) < 4 * K * dt ** order


def test_a_pile_of_unjoined_balls_settles_without_overlapping():
    # 4 x 4 x 4 balls of radius 0.05 with random radii and offsets, dropped
    # into a box of half-width 0.3 from the upper half of it.
    rng = np.random.default_rng(11)
    grid = np.stack(np.meshgrid(*[np.arange(4)] * 3, indexing="ij"), -1).reshape(-1, 3)
    positions = (grid - 1.5) * 0.12 + [0, 0, 0.1] + rng.uniform(-0.01, 0.01, (64, 3))
    model = vm.Model(positions, masses=0.01, radius=rng.uniform(0.04, 0.05, 64))
    # No friction: the air's damping stops the balls sliding on the floor.
    r = vm.simulate(model, dt=2e-4, steps=40000, save_every=200, gravity=(0, 0, -9.81),
                    damping=0.05, box=0.3, contacts=vm.Contacts(stiffness=400.0, damping=0.5),
                    progress=False)
    assert closest_unjoined(model, r.positions).min() > 0.5
    speeds = np.sqrt((r.frame_velocities()[-1] ** 2).sum(axis=1))
    assert speeds.max() < 1e-5                                  # it has come to rest
    # In two layers on the floor (the wall holds the centres at -0.3).
    assert r.positions[-1, :, 2].min() == -0.3 and r.positions[-1, :, 2].max() < -0.2


def periodic_sheet(axes, n=8, box=0.5, stretch=1.25, k=50.0):
    """A chain along x (axes "x") or an n x n sheet in the x-y plane (axes
    "xy") of springs stretched to `stretch` times their rest length by the
    periodic box, closed across each periodic face, drifting as a whole."""
    a = 2 * box / n
    shape = (n,) if axes == "x" else (n, n)
    grid = np.stack(np.meshgrid(*[np.arange(n)] * len(shape), indexing="ij"), -1)
    grid = grid.reshape(-1, len(shape))
    positions = np.zeros((grid.shape[0], 3))
    positions[:, :len(shape)] = -box + (grid + 0.5) * a
    index = np.arange(grid.shape[0]).reshape(shape)
    springs = np.concatenate([np.stack([index.ravel(), np.roll(index, -1, axis=d).ravel()], 1)
                              for d in range(len(shape))])
    velocity = np.zeros(3)
    velocity[:len(shape)] = (0.3, 0.2)[:len(shape)]
    model = vm.Model(positions, velocities=np.tile(velocity, (len(positions), 1)), masses=0.01,
                     springs=springs, stiffness=k, rest_length=a / stretch)
    return model, a


@pytest.mark.parametrize("axes", ["x", "xy"])
def test_a_periodic_lattice_under_stretch_holds_the_springs_stress(axes):
    box, k = 0.5, 50.0
    model, a = periodic_sheet(axes, box=box, k=k)
    r = vm.simulate(model, dt=1e-3, steps=4000, save_every=100, box=box, periodic=axes,
                    progress=False)
    # The springs across the faces pull as hard as the others (nearest
    # images): the stretched lattice drifts as one body, every force in
    # balance, and leaves the box through one face to come in at the other.
    t = r.times[:, None, None]
    unwrapped = r.unwrapped()
    np.testing.assert_allclose(unwrapped, model.positions + model.velocities * t, atol=1e-9)
    assert np.abs(r.images).max() >= 1
    assert (r.positions >= -box).all() and (r.positions < box).all()
    # The stress the springs give, (1/V) sum over springs of f_a d_a on each
    # periodic axis a (V the box's length or area): every spring carries
    # k (a - rest), and each particle has one spring along each axis.
    i, j = model.springs.T
    d = unwrapped[:, j] - unwrapped[:, i]
    d -= 2 * box * np.round(d / (2 * box))          # a spring across a face: its nearest image
    length = np.sqrt((d * d).sum(axis=2))
    force = (k * (length - model.rest_length) / length)[..., None] * d
    volume = (2 * box) ** len(axes)
    stress = np.einsum("fsa,fsa->fa", force, d)[:, :len(axes)] / volume
    rest = model.rest_length[0]
    np.testing.assert_allclose(stress, model.n * k * (a - rest) * a / volume, rtol=1e-9)
    assert abs(stress[0, 0] - (k * (a - rest) if axes == "x" else k * (a - rest) / a)) < 1e-9


@pytest.mark.parametrize("make", ["pile", "sheet"])
def test_contacts_and_periodic_runs_are_the_same_bits_on_every_thread_count(make):
    if make == "pile":
        rng = np.random.default_rng(3)
        model = vm.Model(rng.uniform(-0.25, 0.25, (200, 3)), masses=0.01,
                         radius=rng.uniform(0.02, 0.04, 200),
                         velocities=rng.uniform(-1, 1, (200, 3)))
        kwargs = dict(gravity=(0, 0, -9.81), box=0.3, periodic="xy",
                      contacts=vm.Contacts(stiffness=300.0, damping=0.02))
    else:
        model, _ = periodic_sheet("xy", n=12)
        model = model.replace(radius=0.03)
        kwargs = dict(box=0.5, periodic="xy", contacts=vm.Contacts(stiffness=100.0,
                                                                    exclude_springs=False))
    runs = [vm.simulate(model, dt=5e-4, steps=600, save_every=50, threads=t, progress=False,
                        **kwargs) for t in (1, 3)]
    assert runs[0].state.tobytes() == runs[1].state.tobytes()
    assert runs[0].images.tobytes() == runs[1].images.tobytes()
    assert runs[0].final.images.tobytes() == runs[1].final.images.tobytes()


@pytest.mark.parametrize("exclude_springs", [True, False])
def test_the_hosts_contact_force_is_the_engines(exclude_springs):
    # One explicit Euler step: the velocities change by dt times the
    # engine's accelerations at the start. The host's (which brings a
    # leapfrog's frames to their time) are the same: springs by nearest
    # image, contacts with their damping, across the periodic faces.
    from velmara.simulation.contacts import accelerations
    from velmara.simulation.result import _acceleration
    rng = np.random.default_rng(9)
    model = vm.Model(rng.uniform(-0.25, 0.25, (40, 3)), velocities=rng.uniform(-1, 1, (40, 3)),
                     masses=rng.uniform(0.5, 2.0, 40), radius=rng.uniform(0.03, 0.08, 40),
                     springs=[[0, 1], [2, 3], [4, 5]], stiffness=5.0)
    dt = 2.0 ** -20
    r = vm.simulate(model, dt=dt, steps=1, integrator="euler", box=0.25, periodic="xy",
                    contacts=vm.Contacts(stiffness=300.0, damping=0.7,
                                         exclude_springs=exclude_springs), progress=False)
    engine = (r.final.velocities - model.velocities) / dt
    p, v = model.positions.T[:, None, :], model.velocities.T[:, None, :]
    springs = _acceleration(model, p, None, "xy", 0.25)
    touch = accelerations(model, r.settings, p, v)
    host = np.stack([springs[k][0] + touch[k][0] for k in range(3)], axis=1)
    assert (np.abs(touch[0][0]) > 1).sum() > 20     # many balls touch
    np.testing.assert_allclose(host, engine, rtol=0, atol=1e-8 * np.abs(engine).max())
