"""run_study: every run of a study not yet in its results folder, on the
local pool (local.py) or a Dask cluster (cluster.py).

    table = vm.run_study(study, "resonance-output")               # a local process pool
    table = vm.run_study(study, "out", client=dask_client)        # or a Dask cluster

Each run is built and simulated where it runs, and reduced there to its
metrics, so only small records travel. The client writes each finished run's
record into the results folder as it arrives (runs/<hash>.json, written under a
temporary name, flushed and renamed), so a stopped study loses at most the
runs in flight and a rerun into the same folder runs only what is missing.
The table (table.csv and table.nc) is assembled from those records in run
order, so it is the same to the bit whichever way the runs went.
"""
from __future__ import annotations

import concurrent.futures
import sys
from pathlib import Path

from .cluster import run_dask
from .description import Study
from .folder import Folder, result_fault
from .local import run_local
from .table import StudyTable

__all__ = ["StudyInterrupted", "run_study"]


class StudyInterrupted(KeyboardInterrupt):
    """A study stopped by Ctrl-C; its finished runs are saved."""


def _report(line: str):
    print(f"velmara: {line}", file=sys.stderr, flush=True)


def run_study(study: Study, folder=None, *, workers: int | None = None, client=None,
              overwrite: bool = False, progress: bool = True, on_record=None,
              retries: int = 2) -> "StudyTable":
    """Runs every run of `study` not yet in `folder` and returns the table.

    With client=None the runs go to a pool of `workers` processes on this
    machine (default: one per core this process may use); with a
    dask.distributed Client they go to its cluster, and Dask schedules them,
    moves the data and reruns the runs of a worker that died; a worker that
    cannot import velmara stops the study at its first run with
    WorkerSetupError, which says how to give the workers the package. A
    failing run is a row with its error. on_record(index, record) is called as each run
    arrives. overwrite=True discards the results of a different study in the
    folder instead of refusing.
    """
    if not isinstance(study, Study):
        raise TypeError(f"study must be a velmara.Study, got {type(study).__name__}")
    folder = Path(folder if folder is not None else study.output.get("folder", "study-output"))
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    if client is not None and workers is not None:
        raise ValueError("workers is for the local pool; a Dask cluster has its own workers")
    store = Folder(study, folder, overwrite)
    todo = []
    for k, h in enumerate(study.hashes):
        if store.done(h):
            fault = store.fault(k, h)
            if fault is None:
                continue
            _report(f"{store.runs / f'{h}.json'}: {fault}; run {k} is run again")
            store.discard(h)
        todo.append(k)
    task = (study.base, study.perturb, study.metrics, bool(study.output.get("trajectories")))

    bar = None
    if progress and todo:
        from ..simulation._progress import Bar
        bar = Bar(len(todo), unit="run")
    count = [0]
    # Records are written (and fsynced) by a thread of their own, so that a
    # slow disk holds up neither the runs nor their collection.
    writer = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="velmara-records")
    writes = []

    def arrived(k, record):
        fault = result_fault(record, study)
        if fault is not None:
            # Nothing of it is written: the run is a row with this error.
            _report(f"run {k} ({study.hashes[k]}): the worker returned {fault}")
            record = {"metrics": {}, "nonfinite": False,
                      "error": f"the worker returned {fault}"}
        writes.append(writer.submit(store.save, k, study.hashes[k], study.points[k],
                                    dict(record)))
        while writes and writes[0].done():
            writes.pop(0).result()  # a record that could not be written stops the study
        count[0] += 1
        if bar:
            bar.update(count[0], len(todo))
        if on_record is not None:
            on_record(k, record)

    try:
        if todo:
            if client is None:
                run_local(task, study.points, todo, workers, arrived, retries)
            else:
                run_dask(client, task, study.points, todo, arrived, retries)
    except KeyboardInterrupt:
        import time
        if bar:
            bar.close(complete=False)
            bar = None
        # What arrived is saved as far as a fifth of a second allows, so a
        # stop is prompt even when trajectories of a hundred megabytes each
        # wait to be compressed. (A save in progress stops at its next write,
        # which numpy makes every 16 MiB of an array: up to half a second of
        # compressing.)
        store.stop_at = time.monotonic() + 0.2
        writer.shutdown(wait=True)
        saved = sum(1 for h in study.hashes if store.done(h))
        raise StudyInterrupted(f"stopped: {saved} of {len(study.points)} runs are saved in "
                               f"{store.runs}; run the same study into the same folder to "
                               f"finish it") from None
    finally:
        # Every run that came back is on disk before this returns or raises.
        writer.shutdown(wait=True)
        if bar:
            bar.close(complete=count[0] == len(todo))
    for w in writes:
        w.result()
    table = StudyTable.from_folder(study, store)
    table.written = table.write(folder)
    # Runs found in the folder from an earlier, stopped study, and run now.
    table.reused, table.ran = len(study.points) - len(todo), len(todo)
    return table

