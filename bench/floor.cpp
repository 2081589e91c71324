#include "floor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <immintrin.h>

namespace velmara_bench {

StepFloor step_floor(int n, int n_springs) {
    const std::size_t particles = static_cast<std::size_t>(n);
    const std::size_t springs = static_cast<std::size_t>(n_springs);
    StepFloor f;
    // x, y, z, vx, vy, vz, mass and three int pin flags per particle; two int
    // endpoints, the stiffness and the rest length per spring.
    f.read_bytes = particles * (6 * 8 + 8 + 3 * 4) + springs * (2 * 4 + 8 + 8);
    f.write_bytes = particles * 6 * 8;
    f.square_roots = static_cast<long>(springs);
    f.divisions = static_cast<long>(4 * springs + 4 * particles);
    return f;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Sse2 {
    using V = __m128d;
    static V set(double x) { return _mm_set1_pd(x); }
    static V sqrt(V a) { return _mm_sqrt_pd(a); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
};

void run_sse2(long sqrt_groups, long div_groups) {
    __m128d sink[8];
    divider_loops<Sse2>(sqrt_groups, div_groups, sink);
    benchmark::DoNotOptimize(sink);
}

}  // namespace

double divider_seconds(const StepFloor& f, int steps) {
    // Every width this CPU runs, 2, 4 (AVX2) and 8 (AVX-512), each timed; the
    // fastest is the floor (on Zen 4 an 8-wide division is split in two).
    auto timed = [&](long width, void (*run)(long, long)) {
        const long per_group = 8 * width;
        const long sqrt_groups = (f.square_roots * steps + per_group - 1) / per_group;
        const long div_groups = (f.divisions * steps + per_group - 1) / per_group;
        const auto t0 = Clock::now();
        run(sqrt_groups, div_groups);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double best = timed(2, run_sse2);
    if (__builtin_cpu_supports("avx2")) best = std::min(best, timed(4, divider_avx2));
    if (__builtin_cpu_supports("avx512f")) best = std::min(best, timed(8, divider_avx512));
    return best;
}

double stream_seconds(const StepFloor& f, int steps, StreamBuffers& b) {
    b.in.resize(f.read_bytes / sizeof(unsigned long long), 1);
    b.out.resize(f.write_bytes / sizeof(double), 0.0);
    const auto t0 = Clock::now();
    for (int s = 0; s < steps; ++s) {
        // Integer sums vectorise without reassociating anything that matters.
        unsigned long long sum = 0;
        for (unsigned long long v : b.in) sum += v;
        benchmark::DoNotOptimize(sum);
        const double value = static_cast<double>(sum & 1);
        for (double& o : b.out) o = value;
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace velmara_bench
