#!/usr/bin/env bash
# Builds the library and runs every test.
#   BUILD_DIR        build folder (default: build)
#   VELMARA_SANITIZE ON for an AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=${VELMARA_SANITIZE:-OFF}

bash scripts/ensure-deps.sh
build=$(bash scripts/build.sh)
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The Python package against this build's library. A sanitizer build's
# library needs the sanitizer runtime loaded first, which a plain
# interpreter does not do, so the Python tests run in the release build only.
if [ "$sanitize" = "ON" ]; then
  echo "python tests: skipped in the sanitizer build"
  exit 0
fi
engine="$build/engine"
# The viewer's three.js bundle (npm ci from the cache, then esbuild).
bash scripts/build-viewer.sh
status=0
VELMARA_LIBRARY="$engine" VELMARA_PYTHON_NEEDS=pytest bash scripts/python.sh -m pytest -q -p no:cacheprovider \
  python/tests || status=$?
if [ "$status" -eq 5 ]; then
  echo "python tests: pytest collected no tests" >&2
  exit 1
fi
exit "$status"
