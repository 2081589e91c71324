// The host's force callback (VelmaraLoads.callback), as the second call's
// executors call it: once per force evaluation, after the engine's own terms
// and before the damping term, over every particle. A team calls it on
// thread 0 between two meetings, so its additions are the same bits at any
// thread count when the host's function is deterministic.
#pragma once

#include "velmara/velmara_run.h"

#include "step_stages.h"
#include "step_inputs.h"

namespace velmara {

struct ForceHook {
    VelmaraForceCallback callback;
    void* user;
    int n;
    const double* mass;
    double dt;
    // The run's index of the coming step: j in warm-up step j, warmup_steps +
    // s in recorded step s (the int sum, as the drive's time takes it); 0 for
    // the start-up half-kick. Set by thread 0 in the serial part before it.
    int step = 0;
    // VELMARA_OK until the callback fails; then its status, and the callback
    // is not called again. Written by thread 0 alone, read by every thread
    // after the meeting that follows.
    int status = VELMARA_OK;

    bool failed() const { return status != VELMARA_OK; }

    // One int-to-double conversion times dt: never a sum of steps. The half
    // step's k + 0.5 is exact for every int k.
    double time(Evaluation e) const {
        const double k = static_cast<double>(step);
        return e == Evaluation::step_start ? k * dt : (k + 0.5) * dt;
    }

    void call(ConstAxes position, ConstAxes velocity, Axes accel, Evaluation e) {
        if (failed()) return;
        const VelmaraForceEvaluation ev{sizeof(VelmaraForceEvaluation),
                                        time(e),
                                        n,
                                        position.x,
                                        position.y,
                                        position.z,
                                        velocity.x,
                                        velocity.y,
                                        velocity.z,
                                        mass,
                                        accel.x,
                                        accel.y,
                                        accel.z};
        try {
            if (callback(&ev, user) != 0) status = VELMARA_RUN_FORCE_FAILED;
        } catch (...) {
            status = VELMARA_RUN_CALLBACK_THREW;
        }
    }
};

}  // namespace velmara
