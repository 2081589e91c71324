// Leapfrog (kick-drift): velocities live half a step behind the positions.
// The kick takes them across the start of the step with the acceleration
// there, then the drift moves the positions with the new velocities.
#include "forces.h"
#include "integrators.h"
#include "kernel_table.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

bool leapfrog_step(State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    ScopedBlock scratch;
    if (!scratch.obtain(3 * static_cast<std::size_t>(n))) return false;
    const Axes a = axes_in(scratch.data(), n);

    accel_conservative(in, read_only(s.position), a);
    const Forces& f = in.forces;
    // Chosen once per call; -0.0 compares equal to zero and NaN does not.
    const bool damped = f.damping && (f.cx != 0.0 || f.cy != 0.0 || f.cz != 0.0);
    in.kernels->leapfrog_update({n, s, read_only(a), in.particles.mass, in.particles.fixed, f.cx,
                                 f.cy, f.cz, damped, in.dt, in.walls});
    return true;
}

bool leapfrog_half_kick(State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    ScopedBlock scratch;
    if (!scratch.obtain(3 * static_cast<std::size_t>(n))) return false;
    const Axes a = axes_in(scratch.data(), n);

    accel_conservative(in, read_only(s.position), a);
    in.kernels->half_kick(n, s.velocity, read_only(a), in.particles.fixed, in.dt);
    return true;
}

}  // namespace velmara
