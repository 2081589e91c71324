"""The small checks a study's file goes through: tables and their keys,
numbers, particle indices, parameter values and ranges. Each refusal names
where in the file it is, and the value."""
from __future__ import annotations

import math
import tomllib
from pathlib import Path

import numpy as np


def read_toml(path: Path, where: str) -> dict:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as err:
        raise ValueError(f"{where}: {err.strerror}") from None
    except tomllib.TOMLDecodeError as err:
        raise ValueError(f"{where}: not valid TOML: {err}") from None


def table(where, value, keys):
    if not isinstance(value, dict):
        raise ValueError(f"{where} must be a table, got {value!r}")
    unknown = sorted(set(value) - keys)
    if unknown:
        raise ValueError(f"{where} has no key {unknown[0]!r}; known keys: "
                         f"{', '.join(sorted(keys))}")
    return value


def is_number(x) -> bool:
    return not isinstance(x, bool) and isinstance(x, (int, float)) and math.isfinite(x)


def number(where, x, nonnegative=False):
    if not is_number(x) or (nonnegative and x < 0):
        raise ValueError(f"{where} must be a finite{' non-negative' if nonnegative else ''} "
                         f"number, got {x!r}")


def seed(where, x):
    if isinstance(x, bool) or not isinstance(x, int) or x < 0:
        raise ValueError(f"{where} must be a non-negative integer, got {x!r}")


def index(where, p, n):
    if isinstance(p, bool) or not isinstance(p, int) or not 0 <= p < n:
        raise ValueError(f"{where}: {p!r} is not a particle index (0..{n - 1})")


def flatten(values: dict, prefix="") -> dict:
    """{"drivers": {"0": {"frequency": v}}} (TOML's dotted keys) and
    {"drivers.0.frequency": v} (a quoted key) both name drivers.0.frequency.
    A table of start, stop and num is a range, not a nesting."""
    out = {}
    for key, value in values.items():
        name = f"{prefix}{key}"
        if isinstance(value, dict) and not (set(value) and set(value) <= {"start", "stop", "num"}):
            out.update(flatten(value, name + "."))
        else:
            out[name] = value
    return out


def value(where, v):
    """A parameter value: a number, a string, a boolean, or a list of numbers."""
    if isinstance(v, float) and not math.isfinite(v):
        raise ValueError(f"{where}: {v!r} is not a finite number")
    if isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, list) and v and all(is_number(x) for x in v):
        return v
    raise ValueError(f"{where}: {v!r} is not a value a parameter can take (a number, a string, "
                     f"or a list of numbers)")


def values(where, given) -> list:
    """The values of one axis of a grid: a list, or a range {start, stop, num}."""
    if isinstance(given, dict):
        table(where, given, {"start", "stop", "num"})
        for key in ("start", "stop"):
            if key not in given:
                raise ValueError(f"{where}: a range needs start, stop and num")
            number(f"{where} {key}", given[key])
        num = given.get("num")
        if isinstance(num, bool) or not isinstance(num, int) or num < 1:
            raise ValueError(f"{where}: num must be a positive integer, got {num!r}")
        return [float(x) for x in np.linspace(given["start"], given["stop"], num)]
    if not isinstance(given, list) or not given:
        raise ValueError(f"{where}: the values must be a non-empty list or a range "
                         f"{{start, stop, num}}, got {given!r}")
    return [value(where, v) for v in given]
