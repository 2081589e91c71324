// Two builds' libraries against each other in one process, on the lattice
// workload (lattice.h) without contacts or periodic axes: velmara_run and
// run_dynamics of build A and of build B, and B's velmara_run a second time
// as the control, in an order that turns round at every repetition. Each
// timing is an S-step call less a zero-step call. The structs are passed at
// their sizes before contacts and loads, which both builds accept, so a
// build from before them can be A.
//
//   velmara_builds_ab A/engine B/engine [L=64] [threads=1] [repetitions=5]
//
// (copy each build's libvelmara_run.so.* and libvelmara.so.* first if the
// two have the same file names in one folder: the loader keys them by path.)
#include <velmara/velmara.h>
#include <velmara/velmara_run.h>
#include "lattice.h"
#include <dlfcn.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
using Clock = std::chrono::steady_clock;
const velmara_bench::LatticeParameters kP{};
std::vector<double> out[6];
int call_run(decltype(&velmara_run) f, const velmara_bench::Lattice& lat, int steps, int threads) {
    const double c = kP.damping;
    VelmaraParticles particles{offsetof(VelmaraParticles, radius), lat.n, lat.pos0.data(), lat.vel0.data(), lat.mass.data(), lat.fixed.data(), nullptr};
    VelmaraSprings springs{sizeof springs, 1, lat.n_springs, lat.springs.data(), lat.stiffness.data(), lat.rest_length.data()};
    VelmaraForces forces{offsetof(VelmaraForces, contacts), 1, 1, {0.0, 0.0, kP.gz}, {c, c, c}, nullptr, nullptr};
    VelmaraRunSettings s{};
    s.size = offsetof(VelmaraRunSettings, periodic);
    s.dt = kP.dt; s.box = lat.box; s.n_steps = steps; s.save_every = steps > 0 ? steps : 1;
    s.integrator = VELMARA_LEAPFROG; s.max_frames = 1; s.threads = threads;
    VelmaraRunOutput o{offsetof(VelmaraRunOutput, ix), out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data(), out[5].data(), nullptr, nullptr, nullptr, nullptr};
    return f(&particles, &springs, &forces, nullptr, &s, &o, nullptr, nullptr);
}
int call_rd(decltype(&run_dynamics) f, const velmara_bench::Lattice& lat, int steps) {
    const double c = kP.damping;
    return f(lat.n, lat.pos0.data(), lat.vel0.data(), lat.mass.data(), lat.fixed.data(), lat.n_springs, lat.springs.data(), lat.stiffness.data(), lat.rest_length.data(), lat.box, kP.dt, steps, steps > 0 ? steps : 1, 0, VELMARA_LEAPFROG, 0, 0, kP.gz, c, c, c, 1, 1, 1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data(), out[5].data(), nullptr);
}
void* open(const char* p) { void* h = dlopen(p, RTLD_NOW | RTLD_LOCAL); if (!h) { std::fprintf(stderr, "%s\n", dlerror()); std::exit(1);} return h; }
double median(std::vector<double> v) { std::sort(v.begin(), v.end()); return v[v.size() / 2]; }
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: velmara_builds_ab A_DIR B_DIR [L] [threads] [repetitions]\n");
        return 2;
    }
    const std::string a_dir = argv[1], b_dir = argv[2];
    const int L = argc > 3 ? std::atoi(argv[3]) : 64;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    const int reps = argc > 5 ? std::atoi(argv[5]) : 5;
    auto run_a = (decltype(&velmara_run))dlsym(open((a_dir + "/libvelmara_run.so").c_str()), "velmara_run");
    auto run_b = (decltype(&velmara_run))dlsym(open((b_dir + "/libvelmara_run.so").c_str()), "velmara_run");
    auto rd_a = (decltype(&run_dynamics))dlsym(open((a_dir + "/libvelmara.so").c_str()), "run_dynamics");
    auto rd_b = (decltype(&run_dynamics))dlsym(open((b_dir + "/libvelmara.so").c_str()), "run_dynamics");
    if (run_a == run_b || rd_a == rd_b) { std::fprintf(stderr, "same library twice\n"); return 1; }
    const auto lat = velmara_bench::make_lattice(L, kP);
    for (auto& a : out) a.assign(lat.n, 0.0);
    const int steps = std::max(4, static_cast<int>(4e7 / lat.n));
    auto timed = [&](int c) {
        auto go = [&](int s) { return c == 0 ? call_run(run_a, lat, s, threads) : c <= 2 ? call_run(run_b, lat, s, threads) : c == 3 ? call_rd(rd_a, lat, s) : call_rd(rd_b, lat, s); };
        auto t0 = Clock::now(); go(0); auto t1 = Clock::now(); int st = go(steps); auto t2 = Clock::now();
        if (st != 0) { std::fprintf(stderr, "status %d\n", st); std::exit(1); }
        return std::chrono::duration<double>(t2 - t1).count() - std::chrono::duration<double>(t1 - t0).count();
    };
    std::vector<std::vector<double>> t(5);
    for (int r = 0; r < reps; ++r) for (int k = 0; k < 5; ++k) { int c = (k + r) % 5; t[c].push_back(timed(c)); }
    auto ratio = [&](int a, int b) { std::vector<double> q; for (int r = 0; r < reps; ++r) q.push_back(t[a][r] / t[b][r]); std::sort(q.begin(), q.end()); std::printf("%.3f (%.3f..%.3f)", q[q.size()/2], q.front(), q.back()); };
    const double per = 1e9 / (double(steps) * lat.n);
    std::printf("L=%d threads=%d steps=%d reps=%d\n", L, threads, steps, reps);
    std::printf("velmara_run A %.2f ns/p-s, B %.2f; B/A ", median(t[0]) * per, median(t[1]) * per); ratio(1, 0);
    std::printf("; control B'/B "); ratio(2, 1); std::printf("\n");
    std::printf("run_dynamics A %.2f ns/p-s, B %.2f; B/A ", median(t[3]) * per, median(t[4]) * per); ratio(4, 3); std::printf("\n");
}
