#!/usr/bin/env bash
# Regenerates docs/viewer-membrane.png: the demo's driven membrane in the
# browser viewer, in headless chromium, as the wave spreads from the centre.
#   BUILD_DIR   build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VELMARA_VIEWER_BUILT:-}" ]; then exec bash scripts/with-viewer.sh bash scripts/viewer-screenshot.sh "$@"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/python.sh -m velmara demo -o "$work" --no-progress >/dev/null
bash scripts/python.sh -m velmara view "$work/membrane.npz" -o "$work/membrane.html" --title "membrane (demo)" >/dev/null
(cd viewer && node screenshot.mjs "$work/membrane.html" ../docs/viewer-membrane.png --frame 45)
