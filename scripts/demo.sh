#!/usr/bin/env bash
# Builds the library the demo loads (libvelmara.so alone, no tests or
# benchmarks) and runs the main job on its built-in default scenario:
# a driven membrane, written to velmara-output/ (its trajectory as .npz and
# extended XYZ, and a PNG picture). Extra arguments go to the demo command,
# e.g. --gif, --vtk, -o FOLDER.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/ensure-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmara >/dev/null
case "$build" in /*) engine="$build/engine" ;; *) engine="$PWD/$build/engine" ;; esac
VELMARA_LIBRARY="$engine" bash scripts/python.sh -m velmara demo "$@"
