// The second call behind run_dynamics' argument list: the same problem put
// into velmara_run's structs, the progress callback forwarded, and
// springs_may_change set, so that a callback changing the springs takes
// effect as in run_dynamics. Any test that runs a Library runs it so.
#pragma once

#include <velmara/velmara.h>
#include <velmara/velmara_run.h>

#include "call_arguments.h"

#include <algorithm>
#include <thread>

namespace velmara_test {

using VelmaraRun = decltype(&velmara_run);

inline int forward_progress(const VelmaraRunReport* r, void* user) {
    (*static_cast<ProgressCallback*>(user))(r->step, r->total);
    return 0;
}

// The second call `run` with run_dynamics' arguments, at `threads` threads.
inline int second_call_as_run_dynamics(VelmaraRun run, int threads, const CallArguments& a) {
    const VelmaraParticles particles{sizeof(VelmaraParticles), a.n, a.pos0, a.vel0, a.mass,
                                     a.fixed, nullptr};
    const VelmaraSprings spring_list{sizeof(VelmaraSprings), a.use_springs, a.n_springs,
                                     a.springs, a.stiffness, a.rest_length};
    const VelmaraForces forces{sizeof(VelmaraForces), a.use_gravity, a.use_damping,
                               {a.gx, a.gy, a.gz}, {a.cx, a.cy, a.cz}, nullptr, nullptr};
    const VelmaraDrivers drivers{sizeof(VelmaraDrivers), a.n_drivers, a.driver_node,
                                 a.driver_amplitude, a.driver_frequency, a.driver_phase,
                                 a.driver_offset, a.driver_cycles, a.driver_finite};
    VelmaraRunSettings settings{};
    settings.size = sizeof settings;
    settings.dt = a.dt;
    settings.box = a.box;
    settings.n_steps = a.n_steps;
    settings.warmup_steps = a.warmup_steps;
    settings.save_every = a.save_every;
    settings.integrator = a.integrator;
    settings.max_frames = a.max_frames;
    settings.threads = threads;
    settings.springs_may_change = 1;
    ProgressCallback progress = a.progress;
    settings.progress = progress ? forward_progress : nullptr;
    settings.user = &progress;
    const VelmaraRunOutput output{sizeof(VelmaraRunOutput), a.out[0], a.out[1], a.out[2],
                                  a.out[3], a.out[4], a.out[5], nullptr, nullptr, nullptr,
                                  nullptr};
    return run(&particles, &spring_list, &forces, &drivers, &settings, &output, nullptr, nullptr);
}

// The same for a Library: the second call `Target()` at Threads threads (0:
// twice the hardware threads, found at run time).
template <VelmaraRun (*Target)(), int Threads>
int through_second_call(const CallArguments& a) {
    const int threads =
        Threads > 0 ? Threads : 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return second_call_as_run_dynamics(Target(), threads, a);
}

}  // namespace velmara_test
