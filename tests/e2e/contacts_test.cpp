// Contacts between particles and periodic axes in the second call: the
// engine against the plain reference (every pair tested, ascending order) at
// several thread counts on every vector path; the physics they must give (a
// head-on collision, excluded spring partners, a stretched periodic chain);
// image counts and exact continuation; the refused inputs; storage that runs
// out. Through the internal twin, whose vector path the tests choose.
#include "bit_exact.h"
#include "reference_engine.h"
#include "vector_paths.h"

#include <storage_seam.h>
#include <velmara/velmara_run.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace velmara_test;
using velmara_unit::bits;

namespace {

// One problem with contacts and periodic axes, in the second call's terms.
struct Problem {
    int n = 0;
    std::vector<double> pos0, vel0, mass, radius;
    std::vector<int> fixed, pairs;
    std::vector<double> stiffness, rest;
    std::vector<double> loads;  // 3 n constant forces, or empty
    double box = 1e9, dt = 1e-3, gz = 0.0, drag = 0.0;
    int steps = 10, every = 1, integrator = VELMARA_LEAPFROG, periodic = 0;
    bool contacts = true, exclude = false;
    double k = 1000.0, c = 0.0;

    int add(double x, double y, double z, double vx, double vy, double vz, double m, double r,
            int pin = 0) {
        for (double q : {x, y, z}) pos0.push_back(q);
        for (double q : {vx, vy, vz}) vel0.push_back(q);
        mass.push_back(m);
        radius.push_back(r);
        for (int a = 0; a < 3; ++a) fixed.push_back((pin >> a) & 1);
        return n++;
    }
    void spring(int a, int b, double ks, double r0) {
        pairs.push_back(a), pairs.push_back(b);
        stiffness.push_back(ks), rest.push_back(r0);
    }
    int frames() const { return (steps + every - 1) / every; }
};

// Frames: x, y, z, vx, vy, vz, the image counts ix, iy, iz and the
// energies.
struct Result {
    int status = 0;
    std::vector<double> out[6];
    std::vector<int> images[3];
    std::vector<double> energies;
};

Result blank(const Problem& p) {
    Result r;
    const std::size_t size = static_cast<std::size_t>(p.frames()) * static_cast<std::size_t>(p.n);
    for (auto& a : r.out) a.assign(size, std::numeric_limits<double>::quiet_NaN());
    for (auto& a : r.images) a.assign(size, -12345);
    r.energies.assign(static_cast<std::size_t>(p.frames()) * VELMARA_RUN_ENERGY_TERMS,
                      std::numeric_limits<double>::quiet_NaN());
    return r;
}

struct Call {
    VelmaraParticles particles{};
    VelmaraSprings springs{};
    VelmaraContacts contacts{};
    VelmaraLoads loads{};
    VelmaraForces forces{};
    VelmaraRunSettings settings{};
    VelmaraRunOutput output{};

    Call(const Problem& p, Result& r, int threads) {
        particles = {sizeof particles, p.n,           p.pos0.data(), p.vel0.data(),
                     p.mass.data(),    p.fixed.data(), p.radius.data()};
        springs = {sizeof springs,         !p.pairs.empty(), static_cast<int>(p.rest.size()),
                   p.pairs.data(),         p.stiffness.data(), p.rest.data()};
        contacts = {sizeof contacts, p.contacts ? 1 : 0, p.k, p.c, p.exclude ? 1 : 0};
        loads = {sizeof loads, p.loads.empty() ? nullptr : p.loads.data(), nullptr, nullptr};
        forces = {sizeof forces, p.gz != 0.0, p.drag != 0.0, {0.0, 0.0, p.gz},
                  {p.drag, p.drag, p.drag}, &contacts, &loads};
        settings.size = sizeof settings;
        settings.dt = p.dt;
        settings.box = p.box;
        settings.n_steps = p.steps;
        settings.save_every = p.every;
        settings.integrator = p.integrator;
        settings.max_frames = p.frames();
        settings.threads = threads;
        settings.periodic = p.periodic;
        output = {sizeof output,       r.out[0].data(),    r.out[1].data(),
                  r.out[2].data(),     r.out[3].data(),    r.out[4].data(),
                  r.out[5].data(),     r.images[0].data(), r.images[1].data(),
                  r.images[2].data(),  r.energies.data()};
    }
    int operator()(const VelmaraRunPoint* start = nullptr, VelmaraRunPoint* end = nullptr) {
        return velmara_run(&particles, &springs, &forces, nullptr, &settings, &output, start, end);
    }
};

Result engine(const Problem& p, int threads) {
    Result r = blank(p);
    Call call(p, r, threads);
    r.status = call();
    return r;
}

Result reference(const Problem& p) {
    Result r = blank(p);
    ReferenceExtras x;
    x.contacts = p.contacts;
    x.radius = p.radius.data();
    x.stiffness = p.k, x.damping = p.c, x.exclude_springs = p.exclude;
    x.periodic = p.periodic;
    for (int k = 0; k < 3; ++k) x.image_out[k] = r.images[k].data();
    x.energies = r.energies.data();
    x.loads = p.loads.empty() ? nullptr : p.loads.data();
    CallArguments a;
    a.n = p.n, a.pos0 = p.pos0.data(), a.vel0 = p.vel0.data(), a.mass = p.mass.data();
    a.fixed = p.fixed.data();
    a.n_springs = static_cast<int>(p.rest.size()), a.springs = p.pairs.data();
    a.stiffness = p.stiffness.data(), a.rest_length = p.rest.data();
    a.box = p.box, a.dt = p.dt, a.n_steps = p.steps, a.save_every = p.every;
    a.integrator = p.integrator;
    a.gz = p.gz, a.cx = a.cy = a.cz = p.drag;
    a.use_gravity = p.gz != 0.0, a.use_springs = !p.pairs.empty(), a.use_damping = p.drag != 0.0;
    a.max_frames = p.frames();
    for (int k = 0; k < 6; ++k) a.out[k] = r.out[k].data();
    r.status = reference_run_extended(x, a);
    // Without periodic axes the engine writes no image counts.
    if (p.periodic == 0)
        for (auto& a : r.images) a.assign(a.size(), -12345);
    return r;
}

void expect_same(const Result& expected, const Result& actual) {
    ASSERT_EQ(expected.status, actual.status);
    for (int k = 0; k < 6; ++k) {
        int bad = 0;
        for (std::size_t e = 0; e < expected.out[k].size(); ++e)
            if (bits(expected.out[k][e]) != bits(actual.out[k][e]) && ++bad <= 3)
                ADD_FAILURE() << "array " << k << " element " << e << ": " << expected.out[k][e]
                              << " expected, got " << actual.out[k][e];
        EXPECT_EQ(bad, 0) << "in array " << k;
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(expected.images[k], actual.images[k]) << "images " << k;
    for (std::size_t e = 0; e < expected.energies.size(); ++e)
        EXPECT_EQ(bits(expected.energies[e]), bits(actual.energies[e]))
            << "energy " << e % VELMARA_RUN_ENERGY_TERMS << " of frame "
            << e / VELMARA_RUN_ENERGY_TERMS << ": " << expected.energies[e] << " expected, got "
            << actual.energies[e];
}

// A pile of balls of mixed sizes and masses, dropped into a box with
// gravity, damped contacts and a few pins.
Problem pile(int integrator, int periodic) {
    Problem p;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (int l = 0; l < 5; ++l)
                p.add(-1.25 + 0.5 * i + 0.05 * u(rng), -1.25 + 0.5 * j + 0.05 * u(rng),
                      -1.0 + 0.5 * l + 0.05 * u(rng), u(rng), u(rng), u(rng),
                      1.0 + 0.5 * (u(rng) + 1.0), 0.26 + 0.04 * u(rng),
                      (i * 7 + j + l) % 37 == 0 ? 7 : (i + j * 3) % 41 == 0 ? 2 : 0);
    p.box = 2.4;
    p.gz = -9.81;
    p.drag = 0.05;
    p.k = 2000.0;
    p.c = 3.0;
    p.dt = 2e-3;
    p.steps = 30;
    p.every = 3;
    p.integrator = integrator;
    p.periodic = periodic;
    return p;
}

// A square sheet of particles joined by springs to their neighbours, with
// radii larger than the spacing, so neighbours overlap: excluded where
// joined, touching where not (the diagonals); periodic in x and y.
Problem sheet(int integrator, bool exclude) {
    Problem p;
    const int side = 12;
    const double a = 0.4;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            p.add(-2.4 + a * i + 0.01 * ((i * j) % 3), -2.4 + a * j, 0.02 * ((i + j) % 5),
                  0.1 * ((i + 2 * j) % 3 - 1), 0.0, 0.3 * ((i * 3 + j) % 4 - 1.5), 1.0, 0.25);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int q = i * side + j;
            p.spring(q, ((i + 1) % side) * side + j, 50.0, a);
            p.spring(q, i * side + (j + 1) % side, 50.0, a);
        }
    p.box = 2.4;
    p.k = 500.0;
    p.c = integrator == VELMARA_EULER ? 0.0 : 1.0;
    p.drag = integrator == VELMARA_IMPLICIT_EULER ? 0.2 : 0.0;
    p.steps = 25;
    p.dt = 2e-3;
    p.integrator = integrator;
    p.periodic = 3;
    p.exclude = exclude;
    return p;
}

// A crowd: 90 particles packed into a ball little wider than their radius,
// so each touches more particles than its contact list has room for (and
// many touch more than the cells' sorting holds), plus a particle with a NaN
// coordinate, which touches nothing, and a few loose ones.
Problem crowd(int integrator) {
    Problem p;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 90; ++i)
        p.add(0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng), u(rng), u(rng), u(rng), 1.0 + 0.3 * u(rng),
              0.25 + 0.05 * u(rng));
    p.add(std::nan(""), 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.3);
    for (int i = 0; i < 5; ++i) p.add(1.5 + 0.6 * i, 1.5, -1.5, -1.0, 0.0, 0.5, 2.0, 0.35);
    p.box = 3.0;
    p.k = 300.0;
    p.c = 0.5;
    p.dt = 1e-3;
    p.steps = 40;
    p.every = 4;
    p.integrator = integrator;
    return p;
}

struct Case {
    const char* name;
    Problem (*make)();
};

const Case kCases[] = {
    {"pile_leapfrog_walls", [] { return pile(VELMARA_LEAPFROG, 0); }},
    {"pile_midpoint_periodic_xz", [] { return pile(VELMARA_MIDPOINT, 5); }},
    {"pile_implicit_euler_periodic_xyz", [] { return pile(VELMARA_IMPLICIT_EULER, 7); }},
    {"pile_leapfrog_periodic_xy_loaded", [] {
         Problem p = pile(VELMARA_LEAPFROG, 3);
         for (int i = 0; i < p.n; ++i)
             for (double f : {0.5 * (i % 3 - 1), -1.0 * (i % 5 == 0), 2.0 * (i % 7 == 3)})
                 p.loads.push_back(f);
         return p;
     }},
    {"sheet_euler_excluded", [] { return sheet(VELMARA_EULER, true); }},
    {"sheet_leapfrog_touching", [] { return sheet(VELMARA_LEAPFROG_NO_HALF_KICK, false); }},
    {"sheet_implicit_euler_excluded", [] { return sheet(VELMARA_IMPLICIT_EULER, true); }},
    {"crowd_leapfrog", [] { return crowd(VELMARA_LEAPFROG); }},
    {"crowd_midpoint", [] { return crowd(VELMARA_MIDPOINT); }},
};

class AgainstReference : public testing::TestWithParam<Case> {};

TEST_P(AgainstReference, SameBitsAtEveryThreadCountOnEveryPath) {
    const Problem p = GetParam().make();
    const Result expected = reference(p);
    ASSERT_EQ(expected.status, VELMARA_OK);
    for (const NamedPath& path : kVectorPaths) {
        const ForcedPath forcing(path.path);
        if (!forcing) continue;  // this CPU cannot run it
        for (int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(std::string(path.name) + ", threads " + std::to_string(threads));
            expect_same(expected, engine(p, threads));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Contacts, AgainstReference, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Contacts, ThePileTouchesAndStaysApart) {
    // The reference rows are worth something only if particles do touch:
    // without contacts the pile's frames differ.
    Problem p = pile(VELMARA_LEAPFROG, 0);
    const Result with = engine(p, 1);
    for (std::size_t f = 0; f < with.energies.size(); f += VELMARA_RUN_ENERGY_TERMS)
        EXPECT_GT(with.energies[f + VELMARA_RUN_ENERGY_CONTACT], 0.0) << "frame " << f;
    // The energies' own contact pass changes no bit of the motion.
    Result quiet = blank(p);
    Call call(p, quiet, 2);
    call.output.energies = nullptr;
    ASSERT_EQ(call(), VELMARA_OK);
    EXPECT_EQ(0, std::memcmp(with.out[0].data(), quiet.out[0].data(),
                             with.out[0].size() * sizeof(double)));
    p.contacts = false;
    const Result without = engine(p, 1);
    EXPECT_NE(with.out[0], without.out[0]);
}

// Two equal balls meeting head on: elastic contacts exchange their
// velocities; momentum is kept to rounding (the two forces are equal and
// opposite to the bit), energy and velocities to the midpoint's second
// order, (omega dt)^2 with omega = sqrt(2 k / m).
TEST(Contacts, HeadOnCollisionOfEqualBallsSwapsTheirVelocities) {
    Problem p;
    p.add(-0.3, 0.0, 0.0, 2.0, 0.0, 0.0, 1.5, 0.1);
    p.add(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 0.1);
    p.k = 1e5;
    p.dt = 1e-5;
    p.steps = 8000;  // the contact lasts pi sqrt(m / 2k) = 0.0086, from t = 0.05
    const double order = 2.0 * p.k / 1.5 * p.dt * p.dt;
    p.every = p.steps - 1;
    p.integrator = VELMARA_MIDPOINT;  // velocities and positions at the same time
    for (int threads : {1, 2}) {
        const Result r = engine(p, threads);
        ASSERT_EQ(r.status, VELMARA_OK);
        const std::size_t last = 2;  // frame 1, particle 0
        const double v0 = r.out[3][last], v1 = r.out[3][last + 1];
        EXPECT_NEAR(v0, 0.0, 2.0 * order);
        EXPECT_NEAR(v1, 2.0, 2.0 * order);
        EXPECT_NEAR(1.5 * v0 + 1.5 * v1, 3.0, 1e-13) << "momentum";
        const double energy = 0.5 * 1.5 * (v0 * v0 + v1 * v1);
        EXPECT_NEAR(energy, 3.0, 3.0 * order) << "kinetic energy after the contact";
        EXPECT_GT(r.out[0][last + 1] - r.out[0][last], 0.2) << "apart again";
        EXPECT_EQ(r.out[1][last], 0.0);
    }
}

// A spring shorter than the contact distance: excluded, its pair does not
// touch and the spring at rest holds still; not excluded, contact pushes the
// two apart.
TEST(Contacts, SpringPartnersAreExcludedWhenAsked) {
    for (bool exclude : {true, false}) {
        Problem p;
        p.add(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.2);
        p.add(0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.2);
        p.add(0.6, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.2);  // touches 1, joined to nothing
        p.spring(0, 1, 100.0, 0.3);
        p.exclude = exclude;
        p.steps = 2;
        const Result r = engine(p, 1);
        ASSERT_EQ(r.status, VELMARA_OK);
        SCOPED_TRACE(exclude ? "excluded" : "not excluded");
        // Frame 1, particle 0: pushed away from 1 only when not excluded.
        EXPECT_EQ(r.out[3][3] < 0.0, !exclude);
        EXPECT_GT(r.out[3][5], 0.0) << "2 always touches 1";
    }
}

// A ring of springs around a periodic axis, stretched: particle 0's last
// spring crosses the boundary. Moved sideways by d, it feels twice the
// tension's sideways share, -2 k (L - r0) d / (L m), L = sqrt(a^2 + d^2);
// one Euler step shows the acceleration as dt a.
TEST(Periodic, StretchedChainAcrossTheBoundaryCarriesItsTension) {
    Problem p;
    const int n = 10;
    const double box = 1.0, a = 2.0 * box / n, d = 1e-3, k = 40.0, r0 = 0.15, m = 0.5;
    for (int i = 0; i < n; ++i) p.add(-box + a * i + 0.5 * a, i == 0 ? d : 0.0, 0.0, 0, 0, 0, m, 0.0);
    for (int i = 0; i < n; ++i) p.spring(i, (i + 1) % n, k, r0);
    p.box = box;
    p.periodic = 1;
    p.contacts = false;
    p.integrator = VELMARA_EULER;
    p.steps = 2;
    const Result r = engine(p, 1);
    ASSERT_EQ(r.status, VELMARA_OK);
    const double L = std::sqrt(a * a + d * d);
    const double expected = -2.0 * k * (L - r0) * d / (L * m);
    EXPECT_NEAR(r.out[4][n] / p.dt, expected, 1e-9 * std::abs(expected));
    // Every other particle is pulled equally both ways along x.
    for (int i = 2; i < n - 1; ++i) EXPECT_NEAR(r.out[3][n + i], 0.0, 1e-12) << "particle " << i;
    // Without the periodic axis the closing spring spans the box instead.
    p.periodic = 0;
    EXPECT_GT(engine(p, 1).out[3][n], 0.1);
}

// Gravity and a load along a periodic axis: their potentials are taken at
// the unwrapped position, so a particle falling through the floor face and
// in at the ceiling keeps its total energy; taken in the box, each wrap
// would add m g 2 box (here 4) to it. The leapfrog is exact for a uniform
// force, so the total moves by rounding only.
TEST(Periodic, UniformFieldsKeepTheirEnergyAcrossAWrap) {
    for (const bool loaded : {false, true}) {
        Problem p;
        p.add(0.0, 0.0, 0.5, 0.0, 0.0, -1.0, 1.0, 0.1);
        p.contacts = false;
        p.box = 1.0;
        p.periodic = 4;
        p.gz = loaded ? 0.0 : -2.0;
        if (loaded) p.loads = {0.0, 0.0, -2.0};
        p.dt = 1.0 / 64;
        p.steps = 256;
        p.every = 16;
        const Result r = engine(p, 1);
        ASSERT_EQ(r.status, VELMARA_OK);
        const Result expected = reference(p);
        expect_same(expected, r);
        const int last = p.frames() - 1;
        EXPECT_LE(r.images[2][static_cast<std::size_t>(last)], -2) << "it fell through the face";
        auto total = [&](int f) {
            double e = 0.0;
            for (int t = 0; t < VELMARA_RUN_ENERGY_TERMS; ++t)
                e += r.energies[static_cast<std::size_t>(f) * VELMARA_RUN_ENERGY_TERMS + t];
            return e;
        };
        for (int f = 1; f <= last; ++f)
            EXPECT_NEAR(total(f), total(0), 1e-12) << "frame " << f << (loaded ? " (load)" : "");
    }
}

// A particle drifting across a periodic box: its image count goes up each
// time it wraps, the wrapped coordinate stays in [-box, box), and the
// unwrapped one follows the drift; the end point's images start a later
// call that goes on with the same bits.
TEST(Periodic, ImageCountsAndExactContinuation) {
    Problem p;
    p.add(0.9, -0.8, -0.5, 3.0, 0.0, -1.3, 1.0, 0.2);
    p.add(-0.95, 0.3, 0.2, -2.1, 0.0, 0.0, 2.0, 0.2);
    p.add(0.0, 0.3, 0.0, 0.0, 0.0, 0.0, 1.0, 0.2);
    p.spring(1, 2, 5.0, 0.5);
    p.box = 1.0;
    p.periodic = 5;  // x and z; y keeps its walls
    p.dt = 1e-2;
    p.steps = 400;
    p.every = 1;
    p.integrator = VELMARA_LEAPFROG_NO_HALF_KICK;
    const Result whole = engine(p, 2);
    ASSERT_EQ(whole.status, VELMARA_OK);
    const int last = p.frames() - 1;
    const std::size_t e = static_cast<std::size_t>(last) * 3;
    for (int k : {0, 2})
        for (int i = 0; i < 3; ++i) {
            const double x = whole.out[k][e + i];
            EXPECT_TRUE(x >= -1.0 && x < 1.0) << "axis " << k << " particle " << i << ": " << x;
        }
    // Particle 0 drifts freely: 3.99 * 3 along x from 0.9 is 12.87, six
    // images up and 0.87 in; z goes down 5.187 to -5.687, three images down.
    EXPECT_EQ(whole.images[0][e], 6);
    EXPECT_EQ(whole.images[2][e], -3);
    EXPECT_NEAR(whole.out[0][e] + 2.0 * whole.images[0][e], 0.9 + 3.0 * last * p.dt, 1e-9);
    EXPECT_EQ(whole.images[1][e], 0) << "y is not periodic";

    // The same run in two calls: 150 steps, then on from its end point.
    Problem first = p;
    first.steps = 150;
    Result head = blank(first);
    std::vector<double> positions(9), velocities(9);
    std::vector<int> images(9, 99);
    VelmaraRunPoint point{sizeof point, 0, 0, positions.data(), velocities.data(),
                          nullptr,      nullptr, images.data()};
    Call one(first, head, 3);
    ASSERT_EQ(one(nullptr, &point), VELMARA_OK);
    Result tail = blank(p);
    Call two(p, tail, 1);
    ASSERT_EQ(two(&point, nullptr), VELMARA_OK);
    for (std::size_t f = 150 * 3; f < whole.out[0].size(); ++f) {
        for (int k = 0; k < 6; ++k) ASSERT_EQ(bits(whole.out[k][f]), bits(tail.out[k][f])) << f;
        for (int k = 0; k < 3; ++k) ASSERT_EQ(whole.images[k][f], tail.images[k][f]) << f;
    }
}

// Refused before anything runs, each alone in an otherwise valid call.
struct BadInput {
    const char* name;
    void (*spoil)(Problem&, Call&);
    int status;
};

const BadInput kBadInputs[] = {
    {"negative_radius", [](Problem& p, Call&) { p.radius[1] = -0.1; }, VELMARA_INVALID_ARGUMENT},
    {"nan_radius", [](Problem& p, Call&) { p.radius[0] = std::nan(""); }, VELMARA_INVALID_ARGUMENT},
    {"infinite_radius", [](Problem& p, Call&) { p.radius[1] = HUGE_VAL; }, VELMARA_INVALID_ARGUMENT},
    {"nan_stiffness", [](Problem&, Call& c) { c.contacts.stiffness = std::nan(""); }, VELMARA_INVALID_ARGUMENT},
    {"infinite_stiffness", [](Problem&, Call& c) { c.contacts.stiffness = HUGE_VAL; }, VELMARA_INVALID_ARGUMENT},
    {"negative_stiffness", [](Problem&, Call& c) { c.contacts.stiffness = -1.0; }, VELMARA_INVALID_ARGUMENT},
    {"negative_damping", [](Problem&, Call& c) { c.contacts.damping = -0.5; }, VELMARA_INVALID_ARGUMENT},
    {"infinite_damping", [](Problem&, Call& c) { c.contacts.damping = HUGE_VAL; }, VELMARA_INVALID_ARGUMENT},
    {"periodic_infinite_box", [](Problem&, Call& c) { c.settings.periodic = 2, c.settings.box = HUGE_VAL; }, VELMARA_INVALID_ARGUMENT},
    {"periodic_nan_box", [](Problem&, Call& c) { c.settings.periodic = 1, c.settings.box = std::nan(""); }, VELMARA_INVALID_ARGUMENT},
    {"periodic_zero_box", [](Problem&, Call& c) { c.settings.periodic = 4, c.settings.box = 0.0; }, VELMARA_INVALID_ARGUMENT},
    {"periodic_unknown_axis", [](Problem&, Call& c) { c.settings.periodic = 8; }, VELMARA_INVALID_ARGUMENT},
    {"contacts_of_unknown_size", [](Problem&, Call& c) { c.contacts.size = 8; }, VELMARA_RUN_BAD_STRUCT},
};

class Refused : public testing::TestWithParam<BadInput> {};

TEST_P(Refused, BeforeAnythingRuns) {
    Problem p = pile(VELMARA_LEAPFROG, 0);
    p.steps = 3;
    Result r = blank(p);
    Call call(p, r, 2);
    GetParam().spoil(p, call);
    EXPECT_EQ(call(), GetParam().status);
    for (double v : r.out[0]) ASSERT_TRUE(std::isnan(v)) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(Contacts, Refused, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Structs at their sizes before contacts: the fields they lack are absent,
// and the run is the one with them null.
TEST(Contacts, EarlierStructSizesMeanNoContactsAndNoPeriodicAxes) {
    Problem p = pile(VELMARA_LEAPFROG, 0);
    p.steps = 5;
    Result old_sizes = blank(p), nulls = blank(p);
    Call a(p, old_sizes, 2), b(p, nulls, 2);
    a.particles.size = offsetof(VelmaraParticles, radius);
    a.forces.size = offsetof(VelmaraForces, contacts);
    a.settings.size = offsetof(VelmaraRunSettings, periodic);
    a.output.size = offsetof(VelmaraRunOutput, ix);
    b.forces.contacts = nullptr;
    ASSERT_EQ(a(), VELMARA_OK);
    ASSERT_EQ(b(), VELMARA_OK);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(0, std::memcmp(old_sizes.out[k].data(), nulls.out[k].data(),
                                 old_sizes.out[k].size() * sizeof(double)));
}

// Every block of a run with contacts, periodic axes and exclusions fails in
// turn: the run returns the no-storage status and releases all it held.
TEST(Contacts, EveryBlockFailsCleanly) {
    Problem p = sheet(VELMARA_MIDPOINT, true);
    p.steps = 2;
    for (int threads : {1, 3}) {
        const long held = velmara::storage_blocks_held();
        velmara::arm_storage_failure(0);
        ASSERT_EQ(engine(p, threads).status, VELMARA_OK);
        const long blocks = velmara::storage_blocks_obtained();
        for (long k = 1; k <= blocks; ++k) {
            velmara::arm_storage_failure(k);
            EXPECT_EQ(engine(p, threads).status, VELMARA_NO_STORAGE) << "block " << k;
            EXPECT_EQ(velmara::storage_blocks_held(), held) << "block " << k;
        }
        velmara::arm_storage_failure(0);
    }
}

}  // namespace
