"""Progress reports: a tqdm bar (or a plain line on stderr), or the caller's
own callable."""
from __future__ import annotations

import sys
import time


def reporter(progress, total):
    """What reports a run's progress: None for nothing, else an object called
    with (done, total) and closed at the end."""
    if not progress or total <= 0:
        return None
    if progress is True:
        return Bar(total, unit="step")
    return _CallbackReporter(progress, total)


class _CallbackReporter:
    def __init__(self, fn, total):
        self.fn, self.total, self.last = fn, total, 0

    def __call__(self, step, total):
        self.last = step
        self.fn(step, total)

    def close(self, complete=True):
        # The library reports between steps, never the end: finish here so
        # every caller sees the run reach its total.
        if complete and self.last != self.total:
            self.last = self.total
            self.fn(self.total, self.total)


class Bar:
    """A tqdm bar, or a plain line on stderr where tqdm is not installed."""

    def __init__(self, total, unit):
        self.total, self.unit, self.done = total, unit, 0
        self.start = time.perf_counter()
        try:
            from tqdm import tqdm
        except ImportError:
            self.bar = None
        else:
            self.bar = tqdm(total=total, unit=unit, desc="velmara", file=sys.stderr,
                            dynamic_ncols=True)

    def __call__(self, step, total):
        self.update(step, total)

    def update(self, done, total):
        if self.bar is not None:
            self.bar.update(done - self.done)
        elif sys.stderr.isatty():
            sys.stderr.write(f"\rvelmara: {100 * done // total:3d}% ({done}/{total} {self.unit}s)")
            sys.stderr.flush()
        self.done = done

    def close(self, complete=True):
        if complete:
            self.update(self.total, self.total)
        if self.bar is not None:
            self.bar.close()
        else:
            seconds = time.perf_counter() - self.start
            sys.stderr.write(f"\rvelmara: {self.done} {self.unit}s in {seconds:.2f} s\n")
