// Explicit Euler's update over a lane type: positions with the velocities at
// the start of the step, then velocities with the accelerations.
#pragma once

#include "force_kernels.h"
#include "lane_loops.h"
#include "walls_and_pins_kernel.h"

namespace velmara::VELMARA_KERNEL_ISA {

// Each particle then goes through the walls and pins while it is in
// registers (see leapfrog_update).
template <class W>
void euler_update(int n, State s, ConstAxes accel, const int* fixed, double dt,
                  const DampingInputs* damping, const Boundary& walls) {
    const AxisArrays p(s.position), v(s.velocity);
    const ConstAxisArrays a(accel);
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        using V = typename L::V;
        const V vdt = L::set(dt);
        const auto [pins, pinned] = group_pins<L>(fixed, i);
        V np[3], nv[3], acc[3];
        accelerations<L>(a, damping, i, acc);
        for (int k = 0; k < 3; ++k) {
            const V op = L::load(p[k] + i), ov = L::load(v[k] + i);
            // Fully pinned particles keep their state.
            np[k] = L::blend(L::add(op, L::mul(vdt, ov)), op, pinned);
            nv[k] = L::blend(L::add(ov, L::mul(vdt, acc[k])), ov, pinned);
        }
        store_moved<L>(p, v, np, nv, i, fixed, walls, pins, pinned);
    });
}

}  // namespace velmara::VELMARA_KERNEL_ISA
