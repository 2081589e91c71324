"""The integrators as the host sees them, one row each.

The engine runs each scheme's step; what the host needs besides is here:
whether a scheme records its velocities half a step behind the positions
(Result.frame_velocities brings those to the frame's time, and run files
say which they keep), and which scheme a call that goes on from a saved
state runs (the leapfrog's start-up half-kick, which staggers the
velocities, is not run twice). The codes are read from the library's public
header, velmara.h, which an installed package carries; a scheme the header
defines and this table does not describe, or the other way round, stops the
import with a line naming both.
"""
from __future__ import annotations

from typing import NamedTuple

from ._lib import INTEGRATOR_CODES, header_path

__all__ = ["Integrator", "TABLE", "CODES"]


class Integrator(NamedTuple):
    name: str            # as users pass it, velmara.h's VELMARA_<NAME> in lower case
    code: int            # its code in velmara.h
    staggered: bool      # its recorded velocities are half a step behind the positions
    continues_as: str    # the scheme a call going on from a saved state runs


# name: (staggered, continues_as)
_FACTS = {
    "euler": (False, "euler"),
    "implicit_euler": (False, "implicit_euler"),
    "midpoint": (False, "midpoint"),
    # Starts with the half-kick that puts the velocities half a step behind.
    "leapfrog": (True, "leapfrog_no_half_kick"),
    # Takes the given velocities as already staggered.
    "leapfrog_no_half_kick": (True, "leapfrog_no_half_kick"),
}

if set(_FACTS) != set(INTEGRATOR_CODES):
    _odd = sorted(set(_FACTS) ^ set(INTEGRATOR_CODES))[0]
    raise ImportError(f"{header_path()} and {__file__} disagree on the integrator {_odd!r}: "
                      "each integrator code in the header has its row in the table here")

# By name, in the header's order.
TABLE = {name: Integrator(name, code, *_FACTS[name]) for name, code in INTEGRATOR_CODES.items()}
# {"euler": 0, ..., "leapfrog_no_half_kick": 4}
CODES = {name: i.code for name, i in TABLE.items()}
