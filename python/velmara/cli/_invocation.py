"""What to say when the package cannot start: this module imports nothing
the package needs, so it works where those are missing."""
from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path


def as_command() -> bool:
    """Whether the package is being started as a command (python3 -m velmara,
    or the `velmara` script) rather than imported by a program."""
    # While `-m` locates the package, sys.argv[0] is "-m".
    return bool(sys.argv) and (sys.argv[0] == "-m" or Path(sys.argv[0]).name == "velmara")


def interpreters_with(module: str) -> list[str]:
    """Other interpreters on this machine that can import `module`."""
    found = []
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if not candidate or candidate in found or Path(candidate).resolve() == Path(
                sys.executable).resolve():
            continue
        try:
            ok = subprocess.run([candidate, "-c", f"import {module}"], capture_output=True,
                                timeout=20).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            ok = False
        if ok:
            found.append(candidate)
    return found


def missing_numpy() -> None:
    """Called when numpy cannot be imported: one line and exit 1 from the
    command line, an ImportError saying the same to a program."""
    others = interpreters_with("numpy")
    message = (f"numpy is missing from {sys.executable}; "
               + (f"{others[0]} has it (run `{others[0]} -m velmara ...`), or "
                  if others else "install it (Debian: apt-get install python3-numpy) or ")
               + "use `bash scripts/python.sh -m velmara ...`, which picks an interpreter "
                 "that has it")
    if as_command():
        print(f"velmara: {message}", file=sys.stderr)
        raise SystemExit(1)
    raise ImportError(message)


def command_name() -> str:
    """How to start velmara here, for messages that give a command to run:
    the installed `velmara` script when that is what is running; from a
    checkout found through PYTHONPATH, its scripts/python.sh (which puts the
    package on the path again); else this interpreter with -m (inside a
    venv, `python3` may be another interpreter, one without velmara)."""
    import os
    import shlex
    if sys.argv and Path(sys.argv[0]).name == "velmara":
        return shlex.quote(sys.argv[0])
    package_parent = Path(__file__).resolve().parents[2]
    script = package_parent.parent / "scripts" / "python.sh"
    on_path = [Path(p).resolve() for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if package_parent in on_path and script.is_file():
        return f"bash {shlex.quote(str(script))} -m velmara"
    return f"{shlex.quote(sys.executable or 'python3')} -m velmara"
