// The energies of a recorded frame (VELMARA_RUN_ENERGY_*), as the Python
// package's Result.energies() defines them, each at the frame's time. One
// function per term, each a plain sum over particles (or springs) in
// ascending index, computed by one thread: the same bits at every thread
// count and on every vector path (the kinetic term's accelerations come from
// the force evaluation, whose bits are the same on every path).
#pragma once

#include "velmara/velmara_run.h"

#include "drivers.h"
#include "step_inputs.h"

namespace velmara {

struct EnergyInputs {
    const StepInputs& in;
    const Drivers& drivers;
    int integrator;
    double* scratch;  // 4 n doubles, free for the call's use
};

void frame_energies(const EnergyInputs& e, const State& s,
                    double out[VELMARA_RUN_ENERGY_TERMS]);

}  // namespace velmara
