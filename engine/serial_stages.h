// The executors of one thread that runs every particle: the deliverables'
// (each step obtains its scratch at its start and releases it before it
// returns) and the second call's single-thread one (scratch obtained once
// per call).
#pragma once

#include "contacts.h"
#include "force_hook.h"
#include "forces.h"
#include "step_stages.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

struct SerialStages {
    const StepInputs& in;
    ScopedBlock blocks[2];

    double* scratch(int k, std::size_t count) {
        return blocks[k].obtain(count) ? blocks[k].data() : nullptr;
    }
    void forces(ConstAxes position, ConstAxes, Axes accel, Evaluation) {
        accel_conservative(in, position, accel);
    }
    template <class F>
    void particles(F&& f) {
        f(Span{0, in.particles.n});
    }
};

// Scratch lent for the whole call: most_scratch(n) doubles. The midpoint's
// second block follows its first (9 n). The host's force callback, if any,
// adds its share after the engine's.
struct LentScratchStages {
    const StepInputs& in;
    double* lent;
    ForceHook* hook;  // null without a force callback

    Span mine() const { return {0, in.particles.n}; }
    void synced() {}
    double* scratch(int k, std::size_t) {
        return k == 0 ? lent : lent + 9 * static_cast<std::size_t>(in.particles.n);
    }
    void forces(ConstAxes position, ConstAxes velocity, Axes accel, Evaluation e) {
        base_and_springs(in, position, accel);
        if (in.contacts) in.contacts->run_serial(position, velocity, accel);
        add_constant_loads(in, accel);
        if (hook) hook->call(position, velocity, accel, e);
    }
    template <class F>
    void particles(F&& f) {
        f(Span{0, in.particles.n});
    }
};

}  // namespace velmara
