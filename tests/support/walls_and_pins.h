// The wall pass then the pin pass over a whole state, on their own. A run
// applies them to each particle inside a step's last pass, as soon as the
// particle has moved (store_moved in engine/walls_and_pins_kernel.h); the
// engine never runs them as a pass of their own. The tests hold that pass,
// the operation as a run defines it, to check the steps against, on every
// vector path.
#pragma once

#include <step_inputs.h>

namespace velmara {

// Wall pass (particles not fully pinned) at in.walls.box, then pin pass
// (every particle): pinned axes go back to their in.walls.pos0 coordinate
// with velocity +0.0. On the vector path of in.kernels.
void apply_boundary_and_constraints(State state, const StepInputs& in);

}  // namespace velmara

namespace velmara_test {

// The pass on one vector path (walls_pass_<path>.cpp, each compiled with
// that path's flags).
using WallsPass = void (*)(int n, velmara::State state, const int* fixed, const double* pos0,
                           double box);
extern const WallsPass kPortableWallsPass;
extern const WallsPass kAvx2WallsPass;
extern const WallsPass kAvx512WallsPass;

}  // namespace velmara_test
