"""The package's version, read in one place. CMakeLists.txt's
project(velmara VERSION ...) sets it; an installed package carries it in its
VERSION file, which setup.py writes with `cmake_version`. This module
imports only the standard library, so that setup.py can load it by its path
before the package can be imported."""
from __future__ import annotations

import re
from pathlib import Path

_PACKAGE = Path(__file__).resolve().parent


def cmake_version(cmake_lists: Path) -> str | None:
    """The version a CMakeLists.txt's project(velmara VERSION ...) sets, or None."""
    match = re.search(r"project\(\s*velmara\s+VERSION\s+([0-9.]+)", Path(cmake_lists).read_text())
    return match.group(1) if match else None


def project_version() -> str:
    """The installed package's VERSION file, else the version of the source
    tree this package sits in (python/velmara/ -> the root)."""
    inside = _PACKAGE / "VERSION"
    if inside.is_file():
        return inside.read_text().strip()
    cmake_lists = _PACKAGE.parent.parent / "CMakeLists.txt"
    version = cmake_lists.is_file() and cmake_version(cmake_lists)
    if not version:
        raise ImportError(f"no VERSION file in {_PACKAGE} and no project version above it")
    return version


__version__ = project_version()
