// Golden checksums: a hash of every byte a few fixed runs write, pinned here.
// Comparisons between our own builds cannot see a change that moves all of
// them together (a compiler, a flag, a libm); these values can. Each run must
// give its hash on the deliverable's shared library and on every vector path
// of its internal twin. The test is linked once per deliverable
// (golden_test: libvelmara, golden_test_plain: libvelmara_plain), since a
// binary links one internal library only.
//
// The hashes came from x86-64 Debian 12 (GCC 12.2, glibc 2.36, whose libm
// gives the drivers' cosines and sines). The inputs are built from integer
// arithmetic alone, so only the engine and libm enter the outputs. When a
// hash changes on purpose (the physics changed), the failure message prints
// every run's new value.
//
// Hash: 64-bit FNV-1a over the six output arrays in the order x, y, z, vx,
// vy, vz, each as the run's max_frames * n doubles in memory order (8 bytes
// little-endian per double). In Python, over numpy arrays a0 .. a5:
//   h = 0xcbf29ce484222325
//   for byte in b"".join(a.tobytes() for a in (a0, a1, a2, a3, a4, a5)):
//       h = ((h ^ byte) * 0x100000001b3) % 2**64
#include "deliverable.h"
#include "harness.h"
#include "vector_paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace velmara_test;

namespace {

std::uint64_t fnv1a(const Outcome& o) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const std::size_t count = static_cast<std::size_t>(o.capacity) * static_cast<std::size_t>(o.n);
    for (const std::vector<double>& array : o.out) {
        const auto* byte = reinterpret_cast<const unsigned char*>(array.data());
        for (std::size_t k = 0; k < count * sizeof(double); ++k) {
            h ^= byte[k];
            h *= 0x100000001b3ULL;
        }
    }
    return h;
}

// A small value in [-1, 1] from an integer, without any libm call.
double spread(int i, int salt) { return ((i * 37 + salt * 11) % 17 - 8) / 8.0; }

// A 6 x 5 x 3 lattice of unit spacing with springs to the +x, +y and +z
// neighbours (207 springs: whole stages of 16 for the vector pass and a
// remainder; 90 particles: whole groups of 4 and a remainder). It starts
// stretched out of rest and moving, falls under gravity onto the floor of a
// box it touches on three sides, with per-axis damping, masses of three
// values (so both equal and unequal endpoint masses), a fully pinned corner
// and single pinned axes.
Problem lattice(int integrator) {
    Problem p;
    const int nx = 6, ny = 5, nz = 3;
    auto id = [&](int i, int j, int k) { return (i * ny + j) * nz + k; };
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const int q = id(i, j, k);
                const bool corner = i == 0 && j == 0 && k == 0;
                p.add_particle(i - 2.5, j - 2.0, k - 1.0, 0.75 * spread(q, 1), 0.5 * spread(q, 2),
                               0.25 * spread(q, 3), 1.0 + 0.5 * (q % 3), corner || q % 7 == 3,
                               corner || q % 11 == 5, corner || q % 13 == 6);
            }
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const int a = id(i, j, k);
                const double stiffness = 40.0 + 2.0 * spread(a, 4);
                if (i + 1 < nx) p.add_spring(a, id(i + 1, j, k), stiffness, 0.9);
                if (j + 1 < ny) p.add_spring(a, id(i, j + 1, k), stiffness, 0.95);
                if (k + 1 < nz) p.add_spring(a, id(i, j, k + 1), stiffness, 1.05);
            }
    p.use_springs = 1;
    p.use_gravity = 1;
    p.gx = 0.5, p.gy = -0.25, p.gz = -9.81;
    p.use_damping = 1;
    p.cx = 0.3, p.cy = 0.2, p.cz = 0.1;
    p.box = 2.5;  // the lattice's x faces start on the walls; the floor is 1.5 below it, hit within the run
    p.dt = 0.02;
    p.warmup_steps = 10;
    p.n_steps = 10 + 40;
    p.save_every = 3;
    p.integrator = integrator;
    return p;
}

// A 9 x 9 membrane in the z = 0 plane under tension, its rim fully pinned,
// its centre driven up and down for the whole run and an off-centre node
// driven for two cycles (then held), with light damping equal on every axis.
Problem driven_membrane() {
    Problem p;
    const int side = 9;
    auto id = [&](int i, int j) { return i * side + j; };
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int rim = i == 0 || j == 0 || i == side - 1 || j == side - 1;
            p.add_particle(i - 4.0, j - 4.0, 0.0, 0, 0, 0, 0.5, rim, rim, rim);
        }
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            if (i + 1 < side) p.add_spring(id(i, j), id(i + 1, j), 25.0, 0.8);
            if (j + 1 < side) p.add_spring(id(i, j), id(i, j + 1), 25.0, 0.8);
        }
    p.use_springs = 1;
    p.use_damping = 1;
    p.cx = p.cy = p.cz = 0.05;
    p.add_driver(id(4, 4), {0.0, 0.0, 0.3}, {0.0, 0.0, 1.5}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
    p.add_driver(id(2, 6), {0.1, 0.0, 0.2}, {2.0, 0.0, 2.0}, {0.0, 0.0, 0.5}, {-2.0, 2.0, 0.0},
                 2.0, 1);
    p.box = 10.0;
    p.dt = 0.01;
    p.warmup_steps = 5;
    p.n_steps = 5 + 150;  // the finite driver's two cycles end at step 100
    p.save_every = 4;
    p.integrator = VELMARA_MIDPOINT;
    return p;
}

struct GoldenRun {
    const char* name;
    std::function<Problem()> problem;
    std::uint64_t hash;
};

const GoldenRun kRuns[] = {
    {"lattice, Euler (0)", [] { return lattice(VELMARA_EULER); },
     0x5bcced363c150511ULL},
    {"lattice, implicit Euler (1)", [] { return lattice(VELMARA_IMPLICIT_EULER); },
     0x707772eab9b5e4b7ULL},
    {"lattice, midpoint (2)", [] { return lattice(VELMARA_MIDPOINT); },
     0xb46e17e037c17fc2ULL},
    {"lattice, leapfrog (3)", [] { return lattice(VELMARA_LEAPFROG); },
     0x2c75a7b20414acc3ULL},
    {"lattice, leapfrog without half-kick (4)",
     [] { return lattice(VELMARA_LEAPFROG_NO_HALF_KICK); },
     0xf18c63c29f22de28ULL},
    {"lattice, unlisted code (-7)", [] { return lattice(-7); },
     0xf18c63c29f22de28ULL},
    {"driven membrane, midpoint", driven_membrane,
     0x5e325e0785ee212eULL},
};

// One way of running the engine: the shared library, the internal twin
// forced onto one vector path, or the second call at one thread count (in
// libvelmara's binary only: there is one libvelmara_run).
struct Form {
    std::string name;
    const NamedPath* path = nullptr;  // null: the shared library
    const Library* second = nullptr;  // the second call, instead of the deliverable
};

std::vector<Form> forms() {
    const std::string lib = kDeliverable;
    std::vector<Form> all{{lib + "_shared"}};
    for (const NamedPath& p : kVectorPaths) all.push_back({lib + "_internal_" + p.name, &p});
    if (lib == "velmara")
        for (const Library* second : second_call_libraries()) all.push_back({second->name, nullptr, second});
    return all;
}

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

class Golden : public testing::TestWithParam<Form> {};

TEST_P(Golden, EveryRunGivesItsPinnedHash) {
    const Form& form = GetParam();
    std::optional<ForcedPath> forced;
    if (form.path) {
        forced.emplace(form.path->path);
        if (!*forced) GTEST_SKIP() << "this CPU cannot run the " << form.path->name << " vector path";
    }
    const Library& lib = form.second ? *form.second : form.path ? internal_library() : shared_library();
    std::string table;
    for (const GoldenRun& r : kRuns) {
        const Problem problem = r.problem();
        const Outcome o = run(lib, problem, false);
        ASSERT_EQ(o.status, VELMARA_OK) << r.name;
        EXPECT_TRUE(o.untouched_from(o.capacity)) << r.name << ": wrote past its frames";
        const std::uint64_t h = fnv1a(o);
        EXPECT_EQ(h, r.hash) << r.name;
        char line[128];
        std::snprintf(line, sizeof line, "  %-42s 0x%016llxULL\n", r.name,
                      static_cast<unsigned long long>(h));
        table += line;
    }
    if (HasFailure()) ADD_FAILURE() << "hashes on " << form.name << ":\n" << table;
}

INSTANTIATE_TEST_SUITE_P(EveryForm, Golden, testing::ValuesIn(forms()),
                         [](const testing::TestParamInfo<Form>& info) { return info.param.name; });

}  // namespace
