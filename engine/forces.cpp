#include "forces.h"

#include "avx2_kernels.h"
#include "cpu_features.h"

#include <cmath>
#include <cstddef>

namespace velmara {

namespace {

// Springs shorter than this have no usable direction and add nothing.
constexpr double kMinSpringLength = 1e-12;

// The spring list lives in caller memory and may be changed between steps by
// the progress callback, so an index is checked every time it is used.
inline bool is_particle(int index, int n) {
    return static_cast<unsigned>(index) < static_cast<unsigned>(n);
}

}  // namespace

std::size_t spring_pass_room(int n, int n_springs) {
    // n + 1 packed rows and one row of slack for alignment: within 6 n.
    if (!cpu_has_avx2() || n < 4 || n_springs < kSpringsPerStage) return 0;
    return 4 * (static_cast<std::size_t>(n) + 2);
}

void accel_conservative(int n, const double* x, const double* y, const double* z,
                        const double* mass, double gx, double gy, double gz,
                        int use_gravity, int use_springs, int n_springs,
                        const int* springs, const double* stiffness,
                        const double* rest_length, double* ax, double* ay, double* az,
                        double* room) {
    // Gravity off means +0.0, never -0.0: a later spring sum starting from
    // -0.0 could keep a negative zero the physics does not have.
    const double bx = use_gravity ? gx : 0.0;
    const double by = use_gravity ? gy : 0.0;
    const double bz = use_gravity ? gz : 0.0;
    for (int i = 0; i < n; ++i) {
        ax[i] = bx;
        ay[i] = by;
        az[i] = bz;
    }
    if (!use_springs || n_springs <= 0) return;

    const std::size_t begin =
        cpu_has_avx2() ? static_cast<std::size_t>(add_springs_avx2(n, x, y, z, mass, n_springs,
                                                                   springs, stiffness, rest_length,
                                                                   ax, ay, az, room))
                       : 0;

    // Contributions are summed strictly in spring order, first endpoint then
    // second, so a given spring list always gives the same bits.
    for (std::size_t s = begin; s < static_cast<std::size_t>(n_springs); ++s) {
        const int a = springs[2 * s];
        const int b = springs[2 * s + 1];
        if (!is_particle(a, n) || !is_particle(b, n)) continue;

        const double dx = x[b] - x[a];
        const double dy = y[b] - y[a];
        const double dz = z[b] - z[a];
        const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (length < kMinSpringLength) continue;  // false for NaN: NaN propagates

        const double f = ((length - rest_length[s]) * stiffness[s]) / length;
        const double fx = dx * f;
        const double fy = dy * f;
        const double fz = dz * f;
        ax[a] = ax[a] + fx / mass[a];
        ay[a] = ay[a] + fy / mass[a];
        az[a] = az[a] + fz / mass[a];
        ax[b] = ax[b] - fx / mass[b];
        ay[b] = ay[b] - fy / mass[b];
        az[b] = az[b] - fz / mass[b];
    }
}

void apply_damping(int n, const double* mass, double cx, double cy, double cz,
                   const double* ux, const double* uy, const double* uz,
                   double* ax, double* ay, double* az) {
    const int begin = cpu_has_avx2() ? damping_avx2(n, mass, cx, cy, cz, ux, uy, uz, ax, ay, az) : 0;
    for (int i = begin; i < n; ++i) {
        ax[i] = ax[i] - (cx * ux[i]) / mass[i];
        ay[i] = ay[i] - (cy * uy[i]) / mass[i];
        az[i] = az[i] - (cz * uz[i]) / mass[i];
    }
}

}  // namespace velmara
