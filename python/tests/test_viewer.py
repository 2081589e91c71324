"""The browser viewer: the page it writes, the server, bad input, and the page
itself in Debian's chromium (viewer/test/browser-checks.mjs)."""
import base64
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

import numpy as np
import pytest

import velmara as vm
from velmara.viewer import browser as viewer

ROOT = Path(__file__).resolve().parents[2]


def velmara(*args, **kw):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return subprocess.run([sys.executable, "-m", "velmara", *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120, **kw)


@pytest.fixture(scope="module")
def membrane():
    """The demo's driven membrane, in a box."""
    model = vm.lattice((21, 21), spacing=0.08, mass=0.004, stiffness=60.0, rest_length=0.07,
                       pin="edges")
    centre = vm.lattice_node((21, 21), 10, 10)
    model = model.drive(vm.Driver(node=centre, amplitude=(0, 0, 0.1), frequency=6.0,
                                  phase=-math.pi / 2, cycles=4))
    return vm.simulate(model, dt=5e-4, steps=6000, save_every=20, gravity=(0, 0, -9.81),
                       damping=0.0008, box=1.0, progress=False)


def page_parts(path):
    text = Path(path).read_text(encoding="utf-8")
    meta = json.loads(re.search(r'<script type="application/json" id="velmara-meta">(.*?)</script>',
                                text, re.S).group(1))
    blocks = {}
    for name, k, data in re.findall(
            r'<script type="application/octet-stream" id="velmara-(\w+)-(\d+)">(.*?)</script>',
            text, re.S):
        assert int(k) == len(blocks.setdefault(name, []))
        blocks[name].append(base64.b64decode(data))
    return text, meta, {name: b"".join(pieces) for name, pieces in blocks.items()}


def test_page_embeds_float32_frames_and_three(tmp_path, membrane):
    run = vm.save_npz(membrane, tmp_path / "membrane.npz")
    out = velmara("view", run, "--colour", "strain")
    assert out.returncode == 0, out.stderr
    assert f"wrote {tmp_path / 'membrane.html'} (441 particles, 300 frames" in out.stdout
    text, meta, blocks = page_parts(tmp_path / "membrane.html")
    assert (meta["n"], meta["m"], meta["frames"], meta["colour"]) == (441, 840, 300, "strain")
    assert meta["box"] == 1.0 and meta["up"] == [0, 0, 1] and meta["nonFinite"] == []
    assert meta["counts"] == {"pinned": 80, "partial": 0, "driven": 1}
    assert meta["times"] == membrane.times.tolist()
    positions = np.frombuffer(blocks["positions"], "<f4").reshape(300, 441, 3)
    assert np.array_equal(positions, membrane.positions.astype(np.float32))
    # Speeds at the frames' own times, not the leapfrog's half a step before.
    speed = np.frombuffer(blocks["speed"], "<f4").reshape(300, 441)
    v = membrane.frame_velocities()
    assert np.array_equal(speed, np.sqrt((v * v).sum(axis=2)).astype(np.float32))
    assert not np.array_equal(v, membrane.velocities)
    assert np.array_equal(np.frombuffer(blocks["springs"], "<i4").reshape(-1, 2),
                          membrane.model.springs)
    strain = meta["ranges"]["strain"]
    lengths = membrane.model.spring_lengths(membrane.positions)
    assert strain[1] == -strain[0] == np.abs(lengths / 0.07 - 1).max()
    # Offline: three.js is inline and nothing is fetched.
    assert "three.js 0.187.0" in text and "The MIT License" in text
    assert not re.search(r"<(script|link|img)[^>]+(src|href)=\"(?!data:)", text)


def test_run_streamed_to_hdf5_is_read_from_its_file(tmp_path, monkeypatch, membrane):
    streamed = vm.simulate(membrane.model, dt=5e-4, steps=6000, save_every=20,
                           gravity=(0, 0, -9.81), damping=0.0008, box=1.0, progress=False,
                           out=tmp_path / "membrane.h5", chunk_frames=64)
    streamed.close()
    # Chunked, a driven run may differ from one call in the last bit: compare
    # with what the file holds.
    run = vm.open_run(tmp_path / "membrane.h5")
    p, v = np.asarray(run.positions), run.frame_velocities()
    run.close()
    out = velmara("view", tmp_path / "membrane.h5", "--stride", "2")
    assert out.returncode == 0, out.stderr
    _, meta, blocks = page_parts(tmp_path / "membrane.html")
    assert (meta["n"], meta["frames"], meta["box"]) == (441, 150, 1.0)
    assert meta["times"] == membrane.times[::2].tolist()
    positions = np.frombuffer(blocks["positions"], "<f4").reshape(150, 441, 3)
    assert np.array_equal(positions, p[::2].astype(np.float32))
    speed = np.frombuffer(blocks["speed"], "<f4").reshape(150, 441)
    assert np.array_equal(speed, np.sqrt((v[::2] * v[::2]).sum(axis=2)).astype(np.float32))
    # Served, a chunk is read from the file when asked for.
    monkeypatch.setattr(viewer, "_CHUNK_BYTES", 441 * 16 * 7)
    server = viewer.ViewerServer(tmp_path / "membrane.h5")
    try:
        body = server.chunk(21)
        assert np.array_equal(np.frombuffer(body[:7 * 441 * 12], "<f4").reshape(7, 441, 3),
                              p[147:154].astype(np.float32))
    finally:
        server._httpd.server_close()
        server._t.close()


def test_stride_keeps_every_kth_frame(tmp_path, membrane):
    page = vm.view(membrane, tmp_path / "s.html", stride=7)
    _, meta, blocks = page_parts(page)
    assert (meta["frames"], meta["stride"], page.frames) == (43, 7, 43)
    assert meta["times"] == membrane.times[::7].tolist()
    positions = np.frombuffer(blocks["positions"], "<f4").reshape(43, 441, 3)
    assert np.array_equal(positions, membrane.positions[::7].astype(np.float32))


def test_embedded_size_limit_names_stride_and_serve(tmp_path, membrane):
    # 300 frames of 441 particles are 2,116,800 bytes of frame data.
    with pytest.raises(ValueError) as err:
        vm.view(membrane, tmp_path / "big.html", max_mb=1.0)
    message = str(err.value)
    assert "300 frames of 441 particles are 2 MiB" in message and "--serve" in message
    stride = int(re.search(r"--stride (\d+)", message).group(1))
    assert stride == 3   # 100 frames fit in 1 MiB; a stride of 2 leaves 150
    vm.view(membrane, tmp_path / "fits.html", max_mb=1.0, stride=stride)
    with pytest.raises(ValueError):
        vm.view(membrane, tmp_path / "big.html", max_mb=1.0, stride=stride - 1)
    assert not (tmp_path / "big.html").exists()


def test_view_result_in_python(tmp_path, monkeypatch, membrane):
    page = vm.view(membrane)
    try:
        assert page.path.suffix == ".html" and os.fspath(page) == str(page.path)
        inline = page._repr_html_()
        assert inline.startswith("<iframe srcdoc=") and "velmara-meta" in inline
        assert "<script" not in inline   # escaped into the attribute
    finally:
        page.path.unlink()
    # A page too large to inline is linked, also when named relative to here.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(viewer.ViewerPage, "INLINE_LIMIT", 1000)
    link = vm.view(membrane, "rel.html")._repr_html_()
    assert link.startswith(f'<a href="{(tmp_path / "rel.html").as_uri()}"')
    with pytest.raises(ValueError, match="colour must be one of speed, displacement, strain"):
        vm.view(membrane, tmp_path / "x.html", colour="pressure")
    with pytest.raises(ValueError, match="colour 'contacts' needs particles with radii"):
        vm.view(membrane, tmp_path / "x.html", colour="contacts")
    with pytest.raises(ValueError, match="stride must be"):
        vm.view(membrane, tmp_path / "x.html", stride=0)
    with pytest.raises(TypeError, match="run must be a velmara Result"):
        vm.view(42)
    run = vm.save_npz(membrane, tmp_path / "m.npz")
    with pytest.raises(ValueError, match="would overwrite the run it shows"):
        vm.view(run, run)
    assert vm.load_npz(run).frames == 300


def test_missing_bundle_names_the_build_script(tmp_path, monkeypatch, membrane):
    monkeypatch.setattr(viewer, "_BUNDLE", "not-built.js")
    with pytest.raises(RuntimeError, match="bash scripts/build-viewer.sh"):
        vm.view(membrane, tmp_path / "m.html")
    assert not list(tmp_path.iterdir())


def _not_ours(path):
    path.write_text("x y z\n1 2 3\n")


def _other_npz(path):
    with open(path, "wb") as f:
        np.savez(f, a=np.zeros(3))


def _truncated(path, run):
    data = Path(run).read_bytes()
    path.write_bytes(data[:len(data) // 2])


def _bad_crc(path, run):
    # Flip one byte inside the compressed state: the zip's checksum catches it.
    data = bytearray(Path(run).read_bytes())
    with zipfile.ZipFile(run) as z:
        info = z.getinfo("state.npy")
    data[info.header_offset + 30 + len(info.filename) + 200] ^= 0xFF
    path.write_bytes(bytes(data))


def _rewritten(path, run, **arrays):
    """The run's .npz with some members replaced by these arrays, or by raw
    bytes (a crafted header)."""
    import io
    with zipfile.ZipFile(run) as z, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for name in z.namelist():
            key = name.removesuffix(".npy")
            if key not in arrays:
                out.writestr(name, z.read(name))
            elif isinstance(arrays[key], bytes):
                out.writestr(name, arrays[key])
            else:
                buffer = io.BytesIO()
                np.lib.format.write_array(buffer, np.asarray(arrays[key]))
                out.writestr(name, buffer.getvalue())


def _huge_header(path, run):
    # 43.7 TiB declared by a header of a few bytes.
    import io
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buffer, {"descr": "<f8", "fortran_order": False, "shape": (6, 10**11, 10)})
    _rewritten(path, run, state=buffer.getvalue() + bytes(800))


def _large_and_damaged(path, run):
    # More frame data than --max-mb 1 allows, and a damaged state: the size,
    # read from the headers, is refused before the state would be unpacked.
    data = bytearray(Path(run).read_bytes())
    with zipfile.ZipFile(run) as z:
        info = z.getinfo("state.npy")
    data[info.header_offset + 30 + len(info.filename) + info.compress_size // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="truncated or damaged"):
        vm.load_npz(path)


def _drivers_disagree(path, run):
    with np.load(run) as z:
        phase = z["driver_phase"]
    _rewritten(path, run, driver_phase=np.concatenate([phase, phase]))


def _state_of_other_particles(path, run):
    with np.load(run) as z:
        state = z["state"]
    _rewritten(path, run, state=state[:, :, :-1])


def _evil_settings(path, run):
    with np.load(run) as z:
        settings = json.loads(str(z["settings"]))
    _rewritten(path, run, settings=np.array(json.dumps({**settings, "evil": 1})))


_CRAFTED = (_huge_header, _large_and_damaged, _drivers_disagree, _state_of_other_particles,
            _evil_settings)


@pytest.mark.parametrize("make, message", [
    (_huge_header, "the 'state' array declares shape (6, 100000000000, 10) of float64 "
                   "(43.7 TiB) but holds 800 bytes"),
    (_large_and_damaged, "300 frames of 441 particles are 2 MiB of frame data, more than the 1 "
                         "MiB a page embeds"),
    (_drivers_disagree, "the 'driver_phase' array holds 2 drivers where 'driver_node' holds 1"),
    (_state_of_other_particles, "the 'state' array holds 440 particles where 'positions0' "
                                "holds 441"),
    (_evil_settings, "settings must be an object with the keys box, damping, dt, gravity"),
    (_not_ours, "not a file velmara writes; the viewer reads runs saved with velmara.save_npz "
                "(.npz) or streamed to HDF5"),
    (_other_npz, "a .npz file, but not a velmara run (no 'state' array)"),
    (_truncated, "the file is truncated or damaged"),
    (_bad_crc, "truncated or damaged"),
    (lambda p: p.write_bytes(b""), "an empty file"),
    (lambda p: p.write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(100)), "HDF5 cannot open it"),
    (lambda p: p.mkdir(), "a folder, not a run file"),
    (lambda p: None, "no such file"),
])
def test_bad_run_file_is_named(tmp_path, membrane, make, message):
    run = vm.save_npz(membrane, tmp_path / "good.npz")
    bad = tmp_path / "bad.npz"
    make(bad, run) if make in (_truncated, _bad_crc, *_CRAFTED) else make(bad)
    limit = ("--max-mb", "1") if make is _large_and_damaged else ()
    out = velmara("view", bad, "-o", tmp_path / "bad.html", *limit)
    assert out.returncode == 1
    assert out.stderr.count("\n") == 1, out.stderr
    assert out.stderr.startswith(f"velmara: {bad}: ") and message in out.stderr, out.stderr
    assert "Traceback" not in out.stderr
    assert not (tmp_path / "bad.html").exists()
    if make in _CRAFTED and make is not _large_and_damaged:
        with pytest.raises(ValueError) as refused:   # the same line from load_npz
            vm.load_npz(bad)
        assert str(refused.value).startswith(f"{bad}: ") and message in str(refused.value)


def _with_nan(result):
    state = result.state.copy()
    state[:, 6, 3] = np.nan            # one particle lost in frame 6
    state[0:3, 8, :] = np.inf          # every position of frame 8
    state[4, 9, 0] = np.nan            # a velocity only, in frame 9
    return vm.Result(result.model, state, result.times, result.settings)


@pytest.fixture(scope="module")
def chain_nan():
    model = vm.chain(10, spacing=0.1, mass=0.05, stiffness=200.0, pin="first")
    return _with_nan(vm.simulate(model, dt=1e-3, steps=1200, save_every=100,
                                 gravity=(0, -9.81, 0), progress=False))


def test_non_finite_frames_are_listed_not_refused(tmp_path, chain_nan):
    _, meta, _ = page_parts(vm.view(chain_nan, tmp_path / "nan.html"))
    assert meta["nonFinite"] == [6, 8, 9]
    assert meta["up"] == [0, 1, 0]        # against gravity
    assert meta["box"] is None            # no walls
    assert all(math.isfinite(x) for pair in meta["bounds"] for x in pair)


def test_server_serves_page_and_chunks(monkeypatch, membrane):
    monkeypatch.setattr(viewer, "_CHUNK_BYTES", 441 * 16 * 7)   # 7 frames a chunk
    server = viewer.ViewerServer(membrane)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        page = urllib.request.urlopen(server.url, timeout=10).read().decode()
        meta = json.loads(re.search(r'id="velmara-meta">(.*?)</script>', page, re.S).group(1))
        assert meta["serve"]["chunk"] == 7 and 'id="velmara-positions-0"' not in page
        body = urllib.request.urlopen(server.url + "frames/21.bin", timeout=10).read()
        pos = np.frombuffer(body[:7 * 441 * 12], "<f4").reshape(7, 441, 3)
        assert np.array_equal(pos, membrane.positions[147:154].astype(np.float32))
        assert len(body) == 7 * 441 * 16
        last = urllib.request.urlopen(server.url + "frames/42.bin", timeout=10).read()
        assert len(last) == 6 * 441 * 16     # frames 294..299
        for path in ("frames/43.bin", "frames/x.bin", "etc/passwd"):
            with pytest.raises(urllib.error.HTTPError) as err:
                urllib.request.urlopen(server.url + path, timeout=10)
            assert err.value.code == 404
        # A page of another site that reaches this port through its own name.
        request = urllib.request.Request(server.url, headers={"Host": "evil.example:80"})
        with pytest.raises(urllib.error.HTTPError) as err:
            urllib.request.urlopen(request, timeout=10)
        assert err.value.code == 403
    finally:
        server.shutdown()
        thread.join(10)


def test_port_in_use_is_named(membrane):
    import socket
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(OSError, match=f"cannot serve on 127.0.0.1 port {port}: "
                                          "Address already in use; --port 0 picks a free one"):
            viewer.ViewerServer(membrane, port=port)


class _Serving:
    """A ViewerServer on 127.0.0.1 in a thread, stopped however the block ends."""

    def __init__(self, run):
        self.server = viewer.ViewerServer(run)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self.server

    def __exit__(self, *exc):
        self.server.shutdown()
        self.thread.join(10)


def _reply(port, request: bytes, seconds=10.0) -> str:
    """The first line the server answers `request` with ("" for a close
    without a reply)."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
    return data.split(b"\r\n")[0].decode()


def _get(port, path):
    return f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def _port_given(value):
    def act(tmp_path, run, monkeypatch):
        return velmara("view", run, "--serve", "--port", value).stderr
    return act


def _file_changed(tmp_path, run, monkeypatch):
    with _Serving(run) as server:
        before = urllib.request.urlopen(server.url + "frames/0.bin", timeout=10).status
        with np.load(run) as z:
            arrays = dict(z)
        arrays["state"] = arrays["state"][:, :100]   # the run, shortened
        arrays["times"] = arrays["times"][:100]
        np.savez_compressed(run, **arrays)
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(server.url + "frames/0.bin", timeout=10)
    assert before == 200
    return f"{refused.value.code} {refused.value.read().decode()}"


def _h5_shrunk(tmp_path, run, monkeypatch):
    # A streamed run cut short under the server: read on, it gives zeros.
    pytest.importorskip("h5py")
    r = vm.load_npz(run)
    s = r.settings
    h5 = tmp_path / "m.h5"
    vm.simulate(r.model, dt=s.dt, steps=s.steps, save_every=s.save_every, gravity=s.gravity,
                damping=s.damping, box=s.box, progress=False, out=h5)
    with _Serving(h5) as server:
        os.truncate(h5, h5.stat().st_size // 2)
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(server.url + "frames/0.bin", timeout=10)
    return f"{refused.value.code} {refused.value.read().decode()}"


def _idle_request(tmp_path, run, monkeypatch):
    monkeypatch.setattr(viewer, "_REQUEST_SECONDS", 0.5)
    with _Serving(run) as server:
        # Half a request, never finished: the server closes it, unanswered.
        return _reply(server.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1", seconds=30)


def _too_many_connections(tmp_path, run, monkeypatch):
    import socket
    monkeypatch.setattr(viewer, "_CONNECTIONS", 2)
    with _Serving(run) as server:
        held = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(2)]
        try:
            for s in held:
                s.sendall(b"GET / HTTP/1.1\r\n")   # and nothing more
            # Connections are taken in the order they came: these two hold
            # both places when the third is counted.
            return _reply(server.port, _get(server.port, "/"))
        finally:
            for s in held:
                s.close()


def _no_chunk_slot(tmp_path, run, monkeypatch):
    monkeypatch.setattr(viewer, "_CHUNKS_IN_FLIGHT", 0)   # every slot taken
    monkeypatch.setattr(viewer, "_REQUEST_SECONDS", 0.2)
    with _Serving(run) as server:
        return _reply(server.port, _get(server.port, "/frames/0.bin"))


@pytest.mark.parametrize("act, expected", [
    (_port_given("70000"), "velmara: --port must be 0..65535 (0 picks a free one), got 70000\n"),
    (_port_given("-1"), "velmara: --port must be 0..65535 (0 picks a free one), got -1\n"),
    (_file_changed, "409 {run}: the run file changed (or went) since the server opened it; "
                    "start the server again to show it as it is now\n"),
    (_h5_shrunk, "409 {h5}: the run file changed (or went) since the server opened it; "
                 "start the server again to show it as it is now\n"),
    (_idle_request, ""),
    (_too_many_connections, "HTTP/1.0 503 Service Unavailable"),
    (_no_chunk_slot, "HTTP/1.0 503 Service Unavailable"),
])
def test_server_is_bounded(tmp_path, monkeypatch, membrane, act, expected):
    run = vm.save_npz(membrane, tmp_path / "m.npz")
    assert act(tmp_path, run, monkeypatch) == expected.format(run=run, h5=tmp_path / "m.h5")


def test_serve_command_prints_url_and_stops_on_ctrl_c(tmp_path, membrane):
    run = vm.save_npz(membrane, tmp_path / "m.npz")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    proc = subprocess.Popen([sys.executable, "-m", "velmara", "view", str(run), "--serve"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        url = re.search(r"on (http://127\.0\.0\.1:\d+/) \(Ctrl-C to stop\)", line).group(1)
        assert "velmara-meta" in urllib.request.urlopen(url, timeout=10).read().decode()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        assert proc.stdout.read().strip() == "stopped"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def _strain_run(stretch=2.0):
    """Three springs side by side in the z = 0 plane: at rest, stretched to
    `stretch` times its rest length, and compressed to half."""
    p = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 2, 0], [1, 2, 0]]
    model = vm.Model(p, springs=[[0, 1], [2, 3], [4, 5]], stiffness=1e-9,
                     rest_length=[1.0, 1.0 / stretch, 2.0])
    return vm.simulate(model, dt=1e-3, steps=3, progress=False)


@pytest.mark.parametrize("stretch, scale", [
    (2.0, [-1.0, 1.0]),          # symmetric about zero
    (1.5, [-0.5, 0.5]),          # the half-length spring sets it
    (3.38, [-1.0, 2.38]),        # never below -1, a spring of zero length
])
def test_strain_scale_holds_only_possible_strains(tmp_path, stretch, scale):
    _, meta, _ = page_parts(vm.view(_strain_run(stretch), tmp_path / "s.html", colour="strain"))
    assert meta["ranges"]["strain"] == pytest.approx(scale, abs=1e-7)


@pytest.mark.parametrize("stride, text", [(1, None), (2, "every 2nd of 300"),
                                          (3, "every 3rd of 300"), (4, "every 4th of 300"),
                                          (11, "every 11th of 300"), (21, "every 21st of 300"),
                                          (112, "every 112th of 300")])
def test_summary_names_the_stride_in_words(tmp_path, membrane, stride, text):
    _, meta, _ = page_parts(vm.view(membrane, tmp_path / "s.html", stride=stride))
    assert (f"frames ({text})" in meta["summary"]) if text else "every" not in meta["summary"]


def test_in_browser(tmp_path, monkeypatch, membrane, chain_nan):
    node = shutil.which("node")
    assert node, "node is missing: bash scripts/ensure-deps.sh installs it"
    assert (ROOT / "viewer/node_modules/puppeteer-core").is_dir(), \
        "viewer/node_modules is missing: run bash scripts/build-viewer.sh"
    n = membrane.n
    # A particle that moves between frames 149, 150 and 151: its position
    # tells which frame's data is drawn.
    p = membrane.positions
    probe = int(np.argmax(np.minimum(np.abs(p[150] - p[149]).max(axis=1),
                                     np.abs(p[151] - p[150]).max(axis=1))))
    # The membrane's positions in 33 blocks, as a large run's are (48 MiB each).
    monkeypatch.setattr(viewer, "_BLOCK_BYTES", 12 * 4096)
    membrane_page = vm.view(membrane, tmp_path / "membrane.html")
    monkeypatch.undo()
    assert membrane_page.path.read_text(encoding="utf-8").count('id="velmara-positions-') == 33
    cases = {
        "membrane": {"url": membrane_page.path.as_uri(),
                     "n": n, "m": 840, "frames": 300, "frame": 150,
                     "time": float(membrane.times[150]), "timeText": "t = 1.500 \u00b7 frame 150 / 299",
                     "probe": probe,
                     "probeAt": membrane.positions[150, probe].astype(np.float32).tolist()},
        "strain": {"url": vm.view(_strain_run(), tmp_path / "strain.html", colour="strain").path.as_uri(),
                   "rest": [0.5, 0, 0], "stretched": [0.5, 1, 0], "compressed": [0.5, 2, 0]},
        "strainWide": {"url": vm.view(_strain_run(3.38), tmp_path / "wide.html",
                                      colour="strain").path.as_uri(),
                       "rest": [0.5, 0, 0], "stretched": [0.5, 1, 0], "compressed": [0.5, 2, 0]},
        "address": {"url": membrane_page.path.as_uri(), "frames": 300,
                    "timeText": "t = 1.500 \u00b7 frame 150 / 299",
                    "strideUrl": vm.view(membrane, tmp_path / "every7.html", stride=7).path.as_uri()},
        "nonFinite": {"url": vm.view(chain_nan, tmp_path / "nan.html").path.as_uri(), "n": 10,
                      "nonFiniteFrames": 3, "partialFrame": 6, "partialHidden": 1, "emptyFrame": 8},
    }
    # Two balls of radii 0.05 and 0.15, at rest side by side.
    balls = vm.Model([[-0.5, 0, 0], [0.5, 0, 0]], radius=[0.05, 0.15])
    cases["radii"] = {"url": vm.view(vm.simulate(balls, dt=0.1, steps=2, progress=False),
                                     tmp_path / "balls.html").path.as_uri(),
                      "balls": [[[-0.5, 0, 0], 0.05], [[0.5, 0, 0], 0.15]]}
    # A lone ball and two that touch, coloured by contacts.
    three = vm.Model([[-0.5, 0, 0], [0.3, 0, 0], [0.45, 0, 0]], radius=0.1)
    cases["contacts"] = {"url": vm.view(vm.simulate(three, dt=0.1, steps=2, progress=False),
                                        tmp_path / "three.html", colour="contacts").path.as_uri(),
                         "lone": [-0.5, 0, 0], "pair": [[0.3, 0, 0], [0.45, 0, 0]],
                         "plainUrl": cases["strain"]["url"]}
    monkeypatch.setattr(viewer, "_CHUNK_BYTES", n * 16 * 7)
    server = viewer.ViewerServer(membrane)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    cases["served"] = {"url": server.url, "n": n, "frame": 150, "time": float(membrane.times[150]),
                       "probe": probe,
                       "probeAt": membrane.positions[150, probe].astype(np.float32).tolist()}
    cases["noWebgl"] = {"url": cases["strain"]["url"]}
    (tmp_path / "cases.json").write_text(json.dumps(cases))
    # The checks bound themselves (150 s) and close the browser however they end;
    # past 200 s node gets SIGTERM, on which puppeteer kills the browser it started.
    proc = subprocess.Popen([node, "test/browser-checks.mjs", str(tmp_path / "cases.json")],
                            cwd=ROOT / "viewer", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        out, err = proc.communicate(timeout=200)
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
        server.shutdown()
        thread.join(10)
    print(out, err)
    assert proc.returncode == 0, out + err
    assert out.count("ok - ") == len(cases)
