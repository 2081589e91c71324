"""Bad input is refused in Python, by name, before anything runs."""
import operator

import numpy as np
import pytest

import velmara as vm

P2 = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]


def model(**changes):
    kw = dict(positions=P2, springs=[[0, 1]])
    kw.update(changes)
    return vm.Model(**kw)


def run(**changes):
    kw = dict(dt=0.1, steps=10, progress=False)
    kw.update(changes)
    return vm.simulate(model(), **kw)


def drive(**changes):
    kw = dict(node=0, amplitude=0.1, frequency=1.0)
    kw.update(changes)
    return model(drivers=[vm.Driver(**kw)])


def changed(**fields):
    # A Model's fields cannot be assigned; should something force them
    # anyway, the check at the library's boundary still refuses them.
    m = vm.Model(np.zeros((20, 3)), springs=[[0, 1]], drivers=[vm.Driver(0)])
    for name, value in fields.items():
        object.__setattr__(m, name, value)
    return vm.simulate(m, dt=0.1, steps=1, progress=False)


def assign(name, value):
    setattr(vm.Model(np.zeros((20000, 3))), name, value)


CASES = [
    # a model once made
    (lambda: assign("positions", np.zeros((1, 3))), AttributeError, "a Model does not change"),
    (lambda: assign("springs", np.zeros((1, 2), dtype=np.int64)), AttributeError, "model.replace"),
    (lambda: assign("masses", np.ones(20000, dtype=np.float32)), AttributeError, "does not change"),
    (lambda: assign("n", 1), AttributeError, "does not change"),
    (lambda: model().positions.setflags(write=True), ValueError, "WRITEABLE"),
    (lambda: operator.setitem(model().driver_arrays, "node", 0), TypeError, "does not support item"),
    (lambda: drive().driver_arrays["node"].__setitem__(0, 1), ValueError, "read-only"),
    (lambda: changed(positions=np.zeros((1, 3)), velocities=np.zeros((1, 3))), ValueError,
     "pos0 must hold 60 elements for the library, got 3"),
    (lambda: changed(springs=np.array([[0, 1]])), TypeError, "springs must have dtype int32"),
    (lambda: changed(masses=np.ones(20, dtype=np.float32)), TypeError, "mass must have dtype float64"),
    (lambda: changed(velocities=np.zeros((3, 20)).T), ValueError, "vel0 must be C-contiguous"),
    (lambda: changed(positions=np.zeros((20, 3)).astype(">f8")), TypeError, "pos0 must have dtype"),
    (lambda: changed(stiffness=[1.0]), TypeError, "stiffness must be a numpy array"),
    (lambda: changed(driver_arrays=dict(model().driver_arrays)), ValueError,
     "driver_node must hold 1 elements for the library, got 0"),
    # the model
    (lambda: model(positions=[0.0, 0.0, 0.0]), ValueError, r"positions must have shape \(n, 3\), got \(3,\)"),
    (lambda: model(positions=[[0.0, 0.0], [1.0, 0.0]]), ValueError, r"positions must have shape \(n, 3\)"),
    (lambda: model(positions=[["a", "b", "c"], ["d", "e", "f"]]), TypeError, "positions must hold real numbers"),
    (lambda: model(positions=[[0, 0, 0], [1, 0]]), ValueError, "positions is not a regular array"),
    (lambda: model(positions=[[0, 0, np.nan], [1, 0, 0]]), ValueError, "positions must be finite"),
    (lambda: model(positions=np.ones((2, 3), dtype=complex)), TypeError, "positions must hold real numbers"),
    (lambda: model(positions=[[2**60, 0, 0], [0, 0, 0]]), ValueError, "positions holds integers too large"),
    (lambda: model(velocities=np.zeros((3, 3))), ValueError, r"velocities must have shape \(2, 3\)"),
    (lambda: model(masses=[1.0, 2.0, 3.0]), ValueError, r"masses must have shape \(2,\)"),
    (lambda: model(masses=0.0), ValueError, "masses must be positive"),
    (lambda: model(masses="heavy"), TypeError, "masses must be a real number"),
    (lambda: model(pinned=[[1, 0, 2], [0, 0, 0]]), TypeError, "pinned must hold booleans"),
    (lambda: model(pinned=[True, False]), ValueError, r"pinned must have shape \(2, 3\)"),
    (lambda: model(springs=[[0, 2]]), ValueError, r"springs holds index 2, outside 0..1"),
    (lambda: model(springs=[[-1, 1]]), ValueError, "springs holds index -1"),
    (lambda: model(springs=[[0.0, 1.0]]), TypeError, "springs must hold integer particle indices"),
    (lambda: model(springs=[[0, 1, 1]]), ValueError, r"springs must have shape \(m, 2\)"),
    (lambda: model(springs=[[1, 1]]), ValueError, r"springs\[0\] joins particle 1 to itself"),
    (lambda: model(stiffness=[1.0, 2.0]), ValueError, r"stiffness must have shape \(1,\)"),
    (lambda: model(rest_length=-0.5), ValueError, "rest_length must not be negative"),
    (lambda: model(drivers=[object()]), TypeError, r"drivers\[0\] must be a velmara.Driver"),
    (lambda: drive(node=2), ValueError, r"drivers\[0\].node is 2, outside 0..1"),
    (lambda: drive(node=1.0), TypeError, r"drivers\[0\].node must be an integer"),
    (lambda: drive(amplitude=[0.1, 0.2]), ValueError, r"drivers\[0\].amplitude must have shape \(3,\)"),
    (lambda: drive(cycles=-1), ValueError, r"drivers\[0\].cycles must not be negative"),
    (lambda: model(loads=np.zeros((3, 3))), ValueError, r"loads must have shape \(2, 3\), one "
     r"force per particle, or a mapping \{node: \(fx, fy, fz\)\}; got shape \(3, 3\)"),
    (lambda: model(loads=[[0, 0, 0], [1.0, np.inf, 0]]), ValueError,
     r"loads\[1\] is \(1.0, inf, 0.0\): a load must be finite"),
    (lambda: model(loads={1: (0.0, np.nan, 0.0)}), ValueError,
     r"loads\[1\] is \(0.0, nan, 0.0\): a load must be finite"),
    (lambda: model(loads={2: (1.0, 0.0, 0.0)}), ValueError, "loads node is 2, outside 0..1"),
    (lambda: model(loads={1: (1.0, 0.0)}), ValueError, r"loads\[1\] must have shape \(3,\)"),
    (lambda: model(loads={1: "down"}), TypeError, r"loads\[1\] must hold real numbers"),
    (lambda: model(radius=-0.1), ValueError, "radius must not be negative, got -0.1"),
    (lambda: model(radius=[0.1, -0.2]), ValueError, r"radius\[1\] is -0.2: a radius must be finite"),
    (lambda: model(radius=[0.1, np.inf]), ValueError, r"radius\[1\] is inf"),
    (lambda: model(radius=[0.1, 0.2, 0.3]), ValueError,
     r"radius must be one number or one per particle, shape \(2,\), got shape \(3,\)"),
    (lambda: model(radius="big"), TypeError, "radius must be a real number, got str 'big'"),
    (lambda: vm.Contacts(stiffness=np.inf), ValueError, "contacts stiffness must be finite, got inf"),
    (lambda: vm.Contacts(stiffness=np.nan), ValueError, "contacts stiffness must be finite, got nan"),
    (lambda: vm.Contacts(stiffness=1.0, damping=-1), ValueError, "contacts damping must not be negative"),
    (lambda: vm.Contacts(stiffness=1.0, exclude_springs="no"), TypeError,
     "contacts exclude_springs must be true or false, got 'no'"),
    # the run
    (lambda: run(save_every=0), ValueError, "save_every must not be 0"),
    (lambda: run(save_every=1.0), TypeError, "save_every must be an integer"),
    (lambda: run(steps=10.0), TypeError, "steps must be an integer"),
    (lambda: run(steps=True), TypeError, "steps must be an integer"),
    (lambda: run(steps=-1), ValueError, "steps must be at least 0"),
    (lambda: run(steps=2**31), ValueError, "steps must fit in a 32-bit int"),
    (lambda: run(warmup=-2), ValueError, "warmup must be at least 0"),
    (lambda: run(max_frames=-1), ValueError, "max_frames must be at least 0"),
    (lambda: run(dt=0.0), ValueError, "dt must be positive"),
    (lambda: run(dt=float("nan")), ValueError, "dt must be finite"),
    (lambda: run(integrator="rk4"), ValueError, "integrator must be one of euler, implicit_euler"),
    (lambda: run(gravity=-9.81), ValueError, r"gravity must be three components"),
    (lambda: run(gravity=(0, -9.81)), ValueError, r"gravity must have shape \(3,\)"),
    (lambda: run(damping=-0.1), ValueError, "damping must not be negative"),
    (lambda: run(damping=[0.1, 0.1]), ValueError, r"damping must have shape \(3,\)"),
    (lambda: run(box=0.0), ValueError, "box must be positive"),
    (lambda: run(progress="yes"), TypeError, "progress must be True, False or a callable"),
    (lambda: run(library="velmara_fast"), ValueError, "library must be one of"),
    (lambda: run(force=np.zeros((2, 3))), TypeError, r"force must be a function \(positions, "
     r"velocities, t\) -> accelerations, got ndarray"),
    (lambda: run(force=lambda p, v, t: p, library="velmara"), ValueError,
     "force: the library 'velmara' .run_dynamics. has no external forces"),
    (lambda: vm.simulate(model(loads={0: (1.0, 0, 0)}), dt=0.1, steps=1, library="velmara_plain"),
     ValueError, "the model's loads: the library 'velmara_plain' .run_dynamics. has no external"),
    (lambda: vm.simulate("model", dt=0.1, steps=1), TypeError, "model must be a velmara.Model"),
    (lambda: run(periodic="xy"), ValueError, "periodic = 'xy' needs a finite box: a periodic axis "
     "joins the faces at -box and \\+box, and box is inf"),
    (lambda: run(periodic="xw", box=2.0), ValueError, "periodic must be letters from 'xyz', each "
     "at most once"),
    (lambda: run(periodic="xx", box=2.0), ValueError, "periodic must be letters from 'xyz'"),
    (lambda: run(periodic="x", box=0.5), ValueError,
     r"positions\[1\] has x = 1.0, outside the periodic box \[-0.5, 0.5\) on x"),
    (lambda: run(contacts=vm.Contacts(stiffness=1.0)), ValueError,
     "contacts are given, but every particle of the model has radius 0"),
    (lambda: run(contacts=3.0), TypeError, "contacts must be a velmara.Contacts, got float"),
    (lambda: vm.simulate(model(radius=0.1), dt=0.1, steps=1, library="velmara",
                         contacts=vm.Contacts(stiffness=1.0)), ValueError,
     "contacts: the library 'velmara' has no contacts or periodic boundaries; they run on the "
     "second call"),
    # the builders
    (lambda: vm.chain(-1), ValueError, "n must be at least 0, got -1"),
    (lambda: vm.chain(3.0), TypeError, "n must be an integer"),
    (lambda: vm.chain(3, pin="middle"), ValueError, "pin must be one of 'first', 'last', 'ends'"),
    (lambda: vm.lattice((3, -1)), ValueError, r"shape\[1\] must be at least 1"),
    (lambda: vm.lattice(4), ValueError, r"shape must be \(nx, ny\) or \(nx, ny, nz\)"),
    (lambda: vm.lattice((3000, 3000, 3000)), ValueError, r"a lattice of shape \(3000, 3000, "
     r"3000\) has 27000000000 particles; the library takes at most 2147483647"),
    (lambda: vm.lattice((1000, 1000, 1000)), ValueError, "has 2997000000 springs"),
    (lambda: vm.lattice_node((3, 3), 1, 3), ValueError, "site index 3 on axis 1 is outside 0..2"),
    # many runs
    (lambda: vm.simulate_many([model(), {"model": model(), "save_every": 0}], dt=0.1, steps=5),
     ValueError, r"runs\[1\]: save_every must not be 0"),
    (lambda: vm.simulate_many([{"model": model(), "stpes": 5}], dt=0.1), TypeError,
     r"runs\[0\]: simulate has no argument 'stpes'"),
    (lambda: vm.simulate_many([model()], dt=0.1), TypeError, r"runs\[0\] needs 'steps'"),
    (lambda: vm.simulate_many([model()], dt=0.1, steps=5, box=2.0, periodic="x"), ValueError,
     r"runs\[0\]: periodic = 'x': contacts and periodic boundaries run in simulate"),
]


@pytest.mark.parametrize("make, error, message", CASES,
                         ids=[f"{i}-{c[2][:40]}" for i, c in enumerate(CASES)])
def test_bad_input_is_refused_by_name(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_nothing_is_cast_behind_the_callers_back():
    # Integer positions and float32 masses convert exactly; the caller's own
    # arrays stay theirs, writable and unchanged.
    positions = np.array([[0, 0, 0], [3, 4, 0]])
    masses = np.array([1.5, 2.25], dtype=np.float32)
    m = vm.Model(positions, masses=masses, springs=np.array([[0, 1]], dtype=np.uint8))
    assert m.positions.dtype == np.float64 and m.springs.dtype == np.int32
    np.testing.assert_array_equal(m.rest_length, [5.0])
    amplitude = np.array([0.1, 0.2, 0.3])
    m = m.drive(vm.Driver(1, amplitude=amplitude, frequency=2.0))
    positions[0, 0] = 7
    amplitude[0] = 9.0
    assert m.positions[0, 0] == 0 and masses.flags.writeable
    assert m.drivers[0].amplitude == (0.1, 0.2, 0.3) and m.drivers[0].frequency == (2.0,) * 3
    with pytest.raises(ValueError):
        m.positions[0, 0] = 1.0  # a Model does not change once made


def test_a_model_pickles_and_copies_as_its_fields():
    # Worker processes receive models by pickle; the copy is as read-only.
    import copy
    import pickle
    m = vm.chain(4, spacing=0.5, pin="first").drive(vm.Driver(3, amplitude=0.1, frequency=2.0))
    for back in (pickle.loads(pickle.dumps(m)), copy.deepcopy(m)):
        for name in ("positions", "velocities", "masses", "pinned", "springs", "stiffness",
                     "rest_length"):
            np.testing.assert_array_equal(getattr(back, name), getattr(m, name))
            assert not getattr(back, name).flags.writeable
        assert back.drivers == m.drivers
        np.testing.assert_array_equal(back.driver_arrays["offset"], m.driver_arrays["offset"])
