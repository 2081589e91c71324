"""Throughput of a parameter study: runs per second against the number of
worker processes, on the local process pool and on a local Dask cluster, side
by side in one session.

    bash scripts/python.sh bench/study_throughput.py               # the full table
    bash scripts/python.sh bench/study_throughput.py --quick       # fewer runs and worker counts

The study: a 48 x 48 membrane (2304 particles, 4512 springs) pinned at its
edges, its centre driven, swept over the driver's frequency; each run is a few
tenths of a second of leapfrog steps and keeps three metrics. Every timed
study starts in an empty folder; the local pool's time includes starting its
processes (as a user's study does), the Dask cluster is started before the
clock and only the study is timed. For each worker count the two paths run
back to back, in an order that alternates, so that a change in the machine's
load falls on both. The load average is printed with each line: other
programs on the machine take cores from the study.

A third column is the machine's own ceiling: w plain processes started side
by side, each calling simulate on its share of the runs with no study around
it (timed from their start to the last one's end). Where it falls short of w
times one process, the cores themselves are slower together (a shared
machine, a lower clock with every core busy), and no pool can do better.
"""
from __future__ import annotations

import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import velmara as vm  # noqa: E402


def study(runs: int, steps: int) -> vm.Study:
    base = {
        "system": {"kind": "lattice", "shape": [48, 48], "spacing": 0.02, "mass": 0.001,
                   "stiffness": 40.0, "rest_length": 0.019, "pin": "edges"},
        "drivers": [{"node": "center", "amplitude": [0.0, 0.0, 0.01], "frequency": 5.0,
                     "phase": -1.5707963267948966}],
        "run": {"dt": 2e-4, "steps": steps, "save_every": 500, "integrator": "leapfrog",
                "damping": 0.0005},
    }
    return vm.Study(scenario=base,
                    grid={"drivers.0.frequency": [2.0 + 0.05 * k for k in range(runs)]},
                    metrics=[{"kind": "max_displacement"}, {"kind": "max_speed"},
                             {"kind": "final_energy"}], title="throughput")


def bare(count: int, steps: int) -> None:
    """The plain processes' work: `count` runs, nothing else."""
    s = study(count, steps)
    for k in range(count):
        vm.simulate(s.model.replace(drivers=[]).drive(_driver(s, k)), progress=False,
                    **s.base["run"])


def _driver(s, k):
    d = s.model.drivers[0]
    return vm.Driver(node=d.node, amplitude=d.amplitude, phase=d.phase,
                     frequency=s.points[k]["drivers.0.frequency"])


def timed_bare(runs: int, steps: int, w: int) -> float:
    shares = [runs // w + (1 if k < runs % w else 0) for k in range(w)]
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    start = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, __file__, "--bare", str(n), "--steps", str(steps)],
                              env=env) for n in shares if n]
    for p in procs:
        if p.wait() != 0:
            raise RuntimeError("a plain process failed")
    return time.perf_counter() - start


def timed(s, folder, **where) -> float:
    shutil.rmtree(folder, ignore_errors=True)
    start = time.perf_counter()
    table = vm.run_study(s, folder, progress=False, **where)
    seconds = time.perf_counter() - start
    assert len(table) == s.runs_count and not any(r["error"] for r in table.rows)
    return seconds


def machine() -> str:
    model = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    info = {k.strip(): v.strip() for k, _, v in (l.partition(":") for l in lscpu.splitlines())}
    return (f"{model}, {os.cpu_count()} logical CPUs, {info.get('Core(s) per socket', '?')} "
            f"cores per socket x {info.get('Socket(s)', '?')}, "
            f"{info.get('Thread(s) per core', '?')} thread(s) per core; "
            f"{platform.platform()}, Python {platform.python_version()}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="60 runs, workers 1, 2, 4")
    ap.add_argument("--runs", type=int, help="runs in the study (default 240)")
    ap.add_argument("--steps", type=int, default=6000, help="steps per run (default 6000)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="time each path this many times and keep the fastest (default 1)")
    ap.add_argument("--bare", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--workers", help="comma-separated worker counts (default 1, 2, 4, 8, "
                                      "12 and the CPU count)")
    args = ap.parse_args()
    if args.bare is not None:
        bare(args.bare, args.steps)
        return 0
    cpus = len(os.sched_getaffinity(0))
    counts = ([1, 2, 4] if args.quick else
              sorted({c for c in (1, 2, 4, 8, 12, cpus) if c <= cpus}))
    if args.workers:
        counts = [int(c) for c in args.workers.split(",")]
    runs = args.runs or (60 if args.quick else 240)
    s = study(runs, args.steps)

    from distributed import Client, LocalCluster
    # The first table written in a process imports xarray and netCDF4
    # (about half a second): import them before any clock starts.
    import netCDF4  # noqa: F401
    import xarray  # noqa: F401

    print(f"machine: {machine()}")
    print(f"library: {vm.load_library().path}")
    print(f"study: {runs} runs of {s.model.n} particles, {s.model.n_springs} springs, "
          f"{args.steps} leapfrog steps each")
    one = time.perf_counter()
    vm.simulate(s.model, progress=False, **{**s.base["run"], "save_every": 500})
    print(f"one run alone, in this process: {time.perf_counter() - one:.3f} s\n")
    print("| workers | plain processes runs/s | local pool runs/s | efficiency | Dask runs/s | "
          "efficiency | Dask / local | load average before |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    base_rate = None
    tmp = Path(tempfile.mkdtemp(prefix="velmara-bench-"))
    try:
        for i, w in enumerate(counts):
            load = os.getloadavg()[0]
            cluster = LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None)
            client = Client(cluster)
            try:
                client.wait_for_workers(w, timeout=120)
                order = ["plain", "local", "dask"]
                order = order[i % 3:] + order[:i % 3]
                seconds = {}
                for _ in range(args.repeat):
                    for path in order:
                        if path == "plain":
                            t = timed_bare(runs, args.steps, w)
                        else:
                            where = {"workers": w} if path == "local" else {"client": client}
                            t = timed(s, tmp / path, **where)
                        seconds[path] = min(t, seconds.get(path, t))
            finally:
                client.close()
                cluster.close()
            plain, local, dask = (runs / seconds[p] for p in ("plain", "local", "dask"))
            if base_rate is None:
                base_rate = local if w == 1 else None
            eff = (lambda r: f"{r / (w * base_rate):.2f}") if base_rate else (lambda r: "-")
            print(f"| {w} | {plain:.2f} | {local:.2f} | {eff(local)} | {dask:.2f} | {eff(dask)} | "
                  f"{dask / local:.2f} | {load:.1f} |", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("\nefficiency: runs/s divided by (workers x the local pool's runs/s with one worker)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
