// Explicit (forward) Euler: positions move with the velocities at the start of
// the step, velocities with the accelerations at the start of the step.
#include "forces.h"
#include "integrators.h"
#include "kernel_table.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

bool euler_step(State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    ScopedBlock scratch;
    if (!scratch.obtain(3 * static_cast<std::size_t>(n))) return false;
    const Axes a = axes_in(scratch.data(), n);

    accel_conservative(in, read_only(s.position), a);
    // The damping term, at the start-of-step velocities, is taken in by the
    // update as it reads each acceleration.
    const DampingInputs damping = damping_at(in, read_only(s.velocity));
    in.kernels->euler_update(n, s, read_only(a), in.particles.fixed, in.dt,
                             in.forces.damping ? &damping : nullptr, in.walls);
    return true;
}

}  // namespace velmara
