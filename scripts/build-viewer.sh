#!/usr/bin/env bash
# Builds the browser viewer's three.js bundle into the Python package's data
# (python/velmara/viewer/assets/three.bundle.js, not committed): `npm ci` in viewer/
# from npm's cache where it has the pinned packages, then an esbuild bundle.
# Each step runs only when its inputs changed, so a second call costs nothing.
set -euo pipefail
cd "$(dirname "$0")/../viewer"
for tool in node npm; do
  command -v "$tool" >/dev/null || {
    echo "build-viewer: $tool is missing; bash scripts/ensure-deps.sh installs Node.js and npm" >&2
    exit 1
  }
done

# node_modules matches the lock file when its stamp names the lock's hash.
lock=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.velmara-lock
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock" ]; then
  # No install scripts: esbuild's only checks its binary, which npm already
  # picked for this platform.
  npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$lock" > "$stamp"
fi

bundle=../python/velmara/viewer/assets/three.bundle.js
if [ ! -f "$bundle" ] || [ "$bundle" -ot package-lock.json ] || [ "$bundle" -ot src/three-entry.js ] \
   || [ "$bundle" -ot build.mjs ]; then
  node build.mjs
fi
