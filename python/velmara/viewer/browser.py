"""Trajectories in the browser: one self-contained HTML page, or a local server.

    page = vm.view(result, "membrane.html")   # open it in any browser, offline
    python3 -m velmara view membrane.npz      # the same from a saved run
    python3 -m velmara view big.npz --serve   # frames fetched on demand

The page draws with WebGL through three.js, which the build bundles into the
package's data (scripts/build-viewer.sh); the page inlines it, so the file
needs no network. Frame data goes in as base64 of little-endian float32.

A source format is one reader: a function from a path to a `_Trajectory`,
registered in `_READERS` under the bytes its files start with.
"""
from __future__ import annotations

import base64
import concurrent.futures
import enum
import html
import http.server
import json
import math
import os
import re
import sys
import tempfile
import threading
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

from ..simulation import _outputs
from ..files._atomic import atomic_write

__all__ = ["view", "ViewerPage", "ViewerServer", "read_trajectory", "COLOURS", "MAX_EMBED_MB"]

COLOURS = ("speed", "displacement", "strain", "contacts")
# Frame data an embedded page takes (float32 positions and speeds). Above
# this a page gets slow to open and heavy to send: use a stride or the server.
MAX_EMBED_MB = 256.0
# Frames per served chunk aim at this many bytes.
_CHUNK_BYTES = 4 << 20
# The served page keeps at most this much frame data in memory.
_CACHE_BYTES = 512 << 20
# Frames per pass when scanning a trajectory for its ranges.
_SCAN_BYTES = 32 << 20

_ASSETS = Path(__file__).with_name("assets")
_BUNDLE = "three.bundle.js"


@dataclass
class _Trajectory:
    """What the page needs of a run, whatever file it came from.

    `block(start, stop, step)` gives positions and velocities of those frames,
    each (k, n, 3), read only when asked for, so a reader may leave the frames
    on disk.
    """

    name: str
    n: int
    times: np.ndarray          # (frames,) of every frame in the source
    positions0: np.ndarray     # (n, 3) initial positions
    springs: np.ndarray        # (m, 2) particle indices
    rest_length: np.ndarray    # (m,)
    pinned: np.ndarray         # (n, 3) booleans
    driven: np.ndarray         # indices of driven particles
    box: float                 # half-width, inf for no walls
    gravity: tuple | None
    integrator: str
    dt: float
    block: Callable[[int, int, int], tuple]
    close: Callable[[], None] = lambda: None   # lets go of the source file
    where: str = ""            # the source file, to name in a refusal
    radius: np.ndarray | None = None   # (n,) contact radii, drawn to scale; None: none
    periodic: str = ""         # the periodic axes, where contacts reach across the faces
    exclude_springs: bool = False   # the run's contacts leave a spring's ends out

    @property
    def frames(self) -> int:
        return len(self.times)


def _from_result(result, name: str) -> _Trajectory:
    from ..simulation.result import Result
    m = result.model
    s = result.settings

    def block(a, b, step):
        # Speeds at each frame's own time: a leapfrog run's recorded velocities
        # are half a step old and get the rest of their kick, a block at a time,
        # so frames left in a file are read only as far as asked for.
        pos = np.asarray(result.positions[a:b:step], dtype=float)
        vel = np.asarray(result.velocities[a:b:step], dtype=float)
        state = np.concatenate([pos.transpose(2, 0, 1), vel.transpose(2, 0, 1)])
        return pos, Result(m, state, result.times[a:b:step], s).frame_velocities()

    return _Trajectory(
        name=name, n=result.n, times=np.asarray(result.times, dtype=float),
        positions0=m.positions, springs=m.springs, rest_length=m.rest_length, pinned=m.pinned,
        driven=np.array([d.node for d in m.drivers], dtype=np.int64), box=float(s.box),
        gravity=s.gravity, integrator=s.integrator, dt=float(s.dt), block=block,
        close=getattr(result, "close", lambda: None), **_touch(m, s))


def _touch(model, settings) -> dict:
    """What the page needs to draw a run's contacts: the model's radii, when
    it has any, the periodic axes, and whether a spring's ends touch."""
    c = settings.contacts
    return dict(radius=model.radius if model.radius.any() else None,
                periodic=settings.periodic,
                exclude_springs=bool(c is not None and c.exclude_springs))


_NPZ_KEYS = ("state", "times", "positions0", "springs", "rest_length", "pinned", "settings")


def _read_npz(path: Path) -> _Trajectory:
    """A run written by `save_npz`. Its headers are checked and its small
    arrays read here; the state only when frames are first asked for, so a
    run too large to show is refused (by its size, known from the headers)
    before it is unpacked."""
    from ..files.formats import open_npz
    from ..simulation.result import Result
    try:
        with zipfile.ZipFile(path) as z:
            names = {Path(k).stem for k in z.namelist()}
    except (zipfile.BadZipFile, EOFError, OSError) as err:
        raise ValueError(f"{path}: the file is truncated or damaged ({err})") from None
    missing = [k for k in _NPZ_KEYS if k not in names]
    if missing:
        raise ValueError(f"{path}: a .npz file, but not a velmara run (no {missing[0]!r} array); "
                         "write runs with velmara.save_npz")
    model, times, settings, _, read_state = open_npz(path)
    loaded = []

    def block(a, b, step):
        if not loaded:
            loaded.append(_from_result(Result(model, read_state(), times, settings), path.stem))
        return loaded[0].block(a, b, step)

    return _Trajectory(
        name=path.stem, n=model.n, times=np.asarray(times, dtype=float),
        positions0=model.positions, springs=model.springs, rest_length=model.rest_length,
        pinned=model.pinned, driven=np.array([d.node for d in model.drivers], dtype=np.int64),
        box=float(settings.box), gravity=settings.gravity, integrator=settings.integrator,
        dt=float(settings.dt), block=block, close=loaded.clear, **_touch(model, settings))


def _read_h5md(path: Path) -> _Trajectory:
    """A run streamed to HDF5 (`simulate(out=...)`); its frames stay in the
    file and are read a block at a time."""
    from ..long_runs.h5md import open_run
    try:
        result = open_run(path)
    except ImportError as err:
        raise ValueError(f"{path}: {err}") from None
    return _from_result(result, path.stem)


# First bytes of a file -> its reader.
_READERS = {
    b"PK\x03\x04": _read_npz,
    b"\x89HDF\r\n\x1a\n": _read_h5md,
}


def read_trajectory(path) -> _Trajectory:
    """Reads a run from any file format the viewer knows, by its first bytes."""
    path = Path(path)
    if path.is_dir():
        raise ValueError(f"{path}: a folder, not a run file")
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except FileNotFoundError:
        raise ValueError(f"{path}: no such file") from None
    for magic, reader in _READERS.items():
        if head.startswith(magic):
            t = reader(path)
            t.where = str(path)
            return t
    what = "an empty file" if not head else "not a file velmara writes"
    raise ValueError(f"{path}: {what}; the viewer reads runs saved with velmara.save_npz (.npz) "
                     "or streamed to HDF5 (simulate(out=...), .h5)")


@dataclass
class _Scan:
    bounds: list
    ranges: dict
    non_finite: list


def _scan(t: _Trajectory, frames: np.ndarray) -> _Scan:
    """One pass over the shown frames: the extent, the colour ranges and the
    frames holding NaN or infinite values."""
    lo = np.full(3, np.inf)
    hi = np.full(3, -np.inf)
    speed_max = disp_max = strain_max = 0.0
    non_finite = []
    a, b = t.springs[:, 0], t.springs[:, 1]
    rest = t.rest_length
    has_rest = rest > 0
    per = max(1, _SCAN_BYTES // max(1, t.n * 48))
    stride = int(frames[1] - frames[0]) if len(frames) > 1 else 1
    with np.errstate(invalid="ignore", over="ignore"):
        for k0 in range(0, len(frames), per):
            k1 = min(len(frames), k0 + per)
            pos, vel = t.block(int(frames[k0]), int(frames[k1 - 1]) + 1, stride)
            pos = np.asarray(pos, dtype=float)
            vel = np.asarray(vel, dtype=float)
            ok = np.isfinite(pos).all(axis=2)               # (k, n)
            bad = ~(ok.all(axis=1) & np.isfinite(vel).all(axis=(1, 2)))
            non_finite.extend(int(k0 + i) for i in np.flatnonzero(bad))
            if ok.any():
                p = pos[ok]
                lo = np.minimum(lo, p.min(axis=0))
                hi = np.maximum(hi, p.max(axis=0))
                d = p - np.broadcast_to(t.positions0, pos.shape)[ok]
                disp_max = max(disp_max, float(np.sqrt((d * d).sum(axis=1)).max()))
            v = np.sqrt((vel * vel).sum(axis=2))
            v = v[ok & np.isfinite(v)]
            if v.size:
                speed_max = max(speed_max, float(v.max()))
            if len(rest) and has_rest.any():
                d = pos[:, b] - pos[:, a]
                length = np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2])
                strain = np.abs((length[:, has_rest] - rest[has_rest]) / rest[has_rest])
                strain = strain[np.isfinite(strain)]
                if strain.size:
                    strain_max = max(strain_max, float(strain.max()))
    if not np.isfinite(lo).all():   # no finite position anywhere: frame the start
        lo, hi = t.positions0.min(axis=0), t.positions0.max(axis=0)
    return _Scan(bounds=[lo.tolist(), hi.tolist()],
                 ranges={"speed": [0.0, speed_max or 1.0], "contacts": [0.0, 4.0],
                         "displacement": [0.0, disp_max or 1.0],
                         "strain": _strain_range(strain_max)},
                 non_finite=non_finite)


def _strain_range(largest: float) -> list:
    """The strain colour scale: symmetric about zero up to the largest strain
    of any spring, but never below -1, a spring of zero length, which is as
    short as a spring gets; past that the scale would show colours no spring
    can have."""
    top = largest or 1.0
    return [-min(top, 1.0), top]


def _ordinal(k: int) -> str:
    """1st, 2nd, 3rd, 4th, ..., 11th, 12th, 13th, ..., 21st, 22nd, ..."""
    suffix = "th" if k % 100 in (11, 12, 13) else {1: "st", 2: "nd", 3: "rd"}.get(k % 10, "th")
    return f"{k}{suffix}"


def _frame_arrays(t: _Trajectory, frames: np.ndarray) -> tuple:
    """float32 positions (k, n, 3) and speeds (k, n) of consecutive shown frames."""
    stride = int(frames[1] - frames[0]) if len(frames) > 1 else 1
    pos, vel = t.block(int(frames[0]), int(frames[-1]) + 1, stride)
    vel = np.asarray(vel, dtype=float)
    with np.errstate(invalid="ignore", over="ignore"):
        speed = np.sqrt((vel * vel).sum(axis=2))
    return np.ascontiguousarray(pos, dtype="<f4"), np.ascontiguousarray(speed, dtype="<f4")


def _frame_bytes(t: _Trajectory, frames: np.ndarray) -> tuple:
    pos, speed = _frame_arrays(t, frames)
    return pos.tobytes(), speed.tobytes()


class _Kind(enum.IntEnum):
    """How the page marks a particle: one byte each in the page's "kind"
    block, whose numbers the point shader in assets/page.js reads."""

    FREE = 0
    PINNED = 1      # on every axis
    PARTIAL = 2     # pinned on some axes
    DRIVEN = 3


def _kinds(t: _Trajectory) -> np.ndarray:
    """Each particle's _Kind; a driven particle is marked driven, pinned or not."""
    kind = np.full(t.n, _Kind.FREE, dtype=np.uint8)
    some = t.pinned.any(axis=1)
    kind[some] = _Kind.PARTIAL
    kind[t.pinned.all(axis=1)] = _Kind.PINNED
    kind[t.driven] = _Kind.DRIVEN
    return kind


def _up(gravity) -> list:
    """The axis drawn upwards: against gravity's largest component, else z."""
    up = [0, 0, 1]
    if gravity is not None and any(gravity):
        g = np.asarray(gravity, dtype=float)
        axis = int(np.argmax(np.abs(g)))
        up = [0, 0, 0]
        up[axis] = -1 if g[axis] > 0 else 1
    return up


def _radius(t: _Trajectory, bounds: list) -> float:
    """The size particles are drawn at: their median contact radius when
    they have radii, else a fraction of the springs' length or the extent."""
    if t.radius is not None:
        return float(np.median(t.radius))
    rest = t.rest_length[t.rest_length > 0]
    if rest.size:
        return 0.22 * float(np.median(rest))
    extent = float(np.linalg.norm(np.subtract(bounds[1], bounds[0])))
    if extent > 0:
        return 0.12 * extent / max(1.0, t.n ** (1 / 3))
    return 0.05


def _selection(t: _Trajectory, stride: int) -> np.ndarray:
    if isinstance(stride, bool) or not isinstance(stride, (int, np.integer)) or stride < 1:
        raise ValueError(f"stride must be a whole number of frames, at least 1; got {stride!r}")
    if t.n == 0:
        raise ValueError(f"{t.name}: the run has no particles to show")
    if t.frames == 0:
        raise ValueError(f"{t.name}: the run has no frames to show")
    return np.arange(0, t.frames, int(stride))


def _meta(t: _Trajectory, frames: np.ndarray, colour: str, title: str | None, serve=None) -> dict:
    if colour not in COLOURS:
        raise ValueError(f"colour must be one of {', '.join(COLOURS)}; got {colour!r}")
    if colour == "contacts" and t.radius is None:
        raise ValueError(f"{t.where or t.name}: colour 'contacts' needs particles with radii, "
                         "and every particle of this run has radius 0")
    scan = _scan(t, frames)
    times = t.times[frames]
    kind = _kinds(t)
    box = t.box if math.isfinite(t.box) else None
    m = len(t.springs)
    stride = int(frames[1] - frames[0]) if len(frames) > 1 else 1
    summary = (f"{t.n} particles, {m} springs, {len(frames)} frames"
               + (f" (every {_ordinal(stride)} of {t.frames})" if stride > 1 else "")
               + f", t = {times[0]:g} to {times[-1]:g}; {t.integrator}, dt = {t.dt:g}"
               + (f", box \u00b1{box:g}" if box is not None else ", no walls"))
    return {
        "version": 1, "title": title or t.name, "summary": summary, "n": t.n, "m": m,
        "frames": len(frames), "firstFrame": int(frames[0]), "stride": stride,
        "times": [float(x) for x in times], "box": box, "up": _up(t.gravity),
        "bounds": scan.bounds, "ranges": scan.ranges, "nonFinite": scan.non_finite,
        "radius": _radius(t, scan.bounds), "colour": colour, "radii": t.radius is not None,
        "touch": {"periodic": t.periodic, "box": box, "excludeSprings": t.exclude_springs}
        if t.radius is not None else None,
        "counts": {"pinned": int((kind == _Kind.PINNED).sum()),
                   "partial": int((kind == _Kind.PARTIAL).sum()),
                   "driven": int((kind == _Kind.DRIVEN).sum())},
        "serve": serve,
    }


def _bundle() -> str:
    path = _ASSETS / _BUNDLE
    if not path.is_file():
        raise RuntimeError(f"the viewer's three.js bundle is missing ({path}); build it with "
                           "`bash scripts/build-viewer.sh` (needs Node.js and npm)")
    return path.read_text(encoding="utf-8")


def _script_text(text: str) -> str:
    # Inside <script>, only "</script" (any case) and "<!--" can end or derail it.
    return re.sub(r"</(script)", r"<\\/\1", text, flags=re.IGNORECASE).replace("<!--", "<\\!--")


# Bytes per inline block: a browser's strings stop short of 2**29 characters or
# so, and each block's text is let go once decoded, so a large array goes in as
# several blocks of at most this much (a multiple of 3, 4 and 12).
_BLOCK_BYTES = 48 << 20


def _block(name: str, data: bytes, out) -> None:
    """Writes `data` as base64 in blocks velmara-NAME-0, -1, ... (at least one)."""
    for k, start in enumerate(range(0, max(len(data), 1), _BLOCK_BYTES)):
        out(f'<script type="application/octet-stream" id="velmara-{name}-{k}">')
        piece = data[start:start + _BLOCK_BYTES]
        step = 3 << 20   # a multiple of 3: the pieces' base64 joins into one
        for i in range(0, len(piece), step):
            out(base64.b64encode(piece[i:i + step]).decode("ascii"))
        out("</script>\n")


def _write_page(meta: dict, t: _Trajectory, frames, out) -> None:
    """Writes the page, piece by piece, through `out(text)`."""
    template = (_ASSETS / "page.html").read_text(encoding="utf-8")
    meta_text = json.dumps(meta, allow_nan=False, separators=(",", ":"))
    parts = {
        "TITLE": html.escape(meta["title"]),
        "STYLE": (_ASSETS / "page.css").read_text(encoding="utf-8"),
        "META": meta_text.replace("<", "\\u003c"),
        "THREE": _script_text(_bundle()),
        "APP": _script_text((_ASSETS / "page.js").read_text(encoding="utf-8")),
    }
    pieces = re.split(r"@(TITLE|STYLE|META|BLOCKS|THREE|APP)@", template)
    for k, piece in enumerate(pieces):
        if k % 2 == 0:
            out(piece)
        elif piece != "BLOCKS":
            out(parts[piece])
        else:
            _block("initial", np.ascontiguousarray(t.positions0, dtype="<f4").tobytes(), out)
            _block("springs", np.ascontiguousarray(t.springs, dtype="<i4").tobytes(), out)
            _block("rest", np.ascontiguousarray(t.rest_length, dtype="<f4").tobytes(), out)
            _block("kind", _kinds(t).tobytes(), out)
            if t.radius is not None:
                _block("radius", np.ascontiguousarray(t.radius, dtype="<f4").tobytes(), out)
            if frames is not None:
                pos, speed = _frame_bytes(t, frames)
                _block("positions", pos, out)
                _block("speed", speed, out)


def _check_size(t: _Trajectory, frames: np.ndarray, max_mb: float) -> None:
    limit = max_mb * 2**20
    size = len(frames) * t.n * 16
    if size <= limit:
        return
    per_frame = t.n * 16
    fit = int(limit // per_frame)
    stride = int(frames[1] - frames[0]) if len(frames) > 1 else 1
    hint = ("use --serve (or velmara.viewer.ViewerServer) to fetch frames on demand"
            if fit < 1 else
            f"keep fewer frames with --stride {stride * -(-len(frames) // fit)} (stride=), "
            "or use --serve to fetch frames on demand")
    raise ValueError(f"{t.where or t.name}: {len(frames)} frames of {t.n} particles are "
                     f"{size / 2**20:.0f} MiB of frame data, more than the {max_mb:g} MiB a "
                     f"page embeds (--max-mb); {hint}")


class ViewerPage(os.PathLike):
    """A written viewer page. In a notebook it shows inline."""

    # Pages above this are linked, not inlined, in a notebook.
    INLINE_LIMIT = 64 << 20

    def __init__(self, path: Path, frames: int, n: int):
        self.path, self.frames, self.n = path, frames, n

    def __fspath__(self) -> str:
        return str(self.path)

    def __str__(self) -> str:
        return str(self.path)

    def __repr__(self) -> str:
        return f"ViewerPage({str(self.path)!r}, {self.frames} frames of {self.n} particles)"

    def _repr_html_(self) -> str:
        size = self.path.stat().st_size
        if size > self.INLINE_LIMIT:
            return (f'<a href="{html.escape(self.path.resolve().as_uri())}" target="_blank">'
                    f'{html.escape(self.path.name)}</a> ({size / 2**20:.0f} MiB: open it in a tab)')
        doc = html.escape(self.path.read_text(encoding="utf-8"), quote=True)
        return (f'<iframe srcdoc="{doc}" style="width: 100%; height: 560px; border: 0" '
                f'title="{html.escape(self.path.name)}"></iframe>')


def _source(run, title):
    from ..simulation.result import Result
    if isinstance(run, Result):
        return _from_result(run, title or "velmara run")
    if isinstance(run, (str, os.PathLike)):
        return read_trajectory(run)
    raise TypeError(f"run must be a velmara Result or the path of a saved run, "
                    f"got {type(run).__name__}")


def view(run, path=None, *, stride: int = 1, colour: str = "speed", title: str | None = None,
         max_mb: float = MAX_EMBED_MB) -> ViewerPage:
    """Writes a self-contained HTML page that plays `run` (a Result, or the
    path of a saved run) and returns it; in a notebook it shows inline.

    path: where to write (default: the run file's name with .html, or a new
    temporary file for a Result). stride: keep every stride-th frame.
    colour: "speed", "displacement" or "strain", the colouring it opens with.
    max_mb: the most frame data (float32) the page may embed; larger runs
    need a stride or `ViewerServer`.
    """
    t = _source(run, title)
    try:
        return _view(t, run, path, stride, colour, title, max_mb)
    finally:
        if isinstance(run, (str, os.PathLike)):
            t.close()


def _view(t, run, path, stride, colour, title, max_mb) -> ViewerPage:
    frames = _selection(t, stride)
    _check_size(t, frames, max_mb)
    meta = _meta(t, frames, colour, title)
    if path is None:
        if isinstance(run, (str, os.PathLike)):
            path = Path(run).with_suffix(".html")
        else:
            fd, name = tempfile.mkstemp(prefix="velmara-view-", suffix=".html")
            os.close(fd)
            path = name
    path = Path(path)
    if isinstance(run, (str, os.PathLike)) and path.resolve() == Path(run).resolve():
        raise ValueError(f"{path}: the page would overwrite the run it shows; name another file")
    # The page is the viewer's own view of a run, made again at will: an
    # existing page is replaced, but a folder or a special file in its place
    # is refused by name.
    _outputs.file(path, overwrite=True, create=True)
    path.parent.mkdir(parents=True, exist_ok=True)
    with atomic_write(path, "w", encoding="utf-8") as out:
        _write_page(meta, t, frames, out.write)
    return ViewerPage(path, len(frames), t.n)


# What the server gives each client: a request must arrive, and each reply's
# piece be taken, within this many seconds, or the connection is closed.
_REQUEST_SECONDS = 10.0
# Connections served at once; one more is answered 503 and closed at once.
_CONNECTIONS = 32
# Chunk replies being read or sent at once: the bytes in flight are at most
# this many chunks (and their float64 block while they are made).
_CHUNKS_IN_FLIGHT = 2


class _ChangedError(Exception):
    pass


def _stamp(path: Path) -> tuple:
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


class _BoundedServer(http.server.ThreadingHTTPServer):
    """A thread per connection, but no more than `_CONNECTIONS` of them."""

    daemon_threads = True

    def __init__(self, address, handler):
        self._slots = threading.BoundedSemaphore(_CONNECTIONS)
        super().__init__(address, handler)

    def process_request(self, request, client_address):
        if not self._slots.acquire(blocking=False):
            body = b"too many connections; try again\n"
            try:
                request.settimeout(1.0)
                request.sendall(b"HTTP/1.0 503 Service Unavailable\r\n"
                                b"Content-Type: text/plain\r\nContent-Length: "
                                + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n"
                                + body)
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def handle_error(self, request, client_address):
        # A client that goes away or stalls past the timeout ends only its
        # own connection; the server says nothing of it.
        error = sys.exc_info()[1]
        if not isinstance(error, OSError):
            print(f"velmara: viewer server: {type(error).__name__}: {error}", file=sys.stderr)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()


class ViewerServer:
    """Serves the viewer page for a run on 127.0.0.1, its frames fetched in
    chunks as the page needs them. `serve_forever()` until `shutdown()`
    (from another thread) or Ctrl-C; `url` is the page's address.

    What any page in the browser can ask of it is bounded: each request has
    `_REQUEST_SECONDS` to arrive and to be taken, at most `_CONNECTIONS` are
    served at once and `_CHUNKS_IN_FLIGHT` chunks made or sent at once. A
    run file that changes while it is served is refused (409), not read as
    whatever it now holds.
    """

    def __init__(self, run, *, port: int = 0, stride: int = 1, colour: str = "speed",
                 title: str | None = None):
        if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError(f"port must be a whole number 0..65535 (0 picks a free one), "
                             f"got {port!r}")
        self._owns_source = isinstance(run, (str, os.PathLike))
        self._path = Path(run) if self._owns_source else None
        stamp = _stamp(self._path) if self._owns_source and self._path.is_file() else None
        t = self._t = _source(run, title)
        self._stamp = stamp
        self._changed_said = False
        self._sending = threading.BoundedSemaphore(_CHUNKS_IN_FLIGHT)
        self._maker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="velmara-chunks")
        self._frames = frames = _selection(t, stride)
        chunk = max(1, _CHUNK_BYTES // (t.n * 16))
        self._chunk = chunk
        meta = _meta(t, frames, colour, title,
                     serve={"chunk": chunk, "url": "frames/", "cacheBytes": _CACHE_BYTES})
        pieces = []
        _write_page(meta, t, None, pieces.append)
        self._page = "".join(pieces).encode("utf-8")
        self._lock = threading.Lock()   # readers need not be thread-safe
        try:
            self._httpd = _BoundedServer(("127.0.0.1", port), self._handler())
        except OSError as err:
            if self._owns_source:
                t.close()
            refused = OSError(f"cannot serve on 127.0.0.1 port {port}: {err.strerror}; "
                              "--port 0 picks a free one")
            refused.errno = err.errno
            raise refused from None
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"

    def chunk(self, c: int) -> bytes | None:
        """Positions then speeds (float32) of chunk c's frames, or None."""
        parts = self._chunk_parts(c)
        return None if parts is None else b"".join(parts)

    def _chunk_parts(self, c: int):
        """Chunk c as two memoryviews, positions and speeds, sent as they
        are (no joined copy); None past the end. Raises _ChangedError if the
        run file is no longer the one the page was made from."""
        frames = self._frames[c * self._chunk:(c + 1) * self._chunk]
        if c < 0 or not len(frames):
            return None
        # Chunks are made one at a time by one thread: its memory for the
        # float64 blocks is reused from chunk to chunk, where a block made in
        # each connection's thread would leave memory behind in each thread's
        # own allocator arena.
        pos, speed = self._maker.submit(self._make_chunk, frames).result()
        return memoryview(pos).cast("B"), memoryview(speed).cast("B")

    def _make_chunk(self, frames):
        with self._lock:
            self._check_unchanged()
            pos, speed = _frame_arrays(self._t, frames)
            # A file rewritten while this chunk was read: what was read may be
            # part of either, or zeros past a shortened end.
            self._check_unchanged()
        return pos, speed

    def _check_unchanged(self):
        if self._stamp is None:
            return
        try:
            same = _stamp(self._path) == self._stamp
        except OSError:
            same = False
        if not same:
            message = (f"{self._path}: the run file changed (or went) since the server "
                       f"opened it; start the server again to show it as it is now")
            if not self._changed_said:
                self._changed_said = True
                print(f"velmara: {message}", file=sys.stderr, flush=True)
            raise _ChangedError(message)

    def _handler(self):
        server = self
        hosts = set()

        class Handler(http.server.BaseHTTPRequestHandler):
            # The socket's timeout: a request that does not arrive, or a reply
            # that is not taken, in this time ends its connection.
            timeout = _REQUEST_SECONDS

            def do_GET(self):
                if not hosts:
                    hosts.update({f"127.0.0.1:{server.port}", f"localhost:{server.port}"})
                # Refuse pages of other sites that reach this port by a DNS name.
                if self.headers.get("Host") not in hosts:
                    return self._send(403, b"forbidden host\n", "text/plain")
                if self.path in ("/", "/index.html"):
                    return self._send(200, server._page, "text/html; charset=utf-8")
                found = re.fullmatch(r"/frames/(\d{1,9})\.bin", self.path)
                if not found:
                    return self._send(404, b"not found\n", "text/plain")
                if not server._sending.acquire(timeout=_REQUEST_SECONDS):
                    return self._send(503, b"busy; try again\n", "text/plain")
                try:
                    try:
                        parts = server._chunk_parts(int(found.group(1)))
                    except _ChangedError as err:
                        return self._send(409, f"{err}\n".encode(), "text/plain")
                    except (OSError, ValueError) as err:
                        # A damaged block of the file: this chunk fails, the server goes on.
                        message = f"{server._t.where or server._t.name}: frames of chunk " \
                                  f"{found.group(1)} cannot be read ({err})"
                        print(f"velmara: {message}", file=sys.stderr, flush=True)
                        return self._send(500, f"{message}\n".encode(), "text/plain")
                    if parts is None:
                        return self._send(404, b"not found\n", "text/plain")
                    self._send(200, parts, "application/octet-stream")
                finally:
                    server._sending.release()

            def _send(self, status, body, kind):
                parts = body if isinstance(body, tuple) else (body,)
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(sum(len(b) for b in parts)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                for part in parts:
                    self.wfile.write(part)

            def log_message(self, *args):
                pass

        return Handler

    def serve_forever(self) -> None:
        try:
            self._httpd.serve_forever()
        finally:
            self._httpd.server_close()
            self._maker.shutdown(wait=True)
            if self._owns_source:
                self._t.close()

    def shutdown(self) -> None:
        self._httpd.shutdown()


def add_command(sub) -> None:
    """The `view` subcommand of python3 -m velmara."""
    p = sub.add_parser("view", help="open a saved run in the browser viewer (an HTML page)")
    p.add_argument("run", help="a run saved as .npz (velmara.save_npz, demo, run) or streamed to "
                               "HDF5 (.h5)")
    p.add_argument("-o", "--out", metavar="PAGE.html", help="the HTML file to write (default: RUN with .html)")
    p.add_argument("--stride", type=int, default=1, metavar="K", help="keep every K-th frame (default 1)")
    p.add_argument("--colour", "--color", choices=COLOURS, default="speed",
                   help="the colouring the page opens with (default speed)")
    p.add_argument("--title", help="the page's title (default: the file's name)")
    p.add_argument("--max-mb", type=float, default=MAX_EMBED_MB, metavar="MIB",
                   help=f"most frame data a page embeds, in MiB (default {MAX_EMBED_MB:g})")
    p.add_argument("--serve", action="store_true",
                   help="serve the page on 127.0.0.1 and fetch frames on demand, until Ctrl-C")
    p.add_argument("--port", type=int, default=0, metavar="N", help="port for --serve (default: a free one)")


def command(args) -> int:
    try:
        if args.serve and not 0 <= args.port <= 65535:
            raise ValueError(f"--port must be 0..65535 (0 picks a free one), got {args.port}")
        if args.serve:
            server = ViewerServer(args.run, port=args.port, stride=args.stride,
                                  colour=args.colour, title=args.title)
        else:
            page = view(args.run, args.out, stride=args.stride, colour=args.colour,
                        title=args.title, max_mb=args.max_mb)
    except (OSError, ValueError, TypeError, RuntimeError) as err:
        print(f"velmara: {err}", file=sys.stderr)
        return 1
    if not args.serve:
        size = page.path.stat().st_size
        print(f"wrote {page.path} ({page.n} particles, {page.frames} frames, "
              f"{size / 2**20:.1f} MiB); open it in a browser")
        return 0
    print(f"serving {args.run} on {server.url} (Ctrl-C to stop)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        print("stopped", flush=True)
    return 0
