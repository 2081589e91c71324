// The portable kernels: the scalar lane, for any x86-64 (and any other
// target). Compiled with the engine's default flags.
#include "kernel_instances.h"

namespace velmara {

constinit const Kernels kPortableKernels =
    VELMARA_KERNEL_ISA::make_kernels<VELMARA_KERNEL_ISA::ScalarLane>(VectorPath::portable);

}  // namespace velmara
