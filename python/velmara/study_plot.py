"""Pictures of a study: a metric against the one parameter of a 1-D sweep, a
heat map over the two of a 2-D grid. Made without pyplot, as velmara.plot's."""
from __future__ import annotations

import math

import numpy as np

from .plot import _figure, _save

__all__ = ["plot_study", "normal_modes"]


def normal_modes(model) -> np.ndarray:
    """Angular frequencies of the small oscillations of `model` about its
    start, taken as a rest state without gravity: the square roots of the
    positive eigenvalues of M^-1/2 K M^-1/2 over the free axes. Pinned axes
    and driven particles are held; a spring under tension adds its
    geometric stiffness T/L across its direction."""
    n = model.n
    K = np.zeros((3 * n, 3 * n))
    p = model.positions
    for (a, b), k, rest in zip(model.springs, model.stiffness, model.rest_length):
        d = p[b] - p[a]
        length = math.sqrt(float(d @ d))
        u = d / length
        along = np.outer(u, u)
        block = k * along + k * (1.0 - rest / length) * (np.eye(3) - along)
        for i, j, s in ((a, a, 1), (b, b, 1), (a, b, -1), (b, a, -1)):
            K[3 * i:3 * i + 3, 3 * j:3 * j + 3] += s * block
    free = ~model.pinned.copy()
    for drv in model.drivers:
        free[drv.node] = False
    free = free.ravel()
    w = 1.0 / np.sqrt(np.repeat(model.masses, 3))
    A = (w[:, None] * K * w[None, :])[np.ix_(free, free)]
    eig = np.linalg.eigvalsh(A) if A.size else np.zeros(0)
    scale = max(float(np.abs(eig).max()) if eig.size else 0.0, 1e-300)
    return np.sqrt(eig[eig > 1e-9 * scale])


def _axis_values(values):
    """Numbers as they are; anything else (an integrator's name, a list) by
    position, with the value as its label."""
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        return np.array(values, dtype=float), None
    return np.arange(len(values), dtype=float), [str(v) for v in values]


def _cells(values):
    """Cell centres of a heat map's axis: the values where they are evenly
    spaced, else equal cells in order, labelled with the values."""
    x, labels = _axis_values(values)
    if labels is None and len(x) > 2:
        steps = np.diff(x)
        if not np.allclose(steps, steps[0], rtol=1e-6, atol=0):
            return np.arange(len(x), dtype=float), [f"{v:g}" for v in x]
    return x, labels


def plot_study(table, metric: str | None = None, path=None, *, marks=None, log: bool = False,
               fig=None, title: str | None = None):
    """Draws `metric` (default: the study's first) against the study's
    parameters: a curve for one parameter, a heat map for a grid of two.
    marks: x positions drawn as dotted lines (a 1-D sweep), e.g. normal-mode
    frequencies. Runs that failed are gaps. Saved to `path` if given;
    returns the Figure."""
    study = table.study
    metric = metric or table.metrics[0]
    if metric not in table.metrics:
        raise ValueError(f"metric must be one of {', '.join(table.metrics)}, got {metric!r}")
    y = np.array([r[metric] if not r["error"] else math.nan for r in table.rows], dtype=float)
    names = table.parameters
    fig = _figure(fig, (7.5, 4.5))
    ax = fig.add_subplot(1, 1, 1)
    if len(names) == 1:
        x, labels = _axis_values([r[names[0]] for r in table.rows])
        order = np.argsort(x, kind="stable")
        ax.plot(x[order], y[order], marker="." if len(x) <= 60 else None, lw=1.2)
        if labels:
            ax.set_xticks(x, labels)
        if marks is not None:
            lo, hi = float(np.nanmin(x)), float(np.nanmax(x))
            shown = [m for m in marks if lo <= m <= hi]
            for k, m in enumerate(shown):
                ax.axvline(m, color="tab:red", ls=":", lw=1,
                           label="normal modes" if k == 0 else None)
            if shown:
                ax.legend(loc="best", fontsize=8)
        ax.set_xlabel(names[0])
        ax.set_ylabel(metric)
        if log:
            ax.set_yscale("log")
        ax.grid(alpha=0.3)
    elif len(names) == 2 and study.axes is not None:
        first, second = (study.axes[n] for n in names)
        ys, ylabels = _cells(first)
        xs, xlabels = _cells(second)
        grid = y.reshape(len(first), len(second))
        if log:
            from matplotlib.colors import LogNorm
            norm = LogNorm()
        else:
            norm = None
        mesh = ax.pcolormesh(xs, ys, grid, shading="nearest", cmap="viridis", norm=norm)
        fig.colorbar(mesh, ax=ax, label=metric)
        # Few values: a tick at each, labelled with the value itself.
        if xlabels or len(xs) <= 12:
            ax.set_xticks(xs, xlabels or [f"{v:g}" for v in xs])
        if ylabels or len(ys) <= 12:
            ax.set_yticks(ys, ylabels or [f"{v:g}" for v in ys])
        ax.set_xlabel(names[1])
        ax.set_ylabel(names[0])
    else:
        raise ValueError(f"a picture needs a sweep of one parameter or a grid of two; this study "
                         f"varies {len(names)} ({', '.join(names)})"
                         + ("" if study.axes is not None or len(names) != 2
                            else " as a list of runs, not a grid"))
    ax.set_title(title if title is not None else study.title, fontsize=10)
    _save(fig, path)
    return fig
