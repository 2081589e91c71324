// Explicit (forward) Euler: positions move with the velocities at the start of
// the step, velocities with the accelerations at the start of the step.
#include "avx2_kernels.h"
#include "cpu_features.h"
#include "forces.h"
#include "integrators.h"
#include "storage.h"
#include "walls_and_pins.h"

#include <cstddef>

namespace velmara {

bool euler_step(VELMARA_STEP_PARAMS) {
    if (n <= 0) return true;
    DoubleBlock scratch;
    if (!obtain(scratch, 3 * static_cast<std::size_t>(n))) return false;
    double* ax = scratch.data;
    double* ay = ax + n;
    double* az = ay + n;

    accel_conservative(n, x, y, z, mass, gx, gy, gz, use_gravity, use_springs, n_springs,
                       springs, stiffness, rest_length, ax, ay, az, spring_room);
    if (use_damping) apply_damping(n, mass, cx, cy, cz, vx, vy, vz, ax, ay, az);

    const int begin =
        cpu_has_avx2() ? euler_update_avx2(n, x, y, z, vx, vy, vz, ax, ay, az, fixed, dt) : 0;
    for (int i = begin; i < n; ++i) {
        if (is_fully_pinned(fixed, i)) continue;
        x[i] = x[i] + dt * vx[i];
        y[i] = y[i] + dt * vy[i];
        z[i] = z[i] + dt * vz[i];
        vx[i] = vx[i] + dt * ax[i];
        vy[i] = vy[i] + dt * ay[i];
        vz[i] = vz[i] + dt * az[i];
    }

    release(scratch);
    return true;
}

}  // namespace velmara
