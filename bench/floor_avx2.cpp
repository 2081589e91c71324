// The divider floor's 4-wide loop; this unit alone is built with -mavx2.
#include "floor.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

namespace velmara_bench {

namespace {

struct Avx2 {
    using V = __m256d;
    static V set(double x) { return _mm256_set1_pd(x); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
};

}  // namespace

void divider_avx2(long sqrt_groups, long div_groups) {
    __m256d sink[8];
    divider_loops<Avx2>(sqrt_groups, div_groups, sink);
    benchmark::DoNotOptimize(sink);
}

}  // namespace velmara_bench
