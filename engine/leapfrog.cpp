// Leapfrog (kick-drift): velocities live half a step behind the positions.
// The kick takes them across the start of the step with the acceleration
// there, then the drift moves the positions with the new velocities.
#include "integrators.h"
#include "serial_stages.h"

namespace velmara {

bool leapfrog_step(State s, const StepInputs& in) {
    SerialStages x{in, {}};
    return leapfrog_stages(x, s, in);
}

bool leapfrog_half_kick(State s, const StepInputs& in) {
    SerialStages x{in, {}};
    return half_kick_stages(x, s, in);
}

}  // namespace velmara
