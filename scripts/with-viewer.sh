#!/usr/bin/env bash
# Builds the library (Release) and the viewer's three.js bundle, then runs the
# command given with VELMARA_LIBRARY naming the build's libraries:
#   bash scripts/with-viewer.sh bash scripts/python.sh -m velmara view RUN.npz
# The viewer's screenshot and benchmark scripts start with it.
#   BUILD_DIR   build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash scripts/ensure-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bash scripts/build-viewer.sh >/dev/null
VELMARA_LIBRARY="$(cd "$build" && pwd)/engine" VELMARA_VIEWER_BUILT=1 exec "$@"
