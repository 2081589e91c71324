"""How much memory a run's frames take, checked against what the machine
has before any of it is allocated.

A frame is 48 bytes per particle (x, y, z, vx, vy, vz as doubles). A run
whose frames do not fit would otherwise fail after its output folder is
made, with the operating system's "Cannot allocate memory" or, past the
machine's free memory, be killed by the kernel's out-of-memory killer.
"""
from __future__ import annotations

import resource

FRAME_BYTES = 48
# The library's working state and the model's arrays: a few frames' worth
# per particle (positions, velocities, accelerations, anchors and the rest).
STATE_FRAMES = 8


def size(nbytes: float) -> str:
    """Bytes in binary units: 603.5 GiB."""
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if nbytes < 1024 or unit == "PiB":
            return f"{nbytes:.0f} bytes" if unit == "bytes" else f"{nbytes:.1f} {unit}"
        nbytes /= 1024
    return ""  # not reached


def _meminfo_available(path: str = "/proc/meminfo") -> int | None:
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _mapped(path: str = "/proc/self/status") -> int:
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return 0


def available() -> tuple:
    """(bytes, what bounds them): the least of the machine's available
    memory and the room left under this process's address-space limit;
    (None, "") where neither can be read."""
    bounds = []
    free = _meminfo_available()
    if free is not None:
        bounds.append((free, "available memory"))
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        bounds.append((max(soft - _mapped(), 0), "room under this process's address-space limit"))
    return min(bounds) if bounds else (None, "")


def check(frames: int, n: int, *, streamed: bool = False, runs: list | None = None) -> None:
    """Refuses, with one line, a run whose `frames` frames of `n` particles
    and state cannot fit in memory; `runs`, a list of (frames, n), for many
    runs held at once (`frames` and `n` are then ignored)."""
    parts = runs if runs is not None else [(frames, n)]
    need = sum((f + 1 + STATE_FRAMES) * k * FRAME_BYTES for f, k in parts)  # + the final state
    room, what = available()
    if room is None or need <= room:
        return
    ways = ("pass a smaller chunk_frames" if streamed else
            "record fewer frames (a larger save_every, or max_frames), or stream them to a "
            "file with out=\"run.h5\" ([output] h5md = true), which keeps one chunk in memory")
    if runs is not None:
        what_runs = f"{sum(f for f, _ in parts)} frames over {len(parts)} runs"
    else:
        what_runs = f"{frames} frames of {n} particles"
    raise MemoryError(f"the run needs {size(need)} ({what_runs} at {FRAME_BYTES} bytes per "
                      f"particle, plus the state) but the {what} is {size(room)}; {ways}")


def check_model(what: str, n: int, m: int) -> None:
    """Refuses, with one line, a model of `n` particles and `m` springs
    whose arrays (and the builder's temporary ones) cannot fit in memory:
    about 180 bytes per particle and 90 per spring while it is built
    (measured: a pinned lattice peaks at 10% over 160 and 80)."""
    need = 180 * n + 90 * m
    room, bound = available()
    if room is None or need <= room:
        return
    raise MemoryError(f"{what}: building {n} particles and {m} springs needs about "
                      f"{size(need)} but the {bound} is {size(room)}; build a smaller system")
