"""Loading the C library and the one foreign call, run_dynamics.

Everything here speaks the C library's language: flat interleaved arrays,
int flags and status codes. `ARGUMENTS` describes the call once: it gives
ctypes the prototype, puts named values in their places and says how many
elements the library reads from each array, which `_check.c_array` checks
right before the call. The status and integrator codes are read from the
public header itself (`velmara.h`, shipped inside an installed package), so
they cannot drift from the library's.
"""
from __future__ import annotations

import ctypes
import os
import re
import threading
from pathlib import Path
from typing import Callable, NamedTuple

from . import _check

__all__ = ["ARGUMENTS", "INTEGRATOR_CODES", "STATUS_CODES", "RUN_CODES", "Library",
           "LibraryNotFoundError", "load_library", "check_status", "PROGRESS", "header_path",
           "project_root"]

_int = ctypes.c_int
_double = ctypes.c_double

# typedef void (*ProgressCallback)(int step, int total);
PROGRESS = ctypes.CFUNCTYPE(None, _int, _int)


def _package_dir() -> Path:
    return Path(__file__).resolve().parents[1]


def project_root() -> Path | None:
    """The source tree this package sits in (python/velmara/ -> the root),
    or None for an installed package."""
    root = _package_dir().parent.parent
    return root if (root / "CMakeLists.txt").is_file() else None


def header_path(name: str = "velmara.h") -> Path:
    """A public C header (velmara.h or velmara_run.h): the copy an installed
    package carries, else the source tree's own."""
    inside = _package_dir() / name
    if inside.is_file():
        return inside
    root = project_root()
    if root is not None:
        return root / "include" / "velmara" / name
    raise ImportError(f"{name} is neither in {_package_dir()} nor in a source tree above it")


def _header_codes() -> tuple[dict, dict]:
    """The header's status codes and integrator codes, each the block of
    #defines that follows the comment naming it."""
    text = header_path().read_text()
    blocks: dict[str, dict] = {}
    for title, body in re.findall(r"/\* (Status|Integrator) codes\b.*?\*/\n((?:#define [^\n]*\n)+)",
                                  text, flags=re.S):
        codes = {}
        for name, value in re.findall(r"#define VELMARA_(\w+)\s+\(?(-?\d+)\)?", body):
            codes[name.lower()] = int(value)
        blocks[title] = codes
    if set(blocks) != {"Status", "Integrator"} or "ok" not in blocks["Status"]:
        raise ImportError(f"{header_path()}: no status and integrator codes found")
    return blocks["Status"], blocks["Integrator"]


# {"ok": 0, "no_storage": -1, ...} and {"euler": 0, ..., "leapfrog_no_half_kick": 4}.
STATUS_CODES, INTEGRATOR_CODES = _header_codes()


def _run_header_codes() -> dict:
    """velmara_run.h's numbers: its statuses, the thread limit and the run
    point's phases ({"stopped": 1, ..., "max_threads": 1024, "warmup": 1,
    "recorded": 2})."""
    text = header_path("velmara_run.h").read_text()
    codes = {name.lower(): int(value) for name, value in
             re.findall(r"^#define VELMARA_RUN_(\w+)\s+\(?(-?\d+)\)?", text, flags=re.M)}
    needed = {"stopped", "no_threads", "bad_struct", "bad_start", "callback_threw",
              "force_failed", "max_threads", "warmup", "recorded", "energy_terms"}
    if not needed <= set(codes):
        raise ImportError(f"{header_path('velmara_run.h')}: no {sorted(needed - set(codes))}")
    return codes


RUN_CODES = _run_header_codes()
# The engine's energy terms per recorded frame, in its order: ("kinetic",
# "spring", "gravity", "contact", "external"), read from the header's
# VELMARA_RUN_ENERGY_* indices.
ENERGY_TERMS = tuple(sorted((name[len("energy_"):] for name in RUN_CODES
                             if name.startswith("energy_") and name != "energy_terms"),
                            key=lambda term: RUN_CODES[f"energy_{term}"]))
if [RUN_CODES[f"energy_{t}"] for t in ENERGY_TERMS] != list(range(RUN_CODES["energy_terms"])):
    raise ImportError(f"{header_path('velmara_run.h')}: the energy indices are not 0 .. "
                      "VELMARA_RUN_ENERGY_TERMS - 1")


class Argument(NamedTuple):
    """One parameter of run_dynamics: its name as in velmara.h, its C type
    ("int", "double", "double*", "int*", "out double*" or "callback"), and
    for arrays how many elements the library reads or writes, given the
    other arguments by name (0 allows a null pointer)."""

    name: str
    kind: str
    count: Callable[[dict], int] | None = None


def _triples(size):
    return lambda a: 3 * max(a[size], 0)


def _per(size):
    return lambda a: max(a[size], 0)


def _springs(factor):
    return lambda a: factor * max(a["n_springs"], 0) if a["use_springs"] else 0


def _frames(a):
    return max(a["max_frames"], 0) * max(a["n"], 0)


# run_dynamics, argument for argument as velmara.h declares it.
ARGUMENTS = (
    Argument("n", "int"),
    Argument("pos0", "double*", _triples("n")),
    Argument("vel0", "double*", _triples("n")),
    Argument("mass", "double*", _per("n")),
    Argument("fixed", "int*", _triples("n")),
    Argument("n_springs", "int"),
    Argument("springs", "int*", _springs(2)),
    Argument("stiffness", "double*", _springs(1)),
    Argument("rest_length", "double*", _springs(1)),
    Argument("box", "double"),
    Argument("dt", "double"),
    Argument("n_steps", "int"),
    Argument("save_every", "int"),
    Argument("warmup_steps", "int"),
    Argument("integrator", "int"),
    Argument("gx", "double"), Argument("gy", "double"), Argument("gz", "double"),
    Argument("cx", "double"), Argument("cy", "double"), Argument("cz", "double"),
    Argument("use_gravity", "int"),
    Argument("use_springs", "int"),
    Argument("use_damping", "int"),
    Argument("reserved", "int"),
    Argument("n_drivers", "int"),
    Argument("driver_node", "int*", _per("n_drivers")),
    Argument("driver_amplitude", "double*", _triples("n_drivers")),
    Argument("driver_frequency", "double*", _triples("n_drivers")),
    Argument("driver_phase", "double*", _triples("n_drivers")),
    Argument("driver_offset", "double*", _triples("n_drivers")),
    Argument("driver_cycles", "double*", _per("n_drivers")),
    Argument("driver_finite", "int*", _per("n_drivers")),
    Argument("max_frames", "int"),
    Argument("out_x", "out double*", _frames),
    Argument("out_y", "out double*", _frames),
    Argument("out_z", "out double*", _frames),
    Argument("out_vx", "out double*", _frames),
    Argument("out_vy", "out double*", _frames),
    Argument("out_vz", "out double*", _frames),
    Argument("progress", "callback"),
)
assert len(ARGUMENTS) == 41

_CTYPES = {
    "int": _int, "double": _double, "double*": ctypes.POINTER(_double),
    "int*": ctypes.POINTER(_int), "out double*": ctypes.POINTER(_double), "callback": PROGRESS,
}
_ELEMENT = {"double*": "float64", "out double*": "float64", "int*": "int32"}

# -- the second call, velmara_run (velmara_run.h), struct for struct ----------

_size = ctypes.c_size_t
_pd, _pi = ctypes.POINTER(_double), ctypes.POINTER(_int)


class _Sized(ctypes.Structure):
    """A struct of velmara_run.h: its first field is its own size."""

    def __init__(self, **fields):
        super().__init__(size=ctypes.sizeof(type(self)), **fields)


class RunParticles(_Sized):
    _fields_ = [("size", _size), ("n", _int), ("pos0", _pd), ("vel0", _pd), ("mass", _pd),
                ("fixed", _pi), ("radius", _pd)]


class RunSprings(_Sized):
    _fields_ = [("size", _size), ("enabled", _int), ("count", _int), ("pairs", _pi),
                ("stiffness", _pd), ("rest_length", _pd)]


class RunContacts(_Sized):
    _fields_ = [("size", _size), ("enabled", _int), ("stiffness", _double),
                ("damping", _double), ("exclude_springs", _int)]


class RunForceEvaluation(_Sized):
    _fields_ = [("size", _size), ("time", _double), ("n", _int),
                ("x", _pd), ("y", _pd), ("z", _pd), ("vx", _pd), ("vy", _pd), ("vz", _pd),
                ("mass", _pd), ("ax", _pd), ("ay", _pd), ("az", _pd)]


# typedef int (*VelmaraForceCallback)(const VelmaraForceEvaluation*, void*);
FORCE_CALLBACK = ctypes.CFUNCTYPE(_int, ctypes.POINTER(RunForceEvaluation), ctypes.c_void_p)


class RunLoads(_Sized):
    _fields_ = [("size", _size), ("force", _pd), ("callback", FORCE_CALLBACK),
                ("user", ctypes.c_void_p)]


class RunForces(_Sized):
    _fields_ = [("size", _size), ("use_gravity", _int), ("use_damping", _int),
                ("gravity", _double * 3), ("damping", _double * 3),
                ("contacts", ctypes.POINTER(RunContacts)), ("loads", ctypes.POINTER(RunLoads))]


class RunDrivers(_Sized):
    _fields_ = [("size", _size), ("count", _int), ("node", _pi), ("amplitude", _pd),
                ("frequency", _pd), ("phase", _pd), ("offset", _pd), ("cycles", _pd),
                ("finite", _pi)]


class RunReport(_Sized):
    _fields_ = [("size", _size), ("phase", _int), ("step", _int), ("total", _int),
                ("frames", _int)]


class RunFrame(_Sized):
    _fields_ = [("size", _size), ("index", _int), ("step", _int), ("n", _int),
                ("x", _pd), ("y", _pd), ("z", _pd), ("vx", _pd), ("vy", _pd), ("vz", _pd),
                ("ix", _pi), ("iy", _pi), ("iz", _pi), ("energies", _pd)]


# typedef int (*VelmaraRunProgress)(const VelmaraRunReport*, void*); and the sink.
RUN_PROGRESS = ctypes.CFUNCTYPE(_int, ctypes.POINTER(RunReport), ctypes.c_void_p)
FRAME_SINK = ctypes.CFUNCTYPE(_int, ctypes.POINTER(RunFrame), ctypes.c_void_p)


class RunSettings(_Sized):
    _fields_ = [("size", _size), ("dt", _double), ("box", _double), ("n_steps", _int),
                ("warmup_steps", _int), ("save_every", _int), ("integrator", _int),
                ("max_frames", _int), ("threads", _int), ("progress_every", _int),
                ("progress_seconds", _double), ("springs_may_change", _int),
                ("progress", RUN_PROGRESS), ("sink", FRAME_SINK), ("user", ctypes.c_void_p),
                ("periodic", _int), ("sink_energies", _int)]


class RunOutput(_Sized):
    _fields_ = [("size", _size), ("x", _pd), ("y", _pd), ("z", _pd), ("vx", _pd), ("vy", _pd),
                ("vz", _pd), ("ix", _pi), ("iy", _pi), ("iz", _pi), ("energies", _pd)]


class RunPoint(_Sized):
    _fields_ = [("size", _size), ("phase", _int), ("step", _int), ("positions", _pd),
                ("velocities", _pd), ("hold", _pd), ("stopped", _pi), ("images", _pi)]


# Each struct by the name velmara_run.h gives it (a test reads the header's fields).
RUN_STRUCTS = {"VelmaraParticles": RunParticles, "VelmaraSprings": RunSprings,
               "VelmaraContacts": RunContacts,
               "VelmaraForceEvaluation": RunForceEvaluation, "VelmaraLoads": RunLoads,
               "VelmaraForces": RunForces, "VelmaraDrivers": RunDrivers,
               "VelmaraRunReport": RunReport, "VelmaraRunFrame": RunFrame,
               "VelmaraRunSettings": RunSettings, "VelmaraRunOutput": RunOutput,
               "VelmaraRunPoint": RunPoint}


_DRIVER_FIELDS = tuple(name for name, _ in RunDrivers._fields_[2:])  # node .. finite


def system_structs(v: dict, loads=None, callback=None) -> tuple:
    """velmara_run's particles, springs, forces and drivers structs, from
    run_dynamics's arguments by name (numbers, and arrays as C pointers),
    for either host of the second call: a run cut into run_dynamics calls
    or a run that is one velmara_run call. loads: the constant loads as a C
    pointer to 3n doubles, and callback: a force callback (a ctypes
    function taking the evaluation's address); either may be None, and
    without both the forces carry no loads."""
    particles = RunParticles(n=v["n"], pos0=v["pos0"], vel0=v["vel0"], mass=v["mass"],
                             fixed=v["fixed"])
    springs = RunSprings(enabled=v["use_springs"], count=v["n_springs"],
                         pairs=v["springs"], stiffness=v["stiffness"],
                         rest_length=v["rest_length"])
    forces = RunForces(use_gravity=v["use_gravity"], use_damping=v["use_damping"],
                       gravity=(_double * 3)(v["gx"], v["gy"], v["gz"]),
                       damping=(_double * 3)(v["cx"], v["cy"], v["cz"]))
    if loads is not None or callback is not None:
        # The forces' pointer keeps the loads struct (and the callback) alive.
        forces.loads = ctypes.pointer(RunLoads(
            force=loads, callback=FORCE_CALLBACK() if callback is None
            else ctypes.cast(callback, FORCE_CALLBACK)))
    drivers = RunDrivers(count=v["n_drivers"],
                         **{name: v[f"driver_{name}"] for name in _DRIVER_FIELDS})
    return particles, springs, forces, drivers


def pointer(array, kind=_pd):
    """A checked array's data as a C pointer (None stays null)."""
    return None if array is None else array.ctypes.data_as(kind)


class LibraryNotFoundError(OSError):
    """No candidate path held a loadable velmara library. `tried` lists each
    path with why it failed."""

    def __init__(self, message: str, tried: list | None = None):
        super().__init__(message)
        self.tried = list(tried or [])


class Library:
    """A loaded velmara shared library."""

    def __init__(self, path: str, handle: ctypes.CDLL):
        self.path = path
        # CDLL, not PyDLL: the GIL is released for the length of the call, so
        # runs on several threads go on at the same time. Every argument is
        # declared so that ctypes converts (and refuses) each value itself
        # instead of guessing an int for a double.
        self.velmara_run = None
        if hasattr(handle, "velmara_run"):
            # The second call; it also stands in for run_dynamics (same bits),
            # so that every path that cuts a run into run_dynamics calls runs
            # on it unchanged.
            self.velmara_run = handle.velmara_run
            self.velmara_run.argtypes = [ctypes.POINTER(t) for t in (
                RunParticles, RunSprings, RunForces, RunDrivers, RunSettings, RunOutput,
                RunPoint, RunPoint)]
            self.velmara_run.restype = _int
            self.run_dynamics = self._run_dynamics_on_second_call
            self.threads = 0
            return
        # run_dynamics(*values): the foreign call, on the values `arguments` gives.
        self.run_dynamics = handle.run_dynamics
        self.run_dynamics.argtypes = [_CTYPES[a.kind] for a in ARGUMENTS]
        self.run_dynamics.restype = _int

    def _run_dynamics_on_second_call(self, *values, threads=None, loads=None) -> int:
        """run_dynamics's 41 converted arguments (Library.arguments) as one
        velmara_run call from the start: the same frames, statuses and
        progress reports; `loads`, an (n, 3) float64 array, adds the
        model's constant loads, which run_dynamics has no argument for."""
        v = dict(zip((a.name for a in ARGUMENTS), values))
        callback = v["progress"]

        def report(r, _user):
            if r.contents.phase == RUN_CODES["recorded"]:
                callback(r.contents.step, r.contents.total)
            return 0

        progress = RUN_PROGRESS(report) if callback else RUN_PROGRESS()
        if loads is not None:
            loads = _check.c_array("loads", loads, "float64", 3 * max(v["n"], 0))
        particles, springs, forces, drivers = system_structs(v, loads=pointer(loads))
        settings = RunSettings(dt=v["dt"], box=v["box"], n_steps=v["n_steps"],
                               warmup_steps=v["warmup_steps"], save_every=v["save_every"],
                               integrator=v["integrator"], max_frames=v["max_frames"],
                               threads=self.threads if threads is None else threads,
                               progress=progress)
        output = RunOutput(**{axis: v[f"out_{axis}"] for axis in ("x", "y", "z", "vx", "vy",
                                                                    "vz")})
        return self.velmara_run(particles, springs, forces, drivers, settings, output, None,
                                None)

    def arguments(self, args: dict) -> list:
        """run_dynamics's 41 arguments by name (the callback as a PROGRESS
        object, or None) as the checked list of values the foreign call
        takes. Every array is checked here, at the boundary, whatever built
        it: the dtype the library reads, C order, alignment and exactly the
        number of elements it reads or writes. The caller keeps the arrays
        alive until the call is over."""
        missing = [a.name for a in ARGUMENTS if a.name not in args]
        extra = set(args) - {a.name for a in ARGUMENTS}
        if missing or extra:
            raise TypeError(f"run_dynamics arguments: missing {missing}, unknown {sorted(extra)}")
        values = []
        for a in ARGUMENTS:
            value = args[a.name]
            if a.kind == "int":
                value = _check.integer(a.name, value, minimum=-_check.INT32_MAX - 1)
            elif a.kind == "double":
                value = float(value)
            elif a.kind == "callback":
                value = PROGRESS() if value is None else value
            else:
                array = _check.c_array(a.name, value, _ELEMENT[a.kind], a.count(args),
                                       writable=a.kind.startswith("out"))
                value = None if array is None else array.ctypes.data_as(_CTYPES[a.kind])
            values.append(value)
        return values

    def __repr__(self) -> str:
        return f"Library({self.path!r})"


# The two deliverables and the second call's library.
_KNOWN = ("velmara", "velmara_plain", "velmara_run")
SECOND_CALL = "velmara_run"
_cache: dict[str, Library] = {}
_lock = threading.Lock()


def _candidates(name: str) -> list[str]:
    """Where to look for lib<name>.so, in order."""
    filename = f"lib{name}.so"
    found: list[str] = []
    env = os.environ.get("VELMARA_LIBRARY")
    if env:
        p = Path(env)
        if not p.exists():
            # Named as given: the user set it, and a fallback behind their
            # back would load some other library.
            raise LibraryNotFoundError(
                f"VELMARA_LIBRARY={env} does not exist; point it at lib{name}.so or the folder "
                f"holding it, or unset it", tried=[f"{env}: no such file or folder"])
        if p.is_dir():
            found.append(str(p / filename))
        elif p.name.split(".so")[0] == f"lib{name}":
            found.append(str(p))
        else:
            # A file naming the other deliverable: its sibling is the one asked for.
            found.append(str(p.parent / filename))
    found.append(str(_package_dir() / filename))
    # The project's build tree is build/ unless BUILD_DIR says otherwise (as
    # it does for the scripts).
    root = _package_dir().parent.parent
    build = os.environ.get("BUILD_DIR") or "build"
    found.append(str((root / build / "engine" / filename)))
    # Last, an installed copy the dynamic loader knows by its SONAME.
    found.append(f"{filename}.0")
    return found


def deliverable(library: str) -> str:
    """The name a run records for the library that made it: "velmara" or
    "velmara_plain" for either deliverable wherever it was loaded from
    (lib<name>.so, with or without a version after .so), else the library
    file's own name. Only the text is looked at; nothing is opened."""
    name = os.path.basename(str(library))
    match = re.fullmatch(r"lib(\w+)\.so(\.[0-9]+)*", name)
    stem = match.group(1) if match else name
    if stem in _KNOWN:
        return stem
    return name


def load_library(library: str | os.PathLike = "velmara") -> Library:
    """Loads `libvelmara.so` ("velmara"), `libvelmara_plain.so`
    ("velmara_plain"), `libvelmara_run.so` ("velmara_run", the second call)
    or a shared library at an explicit path.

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
                tried.append(f"{path}: no such file")
                continue
            try:
                handle = ctypes.CDLL(path)
            except OSError as err:
                tried.append(f"{path}: {err}")
                continue
            symbol = "velmara_run" if text == SECOND_CALL else "run_dynamics"
            if not hasattr(handle, symbol) and not hasattr(handle, "velmara_run"):
                tried.append(f"{path}: has no {symbol}")
                continue
            lib = Library(os.path.realpath(path) if not is_bare_soname else path, handle)
            _cache[text] = lib
            return lib
    raise LibraryNotFoundError(
        f"could not load the velmara library {text!r}; tried: " + "; ".join(tried)
        + ". Install the package (pip install --no-build-isolation .), build the library "
        "(cmake -S . -B build && cmake --build build) or set VELMARA_LIBRARY to the library "
        "file or its folder", tried=tried)


# What each failure means to a caller, by the header's name for its code.
_FAILURES = {
    "no_storage": (MemoryError, "the library could not obtain its working storage "
                   "(or was given a negative particle count)"),
    "no_hold_storage": (MemoryError, "the library could not obtain the drivers' hold storage"),
    "invalid_argument": (ValueError, "the library refused an argument (save_every 0, a "
                         "missing array, or a spring or driver index out of range)"),
}
_STATUS_NAMES = {code: name for name, code in STATUS_CODES.items()}


_FAILURES.update({
    "no_threads": (RuntimeError, "the library could not start its threads"),
    "bad_struct": (RuntimeError, "the library does not know a struct's size"),
    "bad_start": (ValueError, "the start point does not fit the run"),
    "callback_threw": (RuntimeError, "a callback threw"),
    "force_failed": (RuntimeError, "the force callback stopped the run"),
})
_STATUS_NAMES.update({code: name for name, code in RUN_CODES.items()
                      if name in ("no_threads", "bad_struct", "bad_start", "callback_threw",
                                  "force_failed")})


def check_status(status: int, call: str = "run_dynamics") -> None:
    """Raises the exception that a run_dynamics (or velmara_run) status code
    stands for."""
    if status == STATUS_CODES["ok"]:
        return
    name = _STATUS_NAMES.get(status, "unknown")
    kind, message = _FAILURES.get(name, (RuntimeError, f"{name.replace('_', ' ')} failure"))
    raise kind(f"{call} returned {status}: {message}")


# The engine's choice of loops, widest first: a path and the CPU features it
# needs (engine/cpu_features.cpp asks the compiler's CPU probe for the same;
# a test holds the two together).
VECTOR_PATHS = (("avx512", ("avx512f", "avx512dq")), ("avx2", ("avx2",)))


def vector_path() -> str:
    """Which loops the library runs on this CPU: one of VECTOR_PATHS, or
    "portable".

    The library exports run_dynamics alone, so it cannot be asked. It takes
    the widest path whose features the compiler's CPU probe reports, which
    needs both the CPUID bits and an OS that saves the wider registers;
    Linux lists a feature among a CPU's flags in /proc/cpuinfo under the
    same two conditions, so the flags say what the library will do.
    """
    import platform
    if platform.machine() not in ("x86_64", "AMD64", "i386", "i686"):
        return "portable"
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((set(line.split(":", 1)[1].split()) for line in f
                          if line.startswith("flags")), None)
    except OSError:
        flags = None
    if flags is None:
        return "unknown (no CPU flags in /proc/cpuinfo to read)"
    return next((path for path, needs in VECTOR_PATHS if flags.issuperset(needs)), "portable")
