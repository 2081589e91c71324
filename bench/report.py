"""Turns one scripts/bench.sh run into its table.

Reads, from the results folder, velmara_L<L>.json (Google Benchmark's JSON),
lammps_L<L>.log (LAMMPS's log) and numpy_L<L>.json for each L measured, and
prints Markdown: the costs, the ratios the performance targets are stated in,
and whether each target is met. Every number comes from the same run.

Standard library only, so it runs on any python3.
"""

import json
import os
import re
import statistics
import sys
from pathlib import Path

INTEGRATORS = ["euler", "implicit_euler", "midpoint", "leapfrog"]
LIBS = ["velmara", "velmara_plain"]

# The targets, on the leapfrog step with gravity, damping and walls.
LAMMPS_TARGET = 0.35         # velmara / LAMMPS at most this ...
LAMMPS_TARGET_SIZES = {32, 64, 100}   # ... at these L
NUMPY_TARGET = 10.0          # NumPy / velmara at least this
SIZE_TARGET = 1.2            # per-particle cost at L = SIZE_TARGET_L over that at L = 32, at most
SIZE_TARGET_L = 100
DELIVERABLE_TARGET = 0.05    # |plain / vector - 1| at most
FORCE_EVAL_TARGET = 1.2      # per force evaluation, other integrators over leapfrog, at most
FLOOR_TARGET = 2.0           # velmara / the machine's floor for the step, at most


def load_velmara(path):
    """The repetitions of lattice/L:<L>/all in one Google Benchmark JSON file:
    per (integrator, deliverable) the fastest and the median cost, and the
    median over repetitions of each ratio the run computed within itself."""
    data = json.loads(path.read_text())
    reps = [b for b in data["benchmarks"]
            if b.get("run_type") == "iteration" and b["run_name"].split("/")[2] == "all"]
    if not reps:
        raise SystemExit(f"no lattice/L:<L>/all runs in {path}")
    v = {"reps": len(reps), "cost": {}, "median": {}, "ratio": {}}
    for key in ("particles", "springs", "steps"):
        v[key] = int(reps[0][key])
    for integ in INTEGRATORS:
        for lib in LIBS:
            for what in ("ns_per_particle_step", "ns_per_spring_step",
                         "ns_per_particle_force_eval"):
                name = f"{integ}/{lib}/{what}"
                if name in reps[0]:
                    v["cost"][name] = min(b[name] for b in reps)
                    v["median"][name] = statistics.median(b[name] for b in reps)
    for name in reps[0]:
        if name.endswith(("over_vector", "over_leapfrog", "over_floor")):
            v["ratio"][name] = statistics.median(b[name] for b in reps)
    # The floor's parts: the fastest repetition of each.
    for name in ("ns_per_particle_step", "divider_ns_per_particle_step",
                 "stream_ns_per_particle_step", "stream_bytes_per_particle_step"):
        if f"floor/{name}" in reps[0]:
            v["floor_" + name] = min(b[f"floor/{name}"] for b in reps)
    return v, data.get("context", {})


LOOP = re.compile(r"^Loop time of (\S+) on \d+ procs for (\d+) steps with (\d+) atoms", re.M)
NEIGH = re.compile(r"^Neigh\s*\|[^|]*\|\s*(\S+)\s*\|", re.M)
BUILDS = re.compile(r"^Neighbor list builds = (\d+)", re.M)


def load_lammps(path):
    text = path.read_text()
    loops = [(float(t), int(s), int(n)) for t, s, n in LOOP.findall(text)]
    if not loops:
        raise SystemExit(f"no loop time in {path}")
    neigh = [float(x) for x in NEIGH.findall(text)]
    builds = [int(x) for x in BUILDS.findall(text)]
    per = [1e9 * t / (s * n) for t, s, n in loops]
    return {
        "ns_per_particle_step": min(per),
        "median_ns": statistics.median(per),
        "steps": loops[0][1],
        "repeats": len(loops),
        "neigh_share": sum(neigh) / sum(t for t, _, _ in loops) if neigh else 0.0,
        "builds": sum(builds),
    }


def fmt(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"


def pair(a, b, digits=2):
    return f"{fmt(a, digits)} / {fmt(b, digits)}"


def ratio(a, b):
    return a / b if a is not None and b else None


def main():
    results = Path(sys.argv[1])
    sizes = sorted(int(p.stem.split("_L")[1]) for p in results.glob("velmara_L*.json"))
    if not sizes:
        raise SystemExit(f"no results in {results}")

    vel, lmp, npy = {}, {}, {}
    context = {}
    for L in sizes:
        vel[L], context = load_velmara(results / f"velmara_L{L}.json")
        lp = results / f"lammps_L{L}.log"
        lmp[L] = load_lammps(lp) if lp.exists() else None
        np_path = results / f"numpy_L{L}.json"
        npy[L] = json.loads(np_path.read_text()) if np_path.exists() else None

    def cost(L, integ, lib, what="ns_per_particle_step", table="cost"):
        return vel[L][table].get(f"{integ}/{lib}/{what}") if L in vel else None

    def paired(L, name):
        return vel[L]["ratio"].get(name) if L in vel else None

    def peer(table, L, key="ns_per_particle_step"):
        return table[L][key] if table.get(L) else None

    out = []
    w = out.append
    reps = max(vel[L]["reps"] for L in sizes)
    w(f"### Cost per particle-step, ns (fastest of {reps} repetitions; velmara cells: "
      "libvelmara.so / libvelmara_plain.so)")
    w("")
    w("| L | particles | springs | " + " | ".join(INTEGRATORS) + " | LAMMPS | NumPy |")
    w("|---:|---:|---:|" + "---:|" * (len(INTEGRATORS) + 2))
    for L in sizes:
        cells = [pair(cost(L, i, LIBS[0]), cost(L, i, LIBS[1]), 1) for i in INTEGRATORS]
        w(f"| {L} | {vel[L]['particles']:,} | {vel[L]['springs']:,} | " + " | ".join(cells)
          + f" | {fmt(peer(lmp, L))} | {fmt(peer(npy, L))} |")
    w("")

    w("### Leapfrog ratios (libvelmara.so / libvelmara_plain.so)")
    w("")
    w("| L | velmara / LAMMPS | NumPy / velmara | cost / cost at L=32 | plain / vector "
      "| per force evaluation: euler / leapfrog | implicit_euler / leapfrog "
      "| midpoint / leapfrog | leapfrog ns per spring-step | velmara / floor |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    worst = {}

    def track(key, value, larger_is_worse=True):
        if value is None:
            return
        cur = worst.get(key)
        if cur is None or (value > cur if larger_is_worse else value < cur):
            worst[key] = value

    for L in sizes:
        lf = [cost(L, "leapfrog", lib) for lib in LIBS]
        vs_lmp = [ratio(c, peer(lmp, L)) for c in lf]
        vs_np = [ratio(peer(npy, L), c) for c in lf]
        vs_32 = [ratio(c, cost(32, "leapfrog", lib)) for c, lib in zip(lf, LIBS)]
        deliv = paired(L, "leapfrog/plain_over_vector")
        per_eval = {}
        for integ in ("euler", "implicit_euler", "midpoint"):
            per_eval[integ] = [paired(L, f"{integ}/{lib}/per_force_eval_over_leapfrog")
                               for lib in LIBS]
            for v in per_eval[integ]:
                track("force", v)
        if L in LAMMPS_TARGET_SIZES:
            for v in vs_lmp:
                track("lammps", v)
        for v in vs_np:
            track("numpy", v, larger_is_worse=False)
        if L == SIZE_TARGET_L:
            for v in vs_32:
                track("size", v)
        vs_floor = [paired(L, f"leapfrog/{lib}/over_floor") for lib in LIBS]
        for v in vs_floor:
            track("floor", v)
        if deliv is not None:
            track("deliv", abs(deliv - 1.0))
        spring = pair(cost(L, "leapfrog", LIBS[0], "ns_per_spring_step"),
                      cost(L, "leapfrog", LIBS[1], "ns_per_spring_step"), 1)
        w(f"| {L} | {pair(*vs_lmp)} | {pair(*vs_np, 1)} | {pair(*vs_32)} | {fmt(deliv, 3)} "
          f"| {pair(*per_eval['euler'])} | {pair(*per_eval['implicit_euler'])} "
          f"| {pair(*per_eval['midpoint'])} | {spring} | {pair(*vs_floor)} |")
    w("")
    w("velmara / LAMMPS, NumPy / velmara and the size ratio divide fastest costs; plain / "
      "vector and the per-force-evaluation ratios are medians of ratios taken within each "
      "repetition, where all eight velmara measurements of a size run back to back; so is "
      "velmara / floor, against the floor measured in the same repetition.")
    w("")

    if any("floor_ns_per_particle_step" in vel[L] for L in sizes):
        w("### The machine's floor for the leapfrog step, ns per particle-step (fastest "
          "repetition)")
        w("")
        w("The larger of two parts, each timed on its own in every repetition: the step's "
          "vector square roots and divisions alone, independent of each other (divider), "
          "and the step's minimum bytes read and written once (stream).")
        w("")
        w("| L | divider | stream | bytes per particle-step | floor | leapfrog (libvelmara.so) |")
        w("|---:|---:|---:|---:|---:|---:|")
        for L in sizes:
            if "floor_ns_per_particle_step" not in vel[L]:
                continue
            w(f"| {L} | {fmt(vel[L]['floor_divider_ns_per_particle_step'], 2)} "
              f"| {fmt(vel[L]['floor_stream_ns_per_particle_step'], 2)} "
              f"| {fmt(vel[L]['floor_stream_bytes_per_particle_step'], 0)} "
              f"| {fmt(vel[L]['floor_ns_per_particle_step'], 2)} "
              f"| {fmt(cost(L, 'leapfrog', LIBS[0]))} |")
        w("")

    def verdict(value, ok):
        if value is None:
            return "not measured"
        return "met" if ok(value) else "**missed**"

    w("### Targets (leapfrog; worst case over both deliverables and every size measured)")
    w("")
    w("| target | worst measured | |")
    w("|---|---:|---|")
    rows = [
        (f"velmara / LAMMPS <= {LAMMPS_TARGET} at L = 32, 64, 100", "lammps",
         lambda v: v <= LAMMPS_TARGET, 2),
        (f"NumPy / velmara >= {NUMPY_TARGET:g} at every size", "numpy",
         lambda v: v >= NUMPY_TARGET, 1),
        (f"cost at L = {SIZE_TARGET_L} <= {SIZE_TARGET} x cost at L = 32", "size",
         lambda v: v <= SIZE_TARGET, 2),
        ("deliverables within 5 %: abs(plain / vector - 1)", "deliv",
         lambda v: v <= DELIVERABLE_TARGET, 3),
        ("per force evaluation, other integrators <= 1.2 x leapfrog", "force",
         lambda v: v <= FORCE_EVAL_TARGET, 2),
        (f"velmara / floor <= {FLOOR_TARGET:g}", "floor", lambda v: v <= FLOOR_TARGET, 2),
    ]
    for text, key, ok, digits in rows:
        w(f"| {text} | {fmt(worst.get(key), digits)} | {verdict(worst.get(key), ok)} |")
    w("")

    w("### Spread: median cost per particle-step, ns, and median / fastest; "
      "plain / vector of the other integrators")
    w("")
    w("| L | leapfrog libvelmara.so | leapfrog libvelmara_plain.so | LAMMPS | NumPy "
      "| plain / vector: euler | implicit_euler | midpoint |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|")

    def spread(median, fastest):
        if median is None or not fastest:
            return "-"
        return f"{median:.1f} ({median / fastest:.2f})"

    for L in sizes:
        cells = [spread(cost(L, "leapfrog", lib, table="median"), cost(L, "leapfrog", lib))
                 for lib in LIBS]
        cells.append(spread(peer(lmp, L, "median_ns"), peer(lmp, L)))
        cells.append(spread(peer(npy, L, "median_ns"), peer(npy, L)))
        cells += [fmt(paired(L, f"{i}/plain_over_vector"), 3)
                  for i in ("euler", "implicit_euler", "midpoint")]
        w(f"| {L} | " + " | ".join(cells) + " |")
    w("")

    w("### How it was measured")
    w("")
    w(f"- velmara: {reps} repetitions of lattice/L:<L>/all; steps per timed call "
      + ", ".join(f"L={L}: {vel[L]['steps']}" for L in sizes)
      + "; each timed call minus a zero-step call on the same inputs.")
    if any(lmp.values()):
        w("- LAMMPS: the runs' own loop times; " + "; ".join(
            f"L={L}: {lmp[L]['repeats']} x {lmp[L]['steps']} steps, "
            f"{lmp[L]['builds']} reneighbourings, "
            f"{100 * lmp[L]['neigh_share']:.1f} % of loop time in Neigh"
            for L in sizes if lmp[L]) + ".")
    if any(npy.values()):
        first = next(v for v in npy.values() if v)
        w(f"- NumPy {first.get('numpy', '?')}: timed chunks after one untimed step; "
          + "; ".join(f"L={L}: {npy[L]['repeats']} x {npy[L]['steps']} steps"
                      for L in sizes if npy[L]) + ".")
    for label, var in (("Run", "VELMARA_BENCH_DATE"), ("Commit", "VELMARA_BENCH_COMMIT"),
                       ("Machine", "VELMARA_BENCH_MACHINE"),
                       ("Allocator", "VELMARA_BENCH_ALLOCATOR")):
        if os.environ.get(var):
            w(f"- {label}: {os.environ[var]}.")
    if context:
        w(f"- Google Benchmark context: {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz, load average "
          f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}.")
    print("\n".join(out))


if __name__ == "__main__":
    main()
