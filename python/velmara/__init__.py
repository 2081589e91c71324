"""velmara: point masses in 3D with springs, pins, walls and drivers.

::

    import velmara as vm
    model = vm.chain(20, spacing=0.1, mass=0.05, stiffness=200.0, pin="first")
    result = vm.simulate(model, dt=1e-3, steps=4000, save_every=100,
                         gravity=(0, -9.81, 0), damping=0.02, box=5.0)
    result.positions        # (frames, n, 3)

Files: write_xyz, save_npz / load_npz, write_vtp (VTK XML and a .pvd
collection), write_vtk (legacy VTK), write_energies (CSV). In the browser: view. Pictures:
velmara.plot (matplotlib is imported only there). Command line: python3 -m velmara.
"""
try:
    import numpy as _numpy  # noqa: F401
except ModuleNotFoundError:
    from .cli._invocation import missing_numpy
    missing_numpy()
else:
    del _numpy

from ._version import __version__
from .simulation._lib import LibraryNotFoundError, load_library
from .simulation.systems import chain, lattice, lattice_node
from .simulation.contacts import Contacts
from .files.formats import load_npz, save_npz, write_energies, write_vtk, write_vtp, write_xyz
from .long_runs.h5md import open_run, resume
from .simulation.model import Driver, Model
from .simulation.result import Result, Settings, frame_count
from .simulation.run import INTEGRATORS, simulate, simulate_many
from .simulation._calls import FinalState
from .simulation.stability import highest_frequency, stable_time_step
from .scenario import load_scenario, run_scenario
from .viewer.browser import view
from .studies import Study, StudyTable, load_study, run_study

__all__ = [
    "Contacts", "Driver", "FinalState", "INTEGRATORS", "LibraryNotFoundError", "Model", "Result", "Settings", "chain",
    "frame_count", "lattice", "lattice_node", "load_library", "load_npz", "load_scenario",
    "open_run", "resume",
    "run_scenario", "save_npz", "simulate", "simulate_many", "view", "write_energies",
    "write_vtk", "write_vtp",
    "write_xyz",
    "Study", "StudyTable", "load_study", "run_study",
    "highest_frequency", "stable_time_step",
]
