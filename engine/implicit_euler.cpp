// Euler with implicit damping: the damping force is taken at the velocity a
// backward Euler step under gravity and damping alone would reach, which keeps
// stiff damping (c dt / m large) from overshooting.
#include "integrators.h"
#include "serial_stages.h"

namespace velmara {

bool implicit_euler_step(State s, const StepInputs& in) {
    SerialStages x{in, {}};
    return implicit_euler_stages(x, s, in);
}

}  // namespace velmara
