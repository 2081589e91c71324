// What holds for every scheme: worked values of one step side by side, pins,
// an empty system, the walls in the step's last pass; their dispatch by
// integrator code in a run; and a step's scratch running out.
#include "schemes.h"

using namespace velmara_integrators_test;

namespace {

// One particle, one step, worked by hand: the whole state after it.
struct OneStepCase {
    const char* name;
    Scheme scheme;
    std::array<double, 6> start;
    double mass;
    double gz;  // gravity on when not 0
    double cx, cz;
    int use_damping;
    double dt;
    std::array<double, 6> want;
};

std::ostream& operator<<(std::ostream& os, const OneStepCase& c) { return os << c.name; }

const OneStepCase kOneStepCases[] = {
    // Falling from rest under gz = -10: Euler moves with the start-of-step
    // velocity 0, the midpoint with its midpoint vz of -0.5, implicit Euler
    // (undamped) and leapfrog with the new velocity.
    {"EulerFalls", kEuler, {0, 0, 0, 0, 0, 0}, 1.0, -10, 0, 0, 0, 0.1, {0, 0, 0.0, 0, 0, -1.0}},
    {"ImplicitEulerFalls", kImplicitEuler, {0, 0, 0, 0, 0, 0}, 1.0, -10, 0, 0, 0, 0.1,
     {0, 0, -0.1, 0, 0, -1.0}},
    {"MidpointFallsExactly", kMidpoint, {0, 0, 0, 0, 0, 0}, 1.0, -10, 0, 0, 0, 0.1,
     {0, 0, -0.05, 0, 0, -1.0}},
    {"LeapfrogFallsWithoutHalfKick", kLeapfrog, {0, 0, 0, 0, 0, 0}, 1.0, -10, 0, 0, 0, 0.1,
     {0, 0, -0.1, 0, 0, -1.0}},
    // Euler damps with the velocity at the start: a = -(1 * 1) / 2,
    // x = 0 + 0.5 * 1, vx = 1 + 0.5 * -0.5 (any nonzero switch is on).
    {"EulerDampsWithTheStartVelocity", kEuler, {0, 0, 0, 1, 0, 0}, 2.0, 0, 1, 0, -1, 0.5,
     {0.5, 0, 0, 0.75, 0, 0}},
    // cz = 2, m = 1, dt = 0.1: k = 0.1, and the leapfrog kick takes the
    // damping at the mean of the old and new velocity: vz = 0.9 / 1.1.
    {"LeapfrogDampedKick", kLeapfrog, {0, 0, 0, 0, 0, 1}, 1.0, 0, 0, 2, 1, 0.1,
     {0, 0, 0.0 + 0.1 * (0.9 / 1.1), 0, 0, 0.9 / 1.1}},
};

class OneStep : public testing::TestWithParam<OneStepCase> {};

TEST_P(OneStep, WorkedValues) {
    const OneStepCase& c = GetParam();
    System s;
    s.add(c.start, c.mass);
    s.gz = c.gz;
    s.use_gravity = c.gz != 0;
    s.cx = c.cx, s.cz = c.cz;
    s.use_damping = c.use_damping;
    s.dt = c.dt;
    ASSERT_TRUE(s.step(c.scheme.step));
    s.expect_state(0, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, OneStep, testing::ValuesIn(kOneStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

class EveryScheme : public testing::TestWithParam<Scheme> {};

// A fully pinned particle, here massless with a velocity, is never moved and
// still anchors its springs; a particle pinned on x moves on y and z. A step
// ends with the pins, which put each pinned axis on its anchor at rest; the
// half-kick, which no pin pass follows, leaves the fully pinned particle
// alone and kicks the partly pinned one on all three axes.
TEST_P(EveryScheme, PinnedParticles) {
    System s;
    s.add(0.3, -0.2, 0.1, 1, 2, 3, 0.0, 2, -1, 5);
    s.add(1.4, 0.1, 0.2, 0.1, 0.2, 0.3, 1.5);
    s.add(-0.5, 0.7, 0.9, 0.5, 0.5, 0.5, 0.8, 1, 0, 0);
    s.spring(0, 1, 2, 1);
    s.spring(1, 2, 1, 1);
    s.gx = 0.5, s.gy = -1, s.gz = 0.25;
    s.use_gravity = 1;
    s.cx = 0.3, s.cy = 0.2, s.cz = 0.1;
    s.use_damping = 1;
    const System before = s;
    ASSERT_TRUE(s.step(GetParam().step));

    const bool is_step = GetParam().step != half_kick;
    for (int a = 0; a < 6; ++a) {
        const double pinned = is_step && a >= 3 ? 0.0 : before.axis(a)[0];
        EXPECT_SAME_BITS(pinned, s.axis(a)[0]) << "fully pinned, array " << a;
        EXPECT_TRUE(std::isfinite(s.axis(a)[1])) << "neighbour of the anchor, array " << a;
    }
    if (is_step) {
        EXPECT_SAME_BITS(before.x[2], s.x[2]) << "the pinned axis of the partly pinned one";
        EXPECT_SAME_BITS(0.0, s.vx[2]) << "the pinned axis of the partly pinned one";
    }
    for (int a = 0; a < 3; ++a) {
        const int k = is_step ? a : 3 + a;
        if (!is_step || a > 0) {
            EXPECT_NE(bits(before.axis(k)[2]), bits(s.axis(k)[2])) << "partly pinned, array " << k;
        }
        EXPECT_NE(bits(before.axis(k)[1]), bits(s.axis(k)[1])) << "free, array " << k;
    }
}

TEST_P(EveryScheme, NoParticlesNothingHappens) {
    velmara::StepInputs in;
    in.forces = {0, -10, 0, 1, 1, 1, true, false, true};
    in.kernels = &velmara::kernels_for(velmara::widest_vector_path());
    EXPECT_TRUE(GetParam().step({{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, in));
}

// A step, which applies the walls and pins in its own last pass, gives the
// bits of the same step with the walls out of reach followed by the wall and
// pin pass (walls_and_pins.h): particles through both walls, on a wall,
// fully and partly pinned (anchored outside the box), with a NaN coordinate,
// a count that leaves a remainder on every vector width, damping isotropic
// or not. (Out of reach, the walls change no bit, and the pass's pins put
// the step's own back again.)
TEST_P(EveryScheme, WallsInTheStepAreTheWallPassAfterIt) {
    if (GetParam().step == half_kick) GTEST_SKIP() << "the half-kick has no walls";
    for (const bool isotropic : {true, false}) {
        SCOPED_TRACE(isotropic ? "isotropic damping" : "damping per axis");
        System s;
        for (int i = 0; i < 37; ++i) {
            const double t = 0.37 * i - 6.5;
            const int pin = i % 9 == 4 ? 1 : 0;  // fully pinned
            s.add(0.9 * std::sin(t) + (i % 5 == 0 ? 1.0 : 0.0), 1.1 * std::cos(2 * t),
                  0.25 * t, 3.0 * std::cos(t), -4.0 * std::sin(3 * t), 0.5 * t,
                  0.5 + 0.1 * (i % 4), pin, pin || i % 7 == 2, pin || i % 11 == 3);
        }
        s.pos0[3 * 13 + 1] = 2.5;  // a pinned axis anchored outside the walls
        s.x[20] = 1.0;             // on the upper wall
        s.y[21] = kNaN;
        for (int i = 0; i + 1 < s.n(); ++i) s.spring(i, (i * 5 + 3) % s.n(), 4.0, 0.5);
        s.box = 1.0;
        s.dt = 0.05;
        s.gx = 0.5, s.gy = -1, s.gz = -9.81;
        s.use_gravity = 1;
        s.cx = 0.3, s.cy = isotropic ? 0.3 : 0.2, s.cz = isotropic ? 0.3 : 0.1;
        s.use_damping = 1;

        System unwalled = s;
        unwalled.box = kInf;
        ASSERT_TRUE(unwalled.step(GetParam().step));
        System separate = unwalled;
        separate.box = s.box;
        separate.walls();
        System together = s;
        ASSERT_TRUE(together.step(GetParam().step));
        EXPECT_TRUE(same_state(separate, together));
        // The walls did act.
        EXPECT_FALSE(same_state(separate, unwalled));
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, EveryScheme,
                         testing::Values(kEuler, kImplicitEuler, kMidpoint, kLeapfrog,
                                         kHalfKick),
                         [](const auto& info) { return std::string(info.param.name); });

// With damping on, implicit Euler and the midpoint apply the damping term
// even when every coefficient is zero (a zero mass shows it: 0 / 0), while
// leapfrog then takes its undamped update.
TEST(ZeroCoefficients, DampingTermStillRunsOutsideLeapfrog) {
    for (const Scheme& scheme : {kImplicitEuler, kMidpoint, kLeapfrog}) {
        System s = with_a_massless_particle();
        s.use_damping = 1;
        ASSERT_TRUE(s.step(scheme.step));
        EXPECT_EQ(std::isnan(s.vx[1]), scheme.step != velmara::leapfrog_step) << scheme.name;
        EXPECT_TRUE(std::isfinite(s.vx[0])) << scheme.name;
    }
}

// ---------------------------------------------------------------------------
// In a run

System from(const Problem& p) {
    System s;
    for (int i = 0; i < p.n; ++i)
        s.add(p.pos0[3 * i], p.pos0[3 * i + 1], p.pos0[3 * i + 2], p.vel0[3 * i],
              p.vel0[3 * i + 1], p.vel0[3 * i + 2], p.mass[i], p.fixed[3 * i], p.fixed[3 * i + 1],
              p.fixed[3 * i + 2]);
    s.springs = p.springs, s.stiffness = p.stiffness, s.rest = p.rest_length;
    s.gx = p.gx, s.gy = p.gy, s.gz = p.gz, s.cx = p.cx, s.cy = p.cy, s.cz = p.cz, s.dt = p.dt;
    s.pos0 = p.pos0, s.box = p.box;
    s.use_gravity = p.use_gravity, s.use_springs = p.use_springs, s.use_damping = p.use_damping;
    return s;
}

// One step of a run: the scheme, ending with the walls and pins.
void advance(System& s, StepFunction step) { ASSERT_TRUE(s.step(step)); }

testing::AssertionResult frame_is(const Outcome& o, int f, const System& s) {
    for (int i = 0; i < s.n(); ++i) {
        const double got[6] = {o.x(f, i), o.y(f, i), o.z(f, i), o.vx(f, i), o.vy(f, i), o.vz(f, i)};
        for (int a = 0; a < 6; ++a)
            if (bits(got[a]) != bits(s.axis(a)[i]))
                return testing::AssertionFailure() << "frame " << f << ", particle " << i
                                                   << ", array " << a << ": " << got[a]
                                                   << ", expected " << s.axis(a)[i];
    }
    return testing::AssertionSuccess();
}

Problem three_particles_on_springs() {
    Problem p;
    p.add_particle(0, 0, 0, 0.5, 0, 0, 1.0, 1, 1, 1);
    p.add_particle(1.3, 0.2, -0.1, 0.3, -0.2, 0.1, 2.0);
    p.add_particle(-0.9, 0.6, 0.25, -0.4, 0.6, 0.2, 0.5, 0, 1, 0);
    p.add_spring(0, 1, 3, 1);
    p.add_spring(1, 2, 2, 1.5);
    p.gx = 0.1, p.gy = -9.8, p.gz = 0.3;
    p.cx = 0.4, p.cy = 0.2, p.cz = 0.7;
    p.use_gravity = p.use_springs = p.use_damping = 1;
    p.box = 1.31;  // particle 1 reaches the wall in the first step
    return p;
}

struct CodeCase {
    int code;
    Scheme scheme;
    bool half_kick;
};

std::ostream& operator<<(std::ostream& os, const CodeCase& c) { return os << c.code; }

const CodeCase kCodeCases[] = {
    {0, kEuler, false},     {1, kImplicitEuler, false}, {2, kMidpoint, false},
    {3, kLeapfrog, true},   {4, kLeapfrog, false},      {5, kLeapfrog, false},
    {-1, kLeapfrog, false}, {INT_MIN, kLeapfrog, false}, {INT_MAX, kLeapfrog, false},
};

class IntegratorCode : public testing::TestWithParam<CodeCase> {};

// One warm-up step and one recorded step: frame 0 after the first step,
// frame 1 after the second, each the code's scheme followed by the walls, and
// for code 3 the half-kick once before everything.
TEST_P(IntegratorCode, RunsItsSchemeInBothPhases) {
    const CodeCase& c = GetParam();
    Problem p = three_particles_on_springs();
    p.integrator = c.code;
    p.warmup_steps = 1;
    p.n_steps = 3;

    auto reference = [&](const CodeCase& r) {
        std::vector<System> frames;
        System s = from(p);
        if (r.half_kick) {
            EXPECT_TRUE(s.step(half_kick));
        }
        for (int f = 0; f < 2; ++f) {
            advance(s, r.scheme.step);
            frames.push_back(s);
        }
        return frames;
    };
    const std::vector<System> want = reference(c);
    // The five schemes part ways on this problem, so a wrong dispatch shows.
    for (const CodeCase& other : kCodeCases) {
        if (other.scheme.step != c.scheme.step || other.half_kick != c.half_kick) {
            ASSERT_FALSE(same_state(reference(other)[1], want[1])) << "code " << other.code;
        }
    }

    const Outcome o = run_both(p);
    ASSERT_EQ(o.status, VELMARA_OK);
    ASSERT_EQ(o.frames_written(), 2);
    EXPECT_TRUE(frame_is(o, 0, want[0]));
    EXPECT_TRUE(frame_is(o, 1, want[1]));
}

INSTANTIATE_TEST_SUITE_P(Codes, IntegratorCode, testing::ValuesIn(kCodeCases),
                         [](const auto& info) {
                             const int code = info.param.code;
                             return code == INT_MIN   ? std::string("IntMin")
                                    : code == INT_MAX ? std::string("IntMax")
                                    : code < 0        ? "Minus" + std::to_string(-code)
                                                      : std::to_string(code);
                         });

// A run continued from one of its own frames with the code the engine's
// table gives for continuing (integrator_table.h) goes on with the bits of
// the whole run: the start-up step does not run again. Continuing with the
// code itself, where the two differ, repeats it and parts ways.
TEST(IntegratorTable, TheContinuedCodeGoesOnFromAFrame) {
    for (const velmara::IntegratorFacts& row : velmara::kIntegrators) {
        SCOPED_TRACE(row.name);
        Problem whole = three_particles_on_springs();
        whole.integrator = row.code;
        whole.n_steps = 3;
        const Outcome w = run_deliverables(whole);
        ASSERT_EQ(w.status, VELMARA_OK);
        ASSERT_EQ(w.frames_written(), 3);

        // From frame 1, two more steps: its frame 1 is the whole run's frame 2.
        auto continued = [&](int code) {
            Problem rest = whole;
            rest.integrator = code;
            rest.n_steps = 2;
            for (int i = 0; i < whole.n; ++i) {
                const double at[6] = {w.x(1, i), w.y(1, i), w.z(1, i),
                                      w.vx(1, i), w.vy(1, i), w.vz(1, i)};
                for (int k = 0; k < 3; ++k) rest.pos0[3 * i + k] = at[k], rest.vel0[3 * i + k] = at[3 + k];
            }
            return run_deliverables(rest);
        };
        auto goes_on = [&](const Outcome& r) {
            for (int i = 0; i < whole.n; ++i)
                if (bits(r.x(1, i)) != bits(w.x(2, i)) || bits(r.y(1, i)) != bits(w.y(2, i)) ||
                    bits(r.z(1, i)) != bits(w.z(2, i)) || bits(r.vx(1, i)) != bits(w.vx(2, i)) ||
                    bits(r.vy(1, i)) != bits(w.vy(2, i)) || bits(r.vz(1, i)) != bits(w.vz(2, i)))
                    return false;
            return true;
        };
        const Outcome r = continued(row.continued_code);
        ASSERT_EQ(r.status, VELMARA_OK);
        EXPECT_TRUE(goes_on(r));
        if (row.continued_code != row.code) {
            EXPECT_FALSE(goes_on(continued(row.code)));
        }
    }
}

// Without warm-up the first frame is the initial state with the half-kicked
// velocities, kicked before the initial drive moves any particle: particle 2
// hangs on a spring from driven particle 1 and feels it at its pos0.
TEST(HalfKickInARun, FirstFrameHoldsTheHalfKickedVelocity) {
    for (int code : {3, 4, -1, 0, 1, 2}) {
        Problem p;
        p.add_particle(0, 0, 0);
        p.add_particle(1, 0, 0);
        p.add_particle(2, 0, 0);
        p.add_spring(1, 2, 1.0, 0.5);
        p.add_driver(1, {0.5, 0, 0}, {1, 0, 0}, {0, 0, 0}, {3, 0, 0});
        p.gz = -10;
        p.use_gravity = p.use_springs = 1;
        p.integrator = code;
        const Outcome o = run_both(p);
        ASSERT_EQ(o.status, VELMARA_OK) << code;
        ASSERT_EQ(o.frames_written(), 1) << code;

        const bool kicked = code == 3;
        EXPECT_SAME_BITS(kicked ? 0.5 : 0.0, o.vz(0, 0)) << code;
        EXPECT_SAME_BITS(0.0, o.z(0, 0)) << code;
        // The spring at its pos0 length 1 pulls with -0.5: half a step of it
        // back is +0.025. (With particle 1 driven to 3.5 first it would push.)
        EXPECT_SAME_BITS(kicked ? 0.025 : 0.0, o.vx(0, 2)) << code;
        EXPECT_SAME_BITS(kicked ? 0.5 : 0.0, o.vz(0, 2)) << code;
        EXPECT_SAME_BITS(3.5, o.x(0, 1)) << code;  // driven for t = 0
    }
}

// ---------------------------------------------------------------------------
// Scratch running out, for real (see memory_limit.h)

constexpr int kN = 20'000;  // each block of n doubles above the mapping threshold
constexpr std::size_t kBlock = kN * sizeof(double);

struct ScratchCase {
    const char* name;
    int code;
    int n_steps;
    std::size_t allowance;  // from the start of the run
    int at_step;            // the progress call at which the room drops ...
    std::size_t later;      // ... to this
    int status, frames, calls;
};

std::ostream& operator<<(std::ostream& os, const ScratchCase& c) { return os << c.name; }

constexpr std::size_t kPlenty = 64u << 20;
// Six recorded steps, a frame each; the room drops at recorded step 3, whose
// frame is written before its step fails. The cases "WithRoom" show that
// the limit is what stops the others: there the room drops before the last
// step (only one step, since the sanitizer build keeps freed blocks mapped).
const ScratchCase kScratchCases[] = {
    {"EulerStep", 0, 6, kPlenty, 3, 2 * kBlock, -1, 4, 3},
    {"EulerStepWithRoom", 0, 6, kPlenty, 5, 4 * kBlock, 0, 6, 5},
    {"ImplicitEulerStep", 1, 6, kPlenty, 3, 5 * kBlock, -1, 4, 3},
    {"ImplicitEulerStepWithRoom", 1, 6, kPlenty, 5, 7 * kBlock, 0, 6, 5},
    {"MidpointFirstBlock", 2, 6, kPlenty, 3, 8 * kBlock, -1, 4, 3},
    {"MidpointSecondBlock", 2, 6, kPlenty, 3, kBlock * 21 / 2, -1, 4, 3},
    {"MidpointWithRoom", 2, 6, kPlenty, 5, 13 * kBlock, 0, 6, 5},
    {"LeapfrogStep", 3, 6, kPlenty, 3, 2 * kBlock, -1, 4, 3},
    {"LeapfrogStepWithoutHalfKick", 4, 6, kPlenty, 3, 2 * kBlock, -1, 4, 3},
    {"LeapfrogStepWithRoom", 4, 6, kPlenty, 5, 4 * kBlock, 0, 6, 5},
    // Room for the six working arrays and two more blocks, not three; the
    // half-kick runs also when there is no step at all.
    {"HalfKick", 3, 6, 8 * kBlock, -1, 0, -1, 0, 0},
    {"HalfKickWithoutAnySteps", 3, 0, 8 * kBlock, -1, 0, -1, 0, 0},
    {"HalfKickWithRoom", 3, 0, 10 * kBlock, -1, 0, 0, 0, 0},
    {"NoHalfKickWithoutAnySteps", 4, 0, 8 * kBlock, -1, 0, 0, 0, 0},
};

using ScratchParam = std::tuple<int, ScratchCase>;  // library (0 vector, 1 plain), case

class ScratchFailure : public testing::TestWithParam<ScratchParam> {};

TEST_P(ScratchFailure, EndsTheRunKeepingEarlierFrames) {
    const auto& [which, c] = GetParam();
    const Library& lib = which == 0 ? vector_library() : plain_library();
    if (!memory_limits_testable(lib))
        GTEST_SKIP() << lib.name << ": a failed allocation aborts under AddressSanitizer";

    Problem p;
    p.n = kN;
    p.pos0.resize(3 * kN);
    for (int i = 0; i < 3 * kN; ++i) p.pos0[i] = 0.001 * (i % 97);
    p.vel0.assign(3 * kN, 0.5);
    p.mass.assign(kN, 2.0);
    p.fixed.assign(3 * kN, 0);
    p.gy = -1;
    p.cx = 0.5;
    p.use_gravity = p.use_damping = 1;
    p.n_steps = c.n_steps;
    p.integrator = c.code;

    const Outcome o = run_under_memory_limit(lib, p, {c.allowance, c.at_step, c.later});
    EXPECT_EQ(o.status, c.status);
    std::vector<std::pair<int, int>> calls;
    for (int s = 1; s <= c.calls; ++s) calls.emplace_back(s, c.n_steps);
    EXPECT_EQ(o.progress_calls, calls);
    EXPECT_EQ(o.frames_written(), c.frames);
    EXPECT_TRUE(o.untouched_from(c.frames)) << "a frame after the failure was written";

    // The frames that stay are those of the same run with memory to spare.
    const Outcome full = run(lib, p);
    ASSERT_EQ(full.status, VELMARA_OK);
    const std::size_t kept = static_cast<std::size_t>(c.frames) * kN;
    for (int a = 0; a < 6; ++a) {
        std::size_t wrong = 0;
        for (std::size_t e = 0; e < kept; ++e) wrong += bits(o.out[a][e]) != bits(full.out[a][e]);
        EXPECT_EQ(wrong, 0u) << "elements of output array " << a << " that differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScratchFailure,
                         testing::Combine(testing::Values(0, 1), testing::ValuesIn(kScratchCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 0 ? "Vector"
                                                                             : "Plain") +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
