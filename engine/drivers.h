// Kinematic drivers: particles moved along prescribed sinusoidal paths.
#pragma once

namespace velmara {

// One run's drivers. Every array but `hold` is the caller's own, read in
// place; `hold` keeps each finite driver's captured position (3 per driver).
struct Drivers {
    int count = 0;
    const int* node = nullptr;
    const double* amplitude = nullptr;
    const double* frequency = nullptr;
    const double* phase = nullptr;
    const double* offset = nullptr;
    const double* cycles = nullptr;
    const int* finite = nullptr;
    double* hold = nullptr;
};

// Truncates a finite driver's cut-off quotient toward zero, saturating to
// the int range; NaN gives INT_MAX.
int truncate_to_int_saturating(double q);

// The step after which finite driver i holds: the step by which its fastest
// axis has done its cycles (0 when it does not oscillate).
int cutoff_step(const Drivers& drivers, int i, double dt);

// Overwrites position and velocity of every driven particle for `time`;
// finite drivers capture into `hold` at their cut-off step and hold after it.
void apply_driving(int n, double* x, double* y, double* z, double* vx, double* vy,
                   double* vz, double time, int step, double dt, Drivers& drivers);

}  // namespace velmara
