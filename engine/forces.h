// Position-dependent accelerations (uniform gravity and linear springs) and
// the velocity-dependent damping term that integrators add afterwards.
#pragma once

#include "system.h"

namespace velmara {

// Writes every element of `accel`: the base fill (gravity, or +0.0 when it
// is off), then each spring's contribution in spring order, each divided by
// the mass of the endpoint that receives it. Allocates nothing; uses the
// call's spring room, when it has one, for a packed copy of the particles
// (the same bits either way).
void accel_conservative(const StepInputs& in, ConstAxes position, Axes accel);

// a = a - (c * u) / m on every axis of every particle, fully pinned ones
// included, with the velocities `u` the integrator names.
void apply_damping(const StepInputs& in, ConstAxes u, Axes accel);

}  // namespace velmara
