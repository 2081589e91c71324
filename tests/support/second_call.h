// The second call behind run_dynamics' argument list: the same problem put
// into velmara_run's structs, the progress callback forwarded, and
// springs_may_change set, so that a callback changing the springs takes
// effect as in run_dynamics. Any test that runs a Library runs it so.
#pragma once

#include <velmara/velmara.h>
#include <velmara/velmara_run.h>

#include <algorithm>
#include <thread>

namespace velmara_test {

using VelmaraRun = decltype(&velmara_run);

inline int forward_progress(const VelmaraRunReport* r, void* user) {
    (*static_cast<ProgressCallback*>(user))(r->step, r->total);
    return 0;
}

// The second call `run` behind run_dynamics' argument list, at `threads`
// threads.
inline int second_call_as_run_dynamics(
    VelmaraRun run, int threads, int n, const double* pos0, const double* vel0,
    const double* mass, const int* fixed, int n_springs, const int* springs,
    const double* stiffness, const double* rest_length, double box, double dt, int n_steps,
    int save_every, int warmup_steps, int integrator, double gx, double gy, double gz, double cx,
    double cy, double cz, int use_gravity, int use_springs, int use_damping, int n_drivers,
    const int* driver_node, const double* driver_amplitude, const double* driver_frequency,
    const double* driver_phase, const double* driver_offset, const double* driver_cycles,
    const int* driver_finite, int max_frames, double* out_x, double* out_y, double* out_z,
    double* out_vx, double* out_vy, double* out_vz, ProgressCallback progress) {
    const VelmaraParticles particles{sizeof(VelmaraParticles), n, pos0, vel0, mass, fixed};
    const VelmaraSprings spring_list{sizeof(VelmaraSprings), use_springs, n_springs, springs,
                                     stiffness, rest_length};
    const VelmaraForces forces{sizeof(VelmaraForces), use_gravity, use_damping, {gx, gy, gz},
                               {cx, cy, cz}, nullptr};
    const VelmaraDrivers drivers{sizeof(VelmaraDrivers), n_drivers, driver_node,
                                 driver_amplitude, driver_frequency, driver_phase,
                                 driver_offset, driver_cycles, driver_finite};
    VelmaraRunSettings settings{};
    settings.size = sizeof settings;
    settings.dt = dt;
    settings.box = box;
    settings.n_steps = n_steps;
    settings.warmup_steps = warmup_steps;
    settings.save_every = save_every;
    settings.integrator = integrator;
    settings.max_frames = max_frames;
    settings.threads = threads;
    settings.springs_may_change = 1;
    settings.progress = progress ? forward_progress : nullptr;
    settings.user = &progress;
    const VelmaraRunOutput output{sizeof(VelmaraRunOutput), out_x, out_y, out_z,
                                  out_vx, out_vy, out_vz, nullptr};
    return run(&particles, &spring_list, &forces, &drivers, &settings, &output, nullptr, nullptr);
}

// The same with run_dynamics' own signature, for a Library: the second call
// `Target()` at Threads threads (0: twice the hardware threads, found at run
// time).
template <VelmaraRun (*Target)(), int Threads>
int through_second_call(
    int n, const double* pos0, const double* vel0, const double* mass, const int* fixed,
    int n_springs, const int* springs, const double* stiffness, const double* rest_length,
    double box, double dt, int n_steps, int save_every, int warmup_steps, int integrator,
    double gx, double gy, double gz, double cx, double cy, double cz, int use_gravity,
    int use_springs, int use_damping, int, int n_drivers, const int* driver_node,
    const double* driver_amplitude, const double* driver_frequency, const double* driver_phase,
    const double* driver_offset, const double* driver_cycles, const int* driver_finite,
    int max_frames, double* out_x, double* out_y, double* out_z, double* out_vx, double* out_vy,
    double* out_vz, ProgressCallback progress) {
    const int threads =
        Threads > 0 ? Threads : 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return second_call_as_run_dynamics(
        Target(), threads, n, pos0, vel0, mass, fixed, n_springs, springs, stiffness,
        rest_length, box, dt, n_steps, save_every, warmup_steps, integrator, gx, gy, gz, cx, cy,
        cz, use_gravity, use_springs, use_damping, n_drivers, driver_node, driver_amplitude,
        driver_frequency, driver_phase, driver_offset, driver_cycles, driver_finite, max_frames,
        out_x, out_y, out_z, out_vx, out_vy, out_vz, progress);
}

}  // namespace velmara_test
