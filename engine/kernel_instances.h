// Builds one path's kernel table from a lane type. Included once, by the
// kernels_<path>.cpp of that path, after it has named its instruction set.
#pragma once

#include "euler_kernel.h"
#include "block_springs.h"
#include "force_kernels.h"
#include "implicit_euler_kernel.h"
#include "kernel_table.h"
#include "leapfrog_kernels.h"
#include "midpoint_kernels.h"
#include "walls_and_pins_kernel.h"

namespace velmara::VELMARA_KERNEL_ISA {

template <class W>
constexpr Kernels make_kernels(VectorPath path) {
    // By name: several kernels share a signature (euler_update and
    // velocity_update above all) and would compile in each other's place.
    return Kernels{.path = path,
                   .springs_per_stage = kGroupsPerStage * W::width,
                   .base_fill = base_fill<W>,
                   .spring_pass = spring_pass<W>,
                   .add_loads = add_loads<W>,
                   .damping_term = damping_term<W>,
                   .euler_update = euler_update<W>,
                   .leapfrog_update = leapfrog_update<W>,
                   .half_kick = half_kick<W>,
                   .midpoint_pass = midpoint_pass<W>,
                   .velocity_update = velocity_update<W>,
                   .pack_rows = pack_rows<W>,
                   .cross_shares = cross_shares,
                   .block_springs = block_springs<W>};
}

}  // namespace velmara::VELMARA_KERNEL_ISA
