// A deliberately plain, spring-by-spring and particle-by-particle
// formulation of run_dynamics, written independently of the engine. It is the
// reference the fast engine must match bit for bit.
#pragma once

#include <velmara/velmara.h>
#include <velmara/velmara_run.h>

namespace velmara_test {

int reference_run_dynamics(
    int n, const double* pos0, const double* vel0, const double* mass, const int* fixed,
    int n_springs, const int* springs, const double* stiffness, const double* rest_length,
    double box, double dt, int n_steps, int save_every, int warmup_steps, int integrator,
    double gx, double gy, double gz, double cx, double cy, double cz, int use_gravity,
    int use_springs, int use_damping, int reserved, int n_drivers, const int* driver_node,
    const double* driver_amplitude, const double* driver_frequency, const double* driver_phase,
    const double* driver_offset, const double* driver_cycles, const int* driver_finite,
    int max_frames, double* out_x, double* out_y, double* out_z, double* out_vx,
    double* out_vy, double* out_vz, ProgressCallback progress);

// What the second call adds (velmara_run.h), as plainly: constant loads
// (3 n forces, F / m after the springs), the force callback (after them,
// before the damping term, with each evaluation's time and velocities) and
// each frame's energies (max_frames * VELMARA_RUN_ENERGY_TERMS doubles).
struct ReferenceExtras {
    const double* loads = nullptr;
    VelmaraForceCallback callback = nullptr;
    void* user = nullptr;
    double* energies = nullptr;
};

// reference_run_dynamics with `extras`; the callback's status is not
// looked at (the reference runs to the end).
int reference_run_extended(
    const ReferenceExtras& extras, int n, const double* pos0, const double* vel0,
    const double* mass, const int* fixed, int n_springs, const int* springs,
    const double* stiffness, const double* rest_length, double box, double dt, int n_steps,
    int save_every, int warmup_steps, int integrator, double gx, double gy, double gz, double cx,
    double cy, double cz, int use_gravity, int use_springs, int use_damping, int n_drivers,
    const int* driver_node, const double* driver_amplitude, const double* driver_frequency,
    const double* driver_phase, const double* driver_offset, const double* driver_cycles,
    const int* driver_finite, int max_frames, double* out_x, double* out_y, double* out_z,
    double* out_vx, double* out_vy, double* out_vz);

}  // namespace velmara_test
