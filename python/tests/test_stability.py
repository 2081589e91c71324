"""The stable time step of a model (velmara.stable_time_step) and the
warning simulate gives past it."""
import math
import warnings

import numpy as np
import pytest

import velmara as vm

K, M = 200.0, 0.05


def held_between_two_walls(x0=0.01):
    """One particle between two pinned ones, moving along the springs only:
    its frequency is exactly sqrt(2 k / m), which the bound gives."""
    pinned = [[True] * 3, [False, True, True], [True] * 3]
    return vm.Model([[-1.0, 0, 0], [x0, 0, 0], [1.0, 0, 0]], masses=M, pinned=pinned,
                    springs=[[0, 1], [1, 2]], stiffness=K, rest_length=1.0)


@pytest.mark.parametrize("model, omega2", [
    # A chain's inner particle: two springs, each counted for its own block
    # and the neighbour's: the top of the chain's band, 4 k / m.
    (vm.chain(10, spacing=0.1, mass=M, stiffness=K), 4 * K / M),
    (vm.chain(10, spacing=0.1, mass=M, stiffness=K, pin="first"), 4 * K / M),
    # Springs to a pinned particle count once.
    (held_between_two_walls(), 2 * K / M),
    # A driven particle is moved, not pushed: as pinned.
    (held_between_two_walls().replace(pinned=np.zeros((3, 3), bool)).drive(
        vm.Driver(node=0, amplitude=(0, 0, 0), frequency=1.0),
        vm.Driver(node=2, amplitude=(0, 0, 0), frequency=1.0)), 2 * K / M),
    # A square lattice's inner particle has four springs: 8 k / m; with its
    # edges pinned a 3 x 3 lattice's centre has only pinned neighbours.
    (vm.lattice((6, 6), spacing=0.1, mass=M, stiffness=K), 8 * K / M),
    (vm.lattice((3, 3), spacing=0.1, mass=M, stiffness=K, pin="edges"), 4 * K / M),
    # The lightest particle on the stiffest springs decides.
    (vm.Model([[0.0, 0, 0], [1, 0, 0], [2, 0, 0]], masses=[1.0, 0.25, 4.0],
              springs=[[0, 1], [1, 2]], stiffness=[3.0, 5.0]), (2 * 3.0 + 2 * 5.0) / 0.25),
    (vm.Model([[0.0, 0, 0]]), 0.0),
    (vm.chain(4, spacing=0.1, stiffness=K, pin=[0, 1, 2, 3]), 0.0),
], ids=["chain", "chain-pinned-first", "one-between-pins", "between-drivers", "lattice",
        "lattice-3x3-edges", "uneven-masses", "no-springs", "all-pinned"])
def test_the_bound_is_the_closed_form(model, omega2):
    assert vm.highest_frequency(model) == math.sqrt(omega2)
    dt = vm.stable_time_step(model)
    assert dt == (2.0 / math.sqrt(omega2) if omega2 else math.inf)


def test_the_bound_holds_and_is_tight_for_a_long_chain():
    # A chain of n moving particles between two pinned ends has the top
    # frequency 2 sqrt(k / m) sin(n pi / (2 (n + 1))), below the bound and
    # approaching it.
    n = 60
    model = vm.chain(n + 2, spacing=0.1, mass=M, stiffness=K, pin="ends")
    top = 2 * math.sqrt(K / M) * math.sin(n * math.pi / (2 * (n + 1)))
    bound = vm.highest_frequency(model)
    assert top < bound and top / bound > 0.9996


@pytest.mark.parametrize("integrator, damping, expected", [
    ("leapfrog", None, 2.0 / math.sqrt(2 * K / M)),
    ("leapfrog", 5.0, 2.0 / math.sqrt(2 * K / M)),            # its damped kick is stable
    ("leapfrog_no_half_kick", None, 2.0 / math.sqrt(2 * K / M)),
    ("implicit_euler", None, 2.0 / math.sqrt(2 * K / M)),
    ("implicit_euler", 0.0, 2.0 / math.sqrt(2 * K / M)),
    ("implicit_euler", 5.0, math.sqrt(2.0) / math.sqrt(2 * K / M)),
    ("euler", 1e-3, 2.0 / math.sqrt(2 * K / M)),
    ("midpoint", (0.0, 0.0, 10.0), 2.0 * M / 10.0),           # damping's 2 m / c is shorter
    ("euler", 20.0, 2.0 * M / 20.0),
])
def test_each_scheme_its_limit(integrator, damping, expected):
    assert vm.stable_time_step(held_between_two_walls(), integrator, damping) == expected


@pytest.mark.parametrize("factor, blows_up", [(1.001, True), (0.999, False)])
def test_the_leapfrog_blows_up_just_above_the_bound_and_not_below(factor, blows_up):
    model = held_between_two_walls()
    dt = factor * vm.stable_time_step(model)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = vm.simulate(model, dt=dt, steps=20000, save_every=100, progress=False)
    assert (r.blow_up() is not None) == blows_up
    if not blows_up:
        assert np.abs(r.positions[:, 1, 0]).max() < 50 * 0.01


def test_simulate_warns_once_past_the_bound_and_not_below():
    model = held_between_two_walls()
    bound = vm.stable_time_step(model)
    with pytest.warns(RuntimeWarning) as caught:
        vm.simulate(model, dt=2 * bound, steps=5, progress=False)
    assert [str(w.message) for w in caught] == [
        f"the run: dt = {2 * bound:g} exceeds the stable time step {bound:.6g} of leapfrog "
        f"on this model (velmara.stable_time_step); it may blow up"]
    with pytest.warns(RuntimeWarning) as caught:
        vm.simulate_many([model, {"model": model, "dt": bound / 2}], dt=2 * bound, steps=5)
    assert [str(w.message).split(":")[0] for w in caught] == ["runs[0]"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vm.simulate(model, dt=0.99 * bound, steps=5, progress=False)
