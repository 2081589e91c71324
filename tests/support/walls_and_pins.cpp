/*
 * Hands a whole state to the wall-and-pin pass for the selected vector path.
 */
#include "walls_and_pins.h"

#include <cpu_features.h>
#include <kernel_table.h>

namespace velmara {

void apply_boundary_and_constraints(State s, const StepInputs& in) {
    // Returning here leaves in.kernels unread, so it may be null without particles.
    if (in.particles.n <= 0) return;
    using namespace velmara_test;
    // Any other path falls back to the portable pass.
    const WallsPass pass = in.kernels->path == VectorPath::avx512 ? kAvx512WallsPass
                           : in.kernels->path == VectorPath::avx2 ? kAvx2WallsPass
                                                                  : kPortableWallsPass;
    pass(in.particles.n, s, in.particles.fixed, in.walls.pos0, in.walls.box);
}

}  // namespace velmara
