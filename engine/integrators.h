// The four fixed-step integrators and the leapfrog start-up half-kick.
//
// Every step changes the particle state in place and returns false only
// when it could not obtain its scratch, in which case the run ends with
// VELMARA_NO_STORAGE; it then has changed nothing. Each obtains its scratch
// at its start and releases it before it returns. A step ends with the
// walls and pins (in.walls), applied in its last pass.
#pragma once

#include "step_inputs.h"

namespace velmara {

using StepFunction = bool (*)(State state, const StepInputs& in);

[[nodiscard]] bool euler_step(State state, const StepInputs& in);
[[nodiscard]] bool implicit_euler_step(State state, const StepInputs& in);
[[nodiscard]] bool midpoint_step(State state, const StepInputs& in);
[[nodiscard]] bool leapfrog_step(State state, const StepInputs& in);

// Moves velocities back by half a step of the conservative acceleration, so
// that they lead into the staggered leapfrog scheme. Positions are only
// read; damping plays no part.
[[nodiscard]] bool leapfrog_half_kick(State state, const StepInputs& in);

}  // namespace velmara
