// Throughput of run_dynamics on the lattice workload (lattice.h), for every
// integrator code and both deliverables, each loaded with dlopen as a host
// loads it.
//
// A call does some work once (copying the initial state, the leapfrog
// half-kick, the first frame) before it steps. Each iteration therefore times
// a call of zero steps and a call of S steps on the same inputs and reports
// the difference: what is left is S steps of the integrator plus walls, the
// cost a long run pays per step. S is chosen per size so every measurement
// covers about the same number of particle-steps.
//
// Per size there is one benchmark per integrator and deliverable, and one,
// lattice/L:<L>/all, that runs all eight in turn in every iteration; the
// suite's table comes from the latter (scripts/bench.sh).
//
// Extra flags, besides Google Benchmark's own:
//   --velmara_sizes=16,32,64,100,128   lattice edges L
//   --velmara_particle_steps=8000000   particle-steps per timed call
//   --velmara_min_steps=8              never fewer steps per call than this
#include <velmara/velmara.h>

#include <integrator_table.h>

#include "floor.h"
#include "flags.h"
#include "lattice.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using velmara_test::RunDynamics;

struct Deliverable {
    const char* name;
    const char* path;
    RunDynamics run = nullptr;
};

Deliverable deliverables[] = {
    {"velmara", VELMARA_LIBRARY_PATH},
    {"velmara_plain", VELMARA_PLAIN_LIBRARY_PATH},
};

bool load(Deliverable& d) {
    void* handle = dlopen(d.path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen(%s): %s\n", d.path, dlerror());
        return false;
    }
    d.run = reinterpret_cast<RunDynamics>(dlsym(handle, "run_dynamics"));
    if (!d.run) {
        std::fprintf(stderr, "no run_dynamics in %s\n", d.path);
        return false;
    }
    return true;
}

using IntegratorInfo = velmara::IntegratorFacts;

// The codes timed: one per scheme, the first of each in the engine's table.
// The codes of one scheme differ only in their start-up step, which the
// zero-step call takes off.
constexpr bool first_of_its_scheme(std::size_t k) {
    for (std::size_t j = 0; j < k; ++j)
        if (velmara::kIntegrators[j].scheme == velmara::kIntegrators[k].scheme) return false;
    return true;
}
constexpr std::size_t timed_count() {
    std::size_t count = 0;
    for (std::size_t k = 0; k < std::size(velmara::kIntegrators); ++k) count += first_of_its_scheme(k);
    return count;
}
constexpr auto kIntegrators = [] {
    std::array<IntegratorInfo, timed_count()> timed{};
    std::size_t t = 0;
    for (std::size_t k = 0; k < std::size(velmara::kIntegrators); ++k)
        if (first_of_its_scheme(k)) timed[t++] = velmara::kIntegrators[k];
    return timed;
}();

const velmara_bench::LatticeParameters kParams{};

// One lattice at a time: the benchmarks are registered size by size, and the
// largest lattice with its outputs holds several hundred MiB.
const velmara_bench::Lattice& lattice(int L) {
    static std::unique_ptr<velmara_bench::Lattice> current;
    if (!current || current->L != L) {
        current.reset();
        current = std::make_unique<velmara_bench::Lattice>(velmara_bench::make_lattice(L, kParams));
    }
    return *current;
}

struct Outputs {
    std::vector<double> a[6];
    explicit Outputs(int n) {
        for (auto& v : a) v.assign(static_cast<std::size_t>(n), 0.0);
    }
};

int call(RunDynamics run, const velmara_bench::Lattice& lat, int integrator, int n_steps,
         Outputs& out) {
    double* const arrays[6] = {out.a[0].data(), out.a[1].data(), out.a[2].data(),
                               out.a[3].data(), out.a[4].data(), out.a[5].data()};
    return velmara_test::call_run_dynamics(
        run, velmara_bench::lattice_call(lat, kParams, integrator, n_steps, arrays));
}

using Clock = std::chrono::steady_clock;

struct Timing {
    bool ok = false;
    double setup = 0.0;  // seconds of the zero-step call
    double net = 0.0;    // seconds of the S-step call beyond that
};

Timing time_steps(RunDynamics run, const velmara_bench::Lattice& lat, int integrator,
                  int steps, Outputs& out) {
    const auto t0 = Clock::now();
    const int s0 = call(run, lat, integrator, 0, out);
    const auto t1 = Clock::now();
    const int s1 = call(run, lat, integrator, steps, out);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.a[0].data());
    Timing t;
    t.ok = s0 == VELMARA_OK && s1 == VELMARA_OK;
    t.setup = std::chrono::duration<double>(t1 - t0).count();
    const double whole = std::chrono::duration<double>(t2 - t1).count();
    // Noise can make a tiny difference negative; a manual time must not be.
    t.net = whole - t.setup > 1e-9 ? whole - t.setup : 1e-9;
    return t;
}

// One integrator on one deliverable: the benchmark to run alone, with a
// filter, while working on a kernel.
void bench_run(benchmark::State& state, const Deliverable* lib, IntegratorInfo info, int L,
               int steps) {
    const velmara_bench::Lattice& lat = lattice(L);
    Outputs out(lat.n);
    double net_seconds = 0.0;
    double setup_seconds = 0.0;
    for (auto _ : state) {
        const Timing t = time_steps(lib->run, lat, info.code, steps, out);
        if (!t.ok) {
            state.SkipWithError("run_dynamics did not return VELMARA_OK");
            return;
        }
        setup_seconds += t.setup;
        net_seconds += t.net;
        state.SetIterationTime(t.net);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double ns_per_step = 1e9 * net_seconds / (iterations * steps);
    state.counters["L"] = L;
    state.counters["particles"] = lat.n;
    state.counters["springs"] = lat.n_springs;
    state.counters["steps"] = steps;
    state.counters["force_evals"] = info.force_evaluations;
    state.counters["ns_per_particle_step"] = ns_per_step / lat.n;
    state.counters["ns_per_spring_step"] = ns_per_step / lat.n_springs;
    state.counters["ns_per_particle_force_eval"] = ns_per_step / lat.n / info.force_evaluations;
    state.counters["setup_ms"] = 1e3 * setup_seconds / iterations;
}

// Every integrator on both deliverables in each iteration, one after the
// other, in an order that changes at every iteration. The targets are
// ratios between these (5 % between the deliverables, 1.2x between
// integrators), finer than a shared machine drifts between two benchmarks
// run a minute apart; measured in the same few seconds, their ratios hold.
// Counters are named integrator/deliverable/what; the ratios are of this
// run's own figures. Each iteration also measures the machine's floor for
// the same steps (floor.h), so velmara / floor is taken in the same seconds.
void bench_all(benchmark::State& state, int L, int steps) {
    const velmara_bench::Lattice& lat = lattice(L);
    Outputs out(lat.n);
    const velmara_bench::StepFloor floor = velmara_bench::step_floor(lat.n, lat.n_springs);
    static velmara_bench::StreamBuffers stream;
    double divider = 0.0, streamed = 0.0;
    constexpr int kIntegratorCount = static_cast<int>(kIntegrators.size());
    constexpr int kConfigs = kIntegratorCount * 2;
    double net[kConfigs] = {};
    static int turn = 0;  // carried across repetitions, so each starts elsewhere
    for (auto _ : state) {
        double total = 0.0;
        for (int k = 0; k < kConfigs; ++k) {
            // The integrators take turns at going first; within one, the
            // deliverable that goes first alternates, so neither always
            // follows the same neighbour (whose freed blocks it inherits).
            const int integ = (turn + k / 2) % kIntegratorCount;
            const int lib = (k + turn) % 2;
            const int c = 2 * integ + lib;
            const Timing t = time_steps(deliverables[lib].run, lat, kIntegrators[integ].code,
                                        steps, out);
            if (!t.ok) {
                state.SkipWithError("run_dynamics did not return VELMARA_OK");
                return;
            }
            net[c] += t.net;
            total += t.net;
        }
        divider += velmara_bench::divider_seconds(floor, steps);
        streamed += velmara_bench::stream_seconds(floor, steps, stream);
        ++turn;
        state.SetIterationTime(total);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["L"] = L;
    state.counters["particles"] = lat.n;
    state.counters["springs"] = lat.n_springs;
    state.counters["steps"] = steps;
    double per_eval[kConfigs];
    for (int c = 0; c < kConfigs; ++c) {
        const IntegratorInfo& info = kIntegrators[c / 2];
        const std::string key = std::string(info.name) + "/" + deliverables[c % 2].name + "/";
        const double ns_per_step = 1e9 * net[c] / (iterations * steps);
        per_eval[c] = ns_per_step / lat.n / info.force_evaluations;
        state.counters[key + "ns_per_particle_step"] = ns_per_step / lat.n;
        state.counters[key + "ns_per_spring_step"] = ns_per_step / lat.n_springs;
        state.counters[key + "ns_per_particle_force_eval"] = per_eval[c];
    }
    int leapfrog = 0;
    while (kIntegrators[leapfrog].code != VELMARA_LEAPFROG) ++leapfrog;
    const double per_particle_step = 1e9 / (iterations * steps * lat.n);
    const double floor_seconds = std::max(divider, streamed);
    state.counters["floor/divider_ns_per_particle_step"] = divider * per_particle_step;
    state.counters["floor/stream_ns_per_particle_step"] = streamed * per_particle_step;
    state.counters["floor/ns_per_particle_step"] = floor_seconds * per_particle_step;
    state.counters["floor/stream_bytes_per_particle_step"] =
        static_cast<double>(floor.read_bytes + floor.write_bytes) / lat.n;
    for (int d = 0; d < 2; ++d)
        state.counters[std::string("leapfrog/") + deliverables[d].name + "/over_floor"] =
            net[2 * leapfrog + d] / floor_seconds;
    for (int i = 0; i < kIntegratorCount; ++i) {
        const std::string name = kIntegrators[i].name;
        state.counters[name + "/plain_over_vector"] = net[2 * i + 1] / net[2 * i];
        if (i == leapfrog) continue;
        for (int d = 0; d < 2; ++d)
            state.counters[name + "/" + deliverables[d].name + "/per_force_eval_over_leapfrog"] =
                per_eval[2 * i + d] / per_eval[2 * leapfrog + d];
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {16, 32, 64, 100, 128};
    double particle_steps = 8e6;
    int min_steps = 8;
    if (const char* v = velmara_bench::take_flag(argc, argv, "--velmara_sizes")) sizes = velmara_bench::parse_sizes(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--velmara_particle_steps")) particle_steps = std::atof(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--velmara_min_steps")) min_steps = std::atoi(v);
    if (particle_steps <= 0 || min_steps < 1) {
        std::fprintf(stderr, "--velmara_particle_steps and --velmara_min_steps must be positive\n");
        return 2;
    }

    for (Deliverable& d : deliverables)
        if (!load(d)) return 1;

    for (int L : sizes) {
        const double n = static_cast<double>(L) * L * L;
        const int steps = std::max(min_steps, static_cast<int>(particle_steps / n + 0.5));
        // Both deliverables side by side, so their ratio is taken close in time.
        for (const IntegratorInfo& info : kIntegrators) {
            for (const Deliverable& d : deliverables) {
                const std::string name = std::string("lattice/L:") + std::to_string(L) +
                                         "/" + info.name + "/" + d.name;
                benchmark::RegisterBenchmark(name.c_str(), bench_run, &d, info, L, steps)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
        benchmark::RegisterBenchmark(
            (std::string("lattice/L:") + std::to_string(L) + "/all").c_str(), bench_all, L,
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
