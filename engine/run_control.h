// The pieces of run control both calls share: the arguments of a run and
// their checks, the working state, the drive schedule, the progress interval
// and the frame copy. run_dynamics (run_dynamics_entry.cpp) and velmara_run
// (run_call.cpp) sequence them in the same order.
#pragma once

#include "velmara/velmara.h"

#include "drivers.h"
#include "storage.h"
#include "step_inputs.h"

#include <cstddef>

namespace velmara {

// The arguments of one call, as the caller passed them.
struct Arguments {
    int n;
    const double* pos0;
    const double* vel0;
    StepInputs inputs;
    int n_steps, save_every, warmup_steps, integrator;
    Drivers drivers;
    int max_frames;
    double* out[6];
    ProgressCallback progress;
};

// Refuses what would crash or has no meaning, before anything is obtained,
// written or called. Returns VELMARA_OK when the call may go on. With
// `outputs_optional`, null output arrays are allowed (the second call skips
// them).
int check_arguments(const Arguments& a, bool outputs_optional = false);

// The particle state the call owns; its six arrays are released on every
// way out of the call.
struct WorkingState {
    ScopedBlock blocks[6];
    State state{};

    bool obtain(int n);
    // Fills the arrays from interleaved triples.
    void fill(int n, const double* positions, const double* velocities);
};

// The drive before every step. Times are one int-to-double conversion times
// dt, never an accumulated sum, so step k sits at exactly k * dt however long
// the run. The recorded phase restarts the step index at 0 while time goes
// on from the end of the warm-up.
struct DriveSchedule {
    Drivers* drivers;  // null when the run has none
    int n;
    State state;
    double dt;
    int warmup_steps;

    void apply(double time, int step) const {
        if (!drivers) return;
        apply_driving(n, state.position.x, state.position.y, state.position.z, state.velocity.x,
                      state.velocity.y, state.velocity.z, time, step, dt, *drivers);
    }
    void initial() const { apply(0.0, 0); }
    void warmup(int j) const { apply(static_cast<double>(j + 1) * dt, j); }
    void recorded(int s) const { apply(static_cast<double>(warmup_steps + s) * dt, s); }
};

// Recorded steps between progress reports: remaining / 100, at least 1.
static inline int progress_interval(int remaining) {
    return remaining >= 100 ? remaining / 100 : 1;
}

// Frame `frame` of the six output arrays for particles lo .. lo + count - 1:
// a plain copy of the working arrays.
void write_frame(double* const out[6], int n, const State& s, int frame, int lo, int count);

// The same for the image counts of periodic axes (outputs that are null
// are skipped).
void write_images(int* const out[3], const int* const images[3], int n, int frame, int lo,
                  int count);

}  // namespace velmara
