// The 4-wide kernels. Compiled with -mavx2 -mno-fma and taken only after a
// run-time check that the CPU runs AVX2.
#include "kernel_instances.h"
#include "lane_avx2.h"

namespace velmara {

constinit const Kernels kAvx2Kernels =
    VELMARA_KERNEL_ISA::make_kernels<VELMARA_KERNEL_ISA::Avx2Lane>(VectorPath::avx2);

}  // namespace velmara
