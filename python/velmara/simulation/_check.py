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


def _not_real(name: str, value, a: np.ndarray) -> str:
    """What was given instead of numbers, as the caller wrote it: the first
    entry that is not a real number (gravity[1] is 'down'), else the kind of
    values held."""
    def walk(v, where, budget=[10000]):
        budget[0] -= 1
        if budget[0] < 0:
            return None
        if isinstance(v, (list, tuple)):
            for i, x in enumerate(v):
                found = walk(x, f"{where}[{i}]")
                if found:
                    return found
            return None
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            return f"{where} is {v!r}"[:200]
        return None
    if isinstance(value, (list, tuple)):
        found = walk(value, name)
        if found:
            return f"but {found}"
    kinds = {"b": "booleans", "c": "complex numbers", "U": "text", "S": "bytes",
             "O": "Python objects", "M": "dates", "m": "time spans", "V": "records"}
    return f"got {kinds.get(a.dtype.kind, 'values')} (dtype {a.dtype})"


def reals(name: str, value, shape: tuple, *, nonnegative: bool = False,
          positive: bool = False) -> np.ndarray:
    """A C-contiguous float64 array of exactly `shape` (a str entry matches
    any length), converted without changing a single value."""
    a = _numeric(name, value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, {_not_real(name, value, a)}")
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


def c_array(name: str, array, dtype: str, count: int, *, writable: bool = False):
    """`array` exactly as the library will read (or write) it: an ndarray of
    `dtype` in native byte order, C-contiguous and aligned, holding exactly
    `count` elements, or None where `count` is 0 (a null pointer).

    This is the last check before a pointer is handed to C, so it holds
    whatever built the arrays; anything else would let the library read or
    write past a buffer or reinterpret its bytes."""
    if array is None:
        if count:
            raise ValueError(f"{name}: the library reads {count} elements, got no array")
        return None
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{name} must be a numpy array at the library boundary, "
                        f"got {type(array).__name__}")
    if array.dtype != np.dtype(dtype):
        raise TypeError(f"{name} must have dtype {dtype} for the library, got {array.dtype}")
    if not (array.flags.c_contiguous and array.flags.aligned):
        raise ValueError(f"{name} must be C-contiguous and aligned for the library")
    if array.size != count:
        raise ValueError(f"{name} must hold {count} elements for the library, got "
                         f"{array.size} (shape {array.shape})")
    if writable and not array.flags.writeable:
        raise ValueError(f"{name} is written by the library but is read-only")
    return array


# -- a model's fields ---------------------------------------------------------

def springs(value, n: int) -> np.ndarray:
    """(m, 2) int32 particle indices, no spring joining a particle to itself."""
    a = np.asarray(value) if not isinstance(value, np.ndarray) else value
    if a.size == 0:
        a = np.zeros((0, 2), dtype=np.int64)
    out = indices("springs", a, ("m", 2), n)
    self_loops = out[:, 0] == out[:, 1]
    if self_loops.any():
        k = int(np.flatnonzero(self_loops)[0])
        raise ValueError(f"springs[{k}] joins particle {out[k, 0]} to itself")
    return out


def loads(value, n: int) -> np.ndarray:
    """(n, 3) constant forces, one per particle: an (n, 3) array, or a
    mapping {node: (fx, fy, fz)} for a few particles (the others carry
    none). Every force must be finite; the first that is not is named, with
    its value."""
    if isinstance(value, dict):
        out = np.zeros((n, 3))
        for node, force in value.items():
            i = integer("loads node", node)
            if not 0 <= i < n:
                raise ValueError(f"loads node is {i}, outside 0..{n - 1} for {n} particles")
            out[i] = _real_array(f"loads[{i}]", force, (3,), "(fx, fy, fz)")
    else:
        out = _real_array("loads", value, (n, 3), "one force per particle, or a mapping "
                          "{node: (fx, fy, fz)}")
    bad = ~np.isfinite(out).all(axis=1)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"loads[{i}] is {tuple(out[i].tolist())}: a load must be finite")
    return out


def _real_array(name: str, value, shape: tuple, what: str) -> np.ndarray:
    """`value` as float64 of exactly `shape` (not checked for finiteness)."""
    a = _numeric(name, value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, {_not_real(name, value, a)}")
    if a.shape != shape:
        want = "(" + ", ".join(map(str, shape)) + ("," if len(shape) == 1 else "") + ")"
        raise ValueError(f"{name} must have shape {want}, {what}; got shape {a.shape}")
    return np.array(a, dtype=np.float64, order="C")


def driver(k: int, d, n: int) -> dict:
    """A Driver's fields, checked: node an index, amplitude, frequency,
    phase and offset three reals each (offset None for the default), cycles
    None or a non-negative real."""
    name = f"drivers[{k}]"
    node = integer(f"{name}.node", d.node)
    if not 0 <= node < n:
        raise ValueError(f"{name}.node is {node}, outside 0..{n - 1} for {n} particles")
    out = {"node": node}
    for field in ("amplitude", "frequency", "phase"):
        out[field] = vector3(f"{name}.{field}", getattr(d, field))
    out["offset"] = None if d.offset is None else vector3(f"{name}.offset", d.offset)
    out["cycles"] = None if d.cycles is None else real(f"{name}.cycles", d.cycles,
                                                       nonnegative=True)
    return out


def lattice_shape(shape) -> tuple:
    if isinstance(shape, (str, bytes)) or not hasattr(shape, "__len__") or len(shape) not in (2, 3):
        raise ValueError(f"shape must be (nx, ny) or (nx, ny, nz), got {shape!r}")
    return tuple(integer(f"shape[{k}]", s, minimum=1) for k, s in enumerate(shape))


def choice(name: str, value, options) -> str:
    if not isinstance(value, str) or value not in options:
        raise ValueError(f"{name} must be one of {', '.join(options)}, got {value!r}")
    return value


# -- a run's settings -------------------------------------------------------

def progress(value):
    if not (value is None or isinstance(value, bool) or callable(value)):
        raise TypeError(f"progress must be True, False or a callable, got {value!r}")
    return value


def exactly3(name: str, value) -> np.ndarray:
    """Three components, no scalar standing for all three (a gravity of
    -9.81 on every axis is more likely a slip than a wish)."""
    a = np.asarray(value) if not isinstance(value, np.ndarray) else value
    if a.ndim == 0:
        raise ValueError(f"{name} must be three components (gx, gy, gz), got {value!r}")
    return reals(name, value, (3,))


def save_every(name: str, value) -> int:
    """A recording interval: a nonzero 32-bit int whose magnitude fits too."""
    value = integer(name, value)
    if value == 0:
        raise ValueError(f"{name} must not be 0 (a negative value counts as its magnitude)")
    if value == -2**31:
        raise ValueError(f"{name} must have a magnitude that fits in a 32-bit int")
    return value


def optional(check):
    """`check(name, value)` for a value that may also be None, left unset."""
    def checked(name: str, value):
        return None if value is None else check(name, value)
    return checked


def many_runs(runs, common: dict, allowed: set, model_type) -> list:
    """simulate_many's runs as keyword dicts for simulate, each a Model run
    with `common` or a dict of simulate arguments that override it."""
    if "progress" in common:
        raise TypeError("simulate_many shows one bar for all runs: pass progress=True or False")
    out = []
    for k, run in enumerate(runs):
        kwargs = dict(common)
        if isinstance(run, model_type):
            kwargs["model"] = run
        elif isinstance(run, dict):
            kwargs.update(run)
            if "model" not in kwargs:
                raise TypeError(f"runs[{k}] has no 'model'")
        else:
            raise TypeError(f"runs[{k}] must be a Model or a dict of simulate arguments, "
                            f"got {type(run).__name__}")
        unknown = set(kwargs) - allowed
        if unknown:
            raise TypeError(f"runs[{k}]: simulate has no argument {sorted(unknown)[0]!r}")
        for required in ("dt", "steps"):
            if required not in kwargs:
                raise TypeError(f"runs[{k}] needs {required!r}")
        if kwargs.pop("progress", False):
            raise TypeError(f"runs[{k}]: runs report no progress of their own in simulate_many")
        out.append(kwargs)
    return out


def instance(name: str, value, cls, what: str):
    if not isinstance(value, cls):
        raise TypeError(f"{name} must be {what}, got {type(value).__name__}")
    return value


def axes(value) -> list[int]:
    """Axis numbers from letters of 'xyz'."""
    if not isinstance(value, str) or not value or set(value) - set("xyz"):
        raise ValueError(f"axes must be letters from 'xyz', got {value!r}")
    return sorted({"xyz".index(c) for c in value})


def direction(name: str, value) -> np.ndarray:
    """Three reals that are not all zero."""
    out = vector3(name, value)
    if not out.any():
        raise ValueError(f"{name} must not be the zero vector")
    return out


def lattice_site(shape: tuple, ijk: tuple) -> tuple:
    """A site (i, j[, k]) inside a lattice of `shape`."""
    if len(ijk) != len(shape):
        raise ValueError(f"a {len(shape)}D lattice site needs {len(shape)} indices, got {len(ijk)}")
    ijk = tuple(integer("site index", i) for i in ijk)
    for axis, (i, size) in enumerate(zip(ijk, shape)):
        if not 0 <= i < size:
            raise ValueError(f"site index {i} on axis {axis} is outside 0..{size - 1}")
    return ijk


def named_choice(name: str, value: str, named) -> str:
    """One of the names a builder offers, besides a list of indices."""
    if value not in named:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, named))} or a list of "
                         f"particle indices, got {value!r}")
    return value


def frame_selection(name: str, frames, count: int) -> np.ndarray:
    """Frame numbers of a run with `count` frames, as non-negative int64:
    each in 0..count-1, or -count..-1 counted from the end. Anything outside
    is refused with the valid range rather than wrapped or clamped."""
    has_frames(name, count)
    a = _numeric(name, frames)
    if a.dtype.kind == "b" or a.dtype.kind not in "iu" and not (a.size == 0 and a.dtype.kind == "f"):
        raise TypeError(f"{name} must be integer frame numbers, got {frames!r}")
    if a.ndim > 1:
        raise ValueError(f"{name} must be one frame number or a list of them, got shape {a.shape}")
    a = np.atleast_1d(a).astype(np.int64)
    bad = a[(a < -count) | (a >= count)]
    if bad.size:
        raise ValueError(f"{name} holds frame {int(bad[0])}, outside this run's frames "
                         f"0..{count - 1} (or -{count}..-1 counted from the end)")
    return a % count


def has_frames(what: str, count: int) -> None:
    """Refuses a result with no frames, for what needs at least one."""
    if count == 0:
        raise ValueError(f"{what}: the result has no frames (a run records none when "
                         f"steps <= warmup or max_frames = 0)")
