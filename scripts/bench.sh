#!/usr/bin/env bash
# Builds the library and its benchmark (Release), then measures velmara, LAMMPS
# and a NumPy leapfrog on the same lattice, size by size, and prints one table
# (also written to $BUILD_DIR/bench-results/table.md).
#   --quick        L = 16 and 32 only, fewer steps and repetitions: for development
#   --sizes=LIST   comma-separated lattice edges, e.g. --sizes=32,64
#   --heap-scratch run all three programs with glibc's mmap and trim thresholds at
#                  1 GiB, so that each step's large scratch stays on the heap (what
#                  the Python package's child process does for its large calls)
#   --hugetlb      run all three programs with GLIBC_TUNABLES=glibc.malloc.hugetlb=1,
#                  so that large blocks get transparent huge pages
#   --threads=LIST the scaling table instead: the second call (velmara_run) at each
#                  thread count against run_dynamics and a control copy in one process,
#                  then LAMMPS under mpirun -np T --bind-to core, size by size
#                  (sizes default to 64,100,160 there)
#   BUILD_DIR      build folder (default: build)
# As root it installs the peers (Debian's lammps and python3-numpy) when
# missing; otherwise it names the packages to install.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=16,32,64,100,128
particle_steps=8000000    # per timed call or chunk, whatever the size
repetitions=5
allocator="glibc defaults"
hugetlb=0
heap=0
threads=""
sizes_given=0
for arg in "$@"; do
  case "$arg" in
    --quick) sizes=16,32; particle_steps=2000000; repetitions=3 ;;
    --sizes=*) sizes=${arg#--sizes=}; sizes_given=1 ;;
    --threads=*) threads=${arg#--threads=} ;;
    --hugetlb) hugetlb=1 ;;
    --heap-scratch) heap=1 ;;
    -h|--help) sed -n '2,18s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

# The peers: Debian's LAMMPS (and numpy, which the Python package needs too).
bash scripts/ensure-deps.sh lammps

# Taken before the build: the tree may move on while the suite runs.
commit=$(git describe --always --dirty 2>/dev/null || echo unknown)
build=$(bash scripts/build.sh --quiet velmara_bench -DVELMARA_BUILD_BENCHMARKS=ON)
results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"
bench_bin="$build/bench/velmara_bench"
lammps_in="$(pwd)/bench/lammps_lattice.in"
numpy_py="$(pwd)/bench/numpy_leapfrog.py"
# Debian's python3 is the one that has Debian's numpy, whatever is first on PATH.
python=/usr/bin/python3

# One thread everywhere: the comparison is per core.
export OMP_NUM_THREADS=1
# A host's choice, read by glibc at process start; the same for all three.
if [ "$heap" = 1 ]; then
  export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=1073741824
  allocator="GLIBC_TUNABLES=$GLIBC_TUNABLES for all three programs"
fi
if [ "$hugetlb" = 1 ]; then
  export GLIBC_TUNABLES=glibc.malloc.hugetlb=1
  allocator="GLIBC_TUNABLES=glibc.malloc.hugetlb=1 for all three programs"
fi

steps_for() {  # steps_for L PARTICLE_STEPS MIN
  local n=$(( $1 * $1 * $1 )) s
  s=$(( ($2 + n / 2) / n ))
  [ "$s" -lt "$3" ] && s=$3
  echo "$s"
}

# The scaling table: each size, the second call at every thread count beside
# run_dynamics in one process, then LAMMPS on as many MPI ranks, each rank
# bound to a core. The load of the machine goes with the figures.
if [ -n "$threads" ]; then
  [ "$sizes_given" = 1 ] || sizes=64,100,160
  bash scripts/ensure-deps.sh openmpi-bin
  bash scripts/build.sh --quiet velmara_run_bench -DVELMARA_BUILD_BENCHMARKS=ON >/dev/null
  out="$build/bench-results/threads"
  lammps_threads_in="$(pwd)/bench/lammps_lattice.in"
  rm -rf "$out" && mkdir -p "$out"
  export OMP_NUM_THREADS=1
  echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(getconf _NPROCESSORS_ONLN) CPUs; commit $(git describe --always --dirty 2>/dev/null || echo unknown)"
  IFS=, read -r -a size_list <<<"$sizes"
  IFS=, read -r -a thread_list <<<"$threads"
  for L in "${size_list[@]}"; do
    echo "load before L=$L: $(uptime | sed 's/.*load average/load average/')"
    "$build/bench/velmara_run_bench" --sizes="$L" --threads="$threads" \
      --particle_steps=$((particle_steps * 4)) --repetitions="$repetitions" | tee "$out/velmara_L$L.txt"
    n=$(( L * L * L ))
    for T in "${thread_list[@]}"; do
      steps=$(steps_for "$L" $((particle_steps * 4 * T)) 8)
      (cd "$out" && mpirun --allow-run-as-root -np "$T" --bind-to core lmp -nocite -screen none \
         -log "lammps_L${L}_T$T.log" -in "$lammps_threads_in" \
         -var L "$L" -var steps "$steps" -var repeats 3 >/dev/null 2>&1) || echo "LAMMPS failed at T=$T" >&2
      sed -n 's/^Loop time of \([^ ]*\) on \([0-9]*\) procs for \([0-9]*\) steps.*/\1 \3/p' \
        "$out/lammps_L${L}_T$T.log" | sort -n | awk -v n="$n" -v L="$L" -v T="$T" \
        '{t[NR]=$1; s=$2} END {if (NR) printf "LAMMPS L=%d ranks=%d: %.2f ns/particle-step (median of %d)\n", L, T, 1e9*t[int((NR+1)/2)]/(s*n), NR}'
    done
    echo "load after L=$L: $(uptime | sed 's/.*load average/load average/')"
  done
  exit 0
fi


# Size by size, the three side by side, so each ratio is taken close in time.
# velmara runs lattice/L:<L>/all, every integrator on both deliverables in
# turn within each repetition (see bench/run_dynamics_bench.cpp).
IFS=, read -r -a size_list <<<"$sizes"
for L in "${size_list[@]}"; do
  echo "L=$L: velmara" >&2
  "$bench_bin" --velmara_sizes="$L" --velmara_particle_steps="$particle_steps" \
    --benchmark_filter=/all --benchmark_repetitions="$repetitions" \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$results/velmara_L$L.json" --benchmark_out_format=json \
    >"$results/velmara_L$L.txt" 2>&1

  echo "L=$L: LAMMPS" >&2
  # Run inside the results folder: LAMMPS writes nothing anywhere else.
  (cd "$results" && lmp -nocite -screen none -log "lammps_L$L.log" -in "$lammps_in" \
     -var L "$L" -var steps "$(steps_for "$L" "$particle_steps" 8)" -var repeats 5)

  echo "L=$L: NumPy" >&2
  # A quarter of the particle-steps: it is the slowest of the three by far.
  "$python" "$numpy_py" --L "$L" --steps "$(steps_for "$L" $((particle_steps / 4)) 2)" \
    --repeats 5 >"$results/numpy_L$L.json"
done

# What the table came from, printed with it.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
VELMARA_BENCH_MACHINE="$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(getconf _NPROCESSORS_ONLN) CPUs; $("${compiler:-c++}" --version | head -1); $(lmp -h 2>/dev/null | sed -n 's/^Large-scale.*Simulator - //p' | head -1 | sed 's/^/LAMMPS /')" \
VELMARA_BENCH_COMMIT="$commit" \
VELMARA_BENCH_ALLOCATOR="$allocator" \
VELMARA_BENCH_DATE="$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$python" bench/report.py "$results" | tee "$results/table.md"
