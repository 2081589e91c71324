// Contacts in the second call, two measurements in one process:
//
// 1. A dense packing: L^3 particles on a jittered simple cubic lattice of
//    spacing 1 in a periodic box, radius 0.55 (each touches its six nearest
//    neighbours), Hookean contacts of stiffness 100, no springs, leapfrog,
//    against LAMMPS on the same packing with a harmonic repulsion of the same
//    cutoff (1.1) and stiffness. This LAMMPS has no pair_style harmonic/cut
//    (added in 2022), so the repulsion is pair_style table, linear, from a
//    table of E = 50 (1.1 - r)^2 this program writes. Each repetition runs, in
//    an order that turns round at every repetition, velmara_run at T threads,
//    an identical second velmara_run (the control), and LAMMPS on T ranks
//    (mpirun, one rank per core); velmara's time is an S-step call less a
//    zero-step call, LAMMPS's its "Loop time" (setup excluded).
// 2. The lattice workload (lattice.h) with contacts enabled but no particle
//    touching (radius 0.2 on spacing 1) against the same run without
//    contacts, and an identical run without as the control: as it is (it
//    falls 2 units onto the floor under gravity, so the contact lists are
//    built again every few steps while it falls), and at rest (no gravity:
//    only its shaking moves it, and the lists are built once).
//
// Prints medians of ns per particle-step and of the ratios, with their
// spread (min..max).
//
//   velmara_contacts_bench --L=32 --threads=1,15 --particle_steps=2e7 --repetitions=5
#include <velmara/velmara_run.h>

#include "flags.h"
#include "lattice.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using velmara_bench::median;
using velmara_bench::parse_threads;

using Clock = std::chrono::steady_clock;
decltype(&velmara_run) g_velmara_run = nullptr;

constexpr double kDenseRadius = 0.55, kDenseStiffness = 100.0, kDenseDt = 0.005;

struct Problem {
    int n = 0;
    std::vector<double> pos0, vel0, mass, radius;
    std::vector<int> fixed, springs;
    std::vector<double> stiffness, rest;
    double box = 0, dt = 0, gz = 0, damping = 0;
    int periodic = 0;
    bool contacts = false;
    double k = 0;
};

Problem dense(int L) {
    Problem p;
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> jitter(-0.05, 0.05), speed(-0.3, 0.3);
    for (int z = 0; z < L; ++z)
        for (int y = 0; y < L; ++y)
            for (int x = 0; x < L; ++x) {
                for (int c : {x, y, z}) p.pos0.push_back(c - 0.5 * L + 0.5 + jitter(rng));
                for (int a = 0; a < 3; ++a) p.vel0.push_back(speed(rng));
            }
    p.n = L * L * L;
    p.mass.assign(p.n, 1.0);
    p.radius.assign(p.n, kDenseRadius);
    p.fixed.assign(3 * static_cast<std::size_t>(p.n), 0);
    p.box = 0.5 * L;
    p.dt = kDenseDt;
    p.periodic = 7;
    p.contacts = true;
    p.k = kDenseStiffness;
    return p;
}

Problem lattice(int L, bool contacts, bool gravity) {
    const velmara_bench::LatticeParameters params{};
    const velmara_bench::Lattice lat = velmara_bench::make_lattice(L, params);
    Problem p;
    p.n = lat.n;
    p.pos0 = lat.pos0, p.vel0 = lat.vel0, p.mass = lat.mass, p.fixed = lat.fixed;
    p.springs = lat.springs, p.stiffness = lat.stiffness, p.rest = lat.rest_length;
    p.radius.assign(p.n, 0.2);
    p.box = lat.box, p.dt = params.dt, p.gz = gravity ? params.gz : 0.0;
    p.damping = params.damping;
    p.contacts = contacts;
    p.k = 100.0;
    return p;
}

std::vector<double> g_out[6];

int call(const Problem& p, int steps, int threads) {
    for (auto& a : g_out) a.resize(static_cast<std::size_t>(p.n));
    const VelmaraParticles particles{sizeof particles, p.n, p.pos0.data(), p.vel0.data(),
                                     p.mass.data(), p.fixed.data(), p.radius.data()};
    const VelmaraSprings springs{sizeof springs, !p.springs.empty(),
                                 static_cast<int>(p.rest.size()), p.springs.data(),
                                 p.stiffness.data(), p.rest.data()};
    const VelmaraContacts contacts{sizeof contacts, 1, p.k, 0.0, 0};
    const double c = p.damping;
    const VelmaraForces forces{sizeof forces, p.gz != 0.0, c != 0.0, {0.0, 0.0, p.gz},
                               {c, c, c}, p.contacts ? &contacts : nullptr, nullptr};
    VelmaraRunSettings s{};
    s.size = sizeof s;
    s.dt = p.dt;
    s.box = p.box;
    s.n_steps = steps;
    s.save_every = steps > 0 ? steps : 1;
    s.integrator = VELMARA_LEAPFROG;
    s.max_frames = 1;
    s.threads = threads;
    s.periodic = p.periodic;
    const VelmaraRunOutput output{sizeof output, g_out[0].data(), g_out[1].data(),
                                  g_out[2].data(), g_out[3].data(), g_out[4].data(),
                                  g_out[5].data(), nullptr, nullptr, nullptr, nullptr};
    return g_velmara_run(&particles, &springs, &forces, nullptr, &s, &output, nullptr, nullptr);
}

double velmara_seconds(const Problem& p, int steps, int threads) {
    const auto t0 = Clock::now();
    const int s0 = call(p, 0, threads);
    const auto t1 = Clock::now();
    const int s1 = call(p, steps, threads);
    const auto t2 = Clock::now();
    if (s0 != VELMARA_OK || s1 != VELMARA_OK) {
        std::fprintf(stderr, "velmara_run failed: %d %d\n", s0, s1);
        std::exit(1);
    }
    return std::max(std::chrono::duration<double>(t2 - t1).count() -
                        std::chrono::duration<double>(t1 - t0).count(),
                    1e-9);
}

// The dense packing for LAMMPS, in `folder`: its input and the table.
void write_lammps_inputs(const std::string& folder) {
    std::ofstream table(folder + "/harmonic.table");
    const double k = 0.5 * kDenseStiffness, cut = 2.0 * kDenseRadius;
    const int points = 2000;
    table << "# E = k (rc - r)^2, F = 2 k (rc - r), k = " << k << ", rc = " << cut << "\n\n"
          << "HARMONIC\nN " << points << " R 0.05 " << cut << "\n\n";
    for (int i = 0; i < points; ++i) {
        const double r = 0.05 + (cut - 0.05) * i / (points - 1);
        table << i + 1 << " " << r << " " << k * (cut - r) * (cut - r) << " "
              << 2.0 * k * (cut - r) << "\n";
    }
    std::ofstream in(folder + "/dense.in");
    in << "units lj\natom_style atomic\nboundary p p p\n"
          "lattice sc 1.0\nregion box block 0 ${L} 0 ${L} 0 ${L}\ncreate_box 1 box\n"
          "create_atoms 1 box\nmass 1 1.0\n"
          "displace_atoms all random 0.05 0.05 0.05 2024 units box\n"
          "velocity all create 0.03 2024 dist uniform\n"
          "pair_style table linear 2000\npair_coeff * * harmonic.table HARMONIC "
       << cut << "\n"
          "neighbor 0.3 bin\nneigh_modify every 1 delay 0 check yes\n"
          "fix integrate all nve\ntimestep "
       << kDenseDt << "\nthermo 0\nrun ${steps}\n";
}

double lammps_seconds(const std::string& folder, int L, int steps, int ranks) {
    const std::string log = folder + "/lammps.log";
    std::remove(log.c_str());
    const std::string command =
        "cd '" + folder + "' && OMP_NUM_THREADS=1 mpirun --allow-run-as-root -np " +
        std::to_string(ranks) + " --bind-to core lmp -nocite -screen none -log lammps.log " +
        "-in dense.in -var L " + std::to_string(L) + " -var steps " + std::to_string(steps) +
        " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "LAMMPS failed: %s\n", command.c_str());
        std::exit(1);
    }
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Loop time of ", 0) == 0) return std::atof(line.c_str() + 13);
    std::fprintf(stderr, "no loop time in %s\n", log.c_str());
    std::exit(1);
}

std::string spread(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> q;
    for (std::size_t r = 0; r < a.size(); ++r) q.push_back(a[r] / b[r]);
    char text[64];
    std::snprintf(text, sizeof text, "%.3f (%.3f..%.3f)", median(q),
                  *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()));
    return text;
}

// configs[c](r) timed in an order that turns round at every repetition.
template <class F>
std::vector<std::vector<double>> alternate(int configs, int repetitions, F&& time) {
    std::vector<std::vector<double>> t(static_cast<std::size_t>(configs));
    for (int r = 0; r < repetitions; ++r)
        for (int k = 0; k < configs; ++k) {
            const int c = (k + r) % configs;
            t[static_cast<std::size_t>(c)].push_back(time(c));
        }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    int L = 32;
    std::vector<int> threads{1};
    double particle_steps = 2e7;
    int repetitions = 5;
    if (const char* v = velmara_bench::take_flag(argc, argv, "--L")) L = std::atoi(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--threads"))
        threads = parse_threads(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--particle_steps"))
        particle_steps = std::atof(v);
    if (const char* v = velmara_bench::take_flag(argc, argv, "--repetitions"))
        repetitions = std::atoi(v);
    if (argc > 1 || L < 4 || particle_steps <= 0 || repetitions < 1) {
        std::fprintf(stderr, "usage: velmara_contacts_bench [--L=32] [--threads=1,15] "
                             "[--particle_steps=2e7] [--repetitions=5]\n");
        return 2;
    }
    void* lib = dlopen(VELMARA_RUN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 1;
    g_velmara_run = reinterpret_cast<decltype(&velmara_run)>(dlsym(lib, "velmara_run"));
    if (!g_velmara_run) return 1;
    char folder[] = "/tmp/velmara_contacts_bench_XXXXXX";
    if (!mkdtemp(folder)) return 1;
    write_lammps_inputs(folder);

    const Problem packed = dense(L);
    const int steps = std::max(4, static_cast<int>(particle_steps / packed.n + 0.5));
    const double per = 1e9 / (static_cast<double>(steps) * packed.n);
    std::printf("dense packing, L = %d (%d particles), %d steps, %d repetitions\n", L, packed.n,
                steps, repetitions);
    std::printf("%8s %16s %16s %24s %24s\n", "threads", "velmara ns/p-s", "LAMMPS ns/p-s",
                "velmara / LAMMPS", "control / velmara");
    for (int T : threads) {
        const auto t = alternate(3, repetitions, [&](int c) {
            return c == 2 ? lammps_seconds(folder, L, steps, T) : velmara_seconds(packed, steps, T);
        });
        std::printf("%8d %16.2f %16.2f %24s %24s\n", T, median(t[0]) * per, median(t[2]) * per,
                    spread(t[0], t[2]).c_str(), spread(t[1], t[0]).c_str());
        std::fflush(stdout);
    }

    for (bool gravity : {true, false}) {
        const Problem with = lattice(L, true, gravity), without = lattice(L, false, gravity);
        std::printf("\nlattice, L = %d, %s, contacts enabled with no particle touching\n", L,
                    gravity ? "falling" : "at rest");
        std::printf("%8s %16s %16s %24s %24s\n", "threads", "with ns/p-s", "without ns/p-s",
                    "with / without", "control / without");
        for (int T : threads) {
            const auto t = alternate(3, repetitions, [&](int c) {
                return velmara_seconds(c == 0 ? with : without, steps, T);
            });
            std::printf("%8d %16.2f %16.2f %24s %24s\n", T, median(t[0]) * per,
                        median(t[1]) * per, spread(t[0], t[1]).c_str(),
                        spread(t[2], t[1]).c_str());
            std::fflush(stdout);
        }
    }
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
    return 0;
}
