// Reflecting walls and pinned axes over a lane type.
#pragma once

#include "lane_loops.h"

namespace velmara::VELMARA_KERNEL_ISA {

// An elastic wall only flips the velocity to point inward: its magnitude is
// kept bit for bit, and +0.0 becomes -0.0 at the upper wall. The comparisons
// are strict and false for NaN, so a particle on a wall, a NaN coordinate or
// a NaN box is left alone. The lower test sees the coordinate as the upper
// one left it, which is what makes a negative box clamp everything to |box|.
// Lanes in `skip` (fully pinned particles) are untouched.
template <class L>
inline void reflect(typename L::V& p, typename L::V& v, typename L::V upper,
                    typename L::V lower, typename L::Mask skip) {
    const typename L::Mask above = L::and_not(L::gt(p, upper), skip);
    p = L::blend(p, upper, above);
    v = L::blend(v, L::with_sign_set(v), above);
    const typename L::Mask below = L::and_not(L::lt(p, lower), skip);
    p = L::blend(p, lower, below);
    v = L::blend(v, L::with_sign_cleared(v), below);
}

// The walls on one group of particles whose coordinates and velocities are
// in registers; lanes in `skip` are untouched.
template <class L>
inline void reflect_axes(typename L::V p[3], typename L::V v[3], double box,
                         typename L::Mask skip) {
    const double lower = -box;  // exact negation: box +0.0 gives a wall at -0.0
    for (int k = 0; k < 3; ++k) reflect<L>(p[k], v[k], L::set(box), L::set(lower), skip);
}

// The walls on the axes that are not periodic (the second call's periodic
// boundaries); lanes in `skip` are untouched.
template <class L>
inline void reflect_open_axes(typename L::V p[3], typename L::V v[3], const Boundary& walls,
                              typename L::Mask skip) {
    const double lower = -walls.box;
    for (int k = 0; k < 3; ++k)
        if (!((walls.periodic >> k) & 1))
            reflect<L>(p[k], v[k], L::set(walls.box), L::set(lower), skip);
}

// A periodic axis's coordinate at or above box moves down one period, one
// below -box up one, and the particle's image count follows. For a
// coordinate within a period of the box the subtraction is exact. Pinned
// axes (fully pinned particles included) are left to the pins: particles
// i .. i + width - 1, already stored.
template <class L>
inline void wrap_periodic_axes(const AxisArrays& p, const int* fixed, const Boundary& walls,
                               int i) {
    const double box = walls.box, lower = -walls.box, period = walls.two_box;
    for (int j = i; j < i + L::width; ++j)
        for (int k = 0; k < 3; ++k) {
            if (!((walls.periodic >> k) & 1) || fixed[3 * static_cast<std::size_t>(j) + k] != 0)
                continue;
            const double x = p[k][j];
            if (x >= box) {
                p[k][j] = x - period;
                walls.image[k][j] += 1;
            } else if (x < lower) {
                p[k][j] = x + period;
                walls.image[k][j] -= 1;
            }
        }
}

// Pins come after the walls, so a pinned axis holds its initial coordinate
// even when that lies outside the walls: particles i .. i + width - 1.
template <class L>
inline void pin_axes(const AxisArrays& p, const AxisArrays& v, const int* fixed,
                     const double* pos0, int i) {
    for (int j = i; j < i + L::width; ++j)
        for (int k = 0; k < 3; ++k) {
            const std::size_t q = 3 * static_cast<std::size_t>(j) + k;
            if (fixed[q] != 0) {
                p[k][j] = pos0[q];
                v[k][j] = 0.0;
            }
        }
}

// How a step's last pass ends for particles i .. i + width - 1, whose new
// coordinates np and velocities nv are in registers: through the walls,
// stored, then the pins put back (lanes in `pinned` untouched by the walls;
// `pins`: whether any of them has a pin flag).
template <class L>
inline void store_moved(const AxisArrays& p, const AxisArrays& v, typename L::V np[3],
                        typename L::V nv[3], int i, const int* fixed, const Boundary& walls,
                        bool pins, typename L::Mask pinned) {
    const bool periodic = walls.periodic != 0;
    if (!periodic) reflect_axes<L>(np, nv, walls.box, pinned);
    else reflect_open_axes<L>(np, nv, walls, pinned);
    for (int k = 0; k < 3; ++k) L::store(p[k] + i, np[k]), L::store(v[k] + i, nv[k]);
    if (periodic) wrap_periodic_axes<L>(p, fixed, walls, i);
    if (pins) pin_axes<L>(p, v, fixed, walls.pos0, i);
}

}  // namespace velmara::VELMARA_KERNEL_ISA
