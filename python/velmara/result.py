"""What a run gives back: its frames, the settings that made them, and the
energies of each frame."""
from __future__ import annotations

from dataclasses import asdict, dataclass

import numpy as np

from .model import Model

__all__ = ["Result", "Settings", "frame_count"]


@dataclass(frozen=True)
class Settings:
    """How a run was made, as recorded with its result."""

    dt: float
    steps: int
    warmup: int
    save_every: int
    max_frames: int | None
    integrator: str
    gravity: tuple | None
    damping: tuple | None
    box: float
    library: str

    def as_dict(self) -> dict:
        return asdict(self)


def frame_count(steps: int, warmup: int, save_every: int, max_frames: int | None = None) -> int:
    """How many frames the library writes for these settings."""
    recorded = steps - warmup
    frames = 0 if recorded <= 0 else -(-recorded // abs(save_every))
    return frames if max_frames is None else min(frames, max_frames)


class Result:
    """The frames of one run.

    positions, velocities: (frames, n, 3); times: (frames,). Both are views
    of `state`, one (6, frames, n) block whose rows x, y, z, vx, vy, vz are
    the library's six output arrays, so nothing is copied after the run. The
    views are strided: `np.ascontiguousarray(result.positions)` gives a
    packed copy where one is wanted. With the leapfrog integrators the
    velocities of a frame are those of half a step earlier.
    """

    def __init__(self, model: Model, state: np.ndarray, times: np.ndarray, settings: Settings):
        self.model = model
        self.state = state
        self.times = times
        self.settings = settings
        self.positions = state[0:3].transpose(1, 2, 0)
        self.velocities = state[3:6].transpose(1, 2, 0)

    @property
    def frames(self) -> int:
        return self.state.shape[1]

    @property
    def n(self) -> int:
        return self.state.shape[2]

    def energies(self) -> dict:
        """Kinetic, spring, gravity (potential, zero at the origin) and total
        energy per frame. Drivers and pins add and take energy, and damping
        takes it, so only a free, undamped system keeps its total."""
        m = self.model.masses
        v = self.velocities
        kinetic = 0.5 * np.einsum("i,fi->f", m, (v * v).sum(axis=2))
        if self.model.n_springs:
            stretch = self.model.spring_lengths(self.positions) - self.model.rest_length
            spring = 0.5 * (self.model.stiffness * stretch * stretch).sum(axis=1)
        else:
            spring = np.zeros(self.frames)
        if self.settings.gravity is not None:
            height = self.positions @ np.asarray(self.settings.gravity)
            gravity = -(m * height).sum(axis=1)
        else:
            gravity = np.zeros(self.frames)
        return dict(kinetic=kinetic, spring=spring, gravity=gravity,
                    total=kinetic + spring + gravity)

    def __repr__(self) -> str:
        s = self.settings
        return (f"Result({self.frames} frames of {self.n} particles, t = "
                f"{self.times[0] if self.frames else 0:g}..{self.times[-1] if self.frames else 0:g}, "
                f"{s.integrator}, dt={s.dt:g})")
