#!/usr/bin/env bash
# Builds the library and runs every test.
#   BUILD_DIR        build folder (default: build)
#   VELMARA_SANITIZE ON for an AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
sanitize=${VELMARA_SANITIZE:-OFF}

bash scripts/ensure-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMARA_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
