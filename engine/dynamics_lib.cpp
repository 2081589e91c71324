// The library's one entry point: argument checks, working storage, the
// warm-up and recorded phases, frame recording and progress reports.
#include "velmara/velmara.h"

#include "drivers.h"
#include "forces.h"
#include "integrators.h"
#include "storage.h"
#include "walls_and_pins.h"

#include <cstddef>

namespace velmara {

namespace {

bool is_particle(int index, int n) {
    return static_cast<unsigned>(index) < static_cast<unsigned>(n);
}

bool all_particles(const int* indices, std::size_t count, int n) {
    for (std::size_t k = 0; k < count; ++k)
        if (!is_particle(indices[k], n)) return false;
    return true;
}

StepFunction select_step(int integrator) {
    switch (integrator) {
        case VELMARA_EULER: return euler_step;
        case VELMARA_IMPLICIT_EULER: return implicit_euler_step;
        case VELMARA_MIDPOINT: return midpoint_step;
        default: return leapfrog_step;  // code 3 and every unlisted code
    }
}

// The particle state owned by one call, structure of arrays.
struct WorkingState {
    DoubleBlock blocks[6];
    double* x() { return blocks[0].data; }
    double* y() { return blocks[1].data; }
    double* z() { return blocks[2].data; }
    double* vx() { return blocks[3].data; }
    double* vy() { return blocks[4].data; }
    double* vz() { return blocks[5].data; }
};

bool obtain_state(WorkingState& state, int n) {
    for (int k = 0; k < 6; ++k) {
        if (!obtain(state.blocks[k], static_cast<std::size_t>(n))) {
            for (int j = 0; j < k; ++j) release(state.blocks[j]);
            return false;
        }
    }
    return true;
}

void release_state(WorkingState& state) {
    for (DoubleBlock& block : state.blocks) release(block);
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

    // Refuse what would crash or has no meaning, before anything is obtained,
    // written or called.
    if (n < 0) return VELMARA_NO_STORAGE;
    if (save_every == 0) return VELMARA_INVALID_ARGUMENT;
    if (n > 0 && (!pos0 || !vel0 || !mass || !fixed)) return VELMARA_INVALID_ARGUMENT;
    if (n > 0 && max_frames > 0 && (!out_x || !out_y || !out_z || !out_vx || !out_vy || !out_vz))
        return VELMARA_INVALID_ARGUMENT;
    if (use_springs && n_springs > 0 &&
        (!springs || !stiffness || !rest_length ||
         !all_particles(springs, 2 * static_cast<std::size_t>(n_springs), n)))
        return VELMARA_INVALID_ARGUMENT;
    if (n_drivers > 0 &&
        (!driver_node || !driver_amplitude || !driver_frequency || !driver_phase ||
         !driver_offset || !driver_cycles || !driver_finite ||
         !all_particles(driver_node, static_cast<std::size_t>(n_drivers), n)))
        return VELMARA_INVALID_ARGUMENT;

    WorkingState state;
    if (!obtain_state(state, n)) return VELMARA_NO_STORAGE;
    double* x = state.x();
    double* y = state.y();
    double* z = state.z();
    double* vx = state.vx();
    double* vy = state.vy();
    double* vz = state.vz();
    for (int i = 0; i < n; ++i) {
        const std::size_t k = 3 * static_cast<std::size_t>(i);
        x[i] = pos0[k];
        y[i] = pos0[k + 1];
        z[i] = pos0[k + 2];
        vx[i] = vel0[k];
        vy[i] = vel0[k + 1];
        vz[i] = vel0[k + 2];
    }

    Drivers drivers{n_drivers,     driver_node,   driver_amplitude, driver_frequency,
                    driver_phase,  driver_offset, driver_cycles,    driver_finite,
                    nullptr};
    DoubleBlock hold;
    const bool driven = n_drivers > 0;
    if (driven) {
        const std::size_t hold_count = 3 * static_cast<std::size_t>(n_drivers);
        if (!obtain(hold, hold_count)) {
            release_state(state);
            return VELMARA_NO_HOLD_STORAGE;
        }
        for (std::size_t k = 0; k < hold_count; ++k) hold.data[k] = 0.0;
        drivers.hold = hold.data;
    }

    // Room the spring pass uses to run faster, when it has a use for it: one
    // block for the whole call, bounded by the working arrays' size. A call
    // that runs no step and no half-kick evaluates no force.
    const bool evaluates =
        integrator == VELMARA_LEAPFROG || warmup_steps > 0 || n_steps - warmup_steps >= 1;
    DoubleBlock spring_room;
    const std::size_t room_count =
        use_springs && evaluates ? spring_pass_room(n, n_springs) : 0;
    if (!obtain(spring_room, room_count)) {
        if (driven) release(hold);
        release_state(state);
        return VELMARA_NO_STORAGE;
    }
    double* const room = room_count > 0 ? spring_room.data : nullptr;

    auto finish = [&](int status) {
        release(spring_room);
        if (driven) release(hold);
        release_state(state);
        return status;
    };

    const StepFunction step_function = select_step(integrator);
    // One step is always the integrator followed at once by the walls and pins.
    auto step = [&]() {
        if (!step_function(n, x, y, z, vx, vy, vz, mass, fixed, gx, gy, gz, cx, cy, cz,
                           use_gravity, use_springs, use_damping, n_springs, springs,
                           stiffness, rest_length, dt, room))
            return false;
        apply_boundary_and_constraints(n, x, y, z, vx, vy, vz, fixed, pos0, box);
        return true;
    };

    // The half-kick staggers the velocities before any driver has moved a
    // particle, so it sees pos0 and vel0 as given.
    if (integrator == VELMARA_LEAPFROG &&
        !leapfrog_half_kick(n, x, y, z, vx, vy, vz, mass, fixed, gx, gy, gz, use_gravity,
                            use_springs, n_springs, springs, stiffness, rest_length, dt,
                            room))
        return finish(VELMARA_NO_STORAGE);

    // Times are one int-to-double conversion times dt, never an accumulated
    // sum, so step k sits at exactly k * dt however long the run.
    if (driven) apply_driving(n, x, y, z, vx, vy, vz, 0.0, 0, dt, drivers);

    for (int j = 0; j < warmup_steps; ++j) {
        if (driven) apply_driving(n, x, y, z, vx, vy, vz, static_cast<double>(j + 1) * dt, j, dt, drivers);
        if (!step()) return finish(VELMARA_NO_STORAGE);
    }

    const int remaining = n_steps - warmup_steps;
    if (remaining < 1) return finish(VELMARA_OK);
    const int interval = remaining >= 100 ? remaining / 100 : 1;

    int frame = 0;
    for (int s = 0; s < remaining; ++s) {
        if (s >= 1 && progress && s % interval == 0) progress(s, remaining);
        // The recorded phase restarts the step index at 0 while time goes on.
        if (driven)
            apply_driving(n, x, y, z, vx, vy, vz, static_cast<double>(warmup_steps + s) * dt, s, dt,
                          drivers);
        if (s % save_every == 0 && frame < max_frames) {
            const std::size_t base = static_cast<std::size_t>(frame) * static_cast<std::size_t>(n);
            for (int i = 0; i < n; ++i) {
                out_x[base + i] = x[i];
                out_y[base + i] = y[i];
                out_z[base + i] = z[i];
                out_vx[base + i] = vx[i];
                out_vy[base + i] = vy[i];
                out_vz[base + i] = vz[i];
            }
            ++frame;
        }
        if (!step()) return finish(VELMARA_NO_STORAGE);
    }
    return finish(VELMARA_OK);
}
