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
    return Kernels{path,
                   kGroupsPerStage * W::width,
                   base_fill<W>,
                   spring_pass<W>,
                   damping_term<W>,
                   euler_update<W>,
                   leapfrog_update<W>,
                   half_kick<W>,
                   midpoint_pass<W>,
                   velocity_update<W>,
                   walls_and_pins<W>,
                   pack_rows<W>,
                   cross_shares,
                   block_springs<W>};
}

}  // namespace velmara::VELMARA_KERNEL_ISA
