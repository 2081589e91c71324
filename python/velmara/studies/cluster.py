"""Running a study's runs on a Dask cluster: the base scenario goes to every
worker once, each run is one task, and Dask schedules them, moves the data
and reruns the runs of a worker that died."""
from __future__ import annotations

import os

from . import _study_worker

__all__ = ["WorkerSetupError", "run_dask"]


class WorkerSetupError(RuntimeError):
    """The workers of a Dask cluster cannot run velmara."""


_WORKERS_NEED_VELMARA = (
    "the Dask workers cannot import velmara ({err}): every worker's Python needs the package, "
    "installed there (pip install --no-build-isolation CHECKOUT, then start dask-worker with "
    "that Python) or from a built checkout (PYTHONPATH=CHECKOUT/python on dask-worker); "
    "see the README's Dask recipe")


def run_dask(client, task, points, todo, arrived, retries):
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    base, rest = task[0], task[1:]
    # The base scenario goes to every worker once, not with every run.
    [base_future] = client.scatter([base], broadcast=True, hash=False)
    futures = {}
    for k in todo:
        f = client.submit(_study_worker.run, base_future, points[k], *rest,
                          key=f"velmara-run-{k}-{os.urandom(4).hex()}", pure=False,
                          retries=retries)
        futures[f] = k
    try:
        # On this client's own event loop: as_completed otherwise follows the
        # process's default client, and a future first waited on from another
        # client's loop cannot be waited on from its own afterwards (its
        # event binds to the first loop), which shows when a worker dies.
        for f in as_completed(futures, loop=client.loop):
            k = futures.pop(f)
            try:
                record = f.result()
            except KilledWorker as err:
                # Dask reran it on other workers and each of them died.
                record = {"metrics": {}, "nonfinite": False, "error": f"KilledWorker: {err}"}
            except ImportError as err:
                # A run catches its own errors: this one came from unpickling
                # the run's function, on a worker whose Python lacks velmara
                # (or numpy).
                raise WorkerSetupError(_WORKERS_NEED_VELMARA.format(err=err)) from None
            # Its result leaves the cluster's memory now, not at the end.
            f.release()
            arrived(k, record)
    except BaseException:
        # Stopped: the runs not yet done leave the cluster. (Finished ones
        # are released as their futures go out of scope.) Releasing them is
        # a message to the scheduler that nothing waits on, so a Ctrl-C is
        # prompt; the scheduler drops a task that no client wants, as
        # client.cancel would, which waits up to a second on each key the
        # scheduler has not yet seen.
        for f in [*futures, base_future]:
            f.release()
        raise

