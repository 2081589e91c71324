"""Builds the Python package with its three shared libraries inside it (the
two deliverables and velmara_run, the second call).

The libraries are built by CMake (the engine only: no tests, benchmarks or
examples) into setuptools' build folder and copied into the package beside
velmara.h and velmara_run.h, from which the package reads the libraries'
codes, and a VERSION
file holding CMakeLists.txt's project version. The viewer's three.js bundle
is built with npm first (scripts/build-viewer.sh) and goes in as package data.
"""
import os
import runpy
import shutil
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

ROOT = Path(__file__).resolve().parent
# The two deliverables and the second call (velmara_run.h), each with its header.
LIBRARIES = ("velmara", "velmara_plain", "velmara_run")


def project_version() -> str:
    # The package's own reader, loaded by its path: the package itself
    # cannot be imported before it is built.
    reader = runpy.run_path(str(ROOT / "python" / "velmara" / "_version.py"))
    version = reader["cmake_version"](ROOT / "CMakeLists.txt")
    if not version:
        raise RuntimeError("CMakeLists.txt: no project(velmara VERSION ...)")
    return version


class BuildWithLibraries(build_py):
    def run(self):
        # The browser viewer's three.js bundle, built from the version pinned in
        # viewer/package.json (npm ci, then esbuild) into python/velmara/viewer/assets/
        # before the package's files are gathered, so that the wheel carries it.
        subprocess.run(["bash", str(ROOT / "scripts" / "build-viewer.sh")], check=True)
        super().run()
        cmake_dir = Path(self.get_finalized_command("build").build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(cmake_dir), "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELMARA_BUILD_TESTS=OFF", "-DVELMARA_BUILD_BENCHMARKS=OFF",
                     "-DVELMARA_BUILD_EXAMPLES=OFF"]
        self.announce("configuring the libraries: " + " ".join(configure), level=2)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(cmake_dir), "-j", str(os.cpu_count() or 1),
                        "--target", *LIBRARIES], check=True)
        package = Path(self.build_lib) / "velmara"
        for name in LIBRARIES:
            # The real file under the name the package looks for, not the
            # SONAME symlinks, which a wheel cannot hold.
            shutil.copyfile(cmake_dir / "engine" / f"lib{name}.so", package / f"lib{name}.so")
            os.chmod(package / f"lib{name}.so", 0o755)
        for header in ("velmara.h", "velmara_run.h"):
            shutil.copyfile(ROOT / "include" / "velmara" / header, package / header)
        (package / "VERSION").write_text(project_version() + "\n")


class WithLibraries(Distribution):
    # The libraries are machine code for this platform: the package is not
    # pure Python, though no module of it is an extension.
    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    # Loaded through ctypes, the libraries serve any Python 3 on the
    # platform.
    def get_tag(self):
        return "py3", "none", super().get_tag()[2]


setup(version=project_version(), distclass=WithLibraries, cmdclass={"build_py": BuildWithLibraries,
                                           "bdist_wheel": PlatformWheel})
