// The second call on the lattice workload (lattice.h) at several thread
// counts, against run_dynamics on the same problem, in one process: each
// repetition times, in an order that turns round at every repetition,
// run_dynamics (libvelmara), an identical second run_dynamics as the control
// (its ratio to the first is the noise of the measurement), and velmara_run
// at every thread count asked for, and the memory floor on that many threads
// (floor.h's stream: the step's least bytes read and written once, split
// over the threads). Each timing is an S-step call less a zero-step call on
// the same inputs, as in run_dynamics_bench.cpp. Prints one line per size and
// thread count: ns per particle-step (median), the median ratio to
// run_dynamics with its spread (min..max), the control's, and the floor.
//
//   run_call_bench --sizes=64,100 --threads=1,2,4,8,15 --particle_steps=4e7
//                  --repetitions=5 --integrator=3
#include <velmara/velmara.h>
#include <velmara/velmara_run.h>

#include "flags.h"
#include "floor.h"
#include "lattice.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmara_bench::median;

using Clock = std::chrono::steady_clock;
const velmara_bench::LatticeParameters kParams{};

decltype(&run_dynamics) g_run_dynamics = nullptr;
decltype(&velmara_run) g_velmara_run = nullptr;

struct Outputs {
    std::vector<double> a[6];
    explicit Outputs(int n) {
        for (auto& v : a) v.assign(static_cast<std::size_t>(n), 0.0);
    }
};

// threads 0: run_dynamics; otherwise velmara_run at that many threads.
int call(const velmara_bench::Lattice& lat, int integrator, int steps, int threads, Outputs& out) {
    const double c = kParams.damping;
    const int save_every = steps > 0 ? steps : 1;  // one frame
    if (threads == 0) {
        double* const arrays[6] = {out.a[0].data(), out.a[1].data(), out.a[2].data(),
                                   out.a[3].data(), out.a[4].data(), out.a[5].data()};
        return velmara_test::call_run_dynamics(
            g_run_dynamics, velmara_bench::lattice_call(lat, kParams, integrator, steps, arrays));
    }
    const VelmaraParticles particles{sizeof particles, lat.n, lat.pos0.data(), lat.vel0.data(),
                                     lat.mass.data(), lat.fixed.data(), nullptr};
    const VelmaraSprings springs{sizeof springs, 1, lat.n_springs, lat.springs.data(),
                                 lat.stiffness.data(), lat.rest_length.data()};
    const VelmaraForces forces{sizeof forces, 1, 1, {0.0, 0.0, kParams.gz}, {c, c, c}, nullptr, nullptr};
    VelmaraRunSettings s{};
    s.size = sizeof s;
    s.dt = kParams.dt;
    s.box = lat.box;
    s.n_steps = steps;
    s.save_every = save_every;
    s.integrator = integrator;
    s.max_frames = 1;
    s.threads = threads;
    const VelmaraRunOutput output{sizeof output, out.a[0].data(), out.a[1].data(), out.a[2].data(),
                                  out.a[3].data(), out.a[4].data(), out.a[5].data(),
                                  nullptr, nullptr, nullptr, nullptr};
    return g_velmara_run(&particles, &springs, &forces, nullptr, &s, &output, nullptr, nullptr);
}

double net_seconds(const velmara_bench::Lattice& lat, int integrator, int steps, int threads,
                   Outputs& out) {
    const auto t0 = Clock::now();
    const int s0 = call(lat, integrator, 0, threads, out);
    const auto t1 = Clock::now();
    const int s1 = call(lat, integrator, steps, threads, out);
    const auto t2 = Clock::now();
    if (s0 != VELMARA_OK || s1 != VELMARA_OK) {
        std::fprintf(stderr, "run failed: %d %d\n", s0, s1);
        std::exit(1);
    }
    const double setup = std::chrono::duration<double>(t1 - t0).count();
    const double whole = std::chrono::duration<double>(t2 - t1).count();
    return std::max(whole - setup, 1e-9);
}

// floor.h's stream on `threads` threads, each over its share of the bytes.
double stream_seconds_on(const velmara_bench::StepFloor& f, int steps, int threads,
                         velmara_bench::StreamBuffers& b) {
    b.in.resize(f.read_bytes / sizeof(unsigned long long), 1);
    b.out.resize(f.write_bytes / sizeof(double), 0.0);
    auto share = [threads](std::size_t size, int t) {
        return size * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            for (int s = 0; s < steps; ++s) {
                unsigned long long sum = 0;
                for (std::size_t i = share(b.in.size(), t); i < share(b.in.size(), t + 1); ++i) sum += b.in[i];
                benchmark::DoNotOptimize(sum);
                const double value = static_cast<double>(sum & 1);
                for (std::size_t i = share(b.out.size(), t); i < share(b.out.size(), t + 1); ++i) b.out[i] = value;
                benchmark::ClobberMemory();
            }
        });
    for (std::thread& t : team) t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void* open(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "dlopen(%s): %s\n", path, dlerror());
        std::exit(1);
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{64};
    std::vector<int> threads{1, 2, 4};
    double particle_steps = 4e7;
    int repetitions = 5;
    int integrator = VELMARA_LEAPFROG;
    if (const char* v = velmara_bench::take_flag(argc, argv, "--sizes")) sizes = velmara_bench::parse_sizes(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--threads")) threads = velmara_bench::parse_threads(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--particle_steps")) particle_steps = std::atof(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--repetitions")) repetitions = std::atoi(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--integrator")) integrator = std::atoi(v);
    if (argc > 1 || particle_steps <= 0 || repetitions < 1) {
        std::fprintf(stderr, "usage: run_call_bench [--sizes=L,..] [--threads=T,..] "
                             "[--particle_steps=X] [--repetitions=R] [--integrator=C]\n");
        return 2;
    }
    g_run_dynamics = reinterpret_cast<decltype(&run_dynamics)>(
        dlsym(open(VELMARA_LIBRARY_PATH), "run_dynamics"));
    g_velmara_run = reinterpret_cast<decltype(&velmara_run)>(
        dlsym(open(VELMARA_RUN_LIBRARY_PATH), "velmara_run"));
    if (!g_run_dynamics || !g_velmara_run) return 1;

    std::printf("%5s %8s %9s %16s %22s %22s %14s\n", "L", "threads", "steps", "ns/particle-step",
                "over run_dynamics", "control", "stream floor");
    for (int L : sizes) {
        const velmara_bench::Lattice lat = velmara_bench::make_lattice(L, kParams);
        Outputs out(lat.n);
        const int steps = std::max(4, static_cast<int>(particle_steps / lat.n + 0.5));
        // Configurations: 0 run_dynamics, 1 its control copy, then each T.
        const int configs = 2 + static_cast<int>(threads.size());
        std::vector<std::vector<double>> t(configs), floor(threads.size());
        const velmara_bench::StepFloor least = velmara_bench::step_floor(lat.n, lat.n_springs);
        velmara_bench::StreamBuffers buffers;
        for (int r = 0; r < repetitions; ++r) {
            for (int k = 0; k < configs; ++k) {
                const int c = (k + r) % configs;
                t[c].push_back(net_seconds(lat, integrator, steps, c < 2 ? 0 : threads[c - 2], out));
            }
            for (std::size_t i = 0; i < threads.size(); ++i)
                floor[i].push_back(stream_seconds_on(least, steps, threads[i], buffers));
        }
        auto ratios = [&](int c) {
            std::vector<double> q;
            for (int r = 0; r < repetitions; ++r) q.push_back(t[c][r] / t[0][r]);
            return q;
        };
        const std::vector<double> control = ratios(1);
        char control_text[64];
        std::snprintf(control_text, sizeof control_text, "%.3f (%.3f..%.3f)", median(control),
                      *std::min_element(control.begin(), control.end()),
                      *std::max_element(control.begin(), control.end()));
        const double per = 1e9 / (static_cast<double>(steps) * lat.n);
        std::printf("%5d %8s %9d %16.2f %22s %22s\n", L, "rd", steps, median(t[0]) * per, "1",
                    control_text);
        for (std::size_t i = 0; i < threads.size(); ++i) {
            const std::vector<double> q = ratios(2 + static_cast<int>(i));
            char text[64];
            std::snprintf(text, sizeof text, "%.3f (%.3f..%.3f)", median(q),
                          *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()));
            std::printf("%5d %8d %9d %16.2f %22s %22s %14.2f\n", L, threads[i], steps,
                        median(t[2 + i]) * per, text, "", median(floor[i]) * per);
        }
        std::fflush(stdout);
    }
    return 0;
}
