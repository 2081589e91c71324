// How a kernel walks the particles: whole groups of the lane's width, then
// the remaining particles one at a time with the scalar lane, through the
// same body. A kernel's formula is therefore written once and its tail
// gives the bits its wide lanes would.
#pragma once

#include "lane_scalar.h"
#include "loop_bounds.h"
#include "step_inputs.h"

namespace velmara::VELMARA_KERNEL_ISA {

// body(lane, i) for i = 0, W, 2W, ... while a whole group fits, then for each
// remaining i with a ScalarLane.
template <class W, class Body>
inline void over_particles(int n, Body&& body) {
    int i = 0;
    if constexpr (W::width > 1)
        for (; group_fits(i, W::width, n); i += W::width) body(W{}, i);
    for (; i < n; ++i) body(ScalarLane{}, i);
}

// True when any of particles i .. i + width - 1 has a pin flag set. Most
// systems pin few particles, so the kernels test this before building masks.
template <class L>
inline bool any_pin(const int* fixed, int i) {
    const int* f = fixed + 3 * static_cast<std::size_t>(i);
    int any = 0;
    for (int k = 0; k < 3 * L::width; ++k) any |= f[k];
    return any != 0;
}

// Selects the lanes of fully pinned particles i .. i + width - 1.
template <class L>
inline typename L::Mask pinned_lanes(const int* fixed, int i) {
    const int* f = fixed + 3 * static_cast<std::size_t>(i);
    bool lanes[L::width];
    for (int j = 0; j < L::width; ++j)
        lanes[j] = f[3 * j] != 0 && f[3 * j + 1] != 0 && f[3 * j + 2] != 0;
    return L::from_bools(lanes);
}

// Whether any of particles i .. i + width - 1 has a pin flag, and the lanes
// of those that are fully pinned: the kernels that also put pinned axes back
// need both.
template <class L>
struct GroupPins {
    bool any;
    typename L::Mask fully_pinned;
};

template <class L>
inline GroupPins<L> group_pins(const int* fixed, int i) {
    const bool any = any_pin<L>(fixed, i);
    return {any, any ? pinned_lanes<L>(fixed, i) : L::none()};
}

template <class L>
inline typename L::Mask fully_pinned_lanes(const int* fixed, int i) {
    return group_pins<L>(fixed, i).fully_pinned;
}

// The three axes of one kind of array, so a kernel can loop over them.
struct AxisArrays {
    double* a[3];
    explicit AxisArrays(Axes v) : a{v.x, v.y, v.z} {}
    double* operator[](int k) const { return a[k]; }
};

struct ConstAxisArrays {
    const double* a[3];
    explicit ConstAxisArrays(ConstAxes v) : a{v.x, v.y, v.z} {}
    const double* operator[](int k) const { return a[k]; }
};

}  // namespace velmara::VELMARA_KERNEL_ISA
