// When the drivers act in a run, read back from what the run records: the
// time and step index of every drive, the warm-up's included, and the
// arguments that refuse or fail a driven run before it starts.
#include "harness.h"
#include "memory_limit.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace velmara_test;

namespace {

constexpr double kTwoPi = 6.283185307179586;

double opaque(double v) {
    volatile double t = v;
    return t;
}

// A clock: x = cos((2 pi f) t + phi) falls monotonically over the times of
// these runs, so a recorded x names the time it was driven for.
constexpr double kClockFrequency = 0.05;
constexpr double kClockPhase = 1.0;

double clock_angle(double t) { return (kTwoPi * opaque(kClockFrequency)) * opaque(t) + kClockPhase; }
double clock_x(double t) { return 0.0 + 1.0 * std::cos(clock_angle(t)); }
double clock_vx(double t) { return ((-1.0 * kTwoPi) * kClockFrequency) * std::sin(clock_angle(t)); }

constexpr int kNoTime = INT_MIN;
constexpr int kTimeRange = 40;

// The k with clock_x(k dt) equal to x bit for bit, or kNoTime.
int time_index(double x, double dt) {
    int found = kNoTime;
    for (int k = -kTimeRange; k <= kTimeRange; ++k) {
        if (bits(clock_x(k * dt)) != bits(x)) continue;
        if (found != kNoTime) return kNoTime;  // ambiguous
        found = k;
    }
    return found;
}

// Adds a clock driver to a fresh, fully pinned particle: the frame shows the
// drive, not the pins, which act only after the step.
int add_clock(Problem& p, double cycles = 0, int finite = 0) {
    const int i = p.add_particle(9, 9, 9, 0, 0, 0, 1.0, 1, 1, 1);
    p.add_driver(i, {1, 0, 0}, {kClockFrequency, 0, 0}, {kClockPhase, 0, 0}, {0, 0, 0}, cycles,
                 finite);
    return i;
}

// A finite clock that stops at `cutoff`: at every later call it is held at
// the time of the last call with that step index.
int add_counter(Problem& p, int cutoff) {
    const double cycles = (cutoff + 0.5) * kClockFrequency * p.dt;
    EXPECT_EQ(static_cast<int>((cycles / kClockFrequency) / p.dt), cutoff);
    return add_clock(p, cycles, 1);
}

struct ScheduleCase {
    const char* name;
    int warmup_steps, n_steps, save_every;
    double dt;
};

std::ostream& operator<<(std::ostream& os, const ScheduleCase& c) { return os << c.name; }

const ScheduleCase kScheduleCases[] = {
    // Frames after 2, 4 and 6 steps, driven for t = 0.5, 1.0 and 1.5.
    {"TwoWarmupSteps", 2, 7, 2, 0.25},
    {"NoWarmup", 0, 5, 1, 0.25},
    // Eight recorded steps from t = -3 dt.
    {"NegativeWarmup", -3, 5, 1, 0.25},
};

class DriveSchedule : public testing::TestWithParam<ScheduleCase> {};

// Recorded step s drives at time (warmup + s) dt with step index s. A clock
// shows the time of each frame; one finite clock per step index, stopping at
// that index, shows the index (the counters already held number s) and, by
// where they are held, the time of every drive between the frames.
TEST_P(DriveSchedule, RecordedDrivesCarryTimeAndStepIndex) {
    const ScheduleCase& c = GetParam();
    Problem p;
    p.dt = c.dt;
    p.warmup_steps = c.warmup_steps;
    p.n_steps = c.n_steps;
    p.save_every = c.save_every;
    const int remaining = c.n_steps - c.warmup_steps;
    const int clock = add_clock(p);
    std::vector<int> counter;
    for (int k = 0; k < remaining; ++k) counter.push_back(add_counter(p, k));
    // A finite clock with cut-off -2 never captures: held at the origin.
    const int never = add_clock(p, -1.5 * kClockFrequency * p.dt, 1);

    const Outcome o = run_both(p);
    ASSERT_EQ(o.status, VELMARA_OK);
    const int frames = (remaining + c.save_every - 1) / c.save_every;
    ASSERT_EQ(o.frames_written(), frames);
    EXPECT_TRUE(o.untouched_from(frames));

    std::map<int, int> seen;  // step index -> time index of its drive
    auto see = [&](int step, int time) {
        auto [it, fresh] = seen.emplace(step, time);
        EXPECT_TRUE(fresh || it->second == time) << "step " << step << " driven at two times";
    };
    for (int f = 0; f < frames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const int s = f * c.save_every;
        const int now = time_index(o.x(f, clock), c.dt);
        EXPECT_EQ(now, c.warmup_steps + s) << "time of the frame, in steps of dt";
        EXPECT_SAME_BITS(clock_vx(now * c.dt), o.vx(f, clock));
        int held = 0;
        for (int k = 0; k < remaining; ++k) {
            const int i = counter[k];
            const int t = time_index(o.x(f, i), c.dt);
            if (bits(o.vx(f, i)) == bits(0.0)) {
                EXPECT_EQ(k, held) << "counters are held in the order of their cut-offs";
                ++held;
                see(k, t);
            } else {
                EXPECT_EQ(t, now) << "a moving counter follows the clock";
                EXPECT_SAME_BITS(clock_vx(now * c.dt), o.vx(f, i));
            }
        }
        see(held, now);
        for (double v : {o.x(f, never), o.y(f, never), o.z(f, never), o.vx(f, never)})
            EXPECT_SAME_BITS(0.0, v) << "never started";
    }
    std::map<int, int> want;
    for (int s = 0; s <= (frames - 1) * c.save_every; ++s) want[s] = c.warmup_steps + s;
    EXPECT_EQ(seen, want) << "step index -> time of its drive, in steps of dt";

    std::vector<std::pair<int, int>> calls;
    for (int s = 1; s < remaining; ++s) calls.emplace_back(s, remaining);
    EXPECT_EQ(o.progress_calls, calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveSchedule, testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fast path, x = cos(2 pi t + 1), on which one rounding step of t shows.
double fast_x(double t) { return 0.0 + 1.0 * std::cos((kTwoPi * opaque(1.0)) * opaque(t) + 1.0); }

// The time of a drive is one product k * dt, not a running sum of steps:
// ten steps of 0.1 add up to 0.9999999999999999, not 1.0.
double summed_steps(int k, double dt) {
    double t = 0.0;
    for (int j = 0; j < k; ++j) t += opaque(dt);
    return t;
}

// Warm-up step j is driven at time (j + 1) dt with step index j. Nothing of
// the warm-up is recorded, so free particles on springs of rest length 0 to
// driven ones keep it: after the warm-up their state is the explicit Euler
// recurrence over the driven positions that pulled them, step by step.
TEST(DriveSchedule, WarmupDrivesReachTheSteps) {
    constexpr int kWarmup = 10;
    constexpr double kDt = 0.1;
    Problem p;
    p.dt = kDt;
    p.warmup_steps = kWarmup;
    p.n_steps = kWarmup + 1;
    p.use_springs = 1;
    // A regular driver on the fast path, and a finite one with cut-off 0:
    // driven at warm-up step 0, held from step 1 where it was.
    for (int finite = 0; finite <= 1; ++finite) {
        const double y = 5.0 * finite;
        const int a = p.add_particle(0.4, y, 0);
        p.add_driver(a, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, y, 0}, 0, finite);
        const int b = p.add_particle(0, y, 0);
        p.add_spring(a, b, 1.0, 0.0);
    }
    const Outcome o = run_both(p);
    ASSERT_EQ(o.status, VELMARA_OK);
    ASSERT_EQ(o.frames_written(), 1);

    // From rest at 0, pulled in step j toward driven_x(j) (mass 1, k = 1).
    auto pulled = [](auto driven_x) {
        double x = 0.0, v = 0.0;
        for (int j = 0; j < kWarmup; ++j) {
            const double dx = x - driven_x(j);
            const double length = std::sqrt(dx * dx);
            const double a = 0.0 - (dx * (((length - 0.0) * 1.0) / length)) / 1.0;
            x = x + kDt * v;
            v = v + kDt * a;
        }
        return std::pair{x, v};
    };
    const auto regular = pulled([](int j) { return fast_x((j + 1) * kDt); });
    ASSERT_NE(regular, pulled([](int j) { return fast_x(summed_steps(j + 1, kDt)); }));
    EXPECT_SAME_BITS(regular.first, o.x(0, 1));
    EXPECT_SAME_BITS(regular.second, o.vx(0, 1));
    const auto held = pulled([](int) { return fast_x(1 * kDt); });
    EXPECT_SAME_BITS(held.first, o.x(0, 3));
    EXPECT_SAME_BITS(held.second, o.vx(0, 3));
}

TEST(DriveSchedule, RecordedTimesAreNotAccumulated) {
    ASSERT_NE(bits(fast_x(summed_steps(10, 0.1))), bits(fast_x(10 * 0.1)));
    Problem p;
    p.dt = 0.1;
    p.warmup_steps = 3;
    p.n_steps = 11;
    p.save_every = 7;  // frames at recorded steps 0 and 7: t = 0.3 and 1.0
    const int i = p.add_particle(0, 0, 0);
    p.add_driver(i, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0});
    const Outcome o = run_both(p);
    ASSERT_EQ(o.status, VELMARA_OK);
    ASSERT_EQ(o.frames_written(), 2);
    EXPECT_SAME_BITS(fast_x(3 * 0.1), o.x(0, i));
    EXPECT_SAME_BITS(fast_x(10 * 0.1), o.x(1, i));
}

// A driver's arguments that would make it read or write outside the caller's
// arrays refuse the run before anything happens.
struct DriverArgumentCase {
    const char* name;
    std::function<void(Problem&)> change;
    int status;
};

std::ostream& operator<<(std::ostream& os, const DriverArgumentCase& c) { return os << c.name; }

template <class T>
std::function<void(Problem&)> drop(std::vector<T> Problem::*array) {
    return [array](Problem& p) {
        (p.*array).clear();
        p.n_drivers = 1;
    };
}

// A count of drivers with all seven arrays null.
std::function<void(Problem&)> without_arrays(int n_drivers) {
    return [n_drivers](Problem& p) {
        p.driver_node.clear(), p.driver_finite.clear();
        for (auto* a : {&p.driver_amplitude, &p.driver_frequency, &p.driver_phase,
                        &p.driver_offset, &p.driver_cycles})
            a->clear();
        p.n_drivers = n_drivers;
    };
}

const DriverArgumentCase kDriverArgumentCases[] = {
    {"NodeEqualToN", [](Problem& p) { p.driver_node[0] = 2; }, VELMARA_INVALID_ARGUMENT},
    {"NodeMinusOne", [](Problem& p) { p.driver_node[0] = -1; }, VELMARA_INVALID_ARGUMENT},
    {"NodeIntMin", [](Problem& p) { p.driver_node[0] = INT_MIN; }, VELMARA_INVALID_ARGUMENT},
    {"NodeIntMax", [](Problem& p) { p.driver_node[0] = INT_MAX; }, VELMARA_INVALID_ARGUMENT},
    {"LaterNodeOutside",
     [](Problem& p) { p.add_driver(7, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}); },
     VELMARA_INVALID_ARGUMENT},
    {"NoParticles",
     [](Problem& p) {
         p.n = 0;
         p.pos0.clear(), p.vel0.clear(), p.mass.clear(), p.fixed.clear();
         p.driver_node[0] = 0;
     },
     VELMARA_INVALID_ARGUMENT},
    {"NullNode", drop(&Problem::driver_node), VELMARA_INVALID_ARGUMENT},
    {"NullAmplitude", drop(&Problem::driver_amplitude), VELMARA_INVALID_ARGUMENT},
    {"NullFrequency", drop(&Problem::driver_frequency), VELMARA_INVALID_ARGUMENT},
    {"NullPhase", drop(&Problem::driver_phase), VELMARA_INVALID_ARGUMENT},
    {"NullOffset", drop(&Problem::driver_offset), VELMARA_INVALID_ARGUMENT},
    {"NullCycles", drop(&Problem::driver_cycles), VELMARA_INVALID_ARGUMENT},
    {"NullFinite", drop(&Problem::driver_finite), VELMARA_INVALID_ARGUMENT},
    // Without drivers none of the seven arrays is read, not even the nodes.
    {"ZeroDriversAllNull", without_arrays(0), VELMARA_OK},
    {"NegativeDriversAllNull", without_arrays(-4), VELMARA_OK},
    {"ZeroDriversNodeOutsideUnread",
     [](Problem& p) {
         p.driver_node[0] = 99;
         p.n_drivers = 0;
     },
     VELMARA_OK},
};

class DriverArguments : public testing::TestWithParam<DriverArgumentCase> {};

TEST_P(DriverArguments, CheckedBeforeAnythingHappens) {
    const DriverArgumentCase& c = GetParam();
    Problem p;
    p.add_particle(0, 0, 0, 1, 0, 0);
    p.add_particle(1, 0, 0);
    p.add_driver(1, {0.5, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0});
    p.n_steps = 3;
    c.change(p);
    p.max_frames = 3;
    const Outcome o = run_both(p);
    EXPECT_EQ(o.status, c.status);
    if (c.status == VELMARA_OK) {
        EXPECT_EQ(o.frames_written(), p.n > 0 ? 3 : 0);
        EXPECT_SAME_BITS(0.1 + 0.1 * 1.0, o.x(2, 0));
        EXPECT_EQ(o.progress_calls.size(), 2u);
    } else {
        EXPECT_TRUE(o.untouched_from(0)) << "an output element was written";
        EXPECT_TRUE(o.progress_calls.empty()) << "the callback was called";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverArguments, testing::ValuesIn(kDriverArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Hold storage that cannot be obtained, for real: many drivers on one
// particle, in a child whose address space has room for the working arrays
// but not for 3 doubles per driver.
TEST(HoldStorage, UnavailableEndsTheRunBeforeItStarts) {
    constexpr int kDrivers = 20'000;  // hold: 480 kB; the driver arrays: 2.2 MB
    constexpr std::size_t kHold = 3 * kDrivers * sizeof(double);
    for (const Library* lib : both_libraries()) {
        if (!memory_limits_testable(*lib)) continue;
        Problem p;
        p.add_particle(0, 0, 0, 1, 0, 0);
        p.driver_node.assign(kDrivers, 0);
        for (auto* a : {&p.driver_amplitude, &p.driver_frequency, &p.driver_phase,
                        &p.driver_offset})
            a->assign(3 * kDrivers, 0.0);
        p.driver_cycles.assign(kDrivers, 0.0);
        p.driver_finite.assign(kDrivers, 0);
        p.n_steps = 3;

        const Outcome o = run_under_memory_limit(*lib, p, {kHold / 2});
        EXPECT_EQ(o.status, VELMARA_NO_HOLD_STORAGE) << lib->name;
        EXPECT_TRUE(o.untouched_from(0)) << lib->name << ": an output element was written";
        EXPECT_TRUE(o.progress_calls.empty()) << lib->name << ": the callback was called";

        // With room for the hold the same run completes.
        const Outcome fits = run_under_memory_limit(*lib, p, {2 * kHold});
        EXPECT_EQ(fits.status, VELMARA_OK) << lib->name;
        EXPECT_EQ(fits.frames_written(), 3) << lib->name;
    }
}

}  // namespace
