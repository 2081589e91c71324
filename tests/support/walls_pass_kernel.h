// The separate wall and pin pass over a lane type, from the engine's own wall
// and pin operations. Included once by each walls_pass_<path>.cpp, after it
// has named its instruction set.
#pragma once

#include "walls_and_pins.h"

#include <walls_and_pins_kernel.h>

namespace velmara::VELMARA_KERNEL_ISA {

// Both passes touch nothing but particle i, so doing them particle by
// particle is the one pass followed by the other.
template <class W>
void walls_and_pins(int n, State s, const int* fixed, const double* pos0, double box) {
    const AxisArrays p(s.position), v(s.velocity);
    const Boundary walls{pos0, box};
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        const auto [pins, pinned] = group_pins<L>(fixed, i);
        typename L::V pk[3], vk[3];
        for (int k = 0; k < 3; ++k) pk[k] = L::load(p[k] + i), vk[k] = L::load(v[k] + i);
        store_moved<L>(p, v, pk, vk, i, fixed, walls, pins, pinned);
    });
}

}  // namespace velmara::VELMARA_KERNEL_ISA
