"""Pictures of a result with matplotlib: snapshots, energies, animations.

Figures are made without pyplot, so these work on machines with no display
and from several threads; pass `fig` (from `plt.figure()`, say) to draw into
a figure of your own. Figures are laid out by matplotlib's constrained
layout, so labels and colour bars stay inside the figure at any size.

The library is unit-free: its numbers mean whatever consistent units the
model was given in. `units=` only labels the axes: None (no units), "SI"
(s, m, J), or a dict with any of "time", "length" and "energy" (say
{"time": "ms", "length": "mm", "energy": "uJ"}).
"""
from __future__ import annotations

import textwrap
from pathlib import Path

import numpy as np

from . import _check, _outputs
from ._atomic import atomic_path
from .result import Result

__all__ = ["plot_frames", "plot_energy", "plot_overview", "animate"]

_CMAP = "coolwarm"


_UNITS = {None: {"time": "", "length": "", "energy": ""},
          "SI": {"time": "s", "length": "m", "energy": "J"}}


def _units(units) -> dict:
    """Unit names for time, length and energy from a `units=` argument."""
    if isinstance(units, dict):
        unknown = set(units) - {"time", "length", "energy"}
        if unknown:
            raise ValueError(f"units has no quantity {sorted(unknown)[0]!r}; it names time, "
                             f"length and energy")
        for key, name in units.items():
            if not isinstance(name, str):
                raise TypeError(f"units[{key!r}] must be a str, got {name!r}")
        return {**_UNITS[None], **units}
    if units in _UNITS:
        return _UNITS[units]
    raise ValueError(f"units must be None, 'SI' or a dict of time, length and energy units, "
                     f"got {units!r}")


def _label(quantity: str, unit: str) -> str:
    return f"{quantity} ({unit})" if unit else quantity


def _time(t: float, unit: str) -> str:
    return f"t = {t:.4g}" + (f" {unit}" if unit else "")


def _figure(fig, size):
    if fig is None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        fig = Figure(figsize=size, dpi=110)
        FigureCanvasAgg(fig)
    # Constrained layout sizes the margins from the labels actually drawn,
    # whatever the figure's size and however wide the numbers are.
    fig.set_layout_engine("constrained")
    return fig


def _save(fig, path, overwrite=False):
    # An existing picture is replaced only when asked, as every output is.
    if path is not None:
        _outputs.file(path, overwrite=overwrite)
        with atomic_path(path) as tmp:
            fig.savefig(tmp)


def _pick_frames(result: Result, frames, what: str, count=4) -> list:
    """The chosen frames (negative numbers count from the end), or `count`
    spread over the run."""
    _check.has_frames(what, result.frames)
    if frames is None:
        frames = np.unique(np.linspace(0, result.frames - 1, min(count, result.frames)).round())
        return [int(f) for f in frames]
    return [int(f) for f in _check.frame_selection("frames", frames, result.frames)]


class _View:
    """Limits, colour scale and surface faces shared by every panel of a
    picture, so that the panels are comparable."""

    def __init__(self, result: Result, frames):
        m = result.model
        p = result.positions[frames] if frames else result.positions[:0]
        pts = np.concatenate([p.reshape(-1, 3), m.positions]) if m.n else np.zeros((1, 3))
        lo, hi = pts.min(axis=0), pts.max(axis=0)
        span = hi - lo
        # True proportions, except that a flat system keeps some depth, so
        # that its motion out of the plane has room.
        extent = np.maximum(span, 0.3 * span.max() if span.max() > 0 else 1.0)
        mid = (lo + hi) / 2
        self.limits = [(c - e / 2, c + e / 2) for c, e in zip(mid, extent * 1.02)]
        self.aspect = extent
        # Colour by height (z) relative to the start, symmetric about zero.
        dz = np.abs(p[..., 2] - m.positions[:, 2]).max() if p.size else 0.0
        self.zscale = dz if dz > 0 else 1.0
        self.faces = _sheet_faces(m)
        self.zoom = 1.0
        self.title_size = 10.0

    def fit_titles(self, fig, texts: list) -> None:
        """A title size at which the panels' titles, side by side across the
        figure (less the colour bar's share), do not run into each other."""
        from matplotlib.font_manager import FontProperties
        renderer = fig.canvas.get_renderer()
        widest = max(renderer.get_text_width_height_descent(t, FontProperties(size=10), False)[0]
                     for t in texts)
        room = 0.9 * (fig.bbox.width - fig.dpi) / len(texts)   # about an inch for the bar
        self.title_size = float(np.clip(10.0 * room / widest, 5.0, 10.0))


def _sheet_faces(model) -> np.ndarray:
    """Quadrilaterals of springs (a-b-c-d-a) in a system that starts flat in
    the xy plane, such as a square lattice: drawn as a shaded sheet. Empty for
    anything else, which is drawn as springs alone."""
    if model.n_springs < 4 or np.ptp(model.positions[:, 2]) != 0:
        return np.zeros((0, 4), dtype=int)
    neighbours = [set() for _ in range(model.n)]
    for a, b in model.springs:
        neighbours[a].add(int(b))
        neighbours[b].add(int(a))
    faces = set()
    for a in range(model.n):
        nb = sorted(neighbours[a])
        for i, b in enumerate(nb):
            for d in nb[i + 1:]:
                for c in neighbours[b] & neighbours[d]:
                    if c != a:
                        quad = (a, b, c, d)
                        # One entry per face whichever corner found it.
                        faces.add(_canonical(quad))
    return np.array(sorted(faces), dtype=int).reshape(-1, 4)


def _canonical(quad):
    k = quad.index(min(quad))
    q = quad[k:] + quad[:k]
    return q if q[1] < q[3] else (q[0], q[3], q[2], q[1])


def _draw(ax, result: Result, f: int, view: _View, cmap, units: dict, axes: bool = False):
    """Frame f in a 3D panel: its particles and springs, the panel's limits
    and, with `axes`, labelled x, y, z axes; titled with the frame's time."""
    _draw_system(ax, result, f, view, cmap)
    _frame(ax, view, units, axes)
    sheet = len(view.faces) > 0 and not axes
    ax.set_title(_time(result.times[f], units["time"]), fontsize=view.title_size,
                 y=0.92 if sheet else 1.0)


def _frame(ax, view: _View, units: dict, axes: bool):
    # Set after the artists are added, since adding them rescales the view.
    ax.set_xlim(*view.limits[0])
    ax.set_ylim(*view.limits[1])
    ax.set_zlim(*view.limits[2])
    ax.set_box_aspect(view.aspect, zoom=view.zoom * (1.0 if len(view.faces) and not axes
                                                      else 0.95))
    if axes:
        from matplotlib.ticker import MaxNLocator
        for name, extent in zip("xyz", view.aspect / view.aspect.max()):
            getattr(ax, f"set_{name}label")(_label(name, units["length"]), fontsize=9,
                                            labelpad=2)
            # A short axis gets fewer ticks, so that its labels do not run together.
            getattr(ax, f"{name}axis").set_major_locator(MaxNLocator(max(3, round(6 * extent))))
        ax.tick_params(labelsize=7, pad=0)
    else:
        ax.set_axis_off()


def _draw_system(ax, result: Result, f: int, view: _View, cmap):
    from matplotlib.colors import Normalize
    from mpl_toolkits.mplot3d.art3d import Line3DCollection, Poly3DCollection
    m = result.model
    p = result.positions[f]
    norm = Normalize(-view.zscale, view.zscale)
    dz = p[:, 2] - m.positions[:, 2]
    size = 5 if result.n > 100 or not len(view.faces) else 16
    if len(view.faces):
        quads = p[view.faces]
        colors = cmap(norm(dz[view.faces].mean(axis=1)))
        # Lambert shading from a light above and to the left gives the sheet
        # its relief.
        normal = np.cross(quads[:, 2] - quads[:, 0], quads[:, 3] - quads[:, 1])
        normal /= np.linalg.norm(normal, axis=1, keepdims=True) + 1e-300
        light = np.array([-0.4, -0.5, 0.77])
        shade = 0.55 + 0.45 * np.abs(normal @ light)
        colors[:, :3] *= shade[:, None]
        ax.add_collection3d(Poly3DCollection(quads, facecolors=colors,
                                             edgecolors=(0, 0, 0, 0.18), linewidths=0.3))
    elif m.n_springs:
        colors = cmap(norm(dz[m.springs].mean(axis=1)))
        ax.add_collection3d(Line3DCollection(p[m.springs], colors=colors, linewidths=1.2))
    free = ~m.pinned.all(axis=1)
    if not len(view.faces):
        ax.scatter(*p[free].T, c=dz[free], cmap=cmap, norm=norm, s=size, depthshade=False,
                   edgecolors="none")
    if (~free).any():
        ax.scatter(*p[~free].T, color="0.2", s=size, marker="s", depthshade=False)
    if m.drivers:
        # Drawn last and kept on top: the driven particle is the story.
        ax.computed_zorder = False
        nodes = m.driver_arrays["node"]
        ax.scatter(*p[nodes].T, color="#f2b705", s=110, marker="*", edgecolors="k",
                   linewidths=0.6, depthshade=False, zorder=10)


def _colorbar(fig, view: _View, cmap, units: dict, **where):
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize
    bar = fig.colorbar(ScalarMappable(Normalize(-view.zscale, view.zscale), cmap),
                       label=_label("height change", units["length"]), **where)
    bar.ax.tick_params(labelsize=8)
    return bar


def plot_frames(result: Result, frames=None, *, fig=None, path=None, elev=28, azim=-58,
                cmap=_CMAP, units=None, overwrite=False):
    """The system at chosen frames (four spread over the run by default),
    one 3D panel each, with its springs; particles and springs are coloured
    by height relative to the start (the colour bar), pinned particles drawn
    as grey squares and driven ones as stars. Saves to `path` when given;
    returns the figure."""
    import matplotlib
    u = _units(units)
    frames = _pick_frames(result, frames, "plot_frames")
    fig = _figure(fig, (3.4 * len(frames) + 0.9, 3.6))
    view = _View(result, frames)
    view.fit_titles(fig, [_time(result.times[f], u["time"]) for f in frames])
    cm = matplotlib.colormaps[cmap]
    axes = []
    for k, f in enumerate(frames):
        ax = fig.add_subplot(1, len(frames), k + 1, projection="3d")
        ax.view_init(elev=elev, azim=azim)
        _draw(ax, result, f, view, cm, u)
        axes.append(ax)
    _colorbar(fig, view, cm, u, ax=axes, shrink=0.7, aspect=25)
    _save(fig, path, overwrite)
    return fig


def plot_energy(result: Result, *, ax=None, fig=None, path=None, units=None,
                overwrite=False):
    """Kinetic, spring, gravity and total energy against time, with a dotted
    line where a finite driver stops."""
    u = _units(units)
    _check.has_frames("plot_energy", result.frames)
    if ax is None:
        fig = _figure(fig, (7, 3.4))
        ax = fig.add_subplot(1, 1, 1)
    e = result.energies()
    t = result.times
    ax.plot(t, e["kinetic"], label="kinetic", color="#d1495b", lw=1.4)
    ax.plot(t, e["spring"], label="spring", color="#00798c", lw=1.4)
    if result.settings.gravity is not None:
        ax.plot(t, e["gravity"], label="gravity", color="#edae49", lw=1.4)
    ax.plot(t, e["total"], label="total", color="#30343f", lw=2.0)
    arrays = result.model.driver_arrays
    for k in range(len(result.model.drivers)):
        fastest = np.abs(arrays["frequency"][k]).max()
        if arrays["finite"][k] and fastest > 0:
            stop = arrays["cycles"][k] / fastest
            if t[0] <= stop <= t[-1]:
                ax.axvline(stop, color="0.5", ls=":", lw=1)
                # Written on the side of the line that has room.
                right = stop > (t[0] + t[-1]) / 2
                ax.annotate("driver holds", (stop, 0), xycoords=("data", "axes fraction"),
                            xytext=(-4 if right else 4, 5), textcoords="offset points",
                            ha="right" if right else "left", fontsize=8, color="0.35")
    ax.set_xlabel(_label("time", u["time"]))
    ax.set_ylabel(_label("energy", u["energy"]))
    ax.grid(alpha=0.3)
    # One row of four where there is room for it, else two or one a row.
    width = ax.get_position().width * ax.figure.get_figwidth()
    ax.legend(fontsize=8, ncol=4 if width > 4.5 else 2 if width > 2.4 else 1, loc="best",
              frameon=False)
    ax.margins(x=0)
    _save(ax.figure, path, overwrite)
    return ax.figure


def plot_overview(result: Result, frames=None, *, title=None, path=None, fig=None,
                  elev=24, azim=-58, cmap=_CMAP, units=None, overwrite=False):
    """Snapshots at chosen frames above the energies of the whole run."""
    import matplotlib
    u = _units(units)
    frames = _pick_frames(result, frames, "plot_overview")
    fig = _figure(fig, (3.2 * len(frames) + 1.0, 6.4))
    fig.get_layout_engine().set(wspace=0.0, hspace=0.0)
    grid = fig.add_gridspec(2, len(frames), height_ratios=[1.45, 1])
    view = _View(result, frames)
    view.fit_titles(fig, [_time(result.times[f], u["time"]) for f in frames])
    cm = matplotlib.colormaps[cmap]
    panels = []
    for k, f in enumerate(frames):
        ax = fig.add_subplot(grid[0, k], projection="3d")
        ax.view_init(elev=elev, azim=azim)
        _draw(ax, result, f, view, cm, u)
        panels.append(ax)
    _colorbar(fig, view, cm, u, ax=panels, shrink=0.75, aspect=18, pad=0.01)
    ax = fig.add_subplot(grid[1, :])
    plot_energy(result, ax=ax, units=units)
    for f in frames:
        ax.axvline(result.times[f], color="0.82", lw=0.8, zorder=0)
    if title:
        # Broken into lines that fit the figure's width (at about 0.6 em a
        # character), so a long title is never cut at the sides.
        per_line = max(16, int(fig.get_figwidth() * 72 / (12 * 0.6)))
        fig.suptitle(textwrap.fill(str(title), per_line), fontsize=12)
    _save(fig, path, overwrite)
    return fig


def animate(result: Result, path, *, fps: int = 20, stride: int = 1, elev=28, azim=-58,
            cmap=_CMAP, units=None, overwrite=False) -> Path:
    """Writes the run as an animated GIF, every `stride`-th frame, each
    titled with its time, with x, y, z axes and the colour bar of the height
    change."""
    from matplotlib.animation import FuncAnimation, PillowWriter
    fps = _check.integer("fps", fps, minimum=1)
    _outputs.file(path, overwrite=overwrite)
    fig, update, frames = _animation(result, stride=stride, elev=elev, azim=azim, cmap=cmap,
                                     units=units)
    with atomic_path(path) as tmp:
        FuncAnimation(fig, update, frames=frames, blit=False).save(
            tmp, writer=PillowWriter(fps=fps))
    return Path(path)


def _animation(result: Result, *, stride=1, elev=28, azim=-58, cmap=_CMAP, units=None):
    """The animation's figure, the function that draws frame f into it, and
    the frames to draw."""
    import matplotlib
    u = _units(units)
    _check.has_frames("animate", result.frames)
    stride = _check.integer("stride", stride, minimum=1)
    frames = list(range(0, result.frames, stride))
    fig = _figure(None, (6.4, 4.8))
    ax = fig.add_subplot(1, 1, 1, projection="3d")
    view = _View(result, frames)
    cm = matplotlib.colormaps[cmap]

    ax.view_init(elev=elev, azim=azim)
    _draw(ax, result, frames[0], view, cm, u, axes=True)

    def update(f):
        # Only the system changes from frame to frame: the axes, their
        # ticks and labels stay, which also saves rebuilding them.
        for artist in list(ax.collections):
            artist.remove()
        _draw_system(ax, result, f, view, cm)
        _frame(ax, view, u, axes=True)
        ax.set_title(_time(result.times[f], u["time"]), fontsize=10)
        return ()

    _colorbar(fig, view, cm, u, ax=ax, shrink=0.6, aspect=20, pad=0.14)
    # Lay out once and keep it: the limits are the same in every frame, and
    # a layout that moved from frame to frame would make the picture jump.
    fig.draw_without_rendering()
    fig.set_layout_engine("none")
    return fig, update, frames
