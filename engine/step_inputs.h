// The plain data the engine's operations share, built once per call: the
// particle state the call owns, the caller's arrays it reads in place, the
// force switches, and the kernels of the vector path chosen for the call.
#pragma once

#include <cstddef>

namespace velmara {

struct Kernels;

// Springs shorter than this have no usable direction and add nothing.
inline constexpr double kMinSpringLength = 1e-12;
// The drivers' 2 pi, as a double.
inline constexpr double kTwoPi = 6.283185307179586;

// Helpers here are static: the kernel units built with wider instruction
// sets include this header too, and no copy of theirs may stand in for the
// portable units' own.

// A particle index read from the caller's memory is used only after this
// test, on the copy that was tested.
static inline bool is_particle(int index, int n) {
    return static_cast<unsigned>(index) < static_cast<unsigned>(n);
}

// Three arrays of n doubles, one per axis.
struct Axes {
    double* x;
    double* y;
    double* z;
};

struct ConstAxes {
    const double* x;
    const double* y;
    const double* z;
};

static inline ConstAxes read_only(Axes a) { return {a.x, a.y, a.z}; }

// Three consecutive arrays of n doubles starting at `block`.
static inline Axes axes_in(double* block, int n) {
    const std::size_t m = static_cast<std::size_t>(n);
    return {block, block + m, block + 2 * m};
}

// The particle state of one call, structure of arrays, changed in place.
struct State {
    Axes position;
    Axes velocity;
};

// The caller's per-particle inputs, read in place for the whole call.
struct Particles {
    int n = 0;
    const double* mass = nullptr;
    const int* fixed = nullptr;  // 3 n pin flags, interleaved
    const double* pos0 = nullptr;  // 3 n, interleaved: the anchor of pinned axes
};

// The caller's spring list, read in place at every force evaluation.
struct Springs {
    int count = 0;
    const int* pairs = nullptr;  // 2 per spring: first, second endpoint
    const double* stiffness = nullptr;
    const double* rest_length = nullptr;
};

// Gravity, damping and their switches.
struct Forces {
    double gx = 0, gy = 0, gz = 0;
    double cx = 0, cy = 0, cz = 0;
    bool gravity = false;
    bool springs = false;
    bool damping = false;
};

// Periodic axes (the second call only): bit k set makes axis k periodic
// with period 2 box, coordinates kept in [-box, box).
struct Periodic {
    int axes = 0;
    double box = 0, two_box = 0;
};

// The nearest image of a displacement on a periodic axis: one period off
// where it is more than half a period. Both tests read the displacement as
// given, so the image of -d is exactly minus the image of d.
static inline double nearest_image(double d, double box, double two_box) {
    return d > box ? d - two_box : d < -box ? d + two_box : d;
}

// The walls and pins a step ends with.
struct Boundary {
    const double* pos0;  // 3 n, interleaved: the anchor of pinned axes
    double box;
    // Periodic axes take a wrap in place of their walls, counted in
    // image[k] (n ints each, never null on a periodic axis).
    int periodic = 0;
    double two_box = 0;
    int* image[3] = {nullptr, nullptr, nullptr};
};

struct ContactPass;

// Everything a step reads besides the state: built once per call.
struct StepInputs {
    Particles particles;
    Springs springs;
    Forces forces;
    double dt = 0;
    const Kernels* kernels = nullptr;
    // Null, or the room for the spring pass's packed rows: each particle's
    // position and mass side by side, copied afresh at every evaluation so a
    // spring's endpoints are two cache lines, not eight (spring_pass_room
    // doubles).
    double* packed_rows = nullptr;
    // Null, or the constant external loads: 3 n interleaved forces, read in
    // place at every evaluation (the second call's; run_dynamics has none).
    const double* loads = nullptr;
    // The walls and pins: each step applies them to each particle in its
    // last pass, as soon as the particle has moved (the same operations,
    // particle by particle, as a wall pass then a pin pass after the step,
    // with one pass over the state fewer; the tests keep that separate pass
    // to check the steps against).
    Boundary walls{nullptr, 0.0};
    // The second call's additions: periodic axes for the springs, and the
    // contact pass (null: no contacts).
    Periodic periodic;
    ContactPass* contacts = nullptr;
};

}  // namespace velmara
