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

import math
import textwrap
from pathlib import Path

import numpy as np

from .simulation import _check, _outputs
from .files._atomic import atomic_path
from .simulation.result import Result

__all__ = ["plot_frames", "plot_energy", "plot_overview", "animate"]

_CMAP = "coolwarm"
# What the colours of a snapshot show: the change of each particle's z from
# the start (z is "up" in the library's examples, against gravity).
HEIGHT = "height change \u0394z"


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


def new_figure(fig, size):
    """`fig`, or a new figure of `size` inches drawn without pyplot; either
    way laid out by constrained layout. Every picture of the package starts
    here."""
    if fig is None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        fig = Figure(figsize=size, dpi=110)
        FigureCanvasAgg(fig)
    # Constrained layout sizes the margins from the labels actually drawn,
    # whatever the figure's size and however wide the numbers are.
    fig.set_layout_engine("constrained")
    return fig


def _compress(fig, view) -> None:
    """Flat panels keep their true shape: constrained layout then closes
    the gaps that the fixed aspect leaves around them."""
    if view.plane is not None:
        fig.set_layout_engine("constrained", compress=True)


def save_figure(fig, path, overwrite=False):
    """`fig` written to `path` (nothing when path is None), whole or not at
    all. An existing picture is replaced only when asked, as every output is."""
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
        self.limits = [(c - e / 2, c + e / 2) for c, e in zip(mid, extent * 1.04)]
        self.aspect = extent
        # Colour by height (z) relative to the start, symmetric about zero.
        dz = np.abs(p[..., 2] - m.positions[:, 2]).max() if p.size else 0.0
        self.zscale = dz if dz > 0 else 1.0
        self.faces = _sheet_faces(m)
        self.zoom = 1.0
        self.title_size = 10.0
        # A system that stays in a coordinate plane (a chain hanging and
        # swinging in x-z, say) is drawn flat, in that plane, on true axes:
        # a 3D view of a plane shows less and measures worse.
        # A system moving along one line is drawn in that line's plane with z
        # (or with x, for a vertical line).
        flat = [k for k in range(3) if span[k] == 0]
        if len(flat) == 1:
            self.plane = [k for k in range(3) if k != flat[0]]
        elif len(flat) == 2:
            moving = 3 - sum(flat)
            self.plane = sorted([moving, 2 if moving != 2 else 0])
        else:
            self.plane = None
        self.box = float(result.settings.box)

    def panel_shape(self) -> float:
        """Width over height of one panel's data."""
        if self.plane is None:
            return 1.0
        (a0, a1), (b0, b1) = (self.limits[k] for k in self.plane)
        return (a1 - a0) / (b1 - b0)

    def fit_titles(self, fig, texts: list) -> None:
        """A title size at which the panels' titles, side by side across the
        figure (less the colour bar's share), do not run into each other."""
        from matplotlib.font_manager import FontProperties
        renderer = fig.canvas.get_renderer()
        widest = max(renderer.get_text_width_height_descent(t, FontProperties(size=10), False)[0]
                     for t in texts)
        # About an inch for the bar, and half one for a flat panel's y axis.
        room = 0.9 * (fig.bbox.width - fig.dpi * (1.0 if self.plane is None else 1.6)) / len(texts)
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
    """Frame f in a panel, titled with the frame's time: a planar system's
    flat panel (always with its axes), else a 3D one with its particles and
    springs, the panel's limits and, with `axes`, labelled x, y, z axes."""
    if view.plane is not None and ax.name != "3d":
        _draw_plane(ax, result, f, view, cmap, units)
        ax.set_title(_time(result.times[f], units["time"]), fontsize=view.title_size)
        return
    _draw_system(ax, result, f, view, cmap)
    _frame(ax, view, units, axes)
    # A flat sheet leaves the top of its 3D box empty: the title comes down to it.
    sheet = len(view.faces) > 0 and view.aspect[2] < 0.5 * view.aspect.max()
    ax.set_title(_time(result.times[f], units["time"]), fontsize=view.title_size,
                 y=(0.86 if axes else 0.92) if sheet else 1.0)


def _frame(ax, view: _View, units: dict, axes: bool):
    # Set after the artists are added, since adding them rescales the view.
    ax.set_xlim(*view.limits[0])
    ax.set_ylim(*view.limits[1])
    ax.set_zlim(*view.limits[2])
    # With axes, the box leaves room in its panel for their ticks and labels,
    # which 3D axes draw outside the box.
    ax.set_box_aspect(view.aspect, zoom=view.zoom * (1.0 if len(view.faces) and not axes
                                                      else 0.86))
    if axes:
        from matplotlib.ticker import MaxNLocator
        for name, extent in zip("xyz", view.aspect / view.aspect.max()):
            getattr(ax, f"set_{name}label")(_label(name, units["length"]), fontsize=9,
                                            labelpad=2 if extent > 0.5 else -2)
            # A short axis gets fewer ticks, so that its labels do not run together.
            getattr(ax, f"{name}axis").set_major_locator(
                MaxNLocator(max(2, round(5 * extent)), min_n_ticks=2))
        ax.tick_params(labelsize=7, pad=0)
        # Side by side, a panel's background would hide its neighbour's ticks.
        ax.patch.set_visible(False)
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


def _draw_plane(ax, result: Result, f: int, view: _View, cmap, units: dict):
    """Frame f of a planar system in its plane, on equal axes with units:
    springs coloured by height change, pinned particles as grey squares,
    driven ones as stars, and the walls of the box where they are in view."""
    from matplotlib.collections import LineCollection
    from matplotlib.colors import Normalize
    m = result.model
    i, j = view.plane
    p = result.positions[f]
    q = p[:, [i, j]]
    norm = Normalize(-view.zscale, view.zscale)
    dz = p[:, 2] - m.positions[:, 2]
    if math.isfinite(view.box):
        (x0, x1), (y0, y1) = view.limits[i], view.limits[j]
        for wall in (-view.box, view.box):
            if x0 <= wall <= x1:
                ax.axvline(wall, color="0.55", lw=1.2, zorder=0)
            if y0 <= wall <= y1:
                ax.axhline(wall, color="0.55", lw=1.2, zorder=0)
    if m.n_springs:
        ax.add_collection(LineCollection(q[m.springs], colors=cmap(norm(dz[m.springs].mean(axis=1))),
                                         linewidths=1.4, zorder=1))
    free = ~m.pinned.all(axis=1)
    size = 6 if result.n > 100 else 14
    ax.scatter(*q[free].T, c=dz[free], cmap=cmap, norm=norm, s=size, edgecolors="none", zorder=2)
    if (~free).any():
        ax.scatter(*q[~free].T, color="0.2", s=size + 6, marker="s", zorder=3, clip_on=False)
    if m.drivers:
        nodes = m.driver_arrays["node"]
        ax.scatter(*q[nodes].T, color="#f2b705", s=110, marker="*", edgecolors="k",
                   linewidths=0.6, zorder=4, clip_on=False)
    ax.set_xlim(*view.limits[i])
    ax.set_ylim(*view.limits[j])
    ax.set_aspect("equal", adjustable="box")
    ax.set_xlabel(_label("xyz"[i], units["length"]), fontsize=9)
    if ax.get_subplotspec().is_first_col():
        ax.set_ylabel(_label("xyz"[j], units["length"]), fontsize=9)
    ax.tick_params(labelsize=8)
    ax.grid(alpha=0.25, lw=0.6)


def _panels(fig, cells, view: _View, elev, azim) -> list:
    """One axes per cell of a grid: flat ones sharing their scale for a
    planar system, else 3D ones seen from (elev, azim)."""
    axes = []
    for cell in cells:
        if view.plane is not None:
            share = axes[0] if axes else None
            ax = fig.add_subplot(cell, sharex=share, sharey=share)
            if not cell.is_first_col():
                ax.tick_params(labelleft=False)
        else:
            ax = fig.add_subplot(cell, projection="3d")
            ax.view_init(elev=elev, azim=azim)
        axes.append(ax)
    return axes


# Inches the titles, labels and ticks of one flat panel take around its data.
_PANEL_MARGIN = (0.45, 0.75)


def _room_for_axes(fig, cols: int) -> bool:
    """Whether 3D panels, `cols` across the figure, are wide enough for
    ticks and labels (about 1.8 inches); narrower ones show the system alone."""
    return (fig.get_figwidth() - 1.0) / cols >= 1.8


def _layout(view: _View, count: int, width=None) -> tuple:
    """Columns, rows and the (width, height) in inches of one panel's data
    for `count` panels: 3D panels side by side; flat ones at their true
    shape, in one row where they are not too small there or the figure is
    the caller's (`width` inches wide), else in as even rows as fit 14 inches."""
    if view.plane is None:
        return count, 1, (3.4, 3.4)
    shape = view.panel_shape()
    w = min(3.2 * shape, 6.0) if shape >= 1 else max(3.2 * shape, 1.2)
    room = (width - 1.3) if width else 14.0
    fit = room / count - _PANEL_MARGIN[0]
    if fit >= min(w, 2.4) or width:   # a figure of the caller's keeps its one row
        w = max(min(w, fit), 0.1)
        return count, 1, (w, w / shape)
    cols = int(np.clip(room // (w + _PANEL_MARGIN[0]), 1, count))
    rows = -(-count // cols)
    cols = -(-count // rows)
    return cols, rows, (w, w / shape)


def _panel_size(cols: int, rows: int, size: tuple) -> tuple:
    return (cols * (size[0] + _PANEL_MARGIN[0]) + 1.3, rows * (size[1] + _PANEL_MARGIN[1]))


def _colorbar(fig, view: _View, cmap, units: dict, **where):
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize
    label = _label(HEIGHT, units["length"])
    bar = fig.colorbar(ScalarMappable(Normalize(-view.zscale, view.zscale), cmap),
                       label=label, **where)
    bar.ax.tick_params(labelsize=8)
    if view.plane is not None:
        # Beside a low row of flat panels the bar is short: its label goes on
        # two lines when one would run past the figure.
        fig.draw_without_rendering()
        box = bar.ax.yaxis.label.get_window_extent()
        if box.y0 < 0 or box.y1 > fig.bbox.height:
            bar.set_label(label.replace(" \u0394", "\n\u0394"), size=8)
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
    view = _View(result, frames)
    cols, rows, size = _layout(view, len(frames), fig.get_figwidth() if fig else None)
    if fig is None and view.plane is None:
        fig = new_figure(fig, (3.4 * len(frames) + 0.9, 3.6))
    else:
        fig = new_figure(fig, _panel_size(cols, rows, size))
        _compress(fig, view)
    view.fit_titles(fig, [_time(result.times[f], u["time"]) for f in frames[:cols]])
    cm = matplotlib.colormaps[cmap]
    grid = fig.add_gridspec(rows, cols)
    axes = _panels(fig, [grid[k // cols, k % cols] for k in range(len(frames))], view, elev,
                   azim)
    for ax, f in zip(axes, frames):
        _draw(ax, result, f, view, cm, u, axes=_room_for_axes(fig, cols))
    _colorbar(fig, view, cm, u, ax=axes, shrink=0.8 if view.plane else 0.7, aspect=25)
    save_figure(fig, path, overwrite)
    return fig


def plot_energy(result: Result, *, ax=None, fig=None, path=None, units=None,
                overwrite=False):
    """Kinetic, spring, gravity, contact and external (the loads') energy and
    their total against time (gravity, contact and external where the run
    has them), with a dotted line where a finite driver stops."""
    u = _units(units)
    _check.has_frames("plot_energy", result.frames)
    if ax is None:
        fig = new_figure(fig, (7, 3.4))
        ax = fig.add_subplot(1, 1, 1)
    e = result.energies()
    t = result.times
    ax.plot(t, e["kinetic"], label="kinetic", color="#d1495b", lw=1.4)
    ax.plot(t, e["spring"], label="spring", color="#00798c", lw=1.4)
    if result.settings.gravity is not None:
        ax.plot(t, e["gravity"], label="gravity", color="#edae49", lw=1.4)
    # Terms that are zero throughout (no contacts, no loads) are left out.
    for term, color in (("contact", "#66a182"), ("external", "#8d6a9f")):
        if np.any(e[term] != 0):
            ax.plot(t, e[term], label=term, color=color, lw=1.4)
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
    save_figure(ax.figure, path, overwrite)
    return ax.figure


def plot_overview(result: Result, frames=None, *, title=None, path=None, fig=None,
                  elev=24, azim=-58, cmap=_CMAP, units=None, overwrite=False):
    """Snapshots at chosen frames above the energies of the whole run."""
    import matplotlib
    u = _units(units)
    frames = _pick_frames(result, frames, "plot_overview")
    view = _View(result, frames)
    cols, rows, size = _layout(view, len(frames), fig.get_figwidth() if fig else None)
    if view.plane is None:
        fig = new_figure(fig, (3.2 * len(frames) + 1.0, 6.4))
        fig.get_layout_engine().set(wspace=0.0, hspace=0.0)
        heights = [1.45, 1]
    else:
        width, height = _panel_size(cols, rows, size)
        fig = new_figure(fig, (max(7.0, width), height + 2.8))
        heights = [size[1]] * rows + [2.0]
    grid = fig.add_gridspec(rows + 1, cols, height_ratios=heights)
    view.fit_titles(fig, [_time(result.times[f], u["time"]) for f in frames[:cols]])
    cm = matplotlib.colormaps[cmap]
    panels = _panels(fig, [grid[k // cols, k % cols] for k in range(len(frames))], view, elev,
                     azim)
    for ax, f in zip(panels, frames):
        _draw(ax, result, f, view, cm, u, axes=_room_for_axes(fig, cols))
    _colorbar(fig, view, cm, u, ax=panels, shrink=0.85 if view.plane else 0.75, aspect=18,
              pad=0.01 if view.plane else 0.04)
    ax = fig.add_subplot(grid[rows, :])
    plot_energy(result, ax=ax, units=units)
    for f in frames:
        ax.axvline(result.times[f], color="0.82", lw=0.8, zorder=0)
    if title:
        # Broken into lines that fit the figure's width (at about 0.6 em a
        # character), so a long title is never cut at the sides.
        per_line = max(16, int(fig.get_figwidth() * 72 / (12 * 0.6)))
        fig.suptitle(textwrap.fill(str(title), per_line), fontsize=12)
    save_figure(fig, path, overwrite)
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
    fig = new_figure(None, (6.4, 4.8))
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
