"""Scenarios: a whole run described as data (a TOML file or a dict), and the
built-in demo."""
from __future__ import annotations

import math
import os
import time
import tomllib
import warnings
from dataclasses import dataclass, field, fields
from pathlib import Path

import numpy as np

from .simulation import _check, _outputs, systems
from .simulation import contacts as _contacts
from .files import formats as files
from .simulation._lib import _KNOWN
from .simulation.contacts import Contacts
from .simulation.model import ARRAYS, Driver, Model
from .simulation.result import RUN_SETTINGS, Result, checked_settings, frame_count
from .simulation.run import simulate

__all__ = ["Scenario", "DEMO", "CONTACT_KEYS", "DRIVER_KEYS", "LOAD_KEYS", "ROWS", "RUN_KEYS",
           "SYSTEM_KEYS",
           "load_scenario", "run_scenario"]

# A square membrane pinned along its edges, its springs a little short so
# that it is taut. Its centre is driven up and down for four cycles and then
# held: rings of waves run out to the edges, reflect and cross while light
# damping slowly takes the energy the driver put in, and gravity makes the
# sheet sag and bounce around the held centre.
DEMO = {
    "title": "Driven membrane: a 21 x 21 lattice pinned at its edges, its centre driven "
             "for 4 cycles at 6 Hz, then held",
    "system": {"kind": "lattice", "shape": [21, 21], "spacing": 0.08, "mass": 0.004,
               "stiffness": 60.0, "rest_length": 0.07, "pin": "edges"},
    "drivers": [{"node": "center", "amplitude": [0.0, 0.0, 0.1], "frequency": 6.0,
                 "phase": -math.pi / 2, "cycles": 4}],
    "run": {"dt": 5e-4, "steps": 6000, "save_every": 20, "integrator": "leapfrog",
            "gravity": [0.0, 0.0, -9.81], "damping": 0.0008, "box": 1.0},
    "output": {"name": "membrane", "frames": [25, 50, 67, 120, 299], "units": "SI"},
}

# The keys each table of a scenario takes (studies vary them by these names).
SYSTEM_KEYS = {
    "lattice": {"kind", "shape", "spacing", "center", "mass", "stiffness", "rest_length", "pin",
                "radius"},
    "chain": {"kind", "n", "spacing", "direction", "origin", "mass", "stiffness", "rest_length",
              "pin", "radius"},
    "particles": {"kind", *(a.name for a in ARRAYS)},  # a Model's own arrays
}
# The [contacts] table: velmara.Contacts' fields.
CONTACT_KEYS = {f.name for f in fields(Contacts)}
DRIVER_KEYS = {"node", "amplitude", "frequency", "phase", "offset", "cycles"}
# A constant force on one particle: [[loads]] node = ..., force = [fx, fy, fz].
LOAD_KEYS = {"node", "force"}
# The arrays of tables a scenario holds, one row per driver or load, and the
# keys of a row.
ROWS = {"drivers": DRIVER_KEYS, "loads": LOAD_KEYS}
# The run settings but contacts, which has a table of its own.
RUN_KEYS = set(RUN_SETTINGS) - {"contacts"}
_OUTPUT_KEYS = {"folder", "name", "xyz", "npz", "vtk", "vtk_legacy", "png", "gif", "frames",
                "units", "h5md", "chunk_frames", "energies"}
_TOP_KEYS = {"title", "system", "run", "output", "contacts"} | set(ROWS)


@dataclass
class Scenario:
    title: str
    model: Model
    run: dict
    output: dict = field(default_factory=dict)


def _table(where: str, value, keys: set) -> dict:
    if not isinstance(value, dict):
        raise ValueError(f"{where} must be a table, got {type(value).__name__}")
    unknown = set(value) - keys
    if unknown:
        raise ValueError(f"{where} has no key {sorted(unknown)[0]!r}; known keys: "
                         f"{', '.join(sorted(keys))}")
    return value


def load_scenario(source) -> Scenario:
    """A Scenario from a TOML file's path or from the equivalent dict.
    Every mistake is refused with the file, the table and the key."""
    if isinstance(source, dict):
        data, where = source, "scenario"
    else:
        where = str(source)
        data = _read_toml(source, "scenario file")
    try:
        return _parse(data, where)
    except (ValueError, TypeError) as err:
        raise type(err)(f"{where}: {err}") from None


def _read_toml(path, what: str) -> dict:
    """A TOML file's tables; a missing or unreadable file, or one that is
    not TOML, is refused in one line naming it."""
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except FileNotFoundError:
        raise FileNotFoundError(f"no {what} {path}") from None
    except IsADirectoryError:
        raise IsADirectoryError(f"{path} is a folder, not a {what}") from None
    except OSError as err:
        raise type(err)(f"cannot read {what} {path}: {(err.strerror or str(err)).lower()}") \
            from None
    except tomllib.TOMLDecodeError as err:
        raise ValueError(f"{path}: not valid TOML: {err}") from None
    except UnicodeDecodeError as err:
        raise ValueError(f"{path}: not valid TOML: not UTF-8 text ({err.reason})") from None


def _named(table: str, make, *args, **kwargs):
    """make(*args, **kwargs), with a mistake's message placed in `table`."""
    try:
        return make(*args, **kwargs)
    except (ValueError, TypeError) as err:
        raise type(err)(f"{table} {err}") from None


def _parse(data: dict, where: str) -> Scenario:
    _table("the scenario", data, _TOP_KEYS)
    if "system" not in data or "run" not in data:
        raise ValueError("needs a [system] and a [run] table")
    system = dict(_table("[system]", data["system"], set().union(*SYSTEM_KEYS.values())))
    kind = system.get("kind")
    if kind is None:
        raise ValueError(f"[system] needs kind, one of {', '.join(SYSTEM_KEYS)}")
    if kind not in SYSTEM_KEYS:
        raise ValueError(f"[system] kind must be one of {', '.join(SYSTEM_KEYS)}, got {kind!r}")
    _table("[system]", system, SYSTEM_KEYS[kind])
    del system["kind"]
    if kind == "lattice":
        shape = system.pop("shape", None)
        if shape is None:
            raise ValueError("[system] of kind lattice needs shape")
        model = _named("[system]", systems.lattice, shape, **system)
    elif kind == "chain":
        if "n" not in system:
            raise ValueError("[system] of kind chain needs n")
        if system["n"] == 0:
            raise ValueError("[system] n must be at least 1 for a chain, got 0")
        model = _named("[system]", systems.chain, system.pop("n"), **system)
    else:
        if "positions" not in system:
            raise ValueError("[system] of kind particles needs positions")
        model = _named("[system]", Model, **system)
        if model.n == 0:
            raise ValueError("[system] positions holds no particles")

    drivers = data.get("drivers", [])
    if not isinstance(drivers, list):
        raise ValueError("drivers must be an array of tables ([[drivers]])")
    made = []
    for k, d in enumerate(drivers):
        d = dict(_table(f"[[drivers]] {k}", d, DRIVER_KEYS))
        if "node" not in d:
            raise ValueError(f"[[drivers]] {k} needs node")
        d["node"] = _named(f"[[drivers]] {k} node:", _node, d["node"], kind, data["system"],
                           model)
        made.append(Driver(**d))
    if made:
        model = _named("[[drivers]]:", model.drive, *made)

    loads = data.get("loads", [])
    if not isinstance(loads, list):
        raise ValueError("loads must be an array of tables ([[loads]])")
    forces = {}
    for k, row in enumerate(loads):
        row = _table(f"[[loads]] {k}", row, LOAD_KEYS)
        for key in ("node", "force"):
            if key not in row:
                raise ValueError(f"[[loads]] {k} needs {key}")
        node = _named(f"[[loads]] {k} node:", _node, row["node"], kind, data["system"], model)
        one = _named(f"[[loads]] {k}", _check.loads, {node: row["force"]}, model.n)
        node = int(node)  # an index in range, as the check found
        if node in forces:
            raise ValueError(f"[[loads]] {k} node {node} carries a load already "
                             f"([[loads]] {list(forces).index(node)}); give one row a node")
        forces[node] = one[node]
    if forces:
        model = _named("[[loads]]:", model.replace, loads=forces)

    run = dict(_table("[run]", data["run"], RUN_KEYS))
    if "library" in run and run["library"] not in _KNOWN:
        # A scenario may come from anyone: reading it must not load code.
        raise ValueError(f"[run] library must be one of {', '.join(_KNOWN)}, got "
                         f"{run['library']!r}; a scenario names a library, never a path "
                         "(VELMARA_LIBRARY points the names at another build)")
    for key in ("dt", "steps"):
        if key not in run:
            raise ValueError(f"[run] needs {key}")
    if "contacts" in data:
        table = _table("[contacts]", data["contacts"], CONTACT_KEYS)
        if "stiffness" not in table:
            raise ValueError("[contacts] needs stiffness")
        try:
            run["contacts"] = Contacts(**table)
        except (ValueError, TypeError) as err:
            raise type(err)(f"[contacts] {str(err).removeprefix('contacts ')}") from None
    checked = _named("[run]", checked_settings, run)
    periodic = _named("[run]", _contacts.periodic_axes, checked["periodic"], checked["box"])
    _named("[system]", _contacts.check_model, model, checked["contacts"], periodic,
           checked["box"])
    output = dict(_table("[output]", data.get("output", {}), _OUTPUT_KEYS))
    if "units" in output:
        from .plot import _units
        _named("[output]", _units, output["units"])
    if "name" in output:
        _file_name("[output] name", output["name"])
    title = data.get("title", Path(where).stem)
    return Scenario(title=str(title), model=model, run=run, output=output)


def _file_name(key: str, name) -> str:
    """The stem of the files a run writes: a plain name, so that every file
    stays in the output folder the user chose, whoever wrote the scenario."""
    if not isinstance(name, str) or not name:
        raise ValueError(f"{key} must be a file name (text), got {name!r}")
    seps = {"/", "\\", os.sep, os.altsep} - {None}
    if (any(c in name for c in seps) or name in (".", "..") or "\0" in name
            or Path(name).is_absolute()):
        raise ValueError(f"{key} must be a plain file name, without folders or '..' "
                         f"(the files go into the output folder), got {name!r}")
    return name


def _node(node, kind, system, model):
    """A driver's node: an index, "center", or a lattice site [i, j(, k)]."""
    if node == "center":
        if kind == "lattice":
            shape = system["shape"]
            return systems.lattice_node(shape, *[(s - 1) // 2 for s in shape])
        return (model.n - 1) // 2
    if isinstance(node, list):
        if kind != "lattice":
            raise ValueError("a driver node given as a site [i, j] needs a lattice")
        return systems.lattice_node(system["shape"], *node)
    return node


def run_scenario(scenario: Scenario, out=None, progress=True, overwrite=False) -> tuple:
    """Runs a scenario and writes what its [output] asks for into `out`
    (default: its folder, else velmara-output, made if missing). Returns
    (result, summary text, list of written paths). With h5md = true the
    frames stream to `<name>.h5` as the run goes.

    Every output is checked before the run starts: the folder must take
    files, and an existing output is refused unless overwrite=True. A run
    that fails or is interrupted removes the folders it made, when nothing
    was kept in them."""
    o = scenario.output
    name = _file_name("[output] name", o.get("name", "trajectory"))
    folder = Path(out if out is not None else o.get("folder", "velmara-output"))
    streamed = o.get("h5md", False)
    # A streamed run may not fit in memory: files that read every frame are
    # written only when asked for.
    everything = not streamed
    planned = {key: o.get(key, default) for key, default in (
        ("npz", everything), ("xyz", everything), ("vtk", False), ("vtk_legacy", False),
        ("png", everything), ("gif", False))}
    missing = _outputs.folder(folder, create=True)
    planned["energies"] = o.get("energies", True)  # a few numbers a frame, streamed or not
    files_out = [(".h5", streamed), (".npz", planned["npz"]), (".xyz", planned["xyz"]),
                 (".png", planned["png"]), (".gif", planned["gif"]),
                 ("_energies.csv", planned["energies"])]
    for suffix, wanted in files_out:
        if wanted:
            _outputs.file(folder / f"{name}{suffix}", overwrite=overwrite, create=True)
    if planned["vtk"]:
        _outputs.series(folder / f"{name}_vtk", files._series(name, "vtp", ".pvd"),
                        overwrite=overwrite, create=True)
    if planned["vtk_legacy"]:
        _outputs.series(folder / f"{name}_vtk", files._series(name, "vtk", ".vtk.series"),
                        overwrite=overwrite, create=True)
    made = _outputs.make_folders(missing)
    try:
        return _run_and_write(scenario, folder, name, planned, progress, overwrite)
    except BaseException:
        _outputs.remove_folders(made)
        raise


def _run_and_write(scenario, folder, name, planned, progress, overwrite) -> tuple:
    o = scenario.output
    start = time.perf_counter()
    with warnings.catch_warnings():
        # The summary says it, once.
        warnings.simplefilter("ignore", RuntimeWarning)
        result = _simulate(scenario, folder, name, progress, overwrite)
    seconds = time.perf_counter() - start
    written = [folder / f"{name}.h5"] if o.get("h5md", False) else []
    try:
        _write(scenario, result, folder, name, planned, overwrite, written)
    except KeyboardInterrupt:
        kept = ", ".join(map(str, written)) or "nothing"
        raise KeyboardInterrupt(f"interrupted after the run, while writing its files; kept: "
                                f"{kept}") from None
    return result, _summary(scenario, result, seconds), written


def _write(scenario, result, folder, name, planned, overwrite, written) -> None:
    o = scenario.output
    if planned["npz"]:
        written.append(files.save_npz(result, folder / f"{name}.npz", overwrite=overwrite))
    if planned["xyz"]:
        written.append(files.write_xyz(result, folder / f"{name}.xyz", overwrite=overwrite))
    if planned["energies"]:
        written.append(files.write_energies(result, folder / f"{name}_energies.csv",
                                            overwrite=overwrite))
    if planned["vtk"]:
        written.extend(files.write_vtp(result, folder / f"{name}_vtk", prefix=name,
                                       overwrite=overwrite))
        written.append(folder / f"{name}_vtk" / f"{name}.pvd")
    if planned["vtk_legacy"]:
        written.extend(files.write_vtk(result, folder / f"{name}_vtk", prefix=name,
                                       overwrite=overwrite))
    if result.frames and planned["png"]:
        from . import plot
        plot.plot_overview(result, o.get("frames"), title=scenario.title,
                           path=folder / f"{name}.png", units=o.get("units"),
                           overwrite=overwrite)
        written.append(folder / f"{name}.png")
    if result.frames and planned["gif"]:
        from . import plot
        written.append(plot.animate(result, folder / f"{name}.gif",
                                    stride=max(1, result.frames // 100), units=o.get("units"),
                                    overwrite=overwrite))


def _simulate(scenario: Scenario, folder: Path, name: str, progress, overwrite) -> Result:
    o = scenario.output
    if o.get("h5md", False):
        return simulate(scenario.model, progress=progress, out=folder / f"{name}.h5",
                        overwrite=overwrite, chunk_frames=o.get("chunk_frames"), **scenario.run)
    return simulate(scenario.model, progress=progress, **scenario.run)


def _contact_lines(m, s, u) -> list:
    """What a run with contacts or periodic axes adds to its summary."""
    lines = []
    if s.contacts is not None:
        c = s.contacts
        r = m.radius
        radii = f"{r.min():g}" if r.min() == r.max() else f"{r.min():g} .. {r.max():g}"
        lines.append(f"  contacts: radius {radii}{u['length']}, stiffness {c.stiffness:g}, "
                     f"damping {c.damping:g}"
                     + (", not between the ends of a spring" if c.exclude_springs else ""))
    if s.periodic:
        lines.append(f"  periodic on {s.periodic} (period {2 * s.box:g}{u['length']}), walls on "
                     + ("".join(a for a in "xyz" if a not in s.periodic) or "no axis"))
    return lines


def _summary(scenario: Scenario, result: Result, seconds: float) -> str:
    from .plot import _units
    m, s = scenario.model, result.settings
    # Numbers with the units the scenario's [output] units names, if any.
    u = {key: f" {name}" if name else "" for key, name in
         _units(scenario.output.get("units")).items()}
    lines = [scenario.title,
             f"  {m.n} particles, {m.n_springs} springs, {int(m.pinned.any(axis=1).sum())} pinned, "
             f"{len(m.drivers)} driven",
             *_contact_lines(m, s, u),
             f"  {s.steps} steps of {s.dt:g}{u['time']} ({s.integrator}), {result.frames} frames "
             f"in {seconds:.3f} s ({s.steps * m.n / max(seconds, 1e-9) / 1e6:.1f} M particle-steps/s)"]
    if result.blow_up():
        lines.append(f"  the run blew up: {result.blow_up()}")
    recordable = frame_count(s.start_step + s.steps, s.warmup, s.save_every) - frame_count(
        s.start_step, s.warmup, s.save_every)
    if s.max_frames is not None and recordable > result.frames:
        end = (s.start_step + s.steps) * s.dt
        last = f"t = {result.times[-1]:g}" if result.frames else "no frame"
        lines.append(f"  max_frames = {s.max_frames} kept {result.frames} of {recordable} "
                     f"frames: the recording stops at {last} of {end:g}{u['time']} (the run "
                     f"itself went on to its end)")
    if result.frames:
        e = result.energies()
        with np.errstate(all="ignore"):  # a run that blew up has said so above
            moved = np.sqrt(((result.positions[-1] - m.positions) ** 2).sum(axis=1))
        lines += [f"  time {result.times[0]:g} .. {result.times[-1]:g}{u['time']}; "
                  f"total energy {e['total'][0]:.4g} -> {e['total'][-1]:.4g}{u['energy']}",
                  f"  largest displacement at the end: {moved.max():.4g}{u['length']} "
                  f"(particle {int(moved.argmax())})"]
    return "\n".join(lines)
