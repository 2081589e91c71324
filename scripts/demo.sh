#!/usr/bin/env bash
# Builds the libraries (no tests, benchmarks or examples)
# and runs the main job on its built-in default scenario:
# a driven membrane, written to velmara-output/ (its trajectory as .npz and
# extended XYZ, and a PNG picture). Extra arguments go to the demo command,
# e.g. --gif, --vtk, -o FOLDER. Run again, it replaces the membrane files it
# wrote before (--force); nothing else in the folder is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=$(bash scripts/build-release.sh)
VELMARA_LIBRARY="$engine" bash scripts/python.sh -m velmara demo --force "$@"
