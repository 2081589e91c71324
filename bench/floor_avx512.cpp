// The divider floor's 8-wide loop; this unit alone is built with -mavx512f.
#include "floor.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

namespace velmara_bench {

namespace {

struct Avx512 {
    using V = __m512d;
    static V set(double x) { return _mm512_set1_pd(x); }
    static V sqrt(V a) { return _mm512_sqrt_pd(a); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
};

}  // namespace

void divider_avx512(long sqrt_groups, long div_groups) {
    __m512d sink[8];
    divider_loops<Avx512>(sqrt_groups, div_groups, sink);
    benchmark::DoNotOptimize(sink);
}

}  // namespace velmara_bench
