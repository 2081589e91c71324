// The engine's hot loops, one table per vector path. Each kernel is written
// once, as a template over a lane type, in the header of the concept it
// belongs to (force_kernels.h, leapfrog_kernels.h, ...); kernels_<path>.cpp
// instantiates all of them for one lane type with that path's compiler flags.
// A call picks its table once (kernels_for) and every operation it runs
// reads the kernels from there.
#pragma once

#include "cpu_features.h"
#include "step_inputs.h"

#include <cstddef>
#include <cstdint>

namespace velmara {

struct SpringPassArgs {
    int n;
    ConstAxes position;
    const double* mass;
    Springs springs;
    Axes accel;
    double* room;  // null, or spring_pass_room(n, springs.count) doubles
    // Null, or the periodic axes: each displacement there is its nearest
    // image (the second call's periodic boundaries).
    const Periodic* periodic = nullptr;
};

// The damping term a - (c * u) / m, taken by an update pass as it reads each
// acceleration, with the velocities u its scheme names: the same operations
// as the damping pass over the accelerations before it, one pass fewer.
struct DampingInputs {
    const double* mass;
    double c[3];
    ConstAxes velocity;  // u
};

// Euler with implicit damping: the damping term at the predicted velocity
// (v + dt g) / (1 + (c / m) dt), formed from the start-of-step velocity.
struct ImplicitDamping {
    double g[3];
    double c[3];
};

// The leapfrog's kick and drift.
struct LeapfrogArgs {
    int n;
    State state;
    ConstAxes accel;
    const double* mass;
    const int* fixed;
    double cx, cy, cz;
    bool damped;
    double dt;
    Boundary walls;  // the walls and pins, applied to each particle at once
    // Null, or the implicit Euler's damping, applied to each acceleration
    // before an undamped kick (damped is then false).
    const ImplicitDamping* implicit = nullptr;
};

// The spring pass of one thread's block of particles (block_springs.h): a
// run of consecutive springs whose first endpoint lies in the block.
struct SpringRun {
    int begin, end;
};

// The second endpoint's share of a spring whose endpoints lie in two blocks:
// the first endpoint's thread leaves it here before the other thread adds
// it to its particle's sum, in spring order.
struct CrossShare {
    int spring;
    int b;     // the checked second endpoint
    int adds;  // 0 when the spring is too short to add anything
    double q[3];  // F / m_b on x, y, z
};

// One spring of the block reaching into another block, and the slot its
// second endpoint's share goes to.
struct Outgoing {
    int spring;
    int slot;
};

struct CrossArgs {
    SpringPassArgs pass;  // room unused: positions are read from their arrays
    const Outgoing* outgoing;
    int count;
    CrossShare* shares;
};

struct BlockSpringArgs {
    SpringPassArgs pass;  // room unused
    const double* rows;   // every particle's packed row, the stand-in included
    int lo, hi;           // the block: particles lo .. hi - 1
    const SpringRun* runs;
    int n_runs;
    const CrossShare* incoming;  // in spring order
    int n_incoming;
};

struct Kernels {
    VectorPath path;
    // Springs the pass takes at a time on this path, and so the fewest for
    // which it has a use for its packed copy.
    int springs_per_stage;

    // a = (bx, by, bz) for every particle.
    void (*base_fill)(int n, double bx, double by, double bz, Axes accel);
    // Every spring's contribution, in spring order.
    void (*spring_pass)(const SpringPassArgs& args);
    // a = a + F / m on every axis of every particle, F the constant loads'
    // 3 n interleaved triples.
    void (*add_loads)(int n, const double* force, const double* mass, Axes accel);
    // a = a - (c * u) / m on every axis of every particle: the damping term
    // as a pass of its own (the updates take it in; see DampingInputs).
    void (*damping_term)(int n, const double* mass, double cx, double cy, double cz, ConstAxes u,
                         Axes accel);
    // Explicit Euler: positions with the old velocities, then velocities
    // with the accelerations (damped first, if given); then the walls and
    // pins.
    void (*euler_update)(int n, State state, ConstAxes accel, const int* fixed, double dt,
                         const DampingInputs* damping, const Boundary& walls);
    // Leapfrog kick (damped, undamped, or with the implicit Euler's
    // damping) then drift, then the walls and pins.
    void (*leapfrog_update)(const LeapfrogArgs& args);
    // v = v - (0.5 a) dt: the leapfrog's start-up half-kick.
    void (*half_kick)(int n, Axes velocity, ConstAxes accel, const int* fixed, double dt);
    // Midpoint state (the accelerations damped first, if given), then the
    // positions' whole step with the midpoint velocity.
    void (*midpoint_pass)(int n, State state, ConstAxes accel, const int* fixed, double dt,
                          const DampingInputs* damping, Axes mid_position, Axes mid_velocity);
    // v = v + dt a (a damped first, if given); then the walls and pins.
    void (*velocity_update)(int n, State state, ConstAxes accel, const int* fixed, double dt,
                            const DampingInputs* damping, const Boundary& walls);

    // The threaded force evaluation (block_springs.h): rows of particles
    // 0 .. n - 1; the shares of a block's springs that reach other blocks;
    // a block's sums, in spring order.
    void (*pack_rows)(int n, ConstAxes position, const double* mass, double* rows);
    void (*cross_shares)(const CrossArgs& args);
    void (*block_springs)(const BlockSpringArgs& args);
};

// The packed rows start at the first 32-byte boundary of the room.
static inline double* rows_in(double* room) {
    return reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(room) + 31) &
                                     ~static_cast<std::uintptr_t>(31));
}

// Row n of the packed particles, (0, 0, 0, 1): the stand-in for both ends
// of a spring that is not one of this run's.
static inline void write_stand_in(int n, double* rows) {
    double* stand_in = rows + 4 * static_cast<std::size_t>(n);
    stand_in[0] = 0.0, stand_in[1] = 0.0, stand_in[2] = 0.0, stand_in[3] = 1.0;
}

// The kernels of one path; defined only for the paths this build has.
extern const Kernels kPortableKernels;
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;

static inline const Kernels& kernels_for(VectorPath path) {
    switch (path) {
        case VectorPath::avx512: return kAvx512Kernels;
        case VectorPath::avx2: return kAvx2Kernels;
        default: return kPortableKernels;
    }
}

// Doubles of room the spring pass of `kernels` can use for n particles and
// n_springs springs; 0 when it has no use for any. At most 4 n + 8: one
// 32-byte row per particle, one stand-in row and one of slack for alignment,
// which stays within the 6 n of the working arrays (hence n >= 4).
static inline std::size_t spring_pass_room(const Kernels& kernels, int n, int n_springs) {
    if (kernels.path == VectorPath::portable || n < 4 || n_springs < kernels.springs_per_stage)
        return 0;
    return 4 * (static_cast<std::size_t>(n) + 2);
}

}  // namespace velmara
