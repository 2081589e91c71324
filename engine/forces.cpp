#include "forces.h"

#include "kernel_table.h"

namespace velmara {

void base_and_springs(const StepInputs& in, ConstAxes position, Axes accel) {
    const Kernels& k = *in.kernels;
    const Forces& f = in.forces;
    k.base_fill(in.particles.n, base_acceleration(in, 0), base_acceleration(in, 1),
                base_acceleration(in, 2), accel);
    // The spring list lives in caller memory and may change between steps
    // (from the progress callback), so its indices are checked at every
    // evaluation, inside the pass.
    if (f.springs && in.springs.count > 0)
        k.spring_pass({in.particles.n, position, in.particles.mass, in.springs, accel,
                       in.packed_rows, in.periodic.axes != 0 ? &in.periodic : nullptr});
}

void add_constant_loads(const StepInputs& in, Axes accel) {
    if (in.loads) in.kernels->add_loads(in.particles.n, in.loads, in.particles.mass, accel);
}

void accel_conservative(const StepInputs& in, ConstAxes position, Axes accel) {
    base_and_springs(in, position, accel);
    add_constant_loads(in, accel);
}

DampingInputs damping_at(const StepInputs& in, ConstAxes u) {
    return {in.particles.mass, {in.forces.cx, in.forces.cy, in.forces.cz}, u};
}

}  // namespace velmara
