#!/usr/bin/env bash
# Builds the library, runs the Python blocks of the guides that draw
# pictures and puts the PNGs they make into docs/guides/<page>/, where the
# pages show them; then draws the scaling plot of docs/performance.md from
# its own table.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=$(bash scripts/build-release.sh)
for page in integrators; do
  VELMARA_LIBRARY="$engine" VELMARA_PYTHON_NEEDS="matplotlib" \
    bash scripts/python.sh scripts/tutorial.py --page "docs/guides/$page.md" \
    --figures "docs/guides/$page"
done
VELMARA_PYTHON_NEEDS="matplotlib" bash scripts/python.sh scripts/performance-figure.py
