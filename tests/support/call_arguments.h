// run_dynamics' 41 arguments by name, and the one place the tests, the
// fuzzer and the benchmarks spell them out as a call: each fills a
// CallArguments by name and calls through call_run_dynamics, the second
// call's adapter (second_call.h) or the reference engine. No GoogleTest
// here, so that the fuzzer and the benchmarks can include it.
#pragma once

#include <velmara/velmara.h>

namespace velmara_test {

using RunDynamics = decltype(&run_dynamics);

// In velmara.h's order; the defaults are a call with nothing in it.
struct CallArguments {
    int n = 0;
    const double* pos0 = nullptr;
    const double* vel0 = nullptr;
    const double* mass = nullptr;
    const int* fixed = nullptr;
    int n_springs = 0;
    const int* springs = nullptr;
    const double* stiffness = nullptr;
    const double* rest_length = nullptr;
    double box = 0.0;
    double dt = 0.0;
    int n_steps = 0;
    int save_every = 1;
    int warmup_steps = 0;
    int integrator = VELMARA_EULER;
    double gx = 0.0, gy = 0.0, gz = 0.0;
    double cx = 0.0, cy = 0.0, cz = 0.0;
    int use_gravity = 0;
    int use_springs = 0;
    int use_damping = 0;
    int reserved = 0;
    int n_drivers = 0;
    const int* driver_node = nullptr;
    const double* driver_amplitude = nullptr;
    const double* driver_frequency = nullptr;
    const double* driver_phase = nullptr;
    const double* driver_offset = nullptr;
    const double* driver_cycles = nullptr;
    const int* driver_finite = nullptr;
    int max_frames = 0;
    double* out[6] = {};  // x, y, z, vx, vy, vz
    ProgressCallback progress = nullptr;
};

inline int call_run_dynamics(RunDynamics run, const CallArguments& a) {
    return run(a.n, a.pos0, a.vel0, a.mass, a.fixed, a.n_springs, a.springs, a.stiffness,
               a.rest_length, a.box, a.dt, a.n_steps, a.save_every, a.warmup_steps, a.integrator,
               a.gx, a.gy, a.gz, a.cx, a.cy, a.cz, a.use_gravity, a.use_springs, a.use_damping,
               a.reserved, a.n_drivers, a.driver_node, a.driver_amplitude, a.driver_frequency,
               a.driver_phase, a.driver_offset, a.driver_cycles, a.driver_finite, a.max_frames,
               a.out[0], a.out[1], a.out[2], a.out[3], a.out[4], a.out[5], a.progress);
}

}  // namespace velmara_test
