// The 8-wide kernels. Compiled with -mavx512f -mavx512dq -mno-fma and taken
// only after a run-time check that the CPU (and the OS) runs them.
#include "kernel_instances.h"
#include "lane_avx512.h"

namespace velmara {

constinit const Kernels kAvx512Kernels =
    VELMARA_KERNEL_ISA::make_kernels<VELMARA_KERNEL_ISA::Avx512Lane>(VectorPath::avx512);

}  // namespace velmara
