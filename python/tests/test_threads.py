"""Many runs at once, each the same, bit for bit, as when it runs alone:
simulate from many threads (the library runs in-process, on each caller's
thread, without the GIL) and simulate_many (its runs side by side)."""
import os
import threading

import numpy as np

import velmara as vm


def _runs():
    """Twice as many different runs as the machine has cores (at least 8):
    sheets, chains and blocks, every integrator, both libraries, drivers on
    half of them, walls close enough to be hit."""
    integrators = sorted(vm.INTEGRATORS)
    runs = []
    for k in range(max(8, 2 * (os.cpu_count() or 1))):
        if k % 3 == 0:
            model = vm.lattice((3 + k % 4, 4), spacing=0.1, mass=0.01 + 0.001 * k,
                               stiffness=40.0 + k, pin="corners")
        elif k % 3 == 1:
            model = vm.chain(6 + k % 9, spacing=0.1, mass=0.02, stiffness=30.0 + k, pin="first")
        else:
            model = vm.lattice((2, 3, 2 + k % 3), spacing=0.1, mass=0.01, stiffness=60.0 + k)
        if k % 2:
            last = model.positions.shape[0] - 1
            model = model.drive(vm.Driver(node=last, amplitude=(0.02, 0.0, 0.01),
                                          frequency=2.0 + k % 3,
                                          cycles=3.0 if k % 4 == 1 else None))
        runs.append(dict(model=model, integrator=integrators[k % len(integrators)],
                         dt=1e-3 * (1 + k % 3), steps=20000 + 37 * k, warmup=10 * (k % 3),
                         save_every=50 + k % 4, gravity=(0.0, 0.0, -9.81 - 0.01 * k),
                         damping=0.002 * (k % 3) or None, box=0.3 + 0.01 * (k % 10),
                         library=("velmara", "velmara_plain")[k % 2]))
    return runs


def _alone(runs):
    alone = [vm.simulate(progress=False, **run) for run in runs]
    # Runs that differ give different frames, so a mix-up would show.
    assert len({a.state.tobytes() for a in alone}) == len(runs)
    return alone


def _assert_same(together, alone):
    for k, (got, want) in enumerate(zip(together, alone)):
        assert got.settings == want.settings, k
        assert got.state.dtype == want.state.dtype and got.state.shape == want.state.shape, k
        assert got.state.tobytes() == want.state.tobytes(), f"run {k} differs from its run alone"
        assert got.times.tobytes() == want.times.tobytes(), k


def test_simulate_on_many_threads_at_once_equals_each_run_alone():
    runs = _runs()
    alone = _alone(runs)
    for _ in range(3):
        together = [None] * len(runs)
        start = threading.Barrier(len(runs))  # every thread calls at once

        def one(k):
            start.wait()
            together[k] = vm.simulate(progress=False, **runs[k])

        threads = [threading.Thread(target=one, args=(k,)) for k in range(len(runs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        _assert_same(together, alone)


def test_simulate_many_side_by_side_equals_each_run_alone():
    runs = _runs()
    alone = _alone(runs)
    for _ in range(2):
        _assert_same(vm.simulate_many(runs, workers=len(runs)), alone)
