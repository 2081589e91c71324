// Reflecting box walls and pinned axes, enforced after every step.
#pragma once

#include "system.h"

namespace velmara {

// Wall pass (particles not fully pinned), then pin pass (every particle):
// pinned axes go back to their pos0 coordinate with velocity +0.0.
void apply_boundary_and_constraints(State state, const StepInputs& in);

}  // namespace velmara
