#include "walls_and_pins.h"

#include "avx2_kernels.h"
#include "cpu_features.h"

#include <cmath>

namespace velmara {

namespace {

// An elastic wall only flips the velocity to point inward: its magnitude is
// kept bit for bit, and +0.0 becomes -0.0 at the upper wall. The comparisons
// are strict and false for NaN, so a particle on a wall, a NaN coordinate or a
// NaN box is left alone. The lower test sees the coordinate as the upper one
// left it, which is what makes a negative box clamp everything to |box|.
inline void reflect(double& p, double& v, double upper, double lower) {
    if (p > upper) {
        p = upper;
        v = std::copysign(v, -1.0);
    }
    if (p < lower) {
        p = lower;
        v = std::copysign(v, 1.0);
    }
}

}  // namespace

void apply_boundary_and_constraints(int n, double* x, double* y, double* z,
                                    double* vx, double* vy, double* vz,
                                    const int* fixed, const double* pos0, double box) {
    if (n <= 0) return;
    const double lower = -box;  // exact negation: box +0.0 gives a wall at -0.0

    // Walls and pins touch nothing but particle i, so doing both particle
    // by particle is the wall pass followed by the pin pass.
    const int begin =
        cpu_has_avx2() ? walls_and_pins_avx2(n, x, y, z, vx, vy, vz, fixed, pos0, box) : 0;
    for (int i = begin; i < n; ++i) {
        if (!is_fully_pinned(fixed, i)) {
            reflect(x[i], vx[i], box, lower);
            reflect(y[i], vy[i], box, lower);
            reflect(z[i], vz[i], box, lower);
        }
        // Pins come last so that a pinned axis holds its initial coordinate
        // even when that lies outside the walls.
        const std::size_t k = 3 * static_cast<std::size_t>(i);
        if (fixed[k] != 0) {
            x[i] = pos0[k];
            vx[i] = 0.0;
        }
        if (fixed[k + 1] != 0) {
            y[i] = pos0[k + 1];
            vy[i] = 0.0;
        }
        if (fixed[k + 2] != 0) {
            z[i] = pos0[k + 2];
            vz[i] = 0.0;
        }
    }
}

}  // namespace velmara
