// The divider floor's 8-wide loop; this unit alone is built with -mavx512f.
#include "floor.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

namespace velmara_bench {

namespace {

struct Sqrt8 {
    static __m512d run(__m512d a, __m512d) { return _mm512_sqrt_pd(a); }
};
struct Div8 {
    static __m512d run(__m512d a, __m512d b) { return _mm512_div_pd(a, b); }
};

}  // namespace

void divider_avx512(long sqrt_groups, long div_groups) {
    __m512d sink[8];
    independent<__m512d, Sqrt8>(sqrt_groups, _mm512_set1_pd(2.5), _mm512_set1_pd(1.0), sink);
    independent<__m512d, Div8>(div_groups, _mm512_set1_pd(2.5), _mm512_set1_pd(1.0000001), sink);
    benchmark::DoNotOptimize(sink);
}

}  // namespace velmara_bench
