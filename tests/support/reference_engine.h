// A deliberately plain, spring-by-spring and particle-by-particle
// formulation of run_dynamics, written independently of the engine. It is the
// reference the fast engine must match bit for bit.
#pragma once

#include "call_arguments.h"

#include <velmara/velmara_run.h>

namespace velmara_test {

int reference_run_dynamics(const CallArguments& arguments);

// What the second call adds (velmara_run.h), as plainly: contacts between
// particles (every pair tested, each particle's contacts in ascending index
// of the other, after the springs), constant loads (3 n forces, F / m after
// the contacts), the force callback (after them, before the damping term,
// with each evaluation's time and velocities), periodic axes (nearest
// images, a wrap with image counts in place of the walls) and each frame's
// energies (max_frames * VELMARA_RUN_ENERGY_TERMS doubles).
struct ReferenceExtras {
    const double* loads = nullptr;
    VelmaraForceCallback callback = nullptr;
    void* user = nullptr;
    double* energies = nullptr;
    bool contacts = false;
    const double* radius = nullptr;
    double stiffness = 0.0, damping = 0.0;
    bool exclude_springs = false;
    int periodic = 0;
    int* image_out[3] = {nullptr, nullptr, nullptr};  // max_frames * n each, or null
};

// reference_run_dynamics with `extras`; the callback's status is not
// looked at (the reference runs to the end).
int reference_run_extended(const ReferenceExtras& extras, const CallArguments& arguments);

}  // namespace velmara_test
