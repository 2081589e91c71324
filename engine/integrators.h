// The four fixed-step integrators and the leapfrog start-up half-kick.
//
// Every step takes the same inputs, changes the particle state in place and
// returns false only when it could not obtain its scratch, in which case the
// run ends with VELMARA_NO_STORAGE. `spring_room` is null or the room the run
// obtained for the spring pass (spring_pass_room in forces.h), passed through
// to every force evaluation.
#pragma once

namespace velmara {

#define VELMARA_STEP_PARAMS                                                         \
    int n, double *x, double *y, double *z, double *vx, double *vy, double *vz,     \
        const double *mass, const int *fixed, double gx, double gy, double gz,      \
        double cx, double cy, double cz, int use_gravity, int use_springs,          \
        int use_damping, int n_springs, const int *springs, const double *stiffness, \
        const double *rest_length, double dt, double *spring_room

using StepFunction = bool (*)(VELMARA_STEP_PARAMS);

[[nodiscard]] bool euler_step(VELMARA_STEP_PARAMS);
[[nodiscard]] bool implicit_euler_step(VELMARA_STEP_PARAMS);
[[nodiscard]] bool midpoint_step(VELMARA_STEP_PARAMS);
[[nodiscard]] bool leapfrog_step(VELMARA_STEP_PARAMS);

// Moves velocities back by half a step of the conservative acceleration, so
// that they lead into the staggered leapfrog scheme.
[[nodiscard]] bool leapfrog_half_kick(int n, const double* x, const double* y,
                                      const double* z, double* vx, double* vy, double* vz,
                                      const double* mass, const int* fixed, double gx,
                                      double gy, double gz, int use_gravity, int use_springs,
                                      int n_springs, const int* springs,
                                      const double* stiffness, const double* rest_length,
                                      double dt, double* spring_room);

}  // namespace velmara
