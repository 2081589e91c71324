#!/usr/bin/env bash
# Measures the browser viewer's frame rate while playing, in headless chromium
# with software WebGL: 10,000 particles with 30,000 springs, and 100,000
# particles. Builds the library and the viewer bundle first; prints a table.
#   --cores=LIST  run the browser on these CPUs only (taskset), e.g. --cores=0,1
#                 for a two-core machine's figures
#   BUILD_DIR     build folder (default: build)
set -euo pipefail
pin=()
for arg in "$@"; do
  case "$arg" in
    --cores=*) pin=(taskset -c "${arg#--cores=}") ;;
    -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
if [ -z "${VELMARA_VIEWER_BUILT:-}" ]; then exec bash scripts/with-viewer.sh bash scripts/bench-viewer.sh "$@"; fi
out="$(dirname "$VELMARA_LIBRARY")/viewer-bench"
echo "commit $(git describe --always --dirty 2>/dev/null || echo unknown); load $(cut -d" " -f1-3 /proc/loadavg);" \
     "$("${pin[@]}" nproc) cores;" \
     "$(chromium --version 2>/dev/null | grep -o 'Chromium [0-9.]*')"
bash scripts/python.sh bench/viewer/pages.py "$out"
"${pin[@]}" node bench/viewer/bench.mjs "$out/cases.json"
