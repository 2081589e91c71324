// Midpoint (second-order Runge-Kutta): a first force evaluation at the start
// of the step predicts the state half a step ahead; positions advance over the
// whole step with the midpoint velocity, velocities with the midpoint
// acceleration. Damping acts at both stages with that stage's velocities.
#include "avx2_kernels.h"
#include "cpu_features.h"
#include "forces.h"
#include "integrators.h"
#include "storage.h"
#include "walls_and_pins.h"

#include <cstddef>

namespace velmara {

bool midpoint_step(VELMARA_STEP_PARAMS) {
    if (n <= 0) return true;
    const std::size_t count = static_cast<std::size_t>(n);
    DoubleBlock first;
    if (!obtain(first, 9 * count)) return false;
    double* a1x = first.data;
    double* a1y = a1x + n;
    double* a1z = a1y + n;
    double* mx = a1z + n;
    double* my = mx + n;
    double* mz = my + n;
    double* mvx = mz + n;
    double* mvy = mvx + n;
    double* mvz = mvy + n;

    accel_conservative(n, x, y, z, mass, gx, gy, gz, use_gravity, use_springs, n_springs,
                       springs, stiffness, rest_length, a1x, a1y, a1z, spring_room);
    if (use_damping) apply_damping(n, mass, cx, cy, cz, vx, vy, vz, a1x, a1y, a1z);

    // Midpoint state from the start-of-step coordinate; then the coordinate
    // takes its final value for the step.
    const bool wide = cpu_has_avx2();
    const int passed = wide ? midpoint_pass_avx2(n, x, y, z, vx, vy, vz, a1x, a1y, a1z, fixed, dt,
                                                 mx, my, mz, mvx, mvy, mvz)
                            : 0;
    for (int i = passed; i < n; ++i) {
        if (is_fully_pinned(fixed, i)) {
            mx[i] = x[i];
            my[i] = y[i];
            mz[i] = z[i];
            mvx[i] = 0.0;
            mvy[i] = 0.0;
            mvz[i] = 0.0;
            continue;
        }
        mx[i] = x[i] + (0.5 * vx[i]) * dt;
        my[i] = y[i] + (0.5 * vy[i]) * dt;
        mz[i] = z[i] + (0.5 * vz[i]) * dt;
        mvx[i] = vx[i] + (0.5 * a1x[i]) * dt;
        mvy[i] = vy[i] + (0.5 * a1y[i]) * dt;
        mvz[i] = vz[i] + (0.5 * a1z[i]) * dt;
        x[i] = x[i] + dt * mvx[i];
        y[i] = y[i] + dt * mvy[i];
        z[i] = z[i] + dt * mvz[i];
    }

    DoubleBlock second;
    if (!obtain(second, 3 * count)) {
        release(first);
        return false;
    }
    double* a2x = second.data;
    double* a2y = a2x + n;
    double* a2z = a2y + n;

    accel_conservative(n, mx, my, mz, mass, gx, gy, gz, use_gravity, use_springs, n_springs,
                       springs, stiffness, rest_length, a2x, a2y, a2z, spring_room);
    if (use_damping) apply_damping(n, mass, cx, cy, cz, mvx, mvy, mvz, a2x, a2y, a2z);

    const int updated = wide ? velocity_update_avx2(n, vx, vy, vz, a2x, a2y, a2z, fixed, dt) : 0;
    for (int i = updated; i < n; ++i) {
        if (is_fully_pinned(fixed, i)) continue;
        vx[i] = vx[i] + dt * a2x[i];
        vy[i] = vy[i] + dt * a2y[i];
        vz[i] = vz[i] + dt * a2z[i];
    }

    release(second);
    release(first);
    return true;
}

}  // namespace velmara
