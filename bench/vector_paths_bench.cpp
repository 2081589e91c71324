// The leapfrog on the benchmark lattice on every vector path this CPU runs,
// side by side in one run: the engine's internal library is forced onto each
// path in turn (the shared libraries always take the widest), so the ratio
// between paths is taken in the same few seconds. Tells which path measures
// fastest on this CPU.
//
//   --velmara_sizes=16,32,64,100   lattice edges L
//   --velmara_particle_steps=8e6  particle-steps per timed call
#include <velmara/velmara.h>

#include "flags.h"
#include "lattice.h"

#include <cpu_features.h>
#include <vector_path_override.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Named as the tests name them (tests/support/vector_paths.h).
constexpr const char* kPathNames[] = {"portable", "avx2", "avx512"};
static_assert(std::size(kPathNames) == static_cast<std::size_t>(velmara::VectorPath::count),
              "name every vector path");
const velmara_bench::LatticeParameters kParams{};

double seconds_of(const velmara_bench::Lattice& lat, int steps, std::vector<double>* out) {
    double* const arrays[6] = {out[0].data(), out[1].data(), out[2].data(),
                               out[3].data(), out[4].data(), out[5].data()};
    auto call = [&](int n_steps) {
        return velmara_test::call_run_dynamics(
            run_dynamics,
            velmara_bench::lattice_call(lat, kParams, VELMARA_LEAPFROG, n_steps, arrays));
    };
    // The zero-step call's fixed costs (copies, the half-kick, one frame)
    // are taken off, as in the main benchmark.
    const auto t0 = std::chrono::steady_clock::now();
    const int s0 = call(0);
    const auto t1 = std::chrono::steady_clock::now();
    const int s1 = call(steps);
    const auto t2 = std::chrono::steady_clock::now();
    if (s0 != VELMARA_OK || s1 != VELMARA_OK) return -1.0;
    return std::max(1e-9, std::chrono::duration<double>((t2 - t1) - (t1 - t0)).count());
}

void bench_paths(benchmark::State& state, int L, int steps) {
    const velmara_bench::Lattice lat = velmara_bench::make_lattice(L, kParams);
    std::vector<double> out[6];
    for (auto& o : out) o.assign(static_cast<std::size_t>(lat.n), 0.0);
    const int paths = static_cast<int>(velmara::widest_vector_path()) + 1;
    std::vector<double> net(static_cast<std::size_t>(paths), 0.0);
    int turn = 0;
    for (auto _ : state) {
        double total = 0.0;
        for (int k = 0; k < paths; ++k) {  // the path that goes first rotates
            const int p = (turn + k) % paths;
            velmara::force_vector_path(static_cast<velmara::VectorPath>(p));
            const double s = seconds_of(lat, steps, out);
            velmara::unforce_vector_path();
            if (s < 0) {
                state.SkipWithError("run_dynamics did not return VELMARA_OK");
                return;
            }
            net[static_cast<std::size_t>(p)] += s;
            total += s;
        }
        ++turn;
        state.SetIterationTime(total);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["L"] = L;
    for (int p = 0; p < paths; ++p) {
        const std::string name = kPathNames[p];
        state.counters[name + "/ns_per_particle_step"] =
            1e9 * net[static_cast<std::size_t>(p)] / (iterations * steps * lat.n);
        state.counters[name + "/over_widest"] =
            net[static_cast<std::size_t>(p)] / net[static_cast<std::size_t>(paths - 1)];
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {16, 32, 64, 100};
    double particle_steps = 8e6;
    if (const char* v = velmara_bench::take_flag(argc, argv, "--velmara_sizes"))
        sizes = velmara_bench::parse_sizes(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--velmara_particle_steps"))
        particle_steps = std::atof(v);
    if (particle_steps <= 0) {
        std::fprintf(stderr, "--velmara_particle_steps must be positive\n");
        return 2;
    }
    for (int L : sizes) {
        const int steps = std::max(8, static_cast<int>(particle_steps / (double(L) * L * L) + 0.5));
        benchmark::RegisterBenchmark(("paths/L:" + std::to_string(L)).c_str(), bench_paths, L,
                                     steps)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
