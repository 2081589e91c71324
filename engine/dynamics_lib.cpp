// The library's one entry point: argument checks, the call's state, the
// drive schedule, and the run loop of the warm-up and recorded phases with
// its frames and progress reports.
#include "velmara/velmara.h"

#include "cpu_features.h"
#include "drivers.h"
#include "forces.h"
#include "integrators.h"
#include "kernel_table.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

namespace {

bool all_particles(const int* indices, std::size_t count, int n) {
    for (std::size_t k = 0; k < count; ++k)
        if (!is_particle(indices[k], n)) return false;
    return true;
}

// The arguments of one call, as the caller passed them.
struct Arguments {
    int n;
    const double* pos0;
    const double* vel0;
    StepInputs inputs;
    int n_steps, save_every, warmup_steps, integrator;
    Drivers drivers;
    int max_frames;
    double* out[6];
    ProgressCallback progress;
};

// Refuses what would crash or has no meaning, before anything is obtained,
// written or called. Returns VELMARA_OK when the call may go on.
int check_arguments(const Arguments& a) {
    const Particles& p = a.inputs.particles;
    const Springs& s = a.inputs.springs;
    if (a.n < 0) return VELMARA_NO_STORAGE;
    if (a.save_every == 0) return VELMARA_INVALID_ARGUMENT;
    if (a.n > 0 && (!a.pos0 || !a.vel0 || !p.mass || !p.fixed)) return VELMARA_INVALID_ARGUMENT;
    if (a.n > 0 && a.max_frames > 0)
        for (double* out : a.out)
            if (!out) return VELMARA_INVALID_ARGUMENT;
    if (a.inputs.forces.springs && s.count > 0 &&
        (!s.pairs || !s.stiffness || !s.rest_length ||
         !all_particles(s.pairs, 2 * static_cast<std::size_t>(s.count), a.n)))
        return VELMARA_INVALID_ARGUMENT;
    const Drivers& d = a.drivers;
    if (d.count > 0 && (!d.node || !d.amplitude || !d.frequency || !d.phase || !d.offset ||
                        !d.cycles || !d.finite ||
                        !all_particles(d.node, static_cast<std::size_t>(d.count), a.n)))
        return VELMARA_INVALID_ARGUMENT;
    return VELMARA_OK;
}

// The particle state the call owns, filled from the interleaved pos0 and
// vel0; its six arrays are released on every way out of the call.
struct WorkingState {
    ScopedBlock blocks[6];
    State state{};

    bool obtain(int n) {
        for (ScopedBlock& b : blocks)
            if (!b.obtain(static_cast<std::size_t>(n))) return false;
        state = {{blocks[0].data(), blocks[1].data(), blocks[2].data()},
                 {blocks[3].data(), blocks[4].data(), blocks[5].data()}};
        return true;
    }

    void fill(int n, const double* pos0, const double* vel0) {
        for (int i = 0; i < n; ++i) {
            const std::size_t k = 3 * static_cast<std::size_t>(i);
            state.position.x[i] = pos0[k];
            state.position.y[i] = pos0[k + 1];
            state.position.z[i] = pos0[k + 2];
            state.velocity.x[i] = vel0[k];
            state.velocity.y[i] = vel0[k + 1];
            state.velocity.z[i] = vel0[k + 2];
        }
    }
};

StepFunction select_step(int integrator) {
    switch (integrator) {
        case VELMARA_EULER: return euler_step;
        case VELMARA_IMPLICIT_EULER: return implicit_euler_step;
        case VELMARA_MIDPOINT: return midpoint_step;
        default: return leapfrog_step;  // code 3 and every unlisted code
    }
}

// The drive before every step. Times are one int-to-double conversion times
// dt, never an accumulated sum, so step k sits at exactly k * dt however long
// the run. The recorded phase restarts the step index at 0 while time goes
// on from the end of the warm-up.
struct DriveSchedule {
    Drivers* drivers;  // null when the run has none
    int n;
    State state;
    double dt;
    int warmup_steps;

    void apply(double time, int step) const {
        if (!drivers) return;
        apply_driving(n, state.position.x, state.position.y, state.position.z, state.velocity.x,
                      state.velocity.y, state.velocity.z, time, step, dt, *drivers);
    }
    void initial() const { apply(0.0, 0); }
    void warmup(int j) const { apply(static_cast<double>(j + 1) * dt, j); }
    void recorded(int s) const { apply(static_cast<double>(warmup_steps + s) * dt, s); }
};

// Frame f of the six output arrays: a plain copy of the working arrays.
void write_frame(const Arguments& a, const State& s, int frame) {
    const std::size_t base = static_cast<std::size_t>(frame) * static_cast<std::size_t>(a.n);
    const double* from[6] = {s.position.x, s.position.y, s.position.z,
                             s.velocity.x, s.velocity.y, s.velocity.z};
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < a.n; ++i) a.out[k][base + static_cast<std::size_t>(i)] = from[k][i];
}

// The warm-up and recorded phases. Returns the call's status.
int run_loop(const Arguments& a, const State& state, const DriveSchedule& drive) {
    const StepFunction step_function = select_step(a.integrator);
    // One step is always the integrator followed at once by the walls and
    // pins, which a.inputs.walls has the step apply in its last pass.
    auto step = [&]() { return step_function(state, a.inputs); };

    for (int j = 0; j < a.warmup_steps; ++j) {
        drive.warmup(j);
        if (!step()) return VELMARA_NO_STORAGE;
    }

    const int remaining = a.n_steps - a.warmup_steps;
    if (remaining < 1) return VELMARA_OK;
    const int interval = remaining >= 100 ? remaining / 100 : 1;
    int frame = 0;
    for (int s = 0; s < remaining; ++s) {
        if (s >= 1 && a.progress && s % interval == 0) a.progress(s, remaining);
        drive.recorded(s);
        if (s % a.save_every == 0 && frame < a.max_frames) write_frame(a, state, frame++);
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
    const bool evaluates = a.integrator == VELMARA_LEAPFROG || a.warmup_steps > 0 ||
                           a.n_steps - a.warmup_steps >= 1;
    ScopedBlock spring_room;
    const std::size_t room_count =
        a.inputs.forces.springs && evaluates ? spring_pass_room(kernels, a.n, a.inputs.springs.count)
                                             : 0;
    if (!spring_room.obtain(room_count)) return VELMARA_NO_STORAGE;
    a.inputs.spring_room = room_count > 0 ? spring_room.data() : nullptr;

    const Boundary boundary{a.inputs.particles.pos0, a.inputs.box};
    a.inputs.walls = &boundary;

    const State& state = working.state;
    // The half-kick staggers the velocities before any driver has moved a
    // particle, so it sees pos0 and vel0 as given.
    if (a.integrator == VELMARA_LEAPFROG && !leapfrog_half_kick(state, a.inputs))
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
    inputs.box = box;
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
