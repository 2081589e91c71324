"""Progress reports, and many runs on threads."""
import sys
import threading
import time

import numpy as np
import pytest

import velmara as vm
from velmara.long_runs import _child


@pytest.fixture
def sheet():
    return vm.lattice((6, 6), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")


RUN = dict(dt=1e-3, steps=1200, warmup=200, gravity=(0, 0, -9.81))


def test_progress_callable_counts_recorded_steps_to_the_end(sheet):
    seen = []
    vm.simulate(sheet, progress=lambda step, total: seen.append((step, total)), **RUN)
    steps = [s for s, _ in seen]
    assert {t for _, t in seen} == {1000}
    assert steps == sorted(set(steps)) and steps[0] > 0
    assert seen[-1] == (1000, 1000)
    assert len(seen) > 50  # the library reports as it goes, not only at the end


def test_an_error_in_the_progress_callable_reaches_the_caller(sheet):
    calls = []

    def fail(step, total):
        calls.append(step)
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        vm.simulate(sheet, progress=fail, **RUN)
    assert len(calls) == 1  # reported once, not once per step


@pytest.mark.parametrize("tqdm_installed", [True, False])
def test_progress_bar_on_stderr(sheet, capsys, monkeypatch, tqdm_installed):
    if not tqdm_installed:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    vm.simulate(sheet, progress=True, **RUN)
    err = capsys.readouterr().err
    assert ("1000/1000" in err) if tqdm_installed else ("velmara: 1000 steps in" in err)


def test_simulate_many_equals_runs_one_by_one(sheet):
    runs = [sheet,
            {"model": sheet, "integrator": "midpoint", "damping": 0.02},
            {"model": vm.chain(5, spacing=0.2, pin="first"), "save_every": 7},
            {"model": sheet, "integrator": "euler", "box": 0.05, "library": "velmara_plain"}]
    together = vm.simulate_many(runs, workers=4, **RUN)
    for run, got in zip(runs, together):
        kw = dict(RUN, **run) if isinstance(run, dict) else dict(RUN, model=run)
        alone = vm.simulate(progress=False, **kw)
        assert got.settings == alone.settings
        np.testing.assert_array_equal(got.state, alone.state)
        np.testing.assert_array_equal(got.times, alone.times)


def test_simulate_many_runs_each_run_on_one_thread(sheet, monkeypatch):
    # Its runs fill the machine side by side: none may start a team of its own.
    threads = []

    def record(tasks, workers, on_result, **kw):
        for index, task in enumerate(tasks):
            call = next(task)
            while True:
                threads.append(call.threads)
                try:
                    call = task.send(_child.run(call.invoke, call.block, check=call.check,
                                                   inline=True))
                except StopIteration as stop:
                    on_result(index, stop.value)
                    break

    monkeypatch.setattr(_child, "run_many", record)
    vm.simulate_many([sheet, {"model": sheet, "save_every": 7}], **RUN)
    assert threads and set(threads) == {1}
    with pytest.raises(TypeError, match="simulate has no argument 'threads'"):
        vm.simulate_many([{"model": sheet, "threads": 4}], **RUN)


def test_a_run_releases_the_gil():
    # While one thread is inside the library, this one keeps running Python.
    # Were the GIL held for the call, this loop would stall for all of it.
    model = vm.lattice((30, 30), spacing=0.1, mass=0.01, stiffness=50.0, pin="edges")
    kw = dict(dt=1e-3, steps=4000, save_every=100, gravity=(0, 0, -9.81), progress=False)
    # Long enough to tell on any machine: double the run until it takes 0.1 s.
    while True:
        start = time.perf_counter()
        vm.simulate(model, **kw)
        duration = time.perf_counter() - start
        if duration > 0.1 or kw["steps"] >= 2**20:
            break
        kw["steps"] *= 2

    worker = threading.Thread(target=vm.simulate, args=(model,), kwargs=kw)
    longest, last = 0.0, time.perf_counter()
    worker.start()
    while worker.is_alive():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    worker.join()
    assert duration > 0.05, "the run is too short to tell"
    assert longest < duration / 3
