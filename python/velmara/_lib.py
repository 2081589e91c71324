"""Loading the C library and the one foreign call, run_dynamics.

Everything here speaks the C library's language: flat interleaved arrays,
int flags and status codes. The friendly layer in `run.py` sits on top.
"""
from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path

__all__ = ["Library", "LibraryNotFoundError", "load_library", "check_status", "PROGRESS"]

VELMARA_OK = 0
VELMARA_NO_STORAGE = -1
VELMARA_NO_HOLD_STORAGE = -2
VELMARA_INVALID_ARGUMENT = -3

_int = ctypes.c_int
_double = ctypes.c_double
_pdouble = ctypes.POINTER(ctypes.c_double)
_pint = ctypes.POINTER(ctypes.c_int)

# typedef void (*ProgressCallback)(int step, int total);
PROGRESS = ctypes.CFUNCTYPE(None, _int, _int)

# The prototype of run_dynamics, argument for argument as in velmara.h. Every
# one is declared so that ctypes converts (and refuses) each value itself
# instead of guessing an int for a double.
_ARGTYPES = (
    [_int, _pdouble, _pdouble, _pdouble, _pint]          # n, pos0, vel0, mass, fixed
    + [_int, _pint, _pdouble, _pdouble]                  # n_springs, springs, stiffness, rest_length
    + [_double, _double, _int, _int, _int, _int]         # box, dt, n_steps, save_every, warmup, integrator
    + [_double] * 6                                       # gx gy gz, cx cy cz
    + [_int] * 4                                          # use_gravity, use_springs, use_damping, reserved
    + [_int, _pint] + [_pdouble] * 5 + [_pint]           # n_drivers, node, amp, freq, phase, offset, cycles, finite
    + [_int] + [_pdouble] * 6                             # max_frames, out_x .. out_vz
    + [PROGRESS]
)
assert len(_ARGTYPES) == 41


class LibraryNotFoundError(OSError):
    """No candidate path held a loadable velmara library."""


class Library:
    """A loaded velmara shared library."""

    def __init__(self, path: str, handle: ctypes.CDLL):
        self.path = path
        # CDLL, not PyDLL: the GIL is released for the length of the call, so
        # runs on several threads go on at the same time.
        self.run_dynamics = handle.run_dynamics
        self.run_dynamics.argtypes = _ARGTYPES
        self.run_dynamics.restype = _int

    def __repr__(self) -> str:
        return f"Library({self.path!r})"


_KNOWN = ("velmara", "velmara_plain")
_cache: dict[str, Library] = {}
_lock = threading.Lock()


def _package_dir() -> Path:
    return Path(__file__).resolve().parent


def _candidates(name: str) -> list[str]:
    """Where to look for lib<name>.so, in order."""
    filename = f"lib{name}.so"
    found: list[str] = []
    env = os.environ.get("VELMARA_LIBRARY")
    if env:
        p = Path(env)
        if p.is_dir():
            found.append(str(p / filename))
        elif p.name.split(".so")[0] == f"lib{name}":
            found.append(str(p))
        else:
            # A file naming the other deliverable: its sibling is the one asked for.
            found.append(str(p.parent / filename))
    found.append(str(_package_dir() / filename))
    # python/velmara/ -> the project root, whose build tree is build/ unless
    # BUILD_DIR says otherwise (as it does for the scripts).
    root = _package_dir().parent.parent
    build = os.environ.get("BUILD_DIR") or "build"
    found.append(str((root / build / "engine" / filename)))
    # Last, an installed copy the dynamic loader knows by its SONAME.
    found.append(f"{filename}.0")
    return found


def load_library(library: str | os.PathLike = "velmara") -> Library:
    """Loads `libvelmara.so` ("velmara"), `libvelmara_plain.so`
    ("velmara_plain") or a shared library at an explicit path.

    Named libraries are looked for in the file or folder named by the
    environment variable VELMARA_LIBRARY, then this package's folder, then the
    project's build tree, then the dynamic loader's own search path. Loaded
    libraries are kept, so later calls are cheap.
    """
    text = os.fspath(library)
    if not isinstance(text, str):
        raise TypeError(f"library must be a name or a path, got {library!r}")
    if text in _KNOWN:
        candidates = _candidates(text)
    elif "/" in text or text.endswith(".so") or ".so." in text:
        candidates = [text]
    else:
        raise ValueError(
            f"library must be one of {', '.join(map(repr, _KNOWN))} or a path to a "
            f"shared library, got {text!r}"
        )
    with _lock:
        if text in _cache:
            return _cache[text]
        tried = []
        for path in candidates:
            is_bare_soname = "/" not in path
            if not is_bare_soname and not os.path.exists(path):
                tried.append(f"  {path}: no such file")
                continue
            try:
                handle = ctypes.CDLL(path)
            except OSError as err:
                tried.append(f"  {path}: {err}")
                continue
            if not hasattr(handle, "run_dynamics"):
                tried.append(f"  {path}: has no run_dynamics")
                continue
            lib = Library(os.path.realpath(path) if not is_bare_soname else path, handle)
            _cache[text] = lib
            return lib
    raise LibraryNotFoundError(
        f"could not load the velmara library {text!r}; tried:\n" + "\n".join(tried)
        + "\nbuild it (cmake -S . -B build && cmake --build build) or set "
        "VELMARA_LIBRARY to the library file or its folder"
    )


_STATUS = {
    VELMARA_NO_STORAGE: (MemoryError, "the library could not obtain its working storage "
                         "(or was given a negative particle count)"),
    VELMARA_NO_HOLD_STORAGE: (MemoryError, "the library could not obtain the drivers' hold storage"),
    VELMARA_INVALID_ARGUMENT: (ValueError, "the library refused an argument (save_every 0, a "
                               "missing array, or a spring or driver index out of range)"),
}


def check_status(status: int) -> None:
    """Raises the exception that a run_dynamics status code stands for."""
    if status == VELMARA_OK:
        return
    kind, message = _STATUS.get(status, (RuntimeError, "unknown failure"))
    raise kind(f"run_dynamics returned {status}: {message}")
