#!/usr/bin/env bash
# Builds the library, runs every Python block of docs/tutorial.md and puts
# the pictures it makes into docs/tutorial/, where the tutorial shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=$(bash scripts/build-release.sh)
VELMARA_LIBRARY="$engine" VELMARA_PYTHON_NEEDS="matplotlib ase" \
  bash scripts/python.sh scripts/tutorial.py --figures docs/tutorial
