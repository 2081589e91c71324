// Position-dependent accelerations (uniform gravity and linear springs) and
// the velocity-dependent damping term that integrators add afterwards.
#pragma once

namespace velmara {

// Writes every element of ax, ay, az: the base fill (gravity or +0.0), then
// each spring's contribution in spring order. Allocates nothing.
void accel_conservative(int n, const double* x, const double* y, const double* z,
                        const double* mass, double gx, double gy, double gz,
                        int use_gravity, int use_springs, int n_springs,
                        const int* springs, const double* stiffness,
                        const double* rest_length, double* ax, double* ay, double* az);

// a = a - (c * u) / m on every axis of every particle.
void apply_damping(int n, const double* mass, double cx, double cy, double cz,
                   const double* ux, const double* uy, const double* uz,
                   double* ax, double* ay, double* az);

}  // namespace velmara
