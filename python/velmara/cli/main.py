"""python3 -m velmara demo | run SCENARIO.toml | resume RUN.h5 | view RUN | study STUDY.toml | info | --version"""
from __future__ import annotations

import argparse
import sys

from .._version import __version__
from ..viewer import browser as viewer


def main(argv=None) -> int:
    try:
        with _cli_warnings():
            status = _main(argv)
        sys.stdout.flush()  # a closed pipe shows here, not at exit
        return status
    except BrokenPipeError:
        # `velmara info | head`: the reader has gone; end quietly, as other
        # command-line tools do, with nothing more written to the pipe.
        import os
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141  # 128 + SIGPIPE, as a shell reports a tool a pipe ended


class _cli_warnings:
    """Warnings as one line each, `velmara: warning: ...`, rather than
    Python's file, line and source."""

    def __enter__(self):
        import warnings
        self._show = warnings.showwarning
        warnings.showwarning = lambda message, *rest, **kw: print(
            f"velmara: warning: {message}", file=sys.stderr)

    def __exit__(self, *exc):
        import warnings
        warnings.showwarning = self._show


def _main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m velmara",
                                     description="Point masses in 3D, from the command line.")
    parser.add_argument("--version", action="version", version=f"velmara {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="run the built-in driven-membrane scenario")
    run = sub.add_parser("run", help="run a scenario described in a TOML file")
    run.add_argument("scenario", help="path to the TOML file")
    resume = sub.add_parser("resume", help="finish a run streamed to HDF5 that was interrupted, "
                                           "or run a finished one further")
    resume.add_argument("file", help="the run's .h5.part file (or its final .h5 name)")
    resume.add_argument("--steps", type=int, metavar="N",
                        help="then run it N steps further, into the same file")
    resume.add_argument("--no-progress", action="store_true", help="no progress bar")
    resume.add_argument("--library", help="the library to finish the run with (default: the "
                                          "deliverable the file names, velmara or velmara_plain)")
    for p in (demo, run):
        p.add_argument("--force", action="store_true",
                       help="replace existing output files (every output is refused "
                            "if it exists, unless --force)")
        p.add_argument("-o", "--out", help="output folder (default: the scenario's, else "
                                           "velmara-output)")
        p.add_argument("--no-progress", action="store_true", help="no progress bar")
        p.add_argument("--gif", action="store_true", help="also write an animated GIF")
        p.add_argument("--vtk", action="store_true", help="also write VTK XML frames and a .pvd collection for ParaView")
    sub.add_parser("info", help="show the version, the library loaded and its vector path")
    viewer.add_command(sub)
    from ..studies.cli import add_parser as add_study_parser
    add_study_parser(sub)
    args = parser.parse_args(argv)
    if args.command == "view":
        return viewer.command(args)
    if args.command == "study":
        from ..studies.cli import main as study_main
        return study_main(args)

    from ..simulation._lib import LibraryNotFoundError
    try:
        return _info() if args.command == "info" else _run(args)
    except LibraryNotFoundError as err:
        print(f"velmara: {err}", file=sys.stderr)
        return 1


def _info() -> int:
    from ..simulation._lib import header_path, load_library, vector_path
    libraries = {name: load_library(name).path for name in ("velmara", "velmara_plain",
                                                             "velmara_run")}
    print(f"velmara {__version__}")
    for name, path in libraries.items():
        print(f"  library {name}: {path}")
    print(f"  headers: {header_path()}, {header_path('velmara_run.h')}")
    print(f"  vector path on this CPU: {vector_path()}")
    return 0


def _run(args) -> int:
    try:
        return _command(args)
    except KeyboardInterrupt as stop:
        # The run's process is gone and no output file was put in place.
        print(f"velmara: {stop or 'interrupted'}", file=sys.stderr)
        return 130


def _command(args) -> int:
    from ..scenario import DEMO, load_scenario, run_scenario
    if args.command == "resume":
        from pathlib import Path

        from ..simulation import _outputs
        from ..long_runs.h5md import resume
        try:
            # The file is written in place and renamed in its folder: check
            # that the folder takes files before any chunk runs.
            if Path(args.file).exists():
                _outputs.folder(Path(args.file).parent, args.file)
            result = resume(args.file, progress=not args.no_progress, steps=args.steps,
                            library=args.library)
        except (OSError, ValueError, TypeError, MemoryError) as err:
            print(f"velmara: {err}", file=sys.stderr)
            return 1
        print(f"{result.file.filename}: {result.frames} frames, step {result.final.step}, "
              f"t = {result.final.time:g}")
        return 0
    try:
        scenario = load_scenario(DEMO if args.command == "demo" else args.scenario)
        if args.gif:
            scenario.output["gif"] = True
        if args.vtk:
            scenario.output["vtk"] = True
        try:
            result, summary, written = run_scenario(scenario, out=args.out,
                                                    progress=not args.no_progress,
                                                    overwrite=args.force)
        except KeyboardInterrupt as stop:
            if scenario.output.get("h5md", False) or not str(stop).startswith("interrupted at"):
                raise  # the message says what was kept: the .part file, or the files written
            raise KeyboardInterrupt(f"{stop}; nothing written") from None
    except (OSError, ValueError, TypeError, MemoryError) as err:
        print(f"velmara: {err}", file=sys.stderr)
        return 1
    print(summary)
    # A VTK series is one file per frame: name its folder once.
    shown = []
    for p in written:
        frames = sum(q.parent == p.parent and q.suffix in (".vtk", ".vtp") for q in written)
        entry = f"{p.parent}/ ({frames} VTK frame files)" if p.suffix in (".vtk", ".vtp") \
            else str(p)
        if entry not in shown:
            shown.append(entry)
    if shown:
        print("  wrote: " + ", ".join(shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
