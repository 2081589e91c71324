// Explicit (forward) Euler: positions move with the velocities at the start of
// the step, velocities with the accelerations at the start of the step.
#include "integrators.h"
#include "serial_stages.h"

namespace velmara {

bool euler_step(State s, const StepInputs& in) {
    SerialStages x{in, {}};
    return euler_stages(x, s, in);
}

}  // namespace velmara
