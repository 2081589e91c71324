import sys
from pathlib import Path

import pytest

# The package lives beside this folder; tests run from a checkout without
# installing it.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import velmara as vm  # noqa: E402


@pytest.fixture
def falling():
    """One particle thrown up and sideways: every number it reaches with
    dt = 1/16 and g = -8 is a short binary fraction, so each integrator's
    closed form is exact to the bit."""
    return vm.Model([[0.0, 0.0, 0.0]], velocities=[[1.0, 0.0, 2.0]], masses=2.0)
