// Explicit Euler's update over a lane type: positions with the velocities at
// the start of the step, then velocities with the accelerations.
#pragma once

#include "lane_loops.h"

namespace velmara::VELMARA_KERNEL_ISA {

template <class W>
void euler_update(int n, State s, ConstAxes accel, const int* fixed, double dt) {
    const AxisArrays p(s.position), v(s.velocity);
    const ConstAxisArrays a(accel);
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        const typename L::V vdt = L::set(dt);
        const typename L::Mask pinned = fully_pinned_lanes<L>(fixed, i);
        for (int k = 0; k < 3; ++k) {
            const typename L::V op = L::load(p[k] + i), ov = L::load(v[k] + i);
            const typename L::V np = L::add(op, L::mul(vdt, ov));
            const typename L::V nv = L::add(ov, L::mul(vdt, L::load(a[k] + i)));
            // Fully pinned particles keep their state.
            L::store(p[k] + i, L::blend(np, op, pinned));
            L::store(v[k] + i, L::blend(nv, ov, pinned));
        }
    });
}

}  // namespace velmara::VELMARA_KERNEL_ISA
