// Run-time choice of the vector kernels. The default build targets any
// x86-64; wider kernels are used only where the CPU (and the OS) supports
// them, and give the same bits as the portable loops.
#pragma once

namespace velmara {

inline bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace velmara
