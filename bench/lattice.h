// The benchmark workload: a simple cubic lattice of L^3 unit masses with
// springs to the +x, +y and +z neighbours, gently shaken, under gravity and
// damping, inside a box that encloses it with a margin.
//
// The same lattice is built by bench/lammps_lattice.in and
// bench/numpy_leapfrog.py; keep the three in step when a parameter changes.
#pragma once

#include "call_arguments.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmara_bench {

struct LatticeParameters {
    double spacing = 1.0;
    double stiffness = 10.0;      // force per length; LAMMPS's harmonic K is half of it
    double rest_length = 1.0;
    double displacement = 0.05;   // each coordinate moved uniformly in [-d, d)
    double margin = 2.0;          // box half-width beyond the outermost lattice plane
    double dt = 0.01;
    double gz = -1.0;             // gravity along -z; gx = gy = 0
    double damping = 0.1;         // per axis, mass per time
    std::uint64_t seed = 12345;
};

struct Lattice {
    int L = 0;
    int n = 0;
    int n_springs = 0;
    double box = 0.0;
    std::vector<double> pos0, vel0, mass;
    std::vector<int> fixed;
    std::vector<int> springs;
    std::vector<double> stiffness, rest_length;
};

// Particles are numbered x fastest, then y, then z; each particle's springs
// follow one another (+x, +y, +z where that neighbour exists), so a spring's
// first endpoint walks the particles in order, as a host's mesh usually does.
Lattice make_lattice(int L, const LatticeParameters& p = {});

// run_dynamics' arguments for the lattice as every benchmark runs it:
// gravity, springs and damping on, no drivers, n_steps steps of
// `integrator` with no warm-up, and one frame, taken at the first recorded
// step (so output costs nothing measurable next to the steps), written to
// out's six arrays of n doubles.
velmara_test::CallArguments lattice_call(const Lattice& lat, const LatticeParameters& p,
                                         int integrator, int n_steps, double* const out[6]);

}  // namespace velmara_bench
