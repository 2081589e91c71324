import contextlib
import json
import locale
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

# The package lives beside this folder; tests run from a checkout without
# installing it.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import velmara as vm  # noqa: E402


def pytest_collection_modifyitems(config, items):
    """VELMARA_TEST_ORDER=reverse or shuffle:SEED runs the test files in that
    order (each file's tests keep theirs), to show that no test depends on
    what ran before it."""
    order = os.environ.get("VELMARA_TEST_ORDER", "")
    if not order:
        return
    files = list(dict.fromkeys(item.path for item in items))
    if order == "reverse":
        files.reverse()
    elif order.startswith("shuffle:") and order[len("shuffle:"):].isdigit():
        random.Random(int(order[len("shuffle:"):])).shuffle(files)
    else:
        raise pytest.UsageError(f"VELMARA_TEST_ORDER={order!r}: use reverse or shuffle:SEED")
    rank = {path: k for k, path in enumerate(files)}
    items.sort(key=lambda item: rank[item.path])


@pytest.fixture(autouse=True)
def _keep_the_locale():
    """VTK's legacy reader sets the process's LC_CTYPE to "C" and leaves it
    there, which turns every later text=True pipe and read_text() into ASCII.
    Each test gets back the locale it started with."""
    before = locale.setlocale(locale.LC_CTYPE)
    yield
    locale.setlocale(locale.LC_CTYPE, before)


@pytest.fixture
def falling():
    """One particle thrown up and sideways: every number it reaches with
    dt = 1/16 and g = -8 is a short binary fraction, so each integrator's
    closed form is exact to the bit."""
    return vm.Model([[0.0, 0.0, 0.0]], velocities=[[1.0, 0.0, 2.0]], masses=2.0)


@contextlib.contextmanager
def _dask_processes(folder: Path, env: dict, workers: int = 2, python: str = sys.executable):
    """A dask-scheduler and `workers` dask-worker processes (run by
    `python`, in `env`) on 127.0.0.1, started in `folder` and killed on
    leaving; yields a connected Client and the scheduler's address."""
    import distributed
    scheduler_file = folder / "scheduler.json"
    common = dict(env=env, cwd=folder, start_new_session=True,
                  stdout=subprocess.DEVNULL, stderr=open(folder / "log.txt", "w"))
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                               "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                               "--scheduler-file", str(scheduler_file)], **common)]
    client = None
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists():
            assert time.monotonic() < deadline, "dask-scheduler did not start"
            assert procs[0].poll() is None, (folder / "log.txt").read_text()
            time.sleep(0.05)
        for _ in range(workers):
            procs.append(subprocess.Popen(
                [str(python), "-m", "distributed.cli.dask_worker", "--scheduler-file",
                 str(scheduler_file), "--host", "127.0.0.1", "--nthreads", "1",
                 "--no-dashboard", "--death-timeout", "60"], **common))
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        client = distributed.Client(address, timeout=30)
        client.wait_for_workers(workers, timeout=60)
        yield client, address
    finally:
        if client is not None:
            client.close()
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in procs:
            p.wait(timeout=30)


@pytest.fixture(scope="session")
def dask_processes():
    """Starts a Dask scheduler and workers as processes: see _dask_processes."""
    return _dask_processes
