"""Checks on where a run's outputs go, made before the run starts.

A folder that is missing, read-only or a file, an output path that is a
folder (or a FIFO, a device...) and an existing output are all found here, in
milliseconds, rather than after a long run when the file is finally written.
Every message names the path the caller gave, never a temporary name.

One rule holds for every file the package writes (.h5, .npz, .xyz, .png,
.gif, VTK series): an existing output is refused unless the caller passes
overwrite=True (--force on the command line).
"""
from __future__ import annotations

import os
import secrets
import stat
from pathlib import Path

FORCE = "pass overwrite=True (--force) to replace it"


def _probe(folder: Path, path: Path) -> None:
    """Refuses a folder in which no file can be made (read-only file
    system, no permission), by making one and removing it again."""
    probe = folder / f".velmara-probe.{secrets.token_hex(4)}"
    try:
        os.close(os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    except OSError as err:
        raise _error(err, f"cannot write {path}: {_reason(err)} in {folder}") from None
    os.unlink(probe)


def _reason(err: OSError) -> str:
    return (err.strerror or str(err)).lower()


def _error(err: OSError, message: str) -> OSError:
    out = type(err)(message)
    out.errno = err.errno
    return out


def folder(where, path=None, *, create: bool = False) -> list:
    """Checks that files can be made in the folder `where` (for `path`, the
    output named in messages). With create=True a missing folder is fine if
    it can be made: its nearest existing ancestor must be a writable folder.
    Returns the folders that do not exist yet, outermost first (what
    `make_folders` will create)."""
    where = Path(where)
    path = Path(path) if path is not None else where
    missing = []
    here = where
    while not here.exists():
        if here.is_symlink():
            raise FileNotFoundError(f"cannot write {path}: {here} is a broken link")
        missing.append(here)
        if here.parent == here:
            break
        here = here.parent
    if missing and not create:
        raise FileNotFoundError(f"cannot write {path}: no folder {missing[0]}")
    if not here.is_dir():
        raise NotADirectoryError(f"cannot write {path}: {here} is a file, not a folder")
    _probe(here, path)
    return missing[::-1]


def make_folders(missing: list) -> list:
    """Creates the folders `folder(..., create=True)` found missing; returns
    those it made, for `remove_folders` to take away after a failed run."""
    made = []
    for f in missing:
        try:
            f.mkdir()
        except FileExistsError:
            continue
        made.append(f)
    return made


def remove_folders(made: list) -> None:
    """Removes the folders a run made, innermost first, where they are
    still empty: a failed run leaves nothing behind, and keeps anything it
    wrote (an interrupted streamed run's .part file)."""
    for f in reversed(made):
        try:
            f.rmdir()
        except OSError:
            return


def file(path, *, overwrite: bool = False, suffixes: tuple | None = None, what: str = "",
         create: bool = False, force: str = FORCE) -> Path:
    """Checks that `path` can be written as a file: its folder exists (or,
    with create=True, can be made) and takes files, the path is not a folder
    or a special file, its suffix is one of `suffixes` (for `what`, the
    format), and it does not exist unless overwrite=True."""
    path = Path(path)
    if suffixes is not None and path.suffix.lower() not in suffixes:
        accepted = ", ".join(suffixes[:-1]) + " or " + suffixes[-1] if len(suffixes) > 1 \
            else suffixes[0]
        given = f", not {path.suffix}" if path.suffix else ""
        raise ValueError(f"{path}: a name for {what} files ends in {accepted}{given}")
    folder(path.parent, path, create=create)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return path
    except OSError as err:
        raise _error(err, f"cannot write {path}: {_reason(err)}") from None
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(f"cannot write {path}: it is a folder")
    if not stat.S_ISREG(mode):
        raise OSError(f"cannot write {path}: it is not a regular file")
    if not overwrite:
        raise FileExistsError(f"{path} exists; {force}")
    return path


def series(where, names, *, overwrite: bool = False, create: bool = False,
           force: str = FORCE) -> Path:
    """Checks a folder that a series of files goes into: `where` is a folder
    (or can be made), takes files, and holds none of `names` (a compiled
    pattern or a set of names, the series' files) unless overwrite=True."""
    where = Path(where)
    if where.exists() and not where.is_dir():
        raise NotADirectoryError(f"cannot write into {where}: it is a file, not a folder")
    folder(where, where, create=create)
    if where.is_dir() and not overwrite:
        match = names.fullmatch if hasattr(names, "fullmatch") else names.__contains__
        old = sorted(p.name for p in where.iterdir() if match(p.name))
        if old:
            raise FileExistsError(f"{where / old[0]} exists; {force}")
    return where
