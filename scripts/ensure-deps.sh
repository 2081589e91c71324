#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and any
# further packages named as arguments, when they are missing. As root it uses
# apt-get (waiting for the dpkg lock while another apt-get holds it);
# otherwise it says what to install.
#   ensure-deps.sh --demo   only what the demo runs: the compiler, CMake,
#                           numpy and matplotlib
set -euo pipefail

demo=0
if [ "${1:-}" = "--demo" ]; then demo=1; shift; fi

packages=(cmake g++ make)
if [ "$demo" -eq 1 ]; then
  packages+=(python3 python3-numpy python3-matplotlib)
else
packages+=(pkg-config googletest libgtest-dev libbenchmark-dev)
# The Python package and its tests. These serve Debian's /usr/bin/python3,
# which scripts/python.sh picks even where another python3 comes first on PATH.
packages+=(python3 python3-numpy python3-tqdm python3-matplotlib python3-pytest)
# Building and installing the package: pip install --no-build-isolation . in a venv.
packages+=(python3-setuptools python3-wheel python3-venv)
# Independent readers of the files the package writes: ASE (extended XYZ) and
# VTK (XML PolyData and legacy VTK), as users open them.
packages+=(python3-ase python3-vtk9)
# Runs streamed to HDF5 (H5MD) and resumed from it.
packages+=(python3-h5py)
# Contact between particles, worked out on the host (a leapfrog frame's
# velocities, the closest approach): SciPy's k-d tree finds the touching pairs.
packages+=(python3-scipy)
# The browser viewer: its bundle is built with Node.js and npm (kept when
# present, e.g. from NodeSource, whose nodejs carries npm and conflicts with
# Debian's npm package) and its tests run in Debian's chromium.
packages+=(chromium)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# Studies: Dask's scheduler and workers, the NetCDF table for xarray, and
# psutil, with which the tests find the worker processes they kill.
packages+=(python3-distributed python3-xarray python3-netcdf4 python3-psutil)
# The fuzzer (scripts/fuzz.sh): clang with libFuzzer and its sanitizer
# runtimes, and llvm-symbolizer for readable stacks in its reports.
packages+=(clang libclang-rt-14-dev llvm)
fi
packages+=("$@")

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Another apt-get (an unattended upgrade, a second build) may hold the
  # lock: wait for it, up to ten minutes, rather than fail at once.
  wait_lock=(-o DPkg::Lock::Timeout=600)
  apt-get "${wait_lock[@]}" update -qq
  apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
