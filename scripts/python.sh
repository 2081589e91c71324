#!/usr/bin/env bash
# Runs a Python that has numpy, with the velmara package (python/) on its
# path: bash scripts/python.sh -m velmara demo
#
# Debian's python3-* packages serve Debian's own interpreter, /usr/bin/python3,
# which need not be the first python3 on PATH (pyenv and virtualenvs come
# first), so the interpreter is chosen by what it can import, not by PATH
# order: $VELMARA_PYTHON if set, then /usr/bin/python3, then python3 on PATH.
# VELMARA_PYTHON_NEEDS names further modules the interpreter must have
# (scripts/test.sh asks for pytest).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
needs="numpy${VELMARA_PYTHON_NEEDS:+ $VELMARA_PYTHON_NEEDS}"
check="import sys; assert sys.version_info >= (3, 11)"
for module in $needs; do check="$check; import $module"; done

# An interpreter named by VELMARA_PYTHON is used or refused, never silently
# replaced by another.
if [ -n "${VELMARA_PYTHON:-}" ]; then
  if [ ! -x "$VELMARA_PYTHON" ] && ! command -v "$VELMARA_PYTHON" >/dev/null; then
    echo "VELMARA_PYTHON=$VELMARA_PYTHON: no such interpreter; point it at a Python 3.11+" \
         "with $needs, or unset it" >&2
    exit 1
  fi
  if ! why=$("$VELMARA_PYTHON" -c "$check" 2>&1); then
    echo "VELMARA_PYTHON=$VELMARA_PYTHON cannot run velmara (it needs Python 3.11+ with:" \
         "$needs): ${why##*$'\n'}; point VELMARA_PYTHON at one that can, or unset it" >&2
    exit 1
  fi
fi

pick() {
  local candidate
  for candidate in ${VELMARA_PYTHON:-} /usr/bin/python3 "$(command -v python3 || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    "$candidate" -c "$check" 2>/dev/null \
      && { echo "$candidate"; return 0; }
  done
  return 1
}

if ! python=$(pick); then
  bash "$root/scripts/ensure-deps.sh"
  python=$(pick) || {
    echo "no Python 3.11+ with: $needs; install Debian's python3 python3-numpy" \
         "python3-tqdm python3-matplotlib python3-pytest, or set VELMARA_PYTHON" >&2
    exit 1
  }
fi

export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
exec "$python" "$@"
