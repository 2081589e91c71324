#!/usr/bin/env bash
# What CI runs (.ci/run calls this), and what a developer runs to see what CI
# will say: every test in the release build, then again under
# AddressSanitizer and UndefinedBehaviorSanitizer; the thread tests under
# ThreadSanitizer; a short fuzzing run of both deliverables and the second
# call. Exits non-zero on any failure or finding.
#   bash scripts/ci.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# Each pass says when it starts, and the end how long it all took.
trap 'echo "== ${SECONDS} s since the start"' EXIT
pass() { echo "== $1 (at ${SECONDS} s)"; }

pass "release build"
bash scripts/test.sh

pass "sanitizer build"
BUILD_DIR=build-sanitize VELMARA_SANITIZE=ON bash scripts/test.sh

# Only what the thread tests need: the libraries and the tests themselves.
# run_call_test runs the second call's teams of threads (1 to 2 x cores) on a
# lattice whose callback changes its springs, and its stops and continuations;
# loads_test its force callback, called on one thread between two meetings;
# contacts_test a team's contact lists built and gathered (with overflowing
# lists), and periodic image counts.
pass "thread sanitizer: concurrent runs, the second call's threads"
tsan=$(BUILD_DIR=build-tsan bash scripts/build.sh threads_test run_call_test loads_test contacts_test \
  -DVELMARA_SANITIZE_THREAD=ON -DVELMARA_BUILD_BENCHMARKS=OFF -DVELMARA_BUILD_EXAMPLES=OFF)
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$tsan/tests/threads_test"
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$tsan/tests/run_call_test" \
  --gtest_filter='SecondCall.Continuing*:SecondCall.Streamed*:SecondCall.Changes*'
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$tsan/tests/loads_test" \
  --gtest_filter='LoadsStop.*:Integrators/Loads.ACallback*'
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$tsan/tests/contacts_test" \
  --gtest_filter='Contacts/AgainstReference.*/crowd_leapfrog:Contacts/AgainstReference.*/sheet_euler_excluded:Periodic.ImageCounts*'

# About a minute in all, build included, on two cores.
pass "fuzzer"
fuzz_jobs=$(( $(nproc) < 2 ? 1 : 2 ))
FUZZ_BUILD_DIR=build-fuzz-ci bash scripts/fuzz.sh 45 "$fuzz_jobs"
