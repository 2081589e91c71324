#include "drivers.h"

#include "step_inputs.h"

#include <climits>
#include <cmath>
#include <cstddef>

namespace velmara {

namespace {

// Below this a driver does not oscillate, so a finite one stops at once.
constexpr double kMinFrequency = 1e-12;

struct DrivenAxis {
    double position;
    double velocity;
};

// Path c + A cos(theta) and its time derivative, theta = (2 pi f) t + phi.
inline DrivenAxis drive_axis(double amplitude, double frequency, double phase,
                             double offset, double time) {
    const double theta = (kTwoPi * frequency) * time + phase;
    return {offset + amplitude * std::cos(theta),
            ((-amplitude * kTwoPi) * frequency) * std::sin(theta)};
}

}  // namespace

int truncate_to_int_saturating(double q) {
    // Converting an out-of-range double to int is undefined; saturate instead,
    // so a huge or NaN cycle count simply means "never stops".
    if (std::isnan(q) || q >= 2147483648.0) return INT_MAX;
    if (q <= -2147483649.0) return INT_MIN;
    return static_cast<int>(q);  // truncation toward zero
}

int cutoff_step(const Drivers& drivers, int i, double dt) {
    const double* f = drivers.frequency + 3 * static_cast<std::size_t>(i);
    // The fastest axis decides when the driver has done its cycles.
    double fastest = std::fabs(f[0]) > std::fabs(f[1]) ? std::fabs(f[0]) : std::fabs(f[1]);
    if (std::fabs(f[2]) > fastest) fastest = std::fabs(f[2]);
    return fastest > kMinFrequency ? truncate_to_int_saturating((drivers.cycles[i] / fastest) / dt)
                                   : 0;
}

void apply_driving(int n, double* x, double* y, double* z, double* vx, double* vy,
                   double* vz, double time, int step, double dt, Drivers& drivers) {
    for (int i = 0; i < drivers.count; ++i) {
        const int k = drivers.node[i];
        // Node indices are read in place and may change during the run.
        if (!is_particle(k, n)) continue;
        const std::size_t t = 3 * static_cast<std::size_t>(i);
        const double* f = drivers.frequency + t;
        double* hold = drivers.hold + t;

        bool capture = false;
        if (drivers.finite[i] != 0) {
            const int cutoff = cutoff_step(drivers, i, dt);
            if (cutoff < step) {
                x[k] = hold[0];
                y[k] = hold[1];
                z[k] = hold[2];
                vx[k] = 0.0;
                vy[k] = 0.0;
                vz[k] = 0.0;
                continue;
            }
            capture = cutoff == step;
        }

        const double* amp = drivers.amplitude + t;
        const double* phase = drivers.phase + t;
        const double* offset = drivers.offset + t;
        const DrivenAxis px = drive_axis(amp[0], f[0], phase[0], offset[0], time);
        const DrivenAxis py = drive_axis(amp[1], f[1], phase[1], offset[1], time);
        const DrivenAxis pz = drive_axis(amp[2], f[2], phase[2], offset[2], time);
        if (capture) {
            hold[0] = px.position;
            hold[1] = py.position;
            hold[2] = pz.position;
        }
        x[k] = px.position;
        y[k] = py.position;
        z[k] = pz.position;
        vx[k] = px.velocity;
        vy[k] = py.velocity;
        vz[k] = pz.velocity;
    }
}

}  // namespace velmara
