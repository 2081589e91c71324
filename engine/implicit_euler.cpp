// Euler with implicit damping: the damping force is taken at the velocity a
// backward Euler step under gravity and damping alone would reach, which keeps
// stiff damping (c dt / m large) from overshooting.
#include "avx2_kernels.h"
#include "cpu_features.h"
#include "forces.h"
#include "integrators.h"
#include "storage.h"
#include "walls_and_pins.h"

#include <cstddef>

namespace velmara {

namespace {

inline double predicted_velocity(double v, double g, double c, double m, double dt) {
    return (v + dt * g) / (1.0 + (c / m) * dt);
}

}  // namespace

bool implicit_euler_step(VELMARA_STEP_PARAMS) {
    if (n <= 0) return true;
    DoubleBlock scratch;
    if (!obtain(scratch, 6 * static_cast<std::size_t>(n))) return false;
    double* pvx = scratch.data;
    double* pvy = pvx + n;
    double* pvz = pvy + n;
    double* ax = pvz + n;
    double* ay = ax + n;
    double* az = ay + n;

    // The predictor always includes g, whether or not gravity is switched on.
    const bool wide = cpu_has_avx2();
    const int predicted = wide ? implicit_prediction_avx2(n, vx, vy, vz, mass, fixed, gx, gy, gz,
                                                          cx, cy, cz, dt, pvx, pvy, pvz)
                               : 0;
    for (int i = predicted; i < n; ++i) {
        if (is_fully_pinned(fixed, i)) {
            pvx[i] = 0.0;
            pvy[i] = 0.0;
            pvz[i] = 0.0;
        } else {
            pvx[i] = predicted_velocity(vx[i], gx, cx, mass[i], dt);
            pvy[i] = predicted_velocity(vy[i], gy, cy, mass[i], dt);
            pvz[i] = predicted_velocity(vz[i], gz, cz, mass[i], dt);
        }
    }

    accel_conservative(n, x, y, z, mass, gx, gy, gz, use_gravity, use_springs, n_springs,
                       springs, stiffness, rest_length, ax, ay, az, spring_room);
    if (use_damping) apply_damping(n, mass, cx, cy, cz, pvx, pvy, pvz, ax, ay, az);

    // Kick, then drift with the new velocity: the undamped leapfrog update.
    const int updated = wide ? leapfrog_update_avx2(n, x, y, z, vx, vy, vz, ax, ay, az, mass,
                                                    fixed, 0.0, 0.0, 0.0, false, dt)
                             : 0;
    for (int i = updated; i < n; ++i) {
        if (is_fully_pinned(fixed, i)) continue;
        vx[i] = vx[i] + dt * ax[i];
        vy[i] = vy[i] + dt * ay[i];
        vz[i] = vz[i] + dt * az[i];
        x[i] = x[i] + dt * vx[i];
        y[i] = y[i] + dt * vy[i];
        z[i] = z[i] + dt * vz[i];
    }

    release(scratch);
    return true;
}

}  // namespace velmara
