// Position-dependent accelerations (uniform gravity and linear springs) and
// the velocity-dependent damping term that integrators add afterwards.
#pragma once

#include "kernel_table.h"
#include "step_inputs.h"

namespace velmara {

// Writes every element of `accel`: the base fill (gravity, or +0.0 when it
// is off), then each spring's contribution in spring order, each divided by
// the mass of the endpoint that receives it, then the constant loads' F / m. Allocates nothing; uses the
// call's spring room, when it has one, for a packed copy of the particles
// (the same bits either way).
void accel_conservative(const StepInputs& in, ConstAxes position, Axes accel);

// Its two parts, for the second call's contacts to come between them: the
// base fill and the springs; the constant loads.
void base_and_springs(const StepInputs& in, ConstAxes position, Axes accel);
void add_constant_loads(const StepInputs& in, Axes accel);

// The acceleration every particle starts from on axis k (0, 1, 2): gravity
// when it is on, else +0.0, never -0.0: a later spring sum starting from
// -0.0 could keep a negative zero the physics does not have.
static inline double base_acceleration(const StepInputs& in, int k) {
    const Forces& f = in.forces;
    return f.gravity ? (k == 0 ? f.gx : k == 1 ? f.gy : f.gz) : 0.0;
}

// The damping term a - (c * u) / m, with the velocities `u` the integrator
// names, for an update pass to take in as it reads the accelerations (every
// particle's, fully pinned ones included; theirs are not used).
DampingInputs damping_at(const StepInputs& in, ConstAxes u);

}  // namespace velmara
