// Position-dependent accelerations (uniform gravity and linear springs) and
// the velocity-dependent damping term that integrators add afterwards.
#pragma once

#include <cstddef>

namespace velmara {

// Doubles of room the spring pass can use to run faster on this CPU, for n
// particles and n_springs springs; 0 when it has no use for any. A run
// obtains it once and hands it to every evaluation (4 n + 8 at most).
std::size_t spring_pass_room(int n, int n_springs);

// Writes every element of ax, ay, az: the base fill (gravity or +0.0), then
// each spring's contribution in spring order. Allocates nothing. `room` is
// null or spring_pass_room(n, n_springs) doubles the pass may overwrite; the
// results are the same bits either way.
void accel_conservative(int n, const double* x, const double* y, const double* z,
                        const double* mass, double gx, double gy, double gz,
                        int use_gravity, int use_springs, int n_springs,
                        const int* springs, const double* stiffness,
                        const double* rest_length, double* ax, double* ay, double* az,
                        double* room);

// a = a - (c * u) / m on every axis of every particle.
void apply_damping(int n, const double* mass, double cx, double cy, double cz,
                   const double* ux, const double* uy, const double* uz,
                   double* ax, double* ay, double* az);

}  // namespace velmara
