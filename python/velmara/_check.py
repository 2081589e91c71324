"""Argument checks shared by the model and the run.

Every value that crosses into C is checked here first, so a mistake is
reported by name in Python instead of surfacing as a status code, a crash, or
a value quietly changed by a cast.
"""
from __future__ import annotations

import numbers

import numpy as np

INT32_MAX = 2**31 - 1
# Integers up to this magnitude convert to float64 exactly.
_EXACT_INT = 2**53


def integer(name: str, value, minimum: int | None = None, maximum: int = INT32_MAX) -> int:
    """A Python int from an integral value, refusing bools and floats."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}")
    value = int(value)
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    if value > maximum or value < -INT32_MAX - 1:
        raise ValueError(f"{name} must fit in a 32-bit int, got {value}")
    return value


def real(name: str, value, *, positive: bool = False, nonnegative: bool = False,
         allow_inf: bool = False) -> float:
    """A float from a real number, refusing bools, complex and NaN."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    out = float(value)
    if isinstance(value, numbers.Integral) and abs(int(value)) > _EXACT_INT:
        raise ValueError(f"{name} = {value} cannot be represented exactly as a float")
    if np.isnan(out) or (np.isinf(out) and not allow_inf):
        raise ValueError(f"{name} must be finite, got {out}")
    if positive and not out > 0:
        raise ValueError(f"{name} must be positive, got {out}")
    if nonnegative and not out >= 0:
        raise ValueError(f"{name} must not be negative, got {out}")
    return out


def _numeric(name: str, value) -> np.ndarray:
    try:
        a = np.asarray(value)
    except (ValueError, TypeError) as err:  # ragged nested lists, for one
        raise ValueError(f"{name} is not a regular array: {err}") from None
    return a


def reals(name: str, value, shape: tuple, *, nonnegative: bool = False,
          positive: bool = False) -> np.ndarray:
    """A C-contiguous float64 array of exactly `shape` (a str entry matches
    any length), converted without changing a single value."""
    a = _numeric(name, value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {a.dtype}")
    _shape(name, a, shape)
    out = np.array(a, dtype=np.float64, order="C")  # always a copy of our own
    if a.dtype.kind in "iu" and a.size and np.abs(a).max() > _EXACT_INT:
        raise ValueError(f"{name} holds integers too large to convert to float exactly")
    if a.dtype.kind == "f" and a.dtype.itemsize > 8 and not np.array_equal(
            out.astype(a.dtype), a, equal_nan=True):
        raise ValueError(f"{name} holds values that float64 cannot represent exactly")
    if not np.isfinite(out).all():
        raise ValueError(f"{name} must be finite everywhere")
    if positive and not (out > 0).all():
        raise ValueError(f"{name} must be positive everywhere")
    if nonnegative and not (out >= 0).all():
        raise ValueError(f"{name} must not be negative anywhere")
    return out


def indices(name: str, value, shape: tuple, n: int) -> np.ndarray:
    """A C-contiguous int32 array of particle indices, each in 0..n-1."""
    a = _numeric(name, value)
    if a.size == 0 and a.dtype.kind == "f":
        a = a.astype(np.int64)  # [] comes out of numpy as float64
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integer particle indices, got dtype {a.dtype}")
    _shape(name, a, shape)
    if a.size and (a.min() < 0 or a.max() >= n):
        bad = a[(a < 0) | (a >= n)].flat[0]
        raise ValueError(f"{name} holds index {bad}, outside 0..{n - 1} for {n} particles")
    return np.array(a, dtype=np.int32, order="C")


def flags(name: str, value, shape: tuple) -> np.ndarray:
    """A bool array from bools or 0/1 integers."""
    a = _numeric(name, value)
    if a.dtype.kind == "b":
        pass
    elif a.dtype.kind in "iu" and np.isin(a, (0, 1)).all():
        a = a.astype(bool)
    else:
        raise TypeError(f"{name} must hold booleans, got dtype {a.dtype}")
    _shape(name, a, shape)
    return np.array(a, dtype=bool, order="C")


def scalar_or(name: str, value, length: int, **limits) -> np.ndarray:
    """A per-element array of `length` from a scalar or a (length,) array."""
    a = _numeric(name, value)
    if a.ndim == 0:
        a = np.full(length, real(name, a.item() if a.dtype.kind in "iuf" else value, **limits))
    return reals(name, a, (length,), **limits)


def vector3(name: str, value, **limits) -> np.ndarray:
    """Three reals, one per axis, from a scalar (the same on every axis) or three values."""
    return scalar_or(name, value, 3, **limits)


def _shape(name: str, a: np.ndarray, shape: tuple) -> None:
    # A str in `shape` matches any length and names it in the message.
    if a.ndim != len(shape) or any(isinstance(s, int) and s != t for s, t in zip(shape, a.shape)):
        want = "(" + ", ".join(map(str, shape)) + ("," if len(shape) == 1 else "") + ")"
        raise ValueError(f"{name} must have shape {want}, got {a.shape}")
