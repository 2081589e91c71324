"""Pictures of a study: a metric against the one parameter of a 1-D sweep, a
heat map over the two of a 2-D grid. Made without pyplot, as velmara.plot's.

Axes are labelled in words, with units where the study gives them
(`units=`, as velmara.plot takes them), and the parameter's or metric's own
key in small type beside the label, as it is named in the study's file and
its table of results."""
from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from . import parameters
from .metrics import METRICS
from ..plot import _units, new_figure, save_figure

__all__ = ["plot_study", "normal_modes", "describe", "study_pictures"]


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


# Units of the quantities a study varies or measures, from those of time (T),
# length (L) and energy (E); SI has names of its own.
_SI = {"frequency": "Hz", "speed": "m/s", "acceleration": "m/s\u00b2", "mass": "kg",
       "damping": "kg/s", "stiffness": "N/m"}


def _unit(quantity: str, u: dict) -> str:
    if quantity in ("time", "length", "energy"):
        return u[quantity]
    if quantity == "angle":
        return "rad"
    if u == _units("SI"):
        return _SI.get(quantity, "")
    t, l, e = u["time"], u["length"], u["energy"]
    made = {"frequency": t and f"1/{t}",
            "speed": l and t and f"{l}/{t}",
            "acceleration": l and t and f"{l}/{t}\u00b2",
            "stiffness": e and l and f"{e}/{l}\u00b2",
            "mass": e and l and t and f"{e} {t}\u00b2/{l}\u00b2",
            "damping": e and l and t and f"{e} {t}/{l}\u00b2"}
    return made.get(quantity) or ""


def describe(study, key: str, units=None) -> str:
    """An axis label for a parameter or a metric of `study`: words, and the
    unit in brackets where `units` gives it."""
    u = _units(units)
    metrics = {m["name"]: m for m in study.metrics}
    words, quantity = (METRICS[metrics[key]["kind"]].label(metrics[key]) if key in metrics
                       else parameters.label(key))
    unit = _unit(quantity, u) if quantity else ""
    return f"{words} ({unit})" if unit else words


def _label(ax, where: str, text: str, key: str) -> None:
    """`text` as the x or y label of `ax`, or of a colour bar's axes, and
    beside it, in small grey type, the key it stands for."""
    axis = ax.xaxis if where == "x" else ax.yaxis
    axis.set_label_text(text)
    if text.partition(" (")[0] == key:
        return
    label = axis.label
    if where == "x":
        ax.annotate(key, (0.5, 0), xycoords=label, xytext=(0, -1), textcoords="offset points",
                    ha="center", va="top", fontsize=7, color="0.45", family="monospace")
    else:
        left = axis.get_label_position() == "left"
        ax.annotate(key, (0 if left else 1, 0.5), xycoords=label, xytext=(-1 if left else 1, 0),
                    textcoords="offset points", ha="center", va="bottom" if left else "top",
                    rotation=90, rotation_mode="anchor", fontsize=7, color="0.45",
                    family="monospace")


def _axis_values(values):
    """Numbers as they are; anything else (an integrator's name, a list) by
    position, with the value as its label."""
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        return np.array(values, dtype=float), None
    return np.arange(len(values), dtype=float), [str(v) for v in values]


def _scale(x) -> tuple:
    """The scale an axis of these numbers is drawn on: linear where they are
    evenly spaced or close to it; log where they are positive and spread over
    a factor of 10 or more, or evenly spaced in their logarithms; symlog
    (linear up to the smallest nonzero value, log above) where such a spread
    starts at zero."""
    x = np.sort(np.unique(x))
    if len(x) < 3:
        return "linear", {}
    steps = np.diff(x)
    if np.allclose(steps, steps[0], rtol=1e-6, atol=0):
        return "linear", {}
    positive = x[x > 0]
    if x[0] > 0 and x[-1] / x[0] >= 10:
        return "log", {}
    if x[0] == 0 and len(positive) >= 2 and positive[-1] / positive[0] >= 10:
        return "symlog", {"linthresh": float(positive[0])}
    return "linear", {}


def _edges(axis, centres) -> np.ndarray:
    """Cell edges about `centres`, halfway between neighbours on the axis's
    own scale (so a log axis's cells are even in its logarithm)."""
    t = axis.get_transform()
    c = t.transform(np.asarray(centres, dtype=float))
    if len(c) == 1:
        mids = np.array([c[0] - 0.5, c[0] + 0.5])
    else:
        mids = np.concatenate([[c[0] - (c[1] - c[0]) / 2], (c[1:] + c[:-1]) / 2,
                               [c[-1] + (c[-1] - c[-2]) / 2]])
    return t.inverted().transform(mids)


def plot_study(table, metric: str | None = None, path=None, *, marks=None, log: bool = False,
               fig=None, title: str | None = None, units=None):
    """Draws `metric` (default: the study's first) against the study's
    parameters: a curve for one parameter, a heat map for a grid of two.
    marks: x positions drawn as dotted lines (a 1-D sweep), e.g. normal-mode
    frequencies. Parameters spread over decades are drawn on a log scale.
    units: as velmara.plot's (None, "SI" or a dict), for the axes' labels.
    Runs that failed are gaps. Saved to `path` if given; returns the Figure."""
    study = table.study
    metric = metric or table.metrics[0]
    if metric not in table.metrics:
        raise ValueError(f"metric must be one of {', '.join(table.metrics)}, got {metric!r}")
    _units(units)
    y = np.array([r[metric] if not r["error"] else math.nan for r in table.rows], dtype=float)
    names = table.parameters
    fig = new_figure(fig, (7.5, 4.5))
    ax = fig.add_subplot(1, 1, 1)
    if len(names) == 1:
        x, labels = _axis_values([r[names[0]] for r in table.rows])
        order = np.argsort(x, kind="stable")
        ax.plot(x[order], y[order], marker="." if len(x) <= 60 else None, lw=1.2)
        if labels:
            ax.set_xticks(x, labels)
        else:
            kind, options = _scale(x)
            if kind != "linear":
                ax.set_xscale(kind, **options)
        if marks is not None:
            lo, hi = float(np.nanmin(x)), float(np.nanmax(x))
            shown = [m for m in marks if lo <= m <= hi]
            for k, m in enumerate(shown):
                ax.axvline(m, color="tab:red", ls=":", lw=1,
                           label="normal modes" if k == 0 else None)
            if shown:
                ax.legend(loc="best", fontsize=8)
        _label(ax, "x", describe(study, names[0], units), names[0])
        _label(ax, "y", describe(study, metric, units), metric)
        if log:
            ax.set_yscale("log")
        ax.grid(alpha=0.3)
    elif len(names) == 2 and study.axes is not None:
        first, second = (study.axes[n] for n in names)
        grid = y.reshape(len(first), len(second))
        cells = []
        for axis, values, setter in ((ax.xaxis, second, ax.set_xscale),
                                     (ax.yaxis, first, ax.set_yscale)):
            v, labels = _axis_values(values)
            if labels is None:
                kind, options = _scale(v)
                setter(kind, **options)
            order = np.argsort(v, kind="stable")
            cells.append((v, labels, order, _edges(axis, v[order])))
        (xs, xlabels, xo, xe), (ys, ylabels, yo, ye) = cells
        if log:
            from matplotlib.colors import LogNorm
            norm = LogNorm()
        else:
            norm = None
        mesh = ax.pcolormesh(xe, ye, grid[np.ix_(yo, xo)], shading="flat", cmap="viridis",
                             norm=norm)
        bar = fig.colorbar(mesh, ax=ax)
        _label(bar.ax, "y", describe(study, metric, units), metric)
        # Few values: a tick at each, labelled with the value itself.
        from matplotlib.ticker import NullLocator
        for values, labels, setter, axis in ((xs, xlabels, ax.set_xticks, ax.xaxis),
                                             (ys, ylabels, ax.set_yticks, ax.yaxis)):
            if labels or len(values) <= 12:
                setter(values, labels or [f"{v:g}" for v in values])
                if axis.get_scale() == "linear":
                    axis.set_minor_locator(NullLocator())
        _label(ax, "x", describe(study, names[1], units), names[1])
        _label(ax, "y", describe(study, names[0], units), names[0])
    else:
        raise ValueError(f"a picture needs a sweep of one parameter or a grid of two; this study "
                         f"varies {len(names)} ({', '.join(names)})"
                         + ("" if study.axes is not None or len(names) != 2
                            else " as a list of runs, not a grid"))
    ax.set_title(title if title is not None else study.title, fontsize=10)
    save_figure(fig, path)
    return fig


def study_pictures(table, folder) -> list:
    """The study's pictures in `folder`: [output] plot's metric, or each
    metric, against a 1-D sweep or over a 2-D grid; none for other studies.
    [output] marks = "normal_modes" draws the base model's normal-mode
    frequencies in cycles per unit time (the unit of a driver's frequency)."""
    study = table.study
    if not (len(table.parameters) == 1 or (len(table.parameters) == 2 and study.axes)):
        return []
    marks = study.output.get("marks")
    if marks == "normal_modes":
        marks = (normal_modes(study.model) / (2 * math.pi)).tolist()
    chosen = study.output.get("plot")
    written = []
    for metric in [chosen] if chosen else table.metrics:
        path = Path(folder) / f"{metric}.png"
        plot_study(table, metric, path, marks=marks if len(table.parameters) == 1 else None,
                   log=study.output.get("log", False), units=study.units)
        written.append(path)
    return written
