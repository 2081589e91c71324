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

    std::mt19937_64 rng(p.seed);
    std::uniform_real_distribution<double> shake(-p.displacement, p.displacement);
    auto index = [L](int ix, int iy, int iz) { return ix + L * (iy + L * iz); };

    lat.springs.reserve(6 * n);
    for (int iz = 0; iz < L; ++iz) {
        for (int iy = 0; iy < L; ++iy) {
            for (int ix = 0; ix < L; ++ix) {
                const int i = index(ix, iy, iz);
                const std::size_t k = 3 * static_cast<std::size_t>(i);
                lat.pos0[k] = ix * p.spacing - half + shake(rng);
                lat.pos0[k + 1] = iy * p.spacing - half + shake(rng);
                lat.pos0[k + 2] = iz * p.spacing - half + shake(rng);
                if (ix + 1 < L) lat.springs.insert(lat.springs.end(), {i, index(ix + 1, iy, iz)});
                if (iy + 1 < L) lat.springs.insert(lat.springs.end(), {i, index(ix, iy + 1, iz)});
                if (iz + 1 < L) lat.springs.insert(lat.springs.end(), {i, index(ix, iy, iz + 1)});
            }
        }
    }
    lat.n_springs = static_cast<int>(lat.springs.size() / 2);
    lat.stiffness.assign(static_cast<std::size_t>(lat.n_springs), p.stiffness);
    lat.rest_length.assign(static_cast<std::size_t>(lat.n_springs), p.rest_length);
    return lat;
}

}  // namespace velmara_bench
