#!/usr/bin/env bash
# Regenerates docs/viewer-membrane.png: the demo's driven membrane in the
# browser viewer, in headless chromium, as the wave spreads from the centre.
#   BUILD_DIR   build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash scripts/ensure-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bash scripts/build-viewer.sh >/dev/null
case "$build" in /*) engine="$build/engine" ;; *) engine="$PWD/$build/engine" ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELMARA_LIBRARY="$engine"
bash scripts/python.sh -m velmara demo -o "$work" --no-progress >/dev/null
bash scripts/python.sh -m velmara view "$work/membrane.npz" -o "$work/membrane.html" --title "membrane (demo)" >/dev/null
(cd viewer && node screenshot.mjs "$work/membrane.html" ../docs/viewer-membrane.png --frame 45)
