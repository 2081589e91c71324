// The library's one entry point: argument checks, the call's state, the
// drive schedule, and the run loop of the warm-up and recorded phases with
// its frames and progress reports.
#include "velmara/velmara.h"

#include "cpu_features.h"
#include "drivers.h"
#include "forces.h"
#include "integrator_table.h"
#include "integrators.h"
#include "kernel_table.h"
#include "run_control.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

namespace {

StepFunction select_step(int integrator) {
    switch (integrator_facts(integrator).scheme) {
        case Scheme::euler: return euler_step;
        case Scheme::implicit_euler: return implicit_euler_step;
        case Scheme::midpoint: return midpoint_step;
        case Scheme::leapfrog: return leapfrog_step;
    }
    return leapfrog_step;  // not reached: every scheme has its case
}

// The warm-up and recorded phases. Returns the call's status.
int run_loop(const Arguments& a, const State& state, const DriveSchedule& drive) {
    const StepFunction step_function = select_step(a.integrator);
    // One step is always the integrator followed at once by the walls and
    // pins, which the step applies in its last pass.
    auto step = [&]() { return step_function(state, a.inputs); };

    for (int j = 0; j < a.warmup_steps; ++j) {
        drive.warmup(j);
        if (!step()) return VELMARA_NO_STORAGE;
    }

    const int remaining = a.n_steps - a.warmup_steps;
    if (remaining < 1) return VELMARA_OK;
    const int interval = progress_interval(remaining);
    int frame = 0;
    for (int s = 0; s < remaining; ++s) {
        if (s >= 1 && a.progress && s % interval == 0) a.progress(s, remaining);
        drive.recorded(s);
        if (s % a.save_every == 0 && frame < a.max_frames) write_frame(a.out, a.n, state, frame++, 0, a.n);
        if (!step()) return VELMARA_NO_STORAGE;
    }
    return VELMARA_OK;
}

int run(Arguments& a) {
    if (const int refused = check_arguments(a); refused != VELMARA_OK) return refused;

    WorkingState working;
    if (!working.obtain(a.n)) return VELMARA_NO_STORAGE;
    working.fill(a.n, a.pos0, a.vel0);

    ScopedBlock hold;
    const bool driven = a.drivers.count > 0;
    if (driven) {
        const std::size_t hold_count = 3 * static_cast<std::size_t>(a.drivers.count);
        if (!hold.obtain(hold_count)) return VELMARA_NO_HOLD_STORAGE;
        for (std::size_t k = 0; k < hold_count; ++k) hold.data()[k] = 0.0;
        a.drivers.hold = hold.data();
    }

    // The kernels of the vector path this CPU takes, chosen once per call.
    const Kernels& kernels = kernels_for(active_vector_path());
    a.inputs.kernels = &kernels;
    // Room the spring pass uses to run faster, when it has a use for it: one
    // block for the whole call, bounded by the working arrays' size. A call
    // that runs no step and no half-kick evaluates no force.
    const IntegratorFacts& integrator = integrator_facts(a.integrator);
    const bool evaluates = integrator.half_kick || a.warmup_steps > 0 ||
                           a.n_steps - a.warmup_steps >= 1;
    ScopedBlock packed_rows;
    const std::size_t room_count =
        a.inputs.forces.springs && evaluates ? spring_pass_room(kernels, a.n, a.inputs.springs.count)
                                             : 0;
    if (!packed_rows.obtain(room_count)) return VELMARA_NO_STORAGE;
    a.inputs.packed_rows = room_count > 0 ? packed_rows.data() : nullptr;

    const State& state = working.state;
    // The half-kick staggers the velocities before any driver has moved a
    // particle, so it sees pos0 and vel0 as given.
    if (integrator.half_kick && !leapfrog_half_kick(state, a.inputs))
        return VELMARA_NO_STORAGE;

    const DriveSchedule drive{driven ? &a.drivers : nullptr, a.n, state, a.inputs.dt,
                              a.warmup_steps};
    drive.initial();
    return run_loop(a, state, drive);
}

}  // namespace

}  // namespace velmara

extern "C" VELMARA_API int run_dynamics(
    int n, const double* pos0, const double* vel0, const double* mass, const int* fixed,
    int n_springs, const int* springs, const double* stiffness, const double* rest_length,
    double box, double dt, int n_steps, int save_every, int warmup_steps, int integrator,
    double gx, double gy, double gz, double cx, double cy, double cz, int use_gravity,
    int use_springs, int use_damping, int reserved, int n_drivers, const int* driver_node,
    const double* driver_amplitude, const double* driver_frequency,
    const double* driver_phase, const double* driver_offset, const double* driver_cycles,
    const int* driver_finite, int max_frames, double* out_x, double* out_y, double* out_z,
    double* out_vx, double* out_vy, double* out_vz, ProgressCallback progress) {
    using namespace velmara;
    (void)reserved;
    StepInputs inputs;
    inputs.particles = {n, mass, fixed, pos0};
    inputs.springs = {n_springs, springs, stiffness, rest_length};
    inputs.forces = {gx, gy, gz, cx, cy, cz, use_gravity != 0, use_springs != 0, use_damping != 0};
    inputs.dt = dt;
    inputs.walls = {pos0, box};
    Arguments a{n,
                pos0,
                vel0,
                inputs,
                n_steps,
                save_every,
                warmup_steps,
                integrator,
                Drivers{n_drivers, driver_node, driver_amplitude, driver_frequency, driver_phase,
                        driver_offset, driver_cycles, driver_finite, nullptr},
                max_frames,
                {out_x, out_y, out_z, out_vx, out_vy, out_vz},
                progress};
    return run(a);
}
