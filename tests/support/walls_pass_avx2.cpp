// The separate wall and pin pass on the 4-wide lane, compiled with the engine's
// flags for that path (velmara_kernel_unit).
#include "walls_pass_kernel.h"
#include <lane_avx2.h>

const velmara_test::WallsPass velmara_test::kAvx2WallsPass =
    velmara::VELMARA_KERNEL_ISA::walls_and_pins<velmara::VELMARA_KERNEL_ISA::Avx2Lane>;
