// Midpoint (second-order Runge-Kutta): a first force evaluation at the start
// of the step predicts the state half a step ahead; positions advance over the
// whole step with the midpoint velocity, velocities with the midpoint
// acceleration. Damping acts at both stages with that stage's velocities.
#include "forces.h"
#include "integrators.h"
#include "kernel_table.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

bool midpoint_step(State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    const std::size_t count = static_cast<std::size_t>(n);
    // First-stage accelerations, midpoint positions and midpoint velocities.
    ScopedBlock first;
    if (!first.obtain(9 * count)) return false;
    const Axes a1 = axes_in(first.data(), n);
    const Axes mid_position = axes_in(first.data() + 3 * count, n);
    const Axes mid_velocity = axes_in(first.data() + 6 * count, n);

    accel_conservative(in, read_only(s.position), a1);
    // Midpoint state from the start-of-step coordinate; then the coordinate
    // takes its final value for the step. Each stage's damping term is taken
    // in by the pass that reads its accelerations.
    const bool damping = in.forces.damping;
    const DampingInputs first_damping = damping_at(in, read_only(s.velocity));
    in.kernels->midpoint_pass(n, s, read_only(a1), in.particles.fixed, in.dt,
                              damping ? &first_damping : nullptr, mid_position, mid_velocity);

    ScopedBlock second;
    if (!second.obtain(3 * count)) return false;
    const Axes a2 = axes_in(second.data(), n);
    accel_conservative(in, read_only(mid_position), a2);
    const DampingInputs second_damping = damping_at(in, read_only(mid_velocity));
    in.kernels->velocity_update(n, s, read_only(a2), in.particles.fixed, in.dt,
                                damping ? &second_damping : nullptr, in.walls);
    return true;
}

}  // namespace velmara
