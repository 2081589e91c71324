#!/usr/bin/env bash
# Builds the library, runs every Python block of docs/tutorial.md and puts
# the pictures it makes into docs/tutorial/, where the tutorial shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/ensure-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
case "$build" in /*) engine="$build/engine" ;; *) engine="$PWD/$build/engine" ;; esac
VELMARA_LIBRARY="$engine" VELMARA_PYTHON_NEEDS="matplotlib ase" \
  bash scripts/python.sh scripts/tutorial.py --figures docs/tutorial
