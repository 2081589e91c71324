/*
 * Forwards the wall and pin pass to the kernel table.
 */
#include "walls_and_pins.h"

#include "kernel_table.h"

namespace velmara {

void apply_boundary_and_constraints(State s, const StepInputs& in) {
    // Zero or negative counts leave the state untouched.
    if (in.particles.n <= 0) return;
    in.kernels->walls_and_pins(in.particles.n, s, in.particles.fixed, in.particles.pos0, in.box);
}

}  // namespace velmara
