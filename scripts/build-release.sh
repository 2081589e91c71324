#!/usr/bin/env bash
# Installs what the build needs, builds the two libraries (Release, nothing
# else) in $BUILD_DIR (default: build) and prints the absolute path of the
# folder that holds them, for VELMARA_LIBRARY:
#   engine=$(bash scripts/build-release.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

# The demo's own packages only; scripts/test.sh installs the rest.
bash scripts/ensure-deps.sh --demo >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmara velmara_plain >/dev/null
case "$build" in /*) echo "$build/engine" ;; *) echo "$PWD/$build/engine" ;; esac
