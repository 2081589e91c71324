#!/usr/bin/env bash
# Builds the libFuzzer target for run_dynamics (both deliverables instrumented
# with coverage, AddressSanitizer and UndefinedBehaviorSanitizer, built with
# clang) and fuzzes for a while, starting from the committed seed corpus.
#   bash scripts/fuzz.sh [SECONDS] [JOBS]
#     SECONDS  how long to fuzz (default 60)
#     JOBS     fuzzing processes side by side (default 1)
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
# New inputs collect in $FUZZ_BUILD_DIR/corpus and are kept from run to run;
# any finding (crash, sanitizer report, failed check, timeout, out of memory)
# is written to $FUZZ_BUILD_DIR/findings/ and makes the script fail. Replay one
# with: $FUZZ_BUILD_DIR/fuzz/run_dynamics_fuzzer FILE
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
build=${FUZZ_BUILD_DIR:-build-fuzz}
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;; esac
case "$jobs" in ''|*[!0-9]*|0) echo "fuzz.sh: JOBS must be a positive whole number, not '$jobs'" >&2; exit 2 ;; esac

bash scripts/ensure-deps.sh
build=$(CC=clang CXX=clang++ BUILD_DIR="$build" bash scripts/build.sh run_dynamics_fuzzer \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARA_FUZZ=ON -DVELMARA_BUILD_TESTS=OFF \
  -DVELMARA_BUILD_BENCHMARKS=OFF -DVELMARA_BUILD_EXAMPLES=OFF)

mkdir -p "$build/corpus" "$build/findings"
findings="$build/findings"
rm -f "$findings"/*
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$findings/")
# JOBS independent processes share the working corpus (each reloads what the
# others add); each writes its own log.
pids=()
for j in $(seq 1 "$jobs"); do
  "$build/fuzz/run_dynamics_fuzzer" "${args[@]}" -seed="$((RANDOM * 32768 + RANDOM + j))" \
    "$build/corpus" fuzz/corpus >"$build/fuzz-$j.log" 2>&1 &
  pids+=($!)
done
failed=0
for j in $(seq 1 "$jobs"); do
  wait "${pids[$((j - 1))]}" || { failed=1; echo "fuzz.sh: process $j failed; the end of $build/fuzz-$j.log:" >&2;
                                  tail -n 60 "$build/fuzz-$j.log" >&2; }
done
executions=$(cat "$build"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
             awk '{s += $1} END {print s + 0}')
if [ "$failed" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
  echo "fuzz.sh: findings in $findings:" >&2
  ls -l "$findings" >&2
  exit 1
fi
echo "fuzz.sh: $executions executions in $seconds s on $jobs process(es), no finding"
