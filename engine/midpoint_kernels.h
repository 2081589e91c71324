// The midpoint step's passes over a lane type: the midpoint state and the
// positions' whole step, then the velocities' update.
#pragma once

#include "force_kernels.h"
#include "lane_loops.h"
#include "walls_and_pins_kernel.h"

namespace velmara::VELMARA_KERNEL_ISA {

// Midpoint position p + (0.5 v) dt and velocity v + (0.5 a1) dt, both from
// the start-of-step values; then the coordinate moves over the whole step
// with the midpoint velocity. A fully pinned particle's midpoint is its
// coordinate, with velocity +0.0, and it does not move.
template <class W>
void midpoint_pass(int n, State s, ConstAxes accel, const int* fixed, double dt,
                   const DampingInputs* damping, Axes mid_position, Axes mid_velocity) {
    const AxisArrays p(s.position), mp(mid_position), mv(mid_velocity);
    const ConstAxisArrays v(read_only(s.velocity)), a(accel);
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        using V = typename L::V;
        const V vdt = L::set(dt), half = L::set(0.5);
        const typename L::Mask pinned = fully_pinned_lanes<L>(fixed, i);
        V acc[3];
        accelerations<L>(a, damping, i, acc);
        for (int k = 0; k < 3; ++k) {
            const V op = L::load(p[k] + i), ov = L::load(v[k] + i);
            const V mpos = L::add(op, L::mul(L::mul(half, ov), vdt));
            const V mvel = L::add(ov, L::mul(L::mul(half, acc[k]), vdt));
            L::store(mp[k] + i, L::blend(mpos, op, pinned));
            L::store(mv[k] + i, L::zero_where(pinned, mvel));
            L::store(p[k] + i, L::blend(L::add(op, L::mul(vdt, mvel)), op, pinned));
        }
    });
}

// v = v + dt a for particles that are not fully pinned; each particle then
// goes through the walls and pins while it is in registers (see
// leapfrog_update).
template <class W>
void velocity_update(int n, State s, ConstAxes accel, const int* fixed, double dt,
                     const DampingInputs* damping, const Boundary& walls) {
    const AxisArrays p(s.position), v(s.velocity);
    const ConstAxisArrays a(accel);
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        using V = typename L::V;
        const auto [pins, pinned] = group_pins<L>(fixed, i);
        V nv[3], acc[3];
        accelerations<L>(a, damping, i, acc);
        for (int k = 0; k < 3; ++k) {
            const V ov = L::load(v[k] + i);
            nv[k] = L::blend(L::add(ov, L::mul(L::set(dt), acc[k])), ov, pinned);
        }
        V np[3];
        for (int k = 0; k < 3; ++k) np[k] = L::load(p[k] + i);
        store_moved<L>(p, v, np, nv, i, fixed, walls, pins, pinned);
    });
}

}  // namespace velmara::VELMARA_KERNEL_ISA
