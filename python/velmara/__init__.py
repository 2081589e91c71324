"""velmara: point masses in 3D with springs, pins, walls and drivers.

    import velmara as vm
    model = vm.chain(20, spacing=0.1, mass=0.05, stiffness=200.0, pin="first")
    result = vm.simulate(model, dt=1e-3, steps=4000, save_every=100,
                         gravity=(0, -9.81, 0), damping=0.02, box=5.0)
    result.positions        # (frames, n, 3)
"""
from ._lib import LibraryNotFoundError, load_library
from .build import chain, lattice, lattice_node
from .model import Driver, Model
from .run import INTEGRATORS, Result, Settings, frame_count, simulate, simulate_many

__version__ = "0.1.0"

__all__ = [
    "Driver", "INTEGRATORS", "LibraryNotFoundError", "Model", "Result", "Settings", "chain",
    "frame_count", "lattice", "lattice_node", "load_library", "simulate", "simulate_many",
]
