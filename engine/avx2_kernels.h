// AVX2 versions of the engine's hot loops, selected at run time with
// cpu_has_avx2(). Each processes whole groups of four particles (or
// springs) and returns how many it processed; the caller finishes the rest
// with its portable loop. Every lane performs exactly the operations of the
// portable loop, in the same order, so results are identical to the bit.
#pragma once

namespace velmara {

// Springs the spring pass takes at a time; it leaves fewer to the caller.
constexpr int kSpringsPerStage = 16;

// The spring pass of the force evaluation for springs [0, returned count):
// lengths, scales and mass quotients four springs at a time, contributions
// added in spring order. `room`, when not null, holds 4 n + 8 doubles, which
// it uses for a packed copy of the particles so that an endpoint is one load.
int add_springs_avx2(int n, const double* x, const double* y, const double* z,
                     const double* mass, int n_springs, const int* springs,
                     const double* stiffness, const double* rest_length, double* ax, double* ay,
                     double* az, double* room);

// a = a - (c * u) / m on every axis.
int damping_avx2(int n, const double* mass, double cx, double cy, double cz, const double* ux,
                 const double* uy, const double* uz, double* ax, double* ay, double* az);

// Leapfrog kick then drift; fully pinned particles keep their state.
int leapfrog_update_avx2(int n, double* x, double* y, double* z, double* vx, double* vy,
                         double* vz, const double* ax, const double* ay, const double* az,
                         const double* mass, const int* fixed, double cx, double cy, double cz,
                         bool damped, double dt);

// Explicit Euler: positions with the old velocities, then velocities.
int euler_update_avx2(int n, double* x, double* y, double* z, double* vx, double* vy, double* vz,
                      const double* ax, const double* ay, const double* az, const int* fixed,
                      double dt);

// The implicit-damping predictor (v + dt g) / (1 + (c / m) dt); +0.0 for
// fully pinned particles.
int implicit_prediction_avx2(int n, const double* vx, const double* vy, const double* vz,
                             const double* mass, const int* fixed, double gx, double gy,
                             double gz, double cx, double cy, double cz, double dt, double* pvx,
                             double* pvy, double* pvz);

// The midpoint pass: midpoint state, then the positions' full step.
int midpoint_pass_avx2(int n, double* x, double* y, double* z, const double* vx,
                       const double* vy, const double* vz, const double* a1x,
                       const double* a1y, const double* a1z, const int* fixed, double dt,
                       double* mx, double* my, double* mz, double* mvx, double* mvy,
                       double* mvz);

// v = v + dt a for particles that are not fully pinned.
int velocity_update_avx2(int n, double* vx, double* vy, double* vz, const double* ax,
                         const double* ay, const double* az, const int* fixed, double dt);

// The wall pass then the pin pass, particle by particle; fully pinned
// particles are left to the pins.
int walls_and_pins_avx2(int n, double* x, double* y, double* z, double* vx, double* vy,
                        double* vz, const int* fixed, const double* pos0, double box);

}  // namespace velmara
