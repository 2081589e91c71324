// Storage that cannot be obtained, for real: each run happens in a forked
// child whose address space is capped just above what it already maps, so
// that a block of a known size fails whatever the machine's free memory.
#include "memory_limit.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace velmara_test;

namespace {

// Big enough that every working array (n doubles) and every step's scratch
// (3n doubles) is mapped on its own, small enough to run in a blink.
constexpr int kN = 20'000;
constexpr std::size_t kBlock = kN * sizeof(double);
constexpr double kDt = 0.5;
constexpr double kV[3] = {1.0, 2.0, -1.0};

struct StorageCase {
    const char* name;
    std::size_t allowance;      // bytes the run may map from its start
    int at_step = -1;           // progress call at which the cap drops ...
    std::size_t later = 0;      // ... to this many bytes
    int warmup_steps = 0;
    // Expected, with status -1 in every case:
    int frames = 0;             // frames that stay written
    int calls = 0;              // progress calls (1, 8) ... (calls, 8) that were made
    // A chain of springs between neighbours, all of length 0 so that they add
    // nothing: on an AVX2 machine the run then also obtains room for its
    // spring pass (4 n + 8 doubles), once, before the first step.
    bool springs = false;
};

std::ostream& operator<<(std::ostream& os, const StorageCase& c) { return os << c.name; }

// Eight recorded steps (after the warm-up), a frame every second step, room
// for four frames.
const StorageCase kCases[] = {
    // Working arrays: six blocks of n doubles.
    {.name = "NoWorkingArray", .allowance = kBlock / 2},
    {.name = "SixthWorkingArray", .allowance = kBlock * 58 / 10},
    // Room for the working arrays, not for a step's 3n doubles of scratch.
    {.name = "ScratchOfFirstWarmupStep", .allowance = kBlock * 75 / 10, .warmup_steps = 2},
    // The frame of step 0 is taken before the step fails.
    {.name = "ScratchOfFirstRecordedStep", .allowance = kBlock * 75 / 10, .frames = 1},
    // Recorded step 4 records frame 2, then its step fails.
    {.name = "ScratchOfRecordingStep", .allowance = 64u << 20, .at_step = 4, .later = 64u << 10,
     .frames = 3, .calls = 4},
    {.name = "ScratchOfStepBetweenFrames", .allowance = 64u << 20, .at_step = 3,
     .later = 64u << 10, .frames = 2, .calls = 3},
    // As ScratchOfFirstRecordedStep, but the spring pass's room fails first,
    // before frame 0 is taken.
    {.name = "SpringRoomOfTheCall", .allowance = kBlock * 75 / 10, .springs = true},
};

// kN particles in free flight at velocity kV, warm-up steps, then 8 recorded.
Problem free_flight(int warmup_steps, bool springs) {
    Problem p;
    p.n = kN;
    p.pos0.assign(3 * kN, 0.0);
    p.vel0.resize(3 * kN);
    for (int i = 0; i < 3 * kN; ++i) p.vel0[i] = kV[i % 3];
    p.mass.assign(kN, 1.0);
    p.fixed.assign(3 * kN, 0);
    p.dt = kDt;
    p.warmup_steps = warmup_steps;
    p.n_steps = warmup_steps + 8;
    p.save_every = 2;
    p.max_frames = 4;
    if (springs) {
        p.use_springs = 1;
        for (int i = 0; i + 1 < kN; ++i) p.add_spring(i, i + 1, 1.0, 0.0);
    }
    return p;
}

using Param = std::tuple<int, StorageCase>;  // library (0 vector, 1 plain), case

class StorageFailure : public testing::TestWithParam<Param> {};

TEST_P(StorageFailure, StopsWithWhatWasWrittenBefore) {
    const auto& [which, c] = GetParam();
    const Library& lib = which == 0 ? vector_library() : plain_library();
    if (!memory_limits_testable(lib))
        GTEST_SKIP() << lib.name << ": a failed allocation aborts under AddressSanitizer";
    if (c.springs && !__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "the portable spring pass obtains no room";

    const Problem p = free_flight(c.warmup_steps, c.springs);
    const Outcome o = run_under_memory_limit(lib, p, {c.allowance, c.at_step, c.later});
    EXPECT_EQ(o.status, VELMARA_NO_STORAGE);

    std::vector<std::pair<int, int>> calls;
    for (int s = 1; s <= c.calls; ++s) calls.emplace_back(s, 8);
    EXPECT_EQ(o.progress_calls, calls);

    EXPECT_EQ(o.frames_written(), c.frames);
    EXPECT_TRUE(o.untouched_from(c.frames)) << "a frame after the failure was written";
    // Frames that stay are complete: frame f is the state after the warm-up
    // and 2f recorded steps.
    for (int f = 0; f < c.frames; ++f) {
        const double t = (c.warmup_steps + 2 * f) * kDt;
        const double x = 0.0 + t * kV[0], y = 0.0 + t * kV[1], z = 0.0 + t * kV[2];
        int wrong = 0;
        for (int i = 0; i < kN; ++i) {
            wrong += bits(o.x(f, i)) != bits(x) || bits(o.y(f, i)) != bits(y) ||
                     bits(o.z(f, i)) != bits(z) || bits(o.vx(f, i)) != bits(kV[0]) ||
                     bits(o.vy(f, i)) != bits(kV[1]) || bits(o.vz(f, i)) != bits(kV[2]);
        }
        EXPECT_EQ(wrong, 0) << "particles with a wrong state in frame " << f;
    }
}

// A call that runs no step (and no half-kick) evaluates no force, so it has
// no use for the spring pass's room and must not fail for the want of it.
TEST(SpringRoom, NotObtainedByACallWithoutSteps) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the portable spring pass obtains no room";
    for (const Library* lib : {&vector_library(), &plain_library()}) {
        if (!memory_limits_testable(*lib)) continue;
        Problem p = free_flight(0, true);
        p.n_steps = 0;
        const Outcome o = run_under_memory_limit(*lib, p, {kBlock * 75 / 10, -1, 0});
        EXPECT_EQ(o.status, VELMARA_OK) << lib->name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageFailure,
                         testing::Combine(testing::Values(0, 1), testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 0 ? "Vector" : "Plain") +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
