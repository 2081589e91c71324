// The separate wall and pin pass on the scalar lane, compiled with the engine's
// flags for that path (velmara_kernel_unit).
#include "walls_pass_kernel.h"

const velmara_test::WallsPass velmara_test::kPortableWallsPass =
    velmara::VELMARA_KERNEL_ISA::walls_and_pins<velmara::VELMARA_KERNEL_ISA::ScalarLane>;
