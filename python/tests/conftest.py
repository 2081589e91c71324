import locale
import os
import random
import sys
from pathlib import Path

import pytest

# The package lives beside this folder; tests run from a checkout without
# installing it.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import velmara as vm  # noqa: E402


def pytest_collection_modifyitems(config, items):
    """VELMARA_TEST_ORDER=reverse or shuffle:SEED runs the test files in that
    order (each file's tests keep theirs), to show that no test depends on
    what ran before it."""
    order = os.environ.get("VELMARA_TEST_ORDER", "")
    if not order:
        return
    files = list(dict.fromkeys(item.path for item in items))
    if order == "reverse":
        files.reverse()
    elif order.startswith("shuffle:") and order[len("shuffle:"):].isdigit():
        random.Random(int(order[len("shuffle:"):])).shuffle(files)
    else:
        raise pytest.UsageError(f"VELMARA_TEST_ORDER={order!r}: use reverse or shuffle:SEED")
    rank = {path: k for k, path in enumerate(files)}
    items.sort(key=lambda item: rank[item.path])


@pytest.fixture(autouse=True)
def _keep_the_locale():
    """VTK's legacy reader sets the process's LC_CTYPE to "C" and leaves it
    there, which turns every later text=True pipe and read_text() into ASCII.
    Each test gets back the locale it started with."""
    before = locale.setlocale(locale.LC_CTYPE)
    yield
    locale.setlocale(locale.LC_CTYPE, before)


@pytest.fixture
def falling():
    """One particle thrown up and sideways: every number it reaches with
    dt = 1/16 and g = -8 is a short binary fraction, so each integrator's
    closed form is exact to the bit."""
    return vm.Model([[0.0, 0.0, 0.0]], velocities=[[1.0, 0.0, 2.0]], masses=2.0)
