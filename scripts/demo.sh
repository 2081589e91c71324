#!/usr/bin/env bash
# Builds the library and runs the main job on its built-in default scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/ensure-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
"$build"/examples/velmara_chain
