#!/usr/bin/env bash
# Installs what the build needs, builds the three libraries (the two
# deliverables and velmara_run, which the Python package runs by default;
# Release, nothing else) in $BUILD_DIR (default: build) and prints the
# absolute path of the folder that holds them, for VELMARA_LIBRARY:
#   engine=$(bash scripts/build-release.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo's own packages only; scripts/test.sh installs the rest.
bash scripts/ensure-deps.sh --demo >&2
echo "$(bash scripts/build.sh --quiet velmara velmara_plain velmara_run)/engine"
