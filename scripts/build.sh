#!/usr/bin/env bash
# The one build step every script shares: configures velmara (Release) in
# $BUILD_DIR and builds the targets named, or everything, then prints the
# build folder's absolute path, alone on stdout. The build's output goes to
# stderr; the configure's only when it fails.
#   bash scripts/build.sh [--quiet] [TARGET...] [-DOPTION=VALUE...]
#     --quiet           the build's output too only on errors
#     TARGET            e.g. velmara velmara_plain (default: all)
#     -DOPTION=VALUE    passed to the configure, after the defaults below
#   BUILD_DIR         build folder (default: build)
#   VELMARA_SANITIZE  ON for an AddressSanitizer + UndefinedBehaviorSanitizer build
#   BUILD_JOBS        parallel build jobs (default: every core)
# Installing what the build needs is the caller's step (scripts/ensure-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
quiet=0
targets=()
options=()
for arg in "$@"; do
  case "$arg" in
    --quiet) quiet=1 ;;
    -D*) options+=("$arg") ;;
    -h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "build.sh: unknown option: $arg" >&2; exit 2 ;;
    *) targets+=(--target "$arg") ;;
  esac
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMARA_SANITIZE="${VELMARA_SANITIZE:-OFF}" \
  "${options[@]}" >/dev/null
# The build's output goes to our stderr as a duplicate of its descriptor:
# opening /dev/stderr by name would truncate a log file that stderr is
# redirected to, losing everything written before.
if [ "$quiet" = 1 ]; then
  cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" "${targets[@]}" >/dev/null
else
  cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" "${targets[@]}" >&2
fi
cd "$build" && pwd
