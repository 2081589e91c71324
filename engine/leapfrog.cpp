// Leapfrog (kick-drift): velocities live half a step behind the positions.
// The kick takes them across the start of the step with the acceleration
// there, then the drift moves the positions with the new velocities.
#include "avx2_kernels.h"
#include "cpu_features.h"
#include "forces.h"
#include "integrators.h"
#include "storage.h"
#include "walls_and_pins.h"

#include <cstddef>

namespace velmara {

namespace {

// Damping taken at the mean of the old and new velocity (trapezoidal), which
// keeps the kick time-symmetric: v' = ((1 - k) v + dt a) / (1 + k) with
// k = c dt / (2 m).
inline double damped_kick(double v, double a, double c, double m, double dt) {
    const double k = (c * dt) / (2.0 * m);
    return ((1.0 - k) * v + dt * a) / (1.0 + k);
}

}  // namespace

bool leapfrog_step(VELMARA_STEP_PARAMS) {
    if (n <= 0) return true;
    DoubleBlock scratch;
    if (!obtain(scratch, 3 * static_cast<std::size_t>(n))) return false;
    double* ax = scratch.data;
    double* ay = ax + n;
    double* az = ay + n;

    accel_conservative(n, x, y, z, mass, gx, gy, gz, use_gravity, use_springs, n_springs,
                       springs, stiffness, rest_length, ax, ay, az, spring_room);

    // Chosen once per call; -0.0 compares equal to zero and NaN does not.
    const bool damped = use_damping && (cx != 0.0 || cy != 0.0 || cz != 0.0);
    const int begin = cpu_has_avx2() ? leapfrog_update_avx2(n, x, y, z, vx, vy, vz, ax, ay, az, mass,
                                                            fixed, cx, cy, cz, damped, dt)
                                     : 0;
    for (int i = begin; i < n; ++i) {
        if (is_fully_pinned(fixed, i)) continue;
        if (damped) {
            vx[i] = damped_kick(vx[i], ax[i], cx, mass[i], dt);
            vy[i] = damped_kick(vy[i], ay[i], cy, mass[i], dt);
            vz[i] = damped_kick(vz[i], az[i], cz, mass[i], dt);
        } else {
            vx[i] = vx[i] + dt * ax[i];
            vy[i] = vy[i] + dt * ay[i];
            vz[i] = vz[i] + dt * az[i];
        }
        x[i] = x[i] + dt * vx[i];
        y[i] = y[i] + dt * vy[i];
        z[i] = z[i] + dt * vz[i];
    }

    release(scratch);
    return true;
}

bool leapfrog_half_kick(int n, const double* x, const double* y, const double* z,
                        double* vx, double* vy, double* vz, const double* mass,
                        const int* fixed, double gx, double gy, double gz, int use_gravity,
                        int use_springs, int n_springs, const int* springs,
                        const double* stiffness, const double* rest_length, double dt,
                        double* spring_room) {
    if (n <= 0) return true;
    DoubleBlock scratch;
    if (!obtain(scratch, 3 * static_cast<std::size_t>(n))) return false;
    double* ax = scratch.data;
    double* ay = ax + n;
    double* az = ay + n;

    accel_conservative(n, x, y, z, mass, gx, gy, gz, use_gravity, use_springs, n_springs,
                       springs, stiffness, rest_length, ax, ay, az, spring_room);
    // No damping here: the half-kick only shifts the velocities in time.
    for (int i = 0; i < n; ++i) {
        if (is_fully_pinned(fixed, i)) continue;
        vx[i] = vx[i] - (0.5 * ax[i]) * dt;
        vy[i] = vy[i] - (0.5 * ay[i]) * dt;
        vz[i] = vz[i] - (0.5 * az[i]) * dt;
    }

    release(scratch);
    return true;
}

}  // namespace velmara
