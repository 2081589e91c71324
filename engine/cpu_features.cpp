#include "cpu_features.h"

#if VELMARA_PATH_OVERRIDE
#include "vector_path_override.h"

#include <atomic>
#endif

namespace velmara {

namespace {

VectorPath probe_widest() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // libgcc's probe also asks the OS (XGETBV) whether it saves the wider
    // registers, so a "yes" here means the kernels can run.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
        return VectorPath::avx512;
    if (__builtin_cpu_supports("avx2")) return VectorPath::avx2;
#endif
    return VectorPath::portable;
}

#if VELMARA_PATH_OVERRIDE
constexpr int kNotForced = -1;
std::atomic<int> forced_path{kNotForced};
#endif

}  // namespace

VectorPath widest_vector_path() {
    // The CPU does not change under a running process: probe it once.
    static const VectorPath widest = probe_widest();
    return widest;
}

#if VELMARA_PATH_OVERRIDE

VectorPath active_vector_path() {
    const int forced = forced_path.load(std::memory_order_relaxed);
    return forced == kNotForced ? widest_vector_path() : static_cast<VectorPath>(forced);
}

bool force_vector_path(VectorPath path) {
    if (static_cast<int>(path) > static_cast<int>(widest_vector_path())) return false;
    forced_path.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

void unforce_vector_path() { forced_path.store(kNotForced, std::memory_order_relaxed); }

#else

VectorPath active_vector_path() { return widest_vector_path(); }

#endif

}  // namespace velmara
