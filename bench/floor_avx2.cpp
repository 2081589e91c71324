// The divider floor's 4-wide loop; this unit alone is built with -mavx2.
#include "floor.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

namespace velmara_bench {

namespace {

struct Sqrt4 {
    static __m256d run(__m256d a, __m256d) { return _mm256_sqrt_pd(a); }
};
struct Div4 {
    static __m256d run(__m256d a, __m256d b) { return _mm256_div_pd(a, b); }
};

}  // namespace

void divider_avx2(long sqrt_groups, long div_groups) {
    __m256d sink[8];
    independent<__m256d, Sqrt4>(sqrt_groups, _mm256_set1_pd(2.5), _mm256_set1_pd(1.0), sink);
    independent<__m256d, Div4>(div_groups, _mm256_set1_pd(2.5), _mm256_set1_pd(1.0000001), sink);
    benchmark::DoNotOptimize(sink);
}

}  // namespace velmara_bench
