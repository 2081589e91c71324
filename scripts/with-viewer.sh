#!/usr/bin/env bash
# Builds the library (Release) and the viewer's three.js bundle, then runs the
# command given with VELMARA_LIBRARY naming the build's libraries:
#   bash scripts/with-viewer.sh bash scripts/python.sh -m velmara view RUN.npz
# The viewer's screenshot and benchmark scripts start with it.
#   BUILD_DIR   build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
build=$(bash scripts/build.sh --quiet)
bash scripts/build-viewer.sh >/dev/null
VELMARA_LIBRARY="$build/engine" VELMARA_VIEWER_BUILT=1 exec "$@"
