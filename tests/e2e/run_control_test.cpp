// Run control end to end, on both deliverables: phases, frame recording,
// progress reports, argument refusal and the worked numbers of the forces and
// the explicit Euler step.
#include "harness.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace velmara_test;

namespace {

// ---------------------------------------------------------------------------
// Phases, frames and progress.
//
// Two free particles drift at constant velocity: with dt = 0.5 and these
// dyadic values every position after k steps is exactly x0 + k * dt * v, so
// each frame tells how many steps had run when it was taken.

constexpr double kDt = 0.5;
constexpr std::array<std::array<double, 6>, 2> kDrifters{{
    {1.0, -2.0, 3.5, 2.0, 4.0, -6.0},
    {-0.25, 8.0, 0.0, 0.5, -1.0, 1.0},
}};

Problem drifters() {
    Problem p;
    for (const auto& d : kDrifters) p.add_particle(d[0], d[1], d[2], d[3], d[4], d[5]);
    p.dt = kDt;
    return p;
}

struct RunCase {
    const char* name;
    int n_steps = 1;
    int warmup_steps = 0;
    int save_every = 1;
    int max_frames = 10;
    bool null_outputs = false;
    int particles = 2;      // 0: none; -1: n = -1
    bool progress = true;   // pass a callback
    int reserved = 0;
    // Expected:
    int status = VELMARA_OK;
    int frames = 0;         // frames written
    int interval = 1;       // progress calls at interval, 2 * interval, ...
    int calls = 0;          // ... this many of them
};

std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.name; }

const RunCase kRunCases[] = {
    // Frames at s = 0, 2, 4, 6; the last step's result is never recorded.
    {.name = "SevenStepsEverySecond", .n_steps = 7, .save_every = 2, .frames = 4, .calls = 6},
    {.name = "NegativeSaveEveryWorksAsItsMagnitude", .n_steps = 7, .save_every = -2,
     .frames = 4, .calls = 6},
    {.name = "MaxFramesCapsTheFrames", .n_steps = 7, .save_every = 2, .max_frames = 2,
     .frames = 2, .calls = 6},
    {.name = "MaxFramesZeroWritesNothing", .n_steps = 7, .save_every = 2, .max_frames = 0,
     .calls = 6},
    {.name = "MaxFramesZeroWithNullOutputs", .n_steps = 7, .save_every = 2, .max_frames = 0,
     .null_outputs = true, .calls = 6},
    {.name = "MaxFramesNegativeWithNullOutputs", .n_steps = 7, .save_every = 2,
     .max_frames = -5, .null_outputs = true, .calls = 6},
    {.name = "NullProgressChangesNothingElse", .n_steps = 7, .save_every = 2,
     .progress = false, .frames = 4},
    {.name = "ReservedIsIgnored", .n_steps = 7, .save_every = 2, .reserved = INT_MIN,
     .frames = 4, .calls = 6},
    {.name = "ReservedIsIgnoredAnyValue", .n_steps = 7, .save_every = 2, .reserved = 12345,
     .frames = 4, .calls = 6},
    // The final state, after 5 steps, is never written.
    {.name = "WarmupThenThreeRecordedSteps", .n_steps = 5, .warmup_steps = 2, .frames = 3,
     .calls = 2},
    {.name = "WarmupWithSparseFrames", .n_steps = 7, .warmup_steps = 2, .save_every = 2,
     .max_frames = 3, .frames = 3, .calls = 4},
    // No warm-up at all: remaining = 5 - (-3) = 8 recorded steps from pos0.
    {.name = "NegativeWarmupIsNoWarmup", .n_steps = 5, .warmup_steps = -3, .frames = 8,
     .calls = 7},
    {.name = "WarmupEqualToStepsRecordsNothing", .n_steps = 5, .warmup_steps = 5},
    {.name = "WarmupBeyondStepsRecordsNothing", .n_steps = 3, .warmup_steps = 5},
    {.name = "OneRecordedStepNoCallback", .n_steps = 1, .frames = 1},
    {.name = "Remaining150EveryStep", .n_steps = 150, .save_every = 50, .frames = 3,
     .calls = 149},
    {.name = "Remaining200EverySecond", .n_steps = 210, .warmup_steps = 10,
     .save_every = 100, .frames = 2, .interval = 2, .calls = 99},
    {.name = "Remaining250EverySecond", .n_steps = 250, .save_every = 100, .frames = 3,
     .interval = 2, .calls = 124},
    {.name = "Remaining300EveryThird", .n_steps = 300, .save_every = 100, .frames = 3,
     .interval = 3, .calls = 99},
    // No particles: every step still runs and reports; null outputs are fine.
    {.name = "NoParticlesStillReports", .n_steps = 7, .save_every = 2, .particles = 0,
     .calls = 6},
    {.name = "NegativeCountRefused", .n_steps = 7, .save_every = 2, .particles = -1,
     .status = VELMARA_NO_STORAGE},
};

class RunControl : public testing::TestWithParam<RunCase> {};

TEST_P(RunControl, FramesAndProgress) {
    const RunCase& c = GetParam();
    Problem p = drifters();
    if (c.particles == 0) p = Problem{};
    if (c.particles < 0) p.n = -1;
    p.n_steps = c.n_steps;
    p.warmup_steps = c.warmup_steps;
    p.save_every = c.save_every;
    p.max_frames = c.max_frames;
    p.max_frames_as_given = true;
    p.null_outputs = c.null_outputs;
    p.reserved = c.reserved;

    const Outcome o = run_both(p, c.progress);
    EXPECT_EQ(o.status, c.status);

    std::vector<std::pair<int, int>> calls;
    for (int k = 1; k <= c.calls; ++k) calls.emplace_back(k * c.interval, c.n_steps - c.warmup_steps);
    EXPECT_EQ(o.progress_calls, calls);

    if (p.n <= 0) return;  // nothing addressable to write
    EXPECT_EQ(o.frames_written(), c.frames);
    EXPECT_TRUE(o.untouched_from(c.frames)) << "frames beyond the last one were written";

    // Frame f is the state after the warm-up and f * |save_every| recorded steps.
    for (int f = 0; f < c.frames; ++f) {
        const double k = (c.warmup_steps > 0 ? c.warmup_steps : 0) + f * std::abs(c.save_every);
        for (int i = 0; i < p.n; ++i) {
            const auto& d = kDrifters[i];
            SCOPED_TRACE(testing::Message() << "frame " << f << " particle " << i);
            EXPECT_SAME_BITS(d[0] + k * (kDt * d[3]), o.x(f, i));
            EXPECT_SAME_BITS(d[1] + k * (kDt * d[4]), o.y(f, i));
            EXPECT_SAME_BITS(d[2] + k * (kDt * d[5]), o.z(f, i));
            EXPECT_SAME_BITS(d[3], o.vx(f, i));
            EXPECT_SAME_BITS(d[4], o.vy(f, i));
            EXPECT_SAME_BITS(d[5], o.vz(f, i));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunControl, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first frame of a run without warm-up is pos0 and vel0 de-interleaved,
// bit for bit (the drifters above start from dyadic values; these do not).
TEST(RunControlFirstFrame, IsTheInitialStateDeinterleaved) {
    Problem p;
    p.add_particle(0.1, -0.2, 0.3, 1e-300, -0.0, 7e300);
    p.add_particle(-0.0, 1.0 / 3, 2.0 / 7, 0.7, 0.11, -5e-324);
    p.n_steps = 3;
    p.dt = 0.1;
    const Outcome o = run_both(p);
    ASSERT_EQ(o.status, VELMARA_OK);
    for (int i = 0; i < p.n; ++i) {
        SCOPED_TRACE(testing::Message() << "particle " << i);
        EXPECT_SAME_BITS(p.pos0[3 * i], o.x(0, i));
        EXPECT_SAME_BITS(p.pos0[3 * i + 1], o.y(0, i));
        EXPECT_SAME_BITS(p.pos0[3 * i + 2], o.z(0, i));
        EXPECT_SAME_BITS(p.vel0[3 * i], o.vx(0, i));
        EXPECT_SAME_BITS(p.vel0[3 * i + 1], o.vy(0, i));
        EXPECT_SAME_BITS(p.vel0[3 * i + 2], o.vz(0, i));
    }
}

// The callback for recorded step s runs before that step's frame is taken:
// it sees exactly the frames of steps 0 to s - 1.
std::vector<double>* g_out_x = nullptr;
std::vector<int> g_frames_seen;

void count_frames_so_far(int, int) {
    int f = 0;
    while (f < static_cast<int>(g_out_x->size()) && bits((*g_out_x)[f]) != kSentinelBits) ++f;
    g_frames_seen.push_back(f);
}

TEST(RunControlProgress, RunsBeforeTheFrameOfItsStep) {
    Problem p;
    p.add_particle(0, 0, 0, 1, 0, 0);
    p.n_steps = 7;
    for (const Library* lib : both_libraries()) {
        std::vector<double> out[6];
        double* ptr[6];
        for (int k = 0; k < 6; ++k) ptr[k] = (out[k].assign(8, sentinel()), out[k].data());
        g_out_x = &out[0];
        g_frames_seen.clear();
        EXPECT_EQ(invoke(*lib, p, 7, ptr, count_frames_so_far), VELMARA_OK);
        EXPECT_EQ(g_frames_seen, (std::vector<int>{1, 2, 3, 4, 5, 6})) << lib->name;
    }
}

// A C++ host's callback that throws: the exception passes back through the
// call to the host, and every block the call obtained (working arrays, the
// drivers' hold, the spring pass's room, the step's scratch) is released on
// the way; the sanitizer build's LeakSanitizer fails this test otherwise.
void throw_at_first_report(int, int) { throw std::runtime_error("host stops"); }

TEST(RunControlProgress, AnExceptionFromTheCallbackPassesBackAndLeaksNothing) {
    Problem p;
    for (int i = 0; i < 40; ++i) p.add_particle(i, 0, 0, 0, 1, 0);
    for (int i = 0; i + 1 < 40; ++i) p.add_spring(i, i + 1, 1.0, 1.0);
    p.use_springs = 1;
    p.add_driver(0, {0, 0, 0.1}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}, 1.0, 1);
    p.n_steps = 10;
    for (const Library* lib : both_libraries())
        for (int integrator : {VELMARA_EULER, VELMARA_IMPLICIT_EULER, VELMARA_MIDPOINT, VELMARA_LEAPFROG}) {
            p.integrator = integrator;
            std::vector<double> out[6];
            double* ptr[6];
            for (int k = 0; k < 6; ++k) ptr[k] = (out[k].assign(10 * 40, sentinel()), out[k].data());
            EXPECT_THROW(invoke(*lib, p, 10, ptr, throw_at_first_report), std::runtime_error)
                << lib->name << ", integrator " << integrator;
        }
}

// ---------------------------------------------------------------------------
// Arguments refused before anything is obtained, written or called, and the
// null arrays that are fine because nothing reads them.

struct ArgumentCase {
    const char* name;
    void (*change)(Problem&);
    int status;
};

std::ostream& operator<<(std::ostream& os, const ArgumentCase& c) { return os << c.name; }

// Three particles, one spring, seven steps with a frame every second step.
Problem spring_problem() {
    Problem p;
    p.add_particle(0, 0, 0);
    p.add_particle(2, 0, 0);
    p.add_particle(0, 3, 0, 1, 0, 0);
    p.add_spring(0, 1, 3, 1);
    p.use_springs = 1;
    p.n_steps = 7;
    p.save_every = 2;
    p.max_frames = 4;
    return p;
}

void drop_springs(Problem& p) {
    p.n_springs = 1;
    p.springs.clear();
    p.stiffness.clear();
    p.rest_length.clear();
}

const ArgumentCase kArgumentCases[] = {
    {"SaveEveryZero", [](Problem& p) { p.save_every = 0; }, VELMARA_INVALID_ARGUMENT},
    {"NullPos0", [](Problem& p) { p.pos0.clear(); }, VELMARA_INVALID_ARGUMENT},
    {"NullVel0", [](Problem& p) { p.vel0.clear(); }, VELMARA_INVALID_ARGUMENT},
    {"NullMass", [](Problem& p) { p.mass.clear(); }, VELMARA_INVALID_ARGUMENT},
    {"NullFixed", [](Problem& p) { p.fixed.clear(); }, VELMARA_INVALID_ARGUMENT},
    {"NullOutputs", [](Problem& p) { p.null_outputs = true; }, VELMARA_INVALID_ARGUMENT},
    {"NullOutX", [](Problem& p) { p.null_output = 0; }, VELMARA_INVALID_ARGUMENT},
    {"NullOutVz", [](Problem& p) { p.null_output = 5; }, VELMARA_INVALID_ARGUMENT},
    {"NullSprings", [](Problem& p) { p.n_springs = 1; p.springs.clear(); },
     VELMARA_INVALID_ARGUMENT},
    {"NullStiffness", [](Problem& p) { p.stiffness.clear(); }, VELMARA_INVALID_ARGUMENT},
    {"NullRestLength", [](Problem& p) { p.rest_length.clear(); }, VELMARA_INVALID_ARGUMENT},
    {"SpringIndexEqualToN", [](Problem& p) { p.springs[1] = 3; }, VELMARA_INVALID_ARGUMENT},
    {"SpringIndexNegative", [](Problem& p) { p.springs[0] = -1; }, VELMARA_INVALID_ARGUMENT},
    {"SpringIndexMostNegative", [](Problem& p) { p.springs[1] = INT_MIN; },
     VELMARA_INVALID_ARGUMENT},
    {"LaterSpringIndexOutside", [](Problem& p) { p.add_spring(1, 2, 1, 1); p.add_spring(2, 7, 1, 1); },
     VELMARA_INVALID_ARGUMENT},
    {"SpringWithoutParticles",
     [](Problem& p) {
         p = Problem{};
         p.add_spring(0, 0, 1, 1);
         p.use_springs = 1;
     },
     VELMARA_INVALID_ARGUMENT},
    // Accepted: the spring arrays are read only by the spring pass.
    {"SpringsOffNullArrays", [](Problem& p) { drop_springs(p); p.use_springs = 0; }, VELMARA_OK},
    {"SpringsOffIndexOutside", [](Problem& p) { p.use_springs = 0; p.springs[1] = 99; },
     VELMARA_OK},
    {"ZeroSpringsNullArrays", [](Problem& p) { drop_springs(p); p.n_springs = 0; }, VELMARA_OK},
    {"NegativeSpringsNullArrays", [](Problem& p) { drop_springs(p); p.n_springs = -2; },
     VELMARA_OK},
    {"NoParticlesNullArrays",
     [](Problem& p) {
         p = Problem{};
         p.n_steps = 7;
         p.save_every = 2;
         p.max_frames = 4;
     },
     VELMARA_OK},
};

class Arguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, RefusedOrAccepted) {
    const ArgumentCase& c = GetParam();
    Problem p = spring_problem();
    c.change(p);
    const Outcome o = run_both(p);
    EXPECT_EQ(o.status, c.status);
    if (c.status == VELMARA_INVALID_ARGUMENT) {
        EXPECT_TRUE(o.progress_calls.empty());
        EXPECT_TRUE(o.untouched_from(0)) << "a refused run wrote output";
    } else {
        EXPECT_EQ(o.progress_calls.size(), 6u);
        EXPECT_EQ(o.frames_written(), p.n > 0 ? 4 : 0);
        EXPECT_TRUE(o.untouched_from(p.n > 0 ? 4 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Arguments, testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Worked numbers of the force evaluation and the explicit Euler step, end to
// end with integrator 0. Values are exact, signs of zero included.

using State = std::array<double, 6>;  // x, y, z, vx, vy, vz
struct PhysicsCase {
    const char* name;
    Problem (*make)();
    std::vector<std::vector<State>> frames;  // frame, particle
};

std::ostream& operator<<(std::ostream& os, const PhysicsCase& c) { return os << c.name; }

Problem stretched_spring(int pin_first) {
    Problem p;
    p.add_particle(0, 0, 0, 0, 0, 0, 1, pin_first, pin_first, pin_first);
    p.add_particle(2, 0, 0, 0, 0, 0, 2);
    p.add_spring(0, 1, 3, 1);  // f = 1.5: accelerations 3 and -1.5
    p.use_springs = 7;
    p.dt = 0.5;
    p.n_steps = 2;
    return p;
}

const PhysicsCase kPhysicsCases[] = {
    {"FallUnderGravity",
     [] {
         Problem p;
         p.add_particle(0, 0, 0);
         p.use_gravity = -1;
         p.gy = -2;
         p.dt = 0.5;
         p.n_steps = 3;
         return p;
     },
     {{{0, 0, 0, 0, 0, 0}}, {{0, 0, 0, 0, -1, 0}}, {{0, -0.5, 0, 0, -2, 0}}}},
    {"DampedDrift",
     [] {
         Problem p;
         p.add_particle(0, 0, 0, 1, 0, 0, 2);
         p.use_damping = 2;  // switches: any nonzero value is on
         p.cx = 1;
         p.dt = 0.5;
         p.n_steps = 2;
         return p;
     },
     {{{0, 0, 0, 1, 0, 0}}, {{0.5, 0, 0, 0.75, 0, 0}}}},
    {"StretchedSpring", [] { return stretched_spring(0); },
     {{{0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0}}, {{0, 0, 0, 1.5, 0, 0}, {2, 0, 0, -0.75, 0, 0}}}},
    // A fully pinned particle is an anchor: its neighbour still feels it.
    {"StretchedSpringPinnedAnchor", [] { return stretched_spring(1); },
     {{{0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0}}, {{0, 0, 0, 0, 0, 0}, {2, 0, 0, -0.75, 0, 0}}}},
    {"CompressedSpring",
     [] {
         Problem p;
         p.add_particle(0, 0, 0);
         p.add_particle(0.5, 0, 0);
         p.add_spring(0, 1, 2, 1);  // f = -2: accelerations -1 and 1
         p.use_springs = 1;
         p.dt = 0.5;
         p.n_steps = 2;
         return p;
     },
     {{{0, 0, 0, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}},
      {{0, 0, 0, -0.5, 0, 0}, {0.5, 0, 0, 0.5, 0, 0}}}},
};

class WorkedNumbers : public testing::TestWithParam<PhysicsCase> {};

TEST_P(WorkedNumbers, FramesAreExact) {
    const PhysicsCase& c = GetParam();
    const Outcome o = run_both(c.make());
    ASSERT_EQ(o.status, VELMARA_OK);
    ASSERT_EQ(o.frames_written(), static_cast<int>(c.frames.size()));
    for (size_t f = 0; f < c.frames.size(); ++f) {
        for (size_t i = 0; i < c.frames[f].size(); ++i) {
            SCOPED_TRACE(testing::Message() << "frame " << f << " particle " << i);
            const State& s = c.frames[f][i];
            const int fi = static_cast<int>(f), ii = static_cast<int>(i);
            EXPECT_SAME_BITS(s[0], o.x(fi, ii));
            EXPECT_SAME_BITS(s[1], o.y(fi, ii));
            EXPECT_SAME_BITS(s[2], o.z(fi, ii));
            EXPECT_SAME_BITS(s[3], o.vx(fi, ii));
            EXPECT_SAME_BITS(s[4], o.vy(fi, ii));
            EXPECT_SAME_BITS(s[5], o.vz(fi, ii));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkedNumbers, testing::ValuesIn(kPhysicsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
