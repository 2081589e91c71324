"""python3 -m velmara study STUDY.toml [-o FOLDER] [--workers N | --scheduler tcp://HOST:PORT]"""
from __future__ import annotations

import sys
import time


def add_parser(sub):
    p = sub.add_parser("study", help="run a parameter study described in a TOML file")
    p.add_argument("study", help="path to the study's TOML file")
    p.add_argument("-o", "--out", help="results folder (default: the study's [output] folder, "
                                       "else study-output)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes on this machine (default: one per core)")
    where.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                       help="run on the Dask cluster of this scheduler")
    p.add_argument("--force", action="store_true",
                   help="discard the results of a different study in the folder")
    p.add_argument("--trajectories", action="store_true",
                   help="also keep each run's trajectory (trajectories/<hash>.npz)")
    p.add_argument("--no-plot", action="store_true", help="no pictures")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    return p


def main(args) -> int:
    from . import (StudyChangedError, StudyInterrupted, WorkerSetupError, load_study,
                   run_study, study_pictures)
    try:
        study = load_study(args.study)
        if args.trajectories:
            study.output["trajectories"] = True
        if args.workers is not None and args.workers < 1:
            raise ValueError(f"--workers must be at least 1, got {args.workers}")
    except (OSError, ValueError, TypeError) as err:
        print(f"velmara: {err}", file=sys.stderr)
        return 1
    client = None
    try:
        if args.scheduler:
            try:
                from distributed import Client
            except ImportError:
                print("velmara: --scheduler needs dask.distributed (Debian: python3-distributed)",
                      file=sys.stderr)
                return 1
            try:
                client = Client(args.scheduler, timeout=30)
            except (OSError, TimeoutError) as err:
                print(f"velmara: --scheduler {args.scheduler}: {err}", file=sys.stderr)
                return 1
        folder = args.out if args.out is not None else study.output.get("folder", "study-output")
        from ..simulation import _outputs
        _outputs.folder(folder, create=True)  # before any run: a folder that takes files
        start = time.perf_counter()
        table = run_study(study, folder, workers=args.workers, client=client,
                          overwrite=args.force, progress=not args.no_progress)
        seconds = time.perf_counter() - start
        pictures = [] if args.no_plot else study_pictures(table, folder)
    except StudyInterrupted as stop:
        print(f"velmara: {stop}", file=sys.stderr)
        return 130
    except (StudyChangedError, WorkerSetupError) as err:
        print(f"velmara: {err}", file=sys.stderr)
        return 1
    except (OSError, ValueError, TypeError) as err:
        print(f"velmara: {err}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
    failed = sum(1 for r in table.rows if r["error"])
    # A study resumed into its folder says which runs it found there.
    reused = f": {table.reused} reused from {folder}, {table.ran} run" if table.reused else ""
    print(f"{study.title}\n  {len(table)} runs ({failed} failed){reused} in {seconds:.2f} s"
          f"{' on ' + args.scheduler if args.scheduler else ''}")
    print("  wrote: " + ", ".join(str(p) for p in [*table.written, *pictures]))
    return 0
