// Euler with implicit damping: the damping force is taken at the velocity a
// backward Euler step under gravity and damping alone would reach, which keeps
// stiff damping (c dt / m large) from overshooting.
#include "forces.h"
#include "integrators.h"
#include "kernel_table.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

bool implicit_euler_step(State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    // Room for the predicted velocities and the accelerations. The update
    // forms each predicted velocity where the damping term uses it, in
    // registers, so only the accelerations are written.
    ScopedBlock scratch;
    if (!scratch.obtain(6 * static_cast<std::size_t>(n))) return false;
    const Axes a = axes_in(scratch.data() + 3 * static_cast<std::size_t>(n), n);
    const Forces& f = in.forces;

    accel_conservative(in, read_only(s.position), a);
    // The predictor always includes g, whether or not gravity is switched
    // on; it matters only to the damping term.
    const ImplicitDamping implicit{{f.gx, f.gy, f.gz}, {f.cx, f.cy, f.cz}};
    // Kick (with the damping term at the predicted velocity, if on), then
    // drift with the new velocity: the undamped leapfrog update.
    in.kernels->leapfrog_update({n, s, read_only(a), in.particles.mass, in.particles.fixed, 0.0,
                                 0.0, 0.0, false, in.dt, in.walls,
                                 f.damping ? &implicit : nullptr});
    return true;
}

}  // namespace velmara
