"""Pictures of a result with matplotlib: snapshots, energies, animations.

Figures are made without pyplot, so these work on machines with no display
and from several threads; pass `fig` (from `plt.figure()`, say) to draw into
a figure of your own.
"""
from __future__ import annotations

from pathlib import Path

import numpy as np

from . import _check
from .result import Result

__all__ = ["plot_frames", "plot_energy", "plot_overview", "animate"]

_CMAP = "coolwarm"


def _figure(fig, size):
    if fig is not None:
        return fig
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    fig = Figure(figsize=size, dpi=110)
    FigureCanvasAgg(fig)
    return fig


def _pick_frames(result: Result, frames, count=4) -> list:
    """The chosen frames (negative numbers count from the end), or `count`
    spread over the run."""
    if frames is None:
        _check.frame_selection("frames", [], result.frames)  # a run with no frames has no picture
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


def _draw(ax, result: Result, f: int, view: _View, cmap):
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
    ax.set_xlim(*view.limits[0])
    ax.set_ylim(*view.limits[1])
    ax.set_zlim(*view.limits[2])
    # A flat sheet leaves the top and bottom of its panel empty: zoom in on
    # it. Anything else would be cut off by the zoom.
    sheet = len(view.faces) > 0
    ax.set_box_aspect(view.aspect, zoom=view.zoom * (1.25 if sheet else 0.95))
    ax.set_axis_off()
    ax.set_title(f"t = {result.times[f]:.3g}", fontsize=10, y=0.92 if sheet else 1.0)


def plot_frames(result: Result, frames=None, *, fig=None, path=None, elev=28, azim=-58,
                cmap=_CMAP):
    """The system at chosen frames (four spread over the run by default),
    one 3D panel each, with its springs; particles and springs are coloured
    by height relative to the start, pinned particles drawn as grey squares
    and driven ones as stars. Saves to `path` when given; returns the figure."""
    import matplotlib
    frames = _pick_frames(result, frames)
    fig = _figure(fig, (3.4 * len(frames), 3.6))
    view = _View(result, frames)
    cm = matplotlib.colormaps[cmap]
    for k, f in enumerate(frames):
        ax = fig.add_subplot(1, len(frames), k + 1, projection="3d")
        ax.view_init(elev=elev, azim=azim)
        _draw(ax, result, f, view, cm)
    if path is not None:
        fig.savefig(path, bbox_inches="tight")
    return fig


def plot_energy(result: Result, *, ax=None, fig=None, path=None):
    """Kinetic, spring, gravity and total energy against time."""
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
    for k, d in enumerate(result.model.drivers):
        arrays = result.model.driver_arrays
        if arrays["finite"][k]:
            fastest = np.abs(arrays["frequency"][k]).max()
            if fastest > 0:
                stop = arrays["cycles"][k] / fastest
                ax.axvline(stop, color="0.5", ls=":", lw=1)
                ax.annotate("driver holds", (stop, 0), xycoords=("data", "axes fraction"),
                            xytext=(4, 5), textcoords="offset points", fontsize=8,
                            color="0.35")
    ax.set_xlabel("time")
    ax.set_ylabel("energy")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, ncol=4, loc="best", frameon=False)
    ax.margins(x=0)
    if path is not None:
        ax.figure.savefig(path, bbox_inches="tight")
    return ax.figure


def plot_overview(result: Result, frames=None, *, title=None, path=None, fig=None,
                  elev=24, azim=-58, cmap=_CMAP):
    """Snapshots at chosen frames above the energies of the whole run."""
    import matplotlib
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize
    frames = _pick_frames(result, frames)
    fig = _figure(fig, (3.2 * len(frames) + 0.8, 6.4))
    grid = fig.add_gridspec(2, len(frames), height_ratios=[1.45, 1], hspace=0.02, wspace=0.0,
                            left=0.05, right=0.92, top=0.93, bottom=0.09)
    view = _View(result, frames)
    cm = matplotlib.colormaps[cmap]
    for k, f in enumerate(frames):
        ax = fig.add_subplot(grid[0, k], projection="3d")
        ax.view_init(elev=elev, azim=azim)
        _draw(ax, result, f, view, cm)
    bar_ax = fig.add_axes([0.935, 0.52, 0.009, 0.3])
    fig.colorbar(ScalarMappable(Normalize(-view.zscale, view.zscale), cm), cax=bar_ax,
                 label="height change")
    ax = fig.add_subplot(grid[1, :])
    plot_energy(result, ax=ax)
    for f in frames:
        ax.axvline(result.times[f], color="0.82", lw=0.8, zorder=0)
    if title:
        fig.suptitle(title, fontsize=12, y=0.985)
    if path is not None:
        fig.savefig(path)
    return fig


def animate(result: Result, path, *, fps: int = 20, stride: int = 1, elev=28, azim=-58,
            cmap=_CMAP) -> Path:
    """Writes the run as an animated GIF, every `stride`-th frame."""
    import matplotlib
    from matplotlib.animation import FuncAnimation, PillowWriter
    frames = list(range(0, result.frames, max(1, int(stride))))
    fig = _figure(None, (6.4, 4.8))
    ax = fig.add_axes([0.0, -0.08, 1.0, 1.12], projection="3d")
    view = _View(result, frames)
    view.zoom = 0.88  # a wide panel turns the sheet's corners toward its sides
    cm = matplotlib.colormaps[cmap]

    def update(f):
        ax.cla()
        ax.view_init(elev=elev, azim=azim)
        _draw(ax, result, f, view, cm)
        return ()

    FuncAnimation(fig, update, frames=frames, blit=False).save(
        path, writer=PillowWriter(fps=fps))
    return Path(path)
