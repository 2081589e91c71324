"""Atomic file writes: every file the package writes appears under its final
name complete or not at all.

A file is written under a temporary name in its own folder (so the rename
stays on one file system), flushed and fsynced, then moved into place with
os.replace, which swaps the name atomically; the folder is fsynced so the new
name survives a crash. An interrupted write leaves at most a hidden
`.NAME.*.tmp` file, never a truncated file under the final name.
Temporary names keep the final suffix, for writers that pick the format
from it: `.run.1a2b3c4d.tmp.gif` for run.gif.

    with atomic_write(path) as out:            # one file ("w" text or "wb")
        out.write(text)

    with atomic_path(path) as tmp:             # for a writer that takes a path
        image.save(tmp)                        # (the suffix is kept)

    with atomic_files(folder, stale="frame_*.vtp") as files:   # a set of files
        with files.open("frame_0000.vtp") as out:
            out.write(text)
        files.path("frame.pvd")               # a temporary path for a writer
                                              # that takes a path
"""
from __future__ import annotations

import contextlib
import os
import re
import secrets
from pathlib import Path

__all__ = ["atomic_write", "atomic_path", "atomic_files", "fsync_folder"]


def _temporary(path: Path) -> Path:
    # O_EXCL with a random name: never reuses a file someone else holds, and
    # the 0o666 mode lets the umask give the file the permissions a plain
    # open() would.
    for _ in range(100):
        tmp = path.with_name(f".{path.stem}.{secrets.token_hex(4)}.tmp{path.suffix}")
        try:
            os.close(os.open(tmp, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
            return tmp
        except FileExistsError:
            continue
        except OSError as err:
            # Name the file the caller asked for, not the hidden temporary one.
            out = type(err)(f"cannot write {path}: {(err.strerror or str(err)).lower()}")
            out.errno = err.errno
            raise out from None
    raise FileExistsError(f"could not create a temporary file beside {path}")


def _fsync_file(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_folder(folder: Path) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return  # a folder that cannot be opened cannot be synced either; the rename stands
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems refuse fsync on a folder
    finally:
        os.close(fd)


def _discard(path: Path) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


@contextlib.contextmanager
def atomic_path(path):
    """Yields a temporary path beside `path` (same suffix) for a writer that
    takes a path; when the block ends normally the file written there is
    fsynced and renamed onto `path`. If the block raises, it is removed and
    `path` is left as it was."""
    path = Path(path)
    tmp = _temporary(path)
    try:
        yield tmp
        _fsync_file(tmp)
        os.replace(tmp, path)
    except BaseException:
        _discard(tmp)
        raise
    fsync_folder(path.parent)


@contextlib.contextmanager
def atomic_write(path, mode: str = "w", **open_kwargs):
    """Yields a file opened on a temporary name beside `path` (mode "w" or
    "wb"); when the block ends normally the file is fsynced and renamed onto
    `path`. If the block raises, the temporary file is removed and `path` is
    left as it was."""
    if mode not in ("w", "wb"):
        raise ValueError(f"atomic_write mode must be 'w' or 'wb', got {mode!r}")
    path = Path(path)
    tmp = _temporary(path)
    try:
        with open(tmp, mode, **open_kwargs) as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, path)
    except BaseException:
        _discard(tmp)
        raise
    fsync_folder(path.parent)


class _FileSet:
    """The files of one `atomic_files` block, each on a temporary name."""

    def __init__(self, folder: Path):
        self.folder = folder
        self._pending: dict[str, Path] = {}

    def path(self, name: str) -> Path:
        """A temporary path that becomes `folder/name` when the block ends;
        for writers that take a path rather than a file."""
        if Path(name).name != name:
            raise ValueError(f"file name {name!r} must not contain a folder")
        if name in self._pending:
            raise ValueError(f"{name!r} is written twice in one set of files")
        tmp = _temporary(self.folder / name)
        self._pending[name] = tmp
        return tmp

    def open(self, name: str, mode: str = "w", **open_kwargs):
        """A file opened on a temporary path for `folder/name`."""
        if mode not in ("w", "wb"):
            raise ValueError(f"mode must be 'w' or 'wb', got {mode!r}")
        return open(self.path(name), mode, **open_kwargs)

    @property
    def names(self) -> list:
        return list(self._pending)


@contextlib.contextmanager
def atomic_files(folder, stale: str | re.Pattern | None = None):
    """Writes a set of files into `folder` (created if missing). Each file
    is written under a temporary name; when the block ends normally all are
    fsynced and renamed into place, then every file matching `stale` (a
    glob pattern, or a compiled regular expression that must match the
    whole name) that this block did not write is removed (so a shorter
    series replaces a longer one without leaving old frames behind). If the
    block raises, every temporary file is removed and the folder is left as
    it was (removed again, if this block made it)."""
    folder = Path(folder)
    made = []  # the folders made here, innermost first
    here = folder
    while not here.exists() and here.parent != here:
        made.append(here)
        here = here.parent
    folder.mkdir(parents=True, exist_ok=True)
    files = _FileSet(folder)
    try:
        yield files
        for tmp in files._pending.values():
            _fsync_file(tmp)
    except BaseException:
        for tmp in files._pending.values():
            _discard(tmp)
        for f in made:  # a failed write leaves no empty folder behind
            try:
                f.rmdir()
            except OSError:
                break
        raise
    for name, tmp in files._pending.items():
        os.replace(tmp, folder / name)
    if stale is not None:
        keep = set(files._pending)
        if isinstance(stale, re.Pattern):
            old_files = [p for p in folder.iterdir() if stale.fullmatch(p.name)]
        else:
            old_files = list(folder.glob(stale))
        for old in old_files:
            if old.name not in keep and old.is_file():
                _discard(old)
    fsync_folder(folder)
