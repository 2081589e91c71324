"""Running a study's runs on a pool of processes on this machine.

The pool is concurrent.futures' ProcessPoolExecutor on a forkserver. What
it lacks is a prompt stop: _stop_pool ends its workers at once, and is the
one place that reaches into the executor's own attributes (its processes,
its result pipe, its collecting thread), which Python 3.11 offers no public
way to; Python 3.14's terminate_workers() covers the processes, not the
half-sent record.
"""
from __future__ import annotations

import os
import signal

from . import _study_worker

__all__ = ["run_local"]


def _start_worker(client: int):
    # Ctrl-C reaches the whole process group: only the client decides to
    # stop, and the workers are ended by the pool's shutdown.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A pool's workers wait on queues whose other ends they hold themselves,
    # so they would outlive a client that is killed or crashes: each one
    # ends itself when the client process is gone.
    import threading
    threading.Thread(target=_exit_with, args=(client,), daemon=True,
                     name="velmara-client-watch").start()


def _exit_with(pid: int):
    import select
    import time
    try:
        fd = os.pidfd_open(pid)
    except (AttributeError, OSError):  # no pidfd on this system: look every second
        while True:
            time.sleep(1.0)
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                os._exit(1)
            except PermissionError:
                pass
    select.select([fd], [], [])
    os._exit(1)


def run_local(task, points, todo, workers, arrived, retries):
    import concurrent.futures as cf
    import multiprocessing
    from concurrent.futures.process import BrokenProcessPool

    if workers is None:
        workers = len(os.sched_getaffinity(0))
    workers = min(workers, len(todo))
    # forkserver: workers are forked from a fresh interpreter that has
    # imported the package once, so they start fast, and safely whatever
    # threads this process runs (a Dask client, a GUI); it inherits sys.path.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["velmara.studies._study_worker"])
    attempts = {k: 0 for k in todo}
    pending = list(todo)
    while pending:
        pool = cf.ProcessPoolExecutor(max_workers=workers, mp_context=context,
                                      initializer=_start_worker, initargs=(os.getpid(),))
        broken = False
        try:
            futures = {pool.submit(_study_worker.run, task[0], points[k], *task[1:]): k
                       for k in pending}
            for future in cf.as_completed(futures):
                k = futures[future]
                try:
                    record = future.result()
                except BrokenProcessPool:
                    broken = True
                    break
                pending.remove(k)
                arrived(k, record)
        except BaseException:
            # Ctrl-C, or a record that could not be written: the runs in
            # flight are not waited for.
            _stop_pool(pool)
            raise
        finally:
            pool.shutdown(wait=not broken, cancel_futures=True)
        if broken:
            # A worker process died (killed, or crashed in a run): every run
            # not yet back goes to a fresh pool; a run that keeps killing its
            # worker becomes a row with that error.
            for k in list(pending):
                attempts[k] += 1
                if attempts[k] > retries:
                    pending.remove(k)
                    arrived(k, {"metrics": {}, "nonfinite": False,
                                "error": f"the worker process running it died "
                                         f"{attempts[k]} times"})


def _stop_pool(pool, seconds: float = 0.5):
    """Ends a pool's workers now, the runs in flight lost (they are run again
    by the next study into the folder), without waiting on them.

    A worker ended halfway through sending a large record (a trajectory is
    megabytes) leaves the pool's collecting thread waiting for the rest of
    that message forever: this process holds the write end of the result
    pipe too, so the pipe never reports its end, and a plain shutdown (or
    the interpreter's exit, which joins that thread) would hang. Once the
    workers are gone, closing that write end makes the thread's read end
    with EOF; it then marks the pool broken and finishes."""
    import time
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        process.terminate()
    deadline = time.monotonic() + seconds
    for process in processes:
        process.join(max(0.0, deadline - time.monotonic()))
        if process.exitcode is None:
            process.kill()
            process.join(max(0.0, deadline - time.monotonic()))
    results = getattr(pool, "_result_queue", None)
    writer = getattr(results, "_writer", None)
    if writer is not None:
        writer.close()
    thread = getattr(pool, "_executor_manager_thread", None)
    pool.shutdown(wait=False, cancel_futures=True)
    if thread is not None:
        thread.join(max(0.0, deadline - time.monotonic()))


