// Midpoint (second-order Runge-Kutta): a first force evaluation at the start
// of the step predicts the state half a step ahead; positions advance over the
// whole step with the midpoint velocity, velocities with the midpoint
// acceleration. Damping acts at both stages with that stage's velocities.
#include "integrators.h"
#include "serial_stages.h"

namespace velmara {

bool midpoint_step(State s, const StepInputs& in) {
    SerialStages x{in, {}};
    return midpoint_stages(x, s, in);
}

}  // namespace velmara
