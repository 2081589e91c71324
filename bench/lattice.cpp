/*
 * Builds the shaken cubic lattice and wraps it as an argument set for run_dynamics. make_lattice
 * owns all the arrays; lattice_call copies none of them and only points into the Lattice and the
 * caller's output arrays, so both must outlive the call made with its result.
 */
#include "lattice.h"

#include <random>

namespace velmara_bench {

Lattice make_lattice(int L, const LatticeParameters& p) {
    Lattice lat;
    lat.L = L;
    lat.n = L * L * L;
    const std::size_t n = static_cast<std::size_t>(lat.n);
    // Centred on the origin, so the symmetric walls at +-box sit `margin`
    // beyond the outermost planes on every side.
    const double half = 0.5 * (L - 1) * p.spacing;
    lat.box = half + p.margin;

    lat.pos0.resize(3 * n);
    lat.vel0.assign(3 * n, 0.0);
    lat.mass.assign(n, 1.0);
    lat.fixed.assign(3 * n, 0);

    // One generator feeds every coordinate in loop order, x, y, z per particle, so changing the
    // loops or the draws changes the positions for a given seed.
    std::mt19937_64 rng(p.seed);
    std::uniform_real_distribution<double> shake(-p.displacement, p.displacement);
    auto index = [L](int ix, int iy, int iz) { return ix + L * (iy + L * iz); };

    // At most three springs per particle, two endpoints each.
    lat.springs.reserve(6 * n);
    for (int iz = 0; iz < L; ++iz) {
        for (int iy = 0; iy < L; ++iy) {
            for (int ix = 0; ix < L; ++ix) {
                const int i = index(ix, iy, iz);
                const std::size_t k = 3 * static_cast<std::size_t>(i);
                lat.pos0[k] = ix * p.spacing - half + shake(rng);
                lat.pos0[k + 1] = iy * p.spacing - half + shake(rng);
                lat.pos0[k + 2] = iz * p.spacing - half + shake(rng);
                // Linking only towards the higher index enters each bond once, and the last plane
                // gets no link, so nothing wraps round.
                if (ix + 1 < L) lat.springs.insert(lat.springs.end(), {i, index(ix + 1, iy, iz)});
                if (iy + 1 < L) lat.springs.insert(lat.springs.end(), {i, index(ix, iy + 1, iz)});
                if (iz + 1 < L) lat.springs.insert(lat.springs.end(), {i, index(ix, iy, iz + 1)});
            }
        }
    }
    // This comes to 3 L^2 (L - 1): for L = 4, 96 endpoints make 48 springs.
    lat.n_springs = static_cast<int>(lat.springs.size() / 2);
    lat.stiffness.assign(static_cast<std::size_t>(lat.n_springs), p.stiffness);
    lat.rest_length.assign(static_cast<std::size_t>(lat.n_springs), p.rest_length);
    return lat;
}

velmara_test::CallArguments lattice_call(const Lattice& lat, const LatticeParameters& p,
                                         int integrator, int n_steps, double* const out[6]) {
    velmara_test::CallArguments a;
    a.n = lat.n;
    a.pos0 = lat.pos0.data(), a.vel0 = lat.vel0.data();
    a.mass = lat.mass.data(), a.fixed = lat.fixed.data();
    a.n_springs = lat.n_springs, a.springs = lat.springs.data();
    a.stiffness = lat.stiffness.data(), a.rest_length = lat.rest_length.data();
    a.box = lat.box, a.dt = p.dt;
    // A zero-step call, used to time the setup, still gets an interval of 1 rather than 0.
    a.n_steps = n_steps, a.save_every = n_steps > 0 ? n_steps : 1, a.warmup_steps = 0;
    a.integrator = integrator;
    a.gx = 0.0, a.gy = 0.0, a.gz = p.gz;
    a.cx = p.damping, a.cy = p.damping, a.cz = p.damping;
    a.use_gravity = 1, a.use_springs = 1, a.use_damping = 1;
    a.max_frames = 1;
    for (int k = 0; k < 6; ++k) a.out[k] = out[k];
    return a;
}

}  // namespace velmara_bench
