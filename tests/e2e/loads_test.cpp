// The second call's external loads, force callback and per-frame energies
// (velmara_run.h): against the plain reference (tests/support/
// reference_engine.cpp) bit for bit at 1, 2, 3 and 7 threads on every vector
// path this CPU runs, a load's static deflection in closed form, the
// callback's place in the force order, its stop and its exception, the
// structs' earlier sizes and loads that are not finite.
#include "harness.h"
#include "problem_call.h"
#include "reference_engine.h"

#include "vector_paths.h"

#include <velmara/velmara_run.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using namespace velmara_test;

namespace {

constexpr int kTerms = VELMARA_RUN_ENERGY_TERMS;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A host force: a pull toward the origin that grows with time, a drag on
// the velocities it is given, and a swirl, as accelerations (F / m). Each
// evaluation's time is logged, so the engine's calls can be compared with
// the reference's one by one.
struct Host {
    std::vector<double> times;
    int calls = 0;
    int fail_at = -1;   // the call (from 0) that returns nonzero
    int throw_at = -1;  // the call that throws
};

int host_force(const VelmaraForceEvaluation* e, void* user) {
    auto* h = static_cast<Host*>(user);
    h->times.push_back(e->time);
    const int call = h->calls++;
    const double pull = 0.5 + 0.25 * std::sin(e->time);
    for (int i = 0; i < e->n; ++i) {
        const double m = e->mass[i];
        e->ax[i] += (-pull * e->x[i] - 0.1 * e->vx[i] + 0.2 * e->y[i]) / m;
        e->ay[i] += (-pull * e->y[i] - 0.1 * e->vy[i] - 0.2 * e->x[i]) / m;
        e->az[i] += (-pull * e->z[i] - 0.1 * e->vz[i]) / m;
    }
    // A failure after the additions: the step it ends is the step of a run
    // that does not fail.
    if (call == h->throw_at) throw std::runtime_error("host force fails");
    return call == h->fail_at;
}

// A jittered 8 x 8 x 8 lattice with its neighbour springs and a few random
// long ones, three loose particles (no multiple of any vector width), mixed
// masses, pins on single axes and whole particles, walls it reaches, gravity,
// damping, a regular and a finite driver; a warm-up, frames every 3 steps.
Problem loaded_problem(int integrator) {
    std::mt19937 rng(24);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Problem p;
    const int side = 8;
    auto id = [side](int i, int j, int k) { return (i * side + j) * side + k; };
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                const int q = id(i, j, k);
                p.add_particle(i - 3.5 + 0.1 * unit(rng), j - 3.5 + 0.1 * unit(rng),
                               k - 3.5 + 0.1 * unit(rng), 0.3 * unit(rng), 0.3 * unit(rng),
                               0.3 * unit(rng), 0.5 + std::abs(unit(rng)), q % 41 == 0,
                               q % 41 == 0 || q % 37 == 5, q % 41 == 0);
            }
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                const int a = id(i, j, k);
                if (i + 1 < side) p.add_spring(a, id(i + 1, j, k), 20 + unit(rng), 1.0);
                if (j + 1 < side) p.add_spring(a, id(i, j + 1, k), 20 + unit(rng), 1.0);
                if (k + 1 < side) p.add_spring(id(i, j, k + 1), a, 20 + unit(rng), 1.0);
            }
    for (int extra = 0; extra < 3; ++extra)
        p.add_particle(unit(rng), unit(rng), 4.5 + unit(rng), unit(rng), 0, 0, 1.5);
    std::uniform_int_distribution<int> any(0, p.n - 1);
    for (int s = 0; s < 60; ++s) p.add_spring(any(rng), any(rng), 3.0, 2.0 * std::abs(unit(rng)));
    p.add_driver(9, {0.2, 0.0, 0.1}, {1.5, 0.0, 2.0}, {0.0, 0.0, 1.0}, {-3.5, -2.5, -2.5});
    p.add_driver(100, {0.1, 0.1, 0.1}, {3.0, 1.0, 2.0}, {0.1, 0.2, 0.3}, {0, 0, 0}, 0.05, 1);
    p.use_springs = p.use_gravity = p.use_damping = 1;
    p.gx = 0.1, p.gy = -0.2, p.gz = -9.81;
    p.cx = 0.3, p.cy = 0.1, p.cz = 0.05;
    p.box = 4.2;
    p.dt = 0.01;
    p.warmup_steps = 4;
    p.n_steps = 4 + 22;
    p.save_every = 3;
    p.integrator = integrator;
    return p;
}

std::vector<double> random_loads(int n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    std::vector<double> f(3 * static_cast<std::size_t>(n));
    for (double& v : f) v = unit(rng);
    return f;
}

// A Problem with loads, a force callback and energies, through velmara_run.
struct LoadedCall : ProblemCall {
    LoadedCall(const Problem& problem, int threads)
        : ProblemCall(problem, threads, CallExtras::loads_and_energies) {}
};

// The same problem through the reference.
struct ReferenceRun {
    std::vector<double> out[6], energies;
};

ReferenceRun reference(const Problem& p, const ReferenceExtras& given) {
    ReferenceRun r;
    const std::size_t frames = static_cast<std::size_t>(p.capacity());
    for (auto& a : r.out) a.assign(frames * static_cast<std::size_t>(p.n), sentinel());
    r.energies.assign(frames * kTerms, sentinel());
    ReferenceExtras extras = given;
    extras.energies = r.energies.data();
    CallArguments c;
    c.n = p.n, c.pos0 = p.pos0.data(), c.vel0 = p.vel0.data(), c.mass = p.mass.data();
    c.fixed = p.fixed.data();
    c.n_springs = static_cast<int>(p.stiffness.size()), c.springs = p.springs.data();
    c.stiffness = p.stiffness.data(), c.rest_length = p.rest_length.data();
    c.box = p.box, c.dt = p.dt, c.n_steps = p.n_steps, c.save_every = p.save_every;
    c.warmup_steps = p.warmup_steps, c.integrator = p.integrator;
    c.gx = p.gx, c.gy = p.gy, c.gz = p.gz, c.cx = p.cx, c.cy = p.cy, c.cz = p.cz;
    c.use_gravity = p.use_gravity, c.use_springs = p.use_springs, c.use_damping = p.use_damping;
    c.n_drivers = static_cast<int>(p.driver_node.size()), c.driver_node = p.driver_node.data();
    c.driver_amplitude = p.driver_amplitude.data(), c.driver_frequency = p.driver_frequency.data();
    c.driver_phase = p.driver_phase.data(), c.driver_offset = p.driver_offset.data();
    c.driver_cycles = p.driver_cycles.data(), c.driver_finite = p.driver_finite.data();
    c.max_frames = p.capacity();
    for (int k = 0; k < 6; ++k) c.out[k] = r.out[k].data();
    const int status = reference_run_extended(extras, c);
    EXPECT_EQ(status, VELMARA_OK);
    return r;
}

// The energies the sink is given, frame after frame.
struct SinkEnergies {
    std::vector<double> energies;
    bool null_seen = false;
};

int keep_energies(const VelmaraRunFrame* f, void* user) {
    auto* s = static_cast<SinkEnergies*>(user);
    if (!f->energies) s->null_seen = true;
    else s->energies.insert(s->energies.end(), f->energies, f->energies + kTerms);
    return 0;
}

const int kIntegrators[] = {VELMARA_EULER, VELMARA_IMPLICIT_EULER, VELMARA_MIDPOINT,
                            VELMARA_LEAPFROG, VELMARA_LEAPFROG_NO_HALF_KICK};

class Loads : public testing::TestWithParam<int> {};

// Frames, energies (in the output and to the sink) and the callback's times,
// one by one, are the reference's bits at every thread count on every path.
TEST_P(Loads, LoadsCallbackAndEnergiesAreTheReferenceBitsOnEveryPathAndThreadCount) {
    const Problem p = loaded_problem(GetParam());
    const std::vector<double> loads = random_loads(p.n);
    Host expected_host;
    const ReferenceRun expected = reference(p, {loads.data(), host_force, &expected_host, nullptr});
    ASSERT_GT(expected_host.times.size(), 20u);
    for (const NamedPath& path : kVectorPaths) {
        const ForcedPath forcing(path.path);
        if (!forcing) continue;  // this CPU cannot run it
        for (int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(testing::Message() << path.name << ", " << threads << " threads");
            LoadedCall call(p, threads);
            Host host;
            SinkEnergies sunk;
            call.loads = {sizeof call.loads, loads.data(), host_force, &host};
            call.settings.sink = keep_energies;
            call.settings.sink_energies = 1;
            call.settings.user = &sunk;
            ASSERT_EQ(call(), VELMARA_OK);
            for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(call.out[k], expected.out[k])) << k;
            EXPECT_TRUE(same_bits(call.energies, expected.energies));
            EXPECT_TRUE(same_bits(sunk.energies, expected.energies));
            EXPECT_FALSE(sunk.null_seen);
            EXPECT_TRUE(same_bits(host.times, expected_host.times));
        }
    }
}

// A callback adding F / m for constant F comes where a constant load F
// would, right after it in the force order: with no load given, it takes
// the load's place and gives its bits.
TEST_P(Loads, ACallbackAddingAConstantForceGivesTheBitsOfThatLoad) {
    const Problem p = loaded_problem(GetParam());
    struct Constant {
        const std::vector<double>* force;
    };
    const std::vector<double> loads = random_loads(p.n);
    Constant constant{&loads};
    const auto as_callback = [](const VelmaraForceEvaluation* e, void* user) {
        const std::vector<double>& f = *static_cast<Constant*>(user)->force;
        for (int i = 0; i < e->n; ++i) {
            e->ax[i] = e->ax[i] + f[3 * i] / e->mass[i];
            e->ay[i] = e->ay[i] + f[3 * i + 1] / e->mass[i];
            e->az[i] = e->az[i] + f[3 * i + 2] / e->mass[i];
        }
        return 0;
    };
    for (int threads : {1, 3}) {
        LoadedCall load(p, threads), callback(p, threads);
        load.loads.force = loads.data();
        callback.loads.callback = as_callback;
        callback.loads.user = &constant;
        ASSERT_EQ(load(), VELMARA_OK);
        ASSERT_EQ(callback(), VELMARA_OK);
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(load.out[k], callback.out[k])) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Integrators, Loads, testing::ValuesIn(kIntegrators));

// A particle hanging from a pinned one by a spring (k = 4, rest length 1),
// loaded with F = 4 along the spring, sits at its static deflection, rest +
// F / k = 2, where the spring's pull is 4 to the bit: it stays there exactly
// under every integrator, and its energies are the closed form: spring
// 0.5 k (F / k)^2 = 2, external -F x = -8, kinetic 0. The pinned end's load
// (100 on every axis) moves nothing and adds -F . 0 = 0.
TEST(LoadsStatic, ALoadHoldsASpringAtItsClosedFormDeflection) {
    for (int integrator : kIntegrators) {
        SCOPED_TRACE(integrator);
        Problem p;
        p.add_particle(0, 0, 0, 0, 0, 0, 1.0, 1, 1, 1);
        p.add_particle(2, 0, 0, 0, 0, 0, 2.0);
        p.add_spring(0, 1, 4.0, 1.0);
        p.use_springs = p.use_damping = 1;
        p.cx = p.cy = p.cz = 0.5;
        p.dt = 0.01;
        p.n_steps = 50;
        p.save_every = 7;
        p.integrator = integrator;
        const std::vector<double> loads = {100, 100, 100, 4, 0, 0};
        LoadedCall call(p, 1);
        call.loads.force = loads.data();
        ASSERT_EQ(call(), VELMARA_OK);
        for (int f = 0; f < p.expected_frames(); ++f) {
            EXPECT_EQ(call.out[0][2 * f + 1], 2.0);
            EXPECT_EQ(call.out[3][2 * f + 1], 0.0);
            const double* e = call.energies.data() + kTerms * f;
            EXPECT_EQ(e[VELMARA_RUN_ENERGY_KINETIC], 0.0);
            EXPECT_EQ(e[VELMARA_RUN_ENERGY_SPRING], 2.0);
            EXPECT_EQ(e[VELMARA_RUN_ENERGY_GRAVITY], 0.0);
            EXPECT_EQ(e[VELMARA_RUN_ENERGY_CONTACT], 0.0);
            EXPECT_EQ(e[VELMARA_RUN_ENERGY_EXTERNAL], -8.0);
        }
    }
}

// A callback that fails (nonzero, or a C++ exception) in its 13th call, in
// recorded step 8 (4 warm-up steps; the start-up half-kick makes one call
// more), is not called again; the run ends after that step with the
// failure's status, the frames before it in place (0, 3, 6) and none after,
// and the end point goes on, with a callback that does not fail, to the
// uninterrupted run's bits.
TEST(LoadsStop, AFailingCallbackEndsTheRunAfterItsStepWithItsStatus) {
    struct Row {
        int integrator;
        bool throws;
        int status;
    };
    const Row rows[] = {{VELMARA_EULER, false, VELMARA_RUN_FORCE_FAILED},
                        {VELMARA_LEAPFROG, false, VELMARA_RUN_FORCE_FAILED},
                        {VELMARA_EULER, true, VELMARA_RUN_CALLBACK_THREW},
                        {VELMARA_LEAPFROG, true, VELMARA_RUN_CALLBACK_THREW}};
    for (const Row& row : rows)
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "integrator " << row.integrator << ", throws "
                                            << row.throws << ", " << threads << " threads");
            const Problem p = loaded_problem(row.integrator);
            LoadedCall whole(p, threads);
            Host whole_host;
            whole.loads = {sizeof whole.loads, nullptr, host_force, &whole_host};
            ASSERT_EQ(whole(), VELMARA_OK);

            const int failing = 12 + (row.integrator == VELMARA_LEAPFROG ? 1 : 0);
            LoadedCall stopped(p, threads);
            Host host;
            (row.throws ? host.throw_at : host.fail_at) = failing;
            stopped.loads = {sizeof stopped.loads, nullptr, host_force, &host};
            Point end(p);
            ASSERT_EQ(stopped(nullptr, &end.point), row.status);
            EXPECT_EQ(host.calls, failing + 1);
            EXPECT_EQ(end.point.phase, VELMARA_RUN_RECORDED);
            EXPECT_EQ(end.point.step, 9);
            const std::size_t kept = 3 * static_cast<std::size_t>(p.n);
            for (int k = 0; k < 6; ++k)
                for (std::size_t e = 0; e < stopped.out[k].size(); ++e)
                    ASSERT_EQ(bits(stopped.out[k][e]),
                              e < kept ? bits(whole.out[k][e]) : kSentinelBits)
                        << k << " " << e;

            Host going_on;
            stopped.loads.user = &going_on;
            ASSERT_EQ(stopped(&end.point, nullptr), VELMARA_OK);
            for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(stopped.out[k], whole.out[k])) << k;
        }
}

// Hosts built before loads and energies pass the earlier sizes of
// VelmaraForces, VelmaraRunSettings and VelmaraRunOutput: the call reads
// them with those fields absent and runs as with them null. A size between
// or beyond is refused, and so is a VelmaraLoads of another size.
TEST(LoadsStructs, EarlierSizesAreReadWithTheNewFieldsAbsent) {
    const Problem p = loaded_problem(VELMARA_MIDPOINT);
    LoadedCall now(p, 2);
    now.forces.loads = nullptr;
    now.output.energies = nullptr;
    ASSERT_EQ(now(), VELMARA_OK);
    struct Row {
        std::size_t forces, settings, output;
        int status;
    };
    const Row rows[] = {
        {offsetof(VelmaraForces, loads), sizeof(VelmaraRunSettings), sizeof(VelmaraRunOutput),
         VELMARA_OK},
        {sizeof(VelmaraForces), offsetof(VelmaraRunSettings, sink_energies),
         sizeof(VelmaraRunOutput), VELMARA_OK},
        {sizeof(VelmaraForces), sizeof(VelmaraRunSettings), offsetof(VelmaraRunOutput, energies),
         VELMARA_OK},
        {sizeof(VelmaraForces) - 4, sizeof(VelmaraRunSettings), sizeof(VelmaraRunOutput),
         VELMARA_RUN_BAD_STRUCT},
        {sizeof(VelmaraForces) + 8, sizeof(VelmaraRunSettings), sizeof(VelmaraRunOutput),
         VELMARA_RUN_BAD_STRUCT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.forces << " " << row.settings << " " << row.output);
        LoadedCall old(p, 2);
        // What lies past an earlier size is not the host's: the call must
        // not read it.
        const std::vector<double> loads = random_loads(p.n);
        old.loads.force = loads.data();
        old.settings.sink_energies = 1;
        old.forces.size = row.forces;
        old.settings.size = row.settings;
        old.output.size = row.output;
        if (row.forces == sizeof(VelmaraForces)) old.forces.loads = nullptr;
        if (row.output == sizeof(VelmaraRunOutput)) old.output.energies = nullptr;
        ASSERT_EQ(old(), row.status);
        if (row.status != VELMARA_OK) continue;
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(old.out[k], now.out[k])) << k;
        for (double e : old.energies) ASSERT_EQ(bits(e), kSentinelBits);
    }
    LoadedCall odd(p, 2);
    odd.loads.size = sizeof(VelmaraLoads) - 8;
    EXPECT_EQ(odd(), VELMARA_RUN_BAD_STRUCT);
}

// Loads are not checked: a NaN reaches only the axis it is on, a pinned
// axis ignores it, an infinite load makes that axis infinite, and the
// others move as without them.
TEST(LoadsStructs, LoadsThatAreNotFiniteReachOnlyTheirOwnAxis) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Problem p;
    p.add_particle(0, 0, 0);
    p.add_particle(1, 1, 1, 0, 0, 0, 1.0, 0, 1, 0);
    p.add_particle(2, 2, 2, 0.5, 0, 0);
    p.n_steps = 3;
    const std::vector<double> loads = {nan, 0, 0, 0, nan, inf, 0, 0, 0};
    LoadedCall call(p, 1);
    call.loads.force = loads.data();
    ASSERT_EQ(call(), VELMARA_OK);
    LoadedCall free_run(p, 1);
    ASSERT_EQ(free_run(), VELMARA_OK);
    const int last = 2 * 3;  // frame 2, particle 0
    EXPECT_TRUE(std::isnan(call.out[3][last]));    // vx of particle 0
    EXPECT_EQ(call.out[4][last], 0.0);             // its vy
    EXPECT_EQ(call.out[1][last + 1], 1.0);         // particle 1's pinned y
    EXPECT_TRUE(std::isinf(call.out[5][last + 1]));  // its vz, turned back by a wall
    for (int k = 0; k < 6; ++k) EXPECT_EQ(bits(call.out[k][last + 2]), bits(free_run.out[k][last + 2]));
    // The external energy of a frame with a NaN load is NaN.
    EXPECT_TRUE(std::isnan(call.energies[VELMARA_RUN_ENERGY_EXTERNAL]));
}

}  // namespace
