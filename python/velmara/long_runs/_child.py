"""Foreign calls that can be stopped: each call runs in a forked child.

The library's progress callback cannot end a call, and a thread cannot be
killed, so a call that must stop on Ctrl-C runs in a child process forked for
it. The frames go into anonymous shared memory mapped before the fork, so the
parent reads them in place when the child is done: nothing is copied or
pickled. The library's progress reports (at most 149 per call) come back
through a pipe, each one, so the parent's bar or callable sees the same
sequence as if the call ran here. On any exception in the parent (KeyboardInterrupt
first of all) the child is killed with SIGKILL and reaped before the
exception goes on, so nothing computes on. The child does the foreign call
and nothing else, then leaves with os._exit: no Python cleanup, no buffered
output written twice, no lock that another thread held at the fork.

The child ignores SIGINT (a terminal's Ctrl-C reaches the whole process
group; the parent decides) and dies with its parent (PR_SET_PDEATHSIG).
"""
from __future__ import annotations

import ctypes
import mmap
import os
import select
import signal
import struct
import time

import numpy as np

__all__ = ["SharedBlock", "ChildFailed", "run", "run_many"]

_HEADER = 64  # status, "done" flag, padding
_PR_SET_PDEATHSIG = 1
_CHILD_ERROR = -1000  # status the child reports when the call itself raised in Python

try:
    _libc = ctypes.CDLL(None, use_errno=True)
    _prctl = _libc.prctl
except (OSError, AttributeError):  # pragma: no cover - not Linux
    _libc = _prctl = None
# Free heap memory handed back before a fork: the child's large blocks then
# fault in as fresh zero pages instead of copies of the parent's free pages.
_malloc_trim = getattr(_libc, "malloc_trim", None)
_mallopt = getattr(_libc, "mallopt", None)
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
# Every step of the library obtains its scratch and releases it before the
# next; glibc serves a block above 32 MiB with a fresh mapping each time, so
# a large system faults every page of its scratch in again at every step (a
# midpoint step at a million particles spends about a third of its time so).
# The child lives for one call: for a system whose largest step block (the
# midpoint's 9 n doubles) passes 32 MiB it keeps blocks up to 1 GiB on its
# heap, and its heap untrimmed, so each step reuses the pages the last one
# had. Smaller systems keep glibc's defaults: there the blocks are reused
# anyway, and packing them side by side on the heap can put a step's arrays
# on the same cache sets (the midpoint at L = 32 and 64 of the benchmark
# lattice ran 1.3 times slower so). False leaves glibc's defaults for every
# call (bench/child_allocator.py compares the two).
HEAP_SCRATCH_UP_TO = 1 << 30
HEAP_SCRATCH_FROM_PARTICLES = (32 << 20) // (9 * 8)
KEEP_SCRATCH_ON_HEAP = True


class ChildFailed(RuntimeError):
    """The process running the library ended without reporting a status."""


class SharedBlock:
    """Anonymous shared memory: a small header and `shape` doubles that a
    forked child writes and its parent reads."""

    def __init__(self, shape: tuple):
        count = int(np.prod(shape, dtype=np.int64))
        self._map = mmap.mmap(-1, _HEADER + 8 * count)  # MAP_SHARED | MAP_ANONYMOUS
        header = np.frombuffer(self._map, dtype=np.int64, count=_HEADER // 8)
        self.status, self.done = header[0:1], header[1:2]
        self.array = np.frombuffer(self._map, dtype=np.float64, count=count,
                                   offset=_HEADER).reshape(shape)

    def reset(self) -> None:
        self.status[0] = self.done[0] = 0


def _child_main(invoke, block: SharedBlock, pipe) -> None:
    # Runs in the child: never returns.
    code = 1
    try:
        if _prctl is not None:
            _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        particles = block.array.shape[-1] if block.array.ndim else 0
        if KEEP_SCRATCH_ON_HEAP and _mallopt is not None and particles > HEAP_SCRATCH_FROM_PARTICLES:
            _mallopt(_M_MMAP_THRESHOLD, HEAP_SCRATCH_UP_TO)
            _mallopt(_M_TRIM_THRESHOLD, HEAP_SCRATCH_UP_TO)
        progress = None
        if pipe is not None:
            os.close(pipe[0])
            write = pipe[1]

            def progress(step):
                os.write(write, struct.pack("=i", step))

        try:
            status = invoke(progress)
        except BaseException:  # noqa: BLE001 - reported to the parent as a status
            status = _CHILD_ERROR
        block.status[0] = status
        block.done[0] = 1
        code = 0
    finally:
        os._exit(code)


class _Child:
    """One forked child running one call; `poll` and `kill` from the parent."""

    def __init__(self, invoke, block: SharedBlock, progress=None, check=None):
        if check is not None:
            check()  # refusals are raised here, not in the child
        self.block, self.progress = block, progress
        block.reset()
        pipe = os.pipe() if progress is not None else None
        # SIGINT is blocked across the fork: the child starts with it blocked
        # (and keeps it so), and a Ctrl-C that arrives meanwhile reaches the
        # parent only once self.pid is set, so the child is always killed.
        if _malloc_trim is not None:
            _malloc_trim(0)
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            pid = os.fork()
            if pid == 0:
                _child_main(invoke, block, pipe)
            self.pid = pid
            self.returncode = None
        finally:
            if pipe is not None:
                os.close(pipe[1])
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
        self.pipe = pipe[0] if pipe is not None else None
        if self.pipe is not None:
            os.set_blocking(self.pipe, False)
        try:
            self.fd = os.pidfd_open(pid)
        except (AttributeError, OSError):
            self.fd = None

    def poll(self) -> bool:
        """Passes on the progress reported so far; True once the child has
        ended (and has been reaped)."""
        if self.returncode is not None:
            return True
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        self._report()
        if pid == 0:
            return False
        self.returncode = status
        self._report()
        self._close()
        return True

    def _report(self):
        if self.pipe is None:
            return
        data = b""
        while True:
            try:
                more = os.read(self.pipe, 65536)
            except BlockingIOError:
                break
            if not more:
                break
            data += more
        for (step,) in struct.iter_unpack("=i", data[:len(data) - len(data) % 4]):
            self.progress(step)

    def kill(self) -> None:
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, self.returncode = os.waitpid(self.pid, 0)
        self._close()

    def _close(self):
        for name in ("fd", "pipe"):
            fd = getattr(self, name)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)

    def result(self) -> int:
        """The call's status, or ChildFailed if the child died without one."""
        if not self.block.done[0]:
            if os.WIFSIGNALED(self.returncode):
                how = f"was killed by signal {os.WTERMSIG(self.returncode)}"
            else:
                how = f"exited with status {os.waitstatus_to_exitcode(self.returncode)}"
            raise ChildFailed(f"the process running the library {how} before the run ended")
        status = int(self.block.status[0])
        if status == _CHILD_ERROR:
            raise ChildFailed("the library call could not be made in its process")
        return status


def _wait(children: list, timeout: float) -> None:
    """Sleeps until one of `children` ends or reports, or `timeout` seconds pass."""
    fds = [c.fd for c in children if c.fd is not None]
    if len(fds) == len(children):
        select.select(fds + [c.pipe for c in children if c.pipe is not None], [], [], timeout)
    else:  # no pidfd: poll
        time.sleep(min(timeout, 0.005))


def run(invoke, block: SharedBlock, progress=None, interval: float = 0.2, check=None,
        inline: bool = False) -> int:
    """Runs `invoke(progress)` in a child process and returns its status;
    `check()`, if given, runs here first. inline=True makes the call here
    instead, for calls too short to be worth a process: a Ctrl-C then takes
    effect as soon as the call returns.
    invoke makes the foreign call with `progress(step)` (or None) as the
    library's progress function; here, `progress(step)` is called with each
    step the child reports, in order."""
    if inline:
        if check is not None:
            check()
        if progress is None:
            return invoke(None)
        errors: list = []

        def report(step):
            # An exception cannot cross back through C: keep the first,
            # report nothing more, and raise it once the call is over.
            if not errors:
                try:
                    progress(step)
                except BaseException as err:  # noqa: BLE001 (KeyboardInterrupt too)
                    errors.append(err)

        status = invoke(report)
        if errors:
            raise errors[0]
        return status
    child = _Child(invoke, block, progress, check)
    try:
        while not child.poll():
            _wait([child], interval)
    except BaseException:
        child.kill()
        raise
    return child.result()


def run_many(tasks, workers: int, on_result, interval: float = 0.2, inline_work: int = -1) -> None:
    """Runs tasks side by side, at most `workers` children at a time. A task
    is a generator that yields objects with .invoke and .block (one foreign
    call each), is sent each call's status, and returns its result, which
    goes to on_result(index, result) in this process. Any exception, from a
    task, from on_result or a KeyboardInterrupt, kills every running child
    before it goes on."""
    pending = iter(enumerate(tasks))
    running: dict = {}

    def advance(index, task, status=None, first=False):
        try:
            call = next(task) if first else task.send(status)
            while call.work <= inline_work:  # short: made here, at once
                call = task.send(run(call.invoke, call.block, check=call.check, inline=True))
        except StopIteration as stop:
            on_result(index, stop.value)
            return
        running[_Child(call.invoke, call.block, check=call.check)] = (index, task)

    try:
        while True:
            while len(running) < workers:
                item = next(pending, None)
                if item is None:
                    break
                advance(*item, first=True)
            if not running:
                return
            _wait(list(running), interval)
            for child in [c for c in running if c.poll()]:
                index, task = running.pop(child)
                advance(index, task, child.result())
    except BaseException:
        for child in running:
            child.kill()
        raise
