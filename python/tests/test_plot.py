"""Pictures: nothing drawn outside the figure, units on the axes, the
animation's frames, and clear refusals."""
import io

import numpy as np
import pytest

import velmara as vm

plot = pytest.importorskip("velmara.plot")


def membrane(scale):
    # Energies scale with mass and stiffness: `scale` sets how wide the tick
    # labels are (1e-7 brings an offset label, 1e5 six-digit numbers).
    shape = (5, 5)
    m = vm.lattice(shape, spacing=0.25, mass=scale, stiffness=40.0 * scale, pin="edges")
    m = m.drive(vm.Driver(node=vm.lattice_node(shape, 2, 2), amplitude=(0, 0, 0.1),
                          frequency=2.0, phase=-np.pi / 2, cycles=1))
    return vm.simulate(m, dt=1e-3, steps=1200, save_every=20, gravity=(0, 0, -9.81), box=1.5,
                       progress=False)


def swinging_chain():
    # Released sideways from its pinned top, it swings in the x-z plane and
    # hits the floor of the box: drawn flat, in that plane.
    m = vm.chain(12, spacing=0.05, direction=(1, 0, 0), origin=(0, 0, -0.2), mass=0.01,
                 stiffness=50.0, pin="first")
    return vm.simulate(m, dt=1e-3, steps=1500, save_every=25, gravity=(0, 0, -9.81), box=0.6,
                       progress=False)


@pytest.fixture(scope="module")
def results():
    return {**{scale: membrane(scale) for scale in (1e-7, 1.0, 1e5)}, "chain": swinging_chain()}


def figure(size):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    fig = Figure(figsize=size, dpi=100)
    FigureCanvasAgg(fig)
    return fig


def drawn_text(fig, monkeypatch):
    """Every piece of text drawn when the figure is saved as it is laid out
    (no bbox_inches), with its extent in pixels when it was last drawn
    (saving may draw the figure more than once)."""
    from matplotlib.text import Text
    drawn, draw = {}, Text.draw

    def recording(self, renderer):
        draw(self, renderer)
        if self.get_visible() and self.get_text().strip():
            drawn[id(self)] = (self.get_text(), self.get_window_extent(renderer))

    with monkeypatch.context() as patch:
        patch.setattr(Text, "draw", recording)
        fig.savefig(io.BytesIO(), format="png")
    return list(drawn.values())


def outside(fig, drawn):
    w, h = fig.bbox.width, fig.bbox.height
    return [(text, [round(v) for v in box.extents]) for text, box in drawn
            if box.x0 < 0 or box.y0 < 0 or box.x1 > w or box.y1 > h]


UNITS = [None, "SI", {"time": "ms", "length": "mm", "energy": "kJ/mol"}]


@pytest.mark.parametrize("size", [(3.6, 3.2), (7, 3.4), (16, 7)])
@pytest.mark.parametrize("scale, units", [(1e-7, None), (1.0, "SI"), (1e5, UNITS[2]),
                                          ("chain", "SI")])
def test_no_label_is_cut_off(results, size, scale, units, monkeypatch):
    r = results[scale]
    unit = vm.plot._units(units)
    for draw in (plot.plot_energy, plot.plot_overview, plot.plot_frames):
        fig = figure(size)
        kwargs = {"title": "A long title for a small study " * 2} if draw is plot.plot_overview else {}
        draw(r, fig=fig, units=units, **kwargs)
        drawn = drawn_text(fig, monkeypatch)
        texts = [t.replace("\n", " ") for t, _ in drawn]   # a label may wrap
        if draw is not plot.plot_frames:
            assert vm.plot._label("energy", unit["energy"]) in texts
            assert vm.plot._label("time", unit["time"]) in texts
        if draw is not plot.plot_energy:
            assert vm.plot._label(plot.HEIGHT, unit["length"]) in texts
        assert outside(fig, drawn) == [], draw.__name__
        titles = sorted((box for text, box in drawn if text.startswith("t = ")),
                        key=lambda box: box.x0)
        assert all(a.x1 <= b.x0 for a, b in zip(titles, titles[1:])), "panel titles overlap"


@pytest.mark.parametrize("draw", ["plot_frames", "plot_overview"])
def test_snapshots_have_axes_with_units(results, draw):
    # A membrane: 3D panels with x, y, z axes. A chain in the x-z plane:
    # flat panels on equal scales, every particle and the floor in view.
    fig = getattr(plot, draw)(results[1.0], units="SI")
    panels = [ax for ax in fig.axes if ax.name == "3d"]
    assert len(panels) == 4
    assert [(ax.get_xlabel(), ax.get_ylabel(), ax.get_zlabel()) for ax in panels] == \
        [("x (m)", "y (m)", "z (m)")] * 4
    r = results["chain"]
    lowest = int(r.positions[:, :, 2].min(axis=1).argmin())   # nearest the floor
    frames = [0, 20, 40, lowest]
    fig = getattr(plot, draw)(r, frames, units={"length": "mm"})
    fig.canvas.draw()
    panels = [ax for ax in fig.axes if ax.get_title().startswith("t = ")]
    assert [ax.get_title() for ax in panels] == [f"t = {r.times[f]:.4g}" for f in frames]
    assert all(ax.name == "rectilinear" and ax.get_aspect() == 1.0 for ax in panels)
    assert [ax.get_xlabel() for ax in panels] == ["x (mm)"] * 4
    assert [ax.get_ylabel() for ax in panels] == ["z (mm)", "", "", ""]
    bar = [ax for ax in fig.axes if ax.get_ylabel().startswith("height")]
    assert [ax.get_ylabel() for ax in bar] == ["height change \u0394z (mm)"]
    for ax, f in zip(panels, frames):
        (x0, x1), (z0, z1) = ax.get_xlim(), ax.get_ylim()
        x, z = r.positions[f][:, 0], r.positions[f][:, 2]
        assert x0 <= x.min() and x.max() <= x1 and z0 <= z.min() and z.max() <= z1
        assert [line.get_ydata()[0] for line in ax.lines] == [-0.6]   # the floor
    # Panels of the whole figure's width: more than half of it is data.
    share = sum(ax.get_position().width for ax in panels)
    assert share > 0.55, share


def test_units_label_the_axes(results, monkeypatch):
    fig = plot.plot_energy(results[1.0], units="SI")
    texts = [t for t, _ in drawn_text(fig, monkeypatch)]
    assert "time (s)" in texts and "energy (J)" in texts
    fig = plot.plot_energy(results[1.0])
    texts = [t for t, _ in drawn_text(fig, monkeypatch)]
    assert "time" in texts and "energy" in texts
    for bad, error in [("cgs", ValueError), ({"mass": "kg"}, ValueError), ({"time": 1}, TypeError)]:
        with pytest.raises(error, match="units"):
            plot.plot_energy(results[1.0], units=bad)


def test_animation_shows_time_axes_and_colour_bar(results, tmp_path, monkeypatch):
    from PIL import Image
    r = results[1.0]
    fig, update, frames = vm.plot._animation(r, stride=20, units="SI")
    assert frames == [0, 20, 40]
    for f in frames:
        update(f)
        drawn = drawn_text(fig, monkeypatch)
        texts = [t for t, _ in drawn]
        assert f"t = {r.times[f]:.4g} s" in texts
        assert {"x (m)", "y (m)", "z (m)", "height change \u0394z (m)"} <= set(texts)
        assert outside(fig, drawn) == []
    path = plot.animate(r, tmp_path / "run.gif", stride=20)
    with Image.open(path) as gif:
        assert gif.n_frames == 3 and gif.format == "GIF"
    assert [p.name for p in tmp_path.iterdir()] == ["run.gif"]


def test_pictures_are_written(results, tmp_path):
    from PIL import Image
    r = results[1.0]
    plot.plot_frames(r, [0, 5, -1], path=tmp_path / "frames.png")
    plot.plot_energy(r, path=tmp_path / "energy.png")
    plot.plot_overview(r, path=tmp_path / "overview.png", title="membrane")
    for name in ("frames.png", "energy.png", "overview.png"):
        with Image.open(tmp_path / name) as image:
            assert image.format == "PNG" and image.width > 300
    assert len(list(tmp_path.iterdir())) == 3


def test_a_result_without_frames_is_refused(tmp_path):
    empty = vm.simulate(vm.chain(3), dt=0.1, steps=5, warmup=5, progress=False)
    assert empty.frames == 0
    for draw in (lambda: plot.plot_energy(empty), lambda: plot.plot_overview(empty),
                 lambda: plot.plot_frames(empty), lambda: plot.plot_frames(empty, [0]),
                 lambda: plot.animate(empty, tmp_path / "x.gif"),
                 lambda: vm.write_vtp(empty, tmp_path, frames=[0])):
        with pytest.raises(ValueError, match="the result has no frames"):
            draw()
    assert list(tmp_path.iterdir()) == []
