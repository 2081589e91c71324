"""The lattice workload (see lattice.h) stepped with velmara's leapfrog in
vectorised NumPy: the peer a Python user would write first.

The step is the engine's, operation for operation where NumPy allows it:
gravity plus spring accelerations accumulated with np.bincount, the damped
kick v' = ((1 - k) v + dt a) / (1 + k) with k = c dt / (2 m), the drift, then
the reflecting walls. The lattice has no pinned axes, so the script carries no
pin handling (the engine's per-particle pin test is cheap next to a step),
and no start-up half-kick, since only the cost of a step is timed.

Prints one JSON object: the fastest and the median of `--repeats` timed
chunks of `--steps` steps each, after one untimed step.
"""

import argparse
import json
import time

import numpy as np

# Keep in step with LatticeParameters in lattice.h.
STIFFNESS = 10.0
REST_LENGTH = 1.0
DISPLACEMENT = 0.05
MARGIN = 2.0
DT = 0.01
GZ = -1.0
DAMPING = 0.1
SEED = 12345


def make_lattice(L):
    idx = np.arange(L**3, dtype=np.int64).reshape(L, L, L)  # [iz, iy, ix]
    half = 0.5 * (L - 1)
    iz, iy, ix = np.meshgrid(np.arange(L), np.arange(L), np.arange(L), indexing="ij")
    rng = np.random.default_rng(SEED)
    n = L**3
    x = ix.ravel() - half + rng.uniform(-DISPLACEMENT, DISPLACEMENT, n)
    y = iy.ravel() - half + rng.uniform(-DISPLACEMENT, DISPLACEMENT, n)
    z = iz.ravel() - half + rng.uniform(-DISPLACEMENT, DISPLACEMENT, n)
    # Springs to the +x, +y and +z neighbours; the order only matters for the
    # memory pattern, and the engine's is per particle, so interleave likewise.
    pairs = []
    for a, b in (
        (idx[:, :, :-1], idx[:, :, 1:]),
        (idx[:, :-1, :], idx[:, 1:, :]),
        (idx[:-1, :, :], idx[1:, :, :]),
    ):
        pairs.append(np.stack([a.ravel(), b.ravel()], axis=1))
    springs = np.concatenate(pairs)
    springs = springs[np.lexsort((springs[:, 1], springs[:, 0]))]
    return x, y, z, springs, half + MARGIN


class Leapfrog:
    def __init__(self, L):
        x, y, z, springs, box = make_lattice(L)
        self.n = x.size
        self.x, self.y, self.z = x, y, z
        self.vx, self.vy, self.vz = (np.zeros(self.n) for _ in range(3))
        self.mass = np.ones(self.n)
        self.a = springs[:, 0].copy()
        self.b = springs[:, 1].copy()
        self.k = np.full(self.a.size, STIFFNESS)
        self.r0 = np.full(self.a.size, REST_LENGTH)
        self.box = box
        self.kick = (DAMPING * DT) / (2.0 * self.mass)
        self.n_springs = self.a.size

    def accel(self):
        a, b, n = self.a, self.b, self.n
        dx = self.x[b] - self.x[a]
        dy = self.y[b] - self.y[a]
        dz = self.z[b] - self.z[a]
        length = np.sqrt(dx * dx + dy * dy + dz * dz)
        f = ((length - self.r0) * self.k) / length
        out = []
        for d, g in ((dx, 0.0), (dy, 0.0), (dz, GZ)):
            fd = d * f
            acc = np.bincount(a, weights=fd, minlength=n) - np.bincount(b, weights=fd, minlength=n)
            out.append(g + acc / self.mass)
        return out

    def step(self):
        ax, ay, az = self.accel()
        k = self.kick
        for p, v, acc in ((self.x, self.vx, ax), (self.y, self.vy, ay), (self.z, self.vz, az)):
            v[:] = ((1.0 - k) * v + DT * acc) / (1.0 + k)
            p += DT * v
            over = p > self.box
            p[over] = self.box
            v[over] = -np.abs(v[over])
            under = p < -self.box
            p[under] = -self.box
            v[under] = np.abs(v[under])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--L", type=int, required=True)
    parser.add_argument("--steps", type=int, required=True)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    sim = Leapfrog(args.L)
    sim.step()  # first touch of every temporary outside the timing
    chunks = []
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        for _ in range(args.steps):
            sim.step()
        chunks.append(time.perf_counter() - t0)
    seconds = min(chunks)
    median = sorted(chunks)[len(chunks) // 2]
    print(json.dumps({
        "L": args.L,
        "particles": sim.n,
        "springs": sim.n_springs,
        "steps": args.steps,
        "repeats": args.repeats,
        "ns_per_particle_step": 1e9 * seconds / (args.steps * sim.n),
        "ns_per_spring_step": 1e9 * seconds / (args.steps * sim.n_springs),
        "median_ns": 1e9 * median / (args.steps * sim.n),
        "numpy": np.__version__,
    }))


if __name__ == "__main__":
    main()
