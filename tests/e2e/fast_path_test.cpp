// The engine against a plain reference formulation, end to end, on random
// systems large enough to exercise every vector lane and remainder: spring
// networks with pins, walls, drivers and the special values IEEE arithmetic
// must carry through unchanged (NaN, infinities, -0.0, zero masses).
#include "harness.h"
#include "reference_engine.h"
#include "second_call.h"

#include "vector_paths.h"

#include <cmath>
#include <limits>
#include <random>
#include <tuple>

using namespace velmara_test;

namespace {

const Library& reference_library() {
    static const Library lib{"reference", "", nullptr, reference_run_dynamics};
    return lib;
}

// The engine's internal library, which this test links: forced onto one
// vector path after another (vector_paths.h).
const Library& internal_library() {
    static const Library lib{"internal", "", nullptr, entry_point(run_dynamics)};
    return lib;
}

// Its second call, on a team of three threads, forced alike.
VelmaraRun internal_second_call() { return velmara_run; }
const Library& internal_team() {
    static const Library lib{"internal second call, 3 threads", "", nullptr,
                             through_second_call<internal_second_call, 3>};
    return lib;
}

struct Flavour {
    const char* name;
    bool special_values;  // NaN, infinities, -0.0 and zero masses sprinkled in
    bool drivers;
    int integrator;
    // Unit masses and one damping coefficient on every axis: the common case
    // in which the engine shares divisions whose operands are the same bits.
    bool uniform = false;
};

Problem random_problem(unsigned seed, const Flavour& flavour) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> coin(0, 99);
    Problem p;
    // A jittered lattice with its neighbour springs, plus random long-range
    // springs (duplicates, self-springs and coincident endpoints included),
    // so that the spring order has repeated and scattered endpoints.
    const int side = 14;  // 2744 particles in the lattice
    auto id = [side](int i, int j, int k) { return (i * side + j) * side + k; };
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                const int pin = coin(rng);
                p.add_particle(i + 0.2 * unit(rng), j + 0.2 * unit(rng), k + 0.2 * unit(rng),
                               unit(rng), unit(rng), unit(rng),
                               flavour.uniform ? 1.0 : 0.5 + std::abs(unit(rng)),
                               pin < 3, pin < 4 || pin == 10, pin < 3 || pin == 11);
            }
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                const int a = id(i, j, k);
                if (i + 1 < side) p.add_spring(a, id(i + 1, j, k), 20 + unit(rng), 1.0);
                if (j + 1 < side) p.add_spring(a, id(i, j + 1, k), 20 + unit(rng), 1.0);
                if (k + 1 < side) p.add_spring(a, id(i, j, k + 1), 20 + unit(rng), 1.0);
            }
    // Three loose particles: a count that is no multiple of the vector width,
    // so that every kernel's remainder loop runs too.
    for (int extra = 0; extra < 3; ++extra)
        p.add_particle(6 + unit(rng), 6 + unit(rng), 15 + unit(rng), unit(rng), 0, 0, 1.0);
    std::uniform_int_distribution<int> any(0, p.n - 1);
    for (int s = 0; s < 500; ++s) {
        const int a = any(rng);
        const int b = s % 50 == 0 ? a : any(rng);
        p.add_spring(a, b, 5 * std::abs(unit(rng)), 3 * std::abs(unit(rng)));
    }
    p.pos0[3 * 7] = p.pos0[3 * 8];  // a spring between coincident particles
    p.pos0[3 * 7 + 1] = p.pos0[3 * 8 + 1];
    p.pos0[3 * 7 + 2] = p.pos0[3 * 8 + 2];
    p.add_spring(7, 8, 3.0, 1.0);

    if (flavour.special_values) {
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        p.pos0[3 * 100] = nan;
        p.vel0[3 * 200 + 1] = inf;
        p.vel0[3 * 300 + 2] = -0.0;
        p.vel0[3 * 301] = -inf;
        p.mass[400] = 0.0;
        p.mass[401] = -0.0;
        // Equal as numbers, not as bits: x / +0.0 and x / -0.0 differ. One
        // of the random springs, so the vector kernel sees it.
        p.springs[2 * 7700] = 400;
        p.springs[2 * 7700 + 1] = 401;
        p.mass[600] = 2.0;  // one lane of a group of unit masses differs
        p.pos0[3 * 500 + 2] = 1e300;
        p.stiffness[50] = nan;
        p.rest_length[60] = inf;
        p.cy = -0.0;
    }
    if (flavour.drivers) {
        p.add_driver(5, {0.3, 0.1, 0.0}, {1.5, -2.0, 0.25}, {0.0, 1.0, 2.0}, {2.0, 3.0, 4.0});
        p.add_driver(any(rng), {0.2, 0.2, 0.2}, {0.5, 1.0, 3.0}, {0.1, 0.2, 0.3}, {5, 5, 5}, 2.0, 1);
        p.add_driver(5, {0.0, 0.0, 0.5}, {0.0, 0.0, 2.0}, {0.0, 0.0, 0.0}, {1, 1, 1}, 1.0, 1);
    }
    p.box = 12.0;  // the lattice spans 0..13: the walls are hit from the start
    p.dt = 0.01;
    p.n_steps = 30;
    p.warmup_steps = 3;
    p.save_every = 4;
    p.integrator = flavour.integrator;
    p.use_gravity = p.use_springs = p.use_damping = 1;
    p.gx = 0.1;
    p.gy = -0.2;
    p.gz = -9.81;
    p.cx = 0.3;
    p.cy = flavour.special_values ? -0.0 : 0.1;
    p.cz = 0.05;
    if (flavour.uniform) p.cx = p.cy = p.cz = 0.2;
    return p;
}

// Against the reference every value must be the same bits, except that a NaN
// may come out with a different sign or payload: when two NaNs meet, x86 keeps
// the first operand's, and the compiler is free to order the operands of the
// reference's commutative + and *. IEEE 754 leaves the propagated payload open
// too.
bool same_value(double a, double b) {
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

void expect_same_values(const Outcome& expected, const Outcome& actual) {
    ASSERT_EQ(expected.status, actual.status);
    EXPECT_EQ(expected.progress_calls, actual.progress_calls);
    for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(expected.out[k].size(), actual.out[k].size());
        int mismatches = 0;
        for (size_t e = 0; e < expected.out[k].size(); ++e)
            if (!same_value(expected.out[k][e], actual.out[k][e]) && ++mismatches <= 3)
                ADD_FAILURE() << "array " << k << " frame " << e / expected.n << " particle "
                              << e % expected.n << ": reference " << expected.out[k][e]
                              << ", engine " << actual.out[k][e];
        EXPECT_EQ(mismatches, 0) << "in output array " << k;
    }
}

class FastPath : public ::testing::TestWithParam<std::tuple<Flavour, unsigned>> {};

TEST_P(FastPath, MatchesThePlainFormulationBitForBit) {
    const auto& [flavour, seed] = GetParam();
    const Problem p = random_problem(seed, flavour);
    const Outcome reference = run(reference_library(), p);
    ASSERT_EQ(reference.status, VELMARA_OK);
    ASSERT_EQ(reference.frames_written(), p.expected_frames());
    const Outcome shared = run_both(p);
    expect_same_values(reference, shared);
    // Every vector path gives the same bits as the widest, the shared
    // libraries', NaN signs and payloads included: each lane takes the NaN
    // of the formula's first operand, as its written order says; and so
    // does the second call's team on every path.
    for (const NamedPath& path : kVectorPaths) {
        const ForcedPath forcing(path.path);
        if (!forcing) continue;  // this CPU cannot run it
        SCOPED_TRACE(path.name);
        for (const Library* lib : {&internal_library(), &internal_team()}) {
            SCOPED_TRACE(lib->name);
            const Outcome forced = run(*lib, p);
            for (int k = 0; k < 6; ++k) {
                int mismatches = 0;
                for (size_t e = 0; e < forced.out[k].size(); ++e)
                    if (bits(forced.out[k][e]) != bits(shared.out[k][e]) && ++mismatches <= 3)
                        ADD_FAILURE() << "array " << k << " element " << e << ": "
                                      << forced.out[k][e] << " against " << shared.out[k][e];
                EXPECT_EQ(mismatches, 0) << "in output array " << k;
            }
        }
    }
}

const Flavour kFlavours[] = {
    {"euler", false, true, VELMARA_EULER},
    {"implicit_euler", false, true, VELMARA_IMPLICIT_EULER},
    {"midpoint", false, true, VELMARA_MIDPOINT},
    {"leapfrog", false, true, VELMARA_LEAPFROG},
    {"leapfrog_no_half_kick", false, false, VELMARA_LEAPFROG_NO_HALF_KICK},
    {"euler_special", true, true, VELMARA_EULER},
    {"implicit_euler_special", true, false, VELMARA_IMPLICIT_EULER},
    {"midpoint_special", true, true, VELMARA_MIDPOINT},
    {"leapfrog_special", true, true, VELMARA_LEAPFROG},
    {"euler_uniform_special", true, true, VELMARA_EULER, true},
    {"implicit_euler_uniform", false, true, VELMARA_IMPLICIT_EULER, true},
    {"midpoint_uniform", false, false, VELMARA_MIDPOINT, true},
    {"leapfrog_uniform", false, true, VELMARA_LEAPFROG, true},
    {"leapfrog_uniform_special", true, true, VELMARA_LEAPFROG, true},
};

INSTANTIATE_TEST_SUITE_P(RandomSystems, FastPath,
                         ::testing::Combine(::testing::ValuesIn(kFlavours),
                                            ::testing::Values(1u, 2u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
