// Kinematic drivers: prescribed sinusoidal paths, finite drivers that stop
// after a number of cycles of their fastest axis and hold where they stopped.
#include "drivers.h"
#include "harness.h"

#include <climits>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace velmara_test;
using velmara::apply_driving;
using velmara::truncate_to_int_saturating;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the compiler from folding a reference value at build time, where
// cos and sin need not round as the runtime library does.
double opaque(double v) {
    volatile double t = v;
    return t;
}

struct Axis {
    double position, velocity;
};

// c + A cos(theta) and its time derivative, theta = (2 pi f) t + phi.
Axis path(double A, double f, double phi, double c, double t) {
    const double theta = (kTwoPi * opaque(f)) * opaque(t) + phi;
    return {c + A * std::cos(theta), ((-A * kTwoPi) * f) * std::sin(theta)};
}

using Triple = std::initializer_list<double>;

// The drivers of a test and the state they act on. Each state array sits
// between guard cells, so a write outside the particles shows.
struct Rig {
    static constexpr int kGuard = 2;
    int n;
    std::vector<double> cells[6];
    std::vector<int> node, finite;
    std::vector<double> amplitude, frequency, phase, offset, cycles, hold;

    explicit Rig(int particles) : n(particles) {
        for (int a = 0; a < 6; ++a) {
            cells[a].assign(n + 2 * kGuard, sentinel());
            for (int i = 0; i < n; ++i) cells[a][kGuard + i] = 40.0 + 10 * a + i;
        }
    }
    double* axis(int a) { return cells[a].data() + kGuard; }
    double at(int a, int i) const { return cells[a][kGuard + i]; }
    int add(int particle, Triple A, Triple f, Triple phi, Triple c, double n_cycles = 0,
            int is_finite = 0) {
        node.push_back(particle);
        amplitude.insert(amplitude.end(), A);
        frequency.insert(frequency.end(), f);
        phase.insert(phase.end(), phi);
        offset.insert(offset.end(), c);
        cycles.push_back(n_cycles);
        finite.push_back(is_finite);
        hold.insert(hold.end(), {0.0, 0.0, 0.0});
        return static_cast<int>(node.size()) - 1;
    }
    velmara::Drivers record() {
        return {static_cast<int>(node.size()), node.data(),  amplitude.data(),
                frequency.data(),              phase.data(), offset.data(),
                cycles.data(),                 finite.data(), hold.data()};
    }
    void drive(double time, int step, double dt) {
        velmara::Drivers d = record();
        drive(d, time, step, dt);
    }
    void drive(velmara::Drivers& d, double time, int step, double dt) {
        apply_driving(n, axis(0), axis(1), axis(2), axis(3), axis(4), axis(5), time, step, dt, d);
    }
    // Driver k's path on each axis at time t.
    Axis expected(int k, int a, double t) const {
        const int e = 3 * k + a;
        return path(amplitude[e], frequency[e], phase[e], offset[e], t);
    }
    bool guards_intact() const {
        for (const auto& c : cells)
            for (int g = 0; g < kGuard; ++g)
                if (bits(c[g]) != kSentinelBits || bits(c[kGuard + n + g]) != kSentinelBits)
                    return false;
        return true;
    }
};

// Particle i carries driver k's path at time t, on all six values.
void expect_driven(const Rig& r, int i, int k, double t) {
    for (int a = 0; a < 3; ++a) {
        const Axis e = r.expected(k, a, t);
        EXPECT_SAME_BITS(e.position, r.at(a, i)) << "axis " << a << " at t = " << t;
        EXPECT_SAME_BITS(e.velocity, r.at(3 + a, i)) << "axis " << a << " at t = " << t;
    }
}

// Particle i sits at (px, py, pz) with velocity +0.0 on every axis.
void expect_held(const Rig& r, int i, double px, double py, double pz) {
    EXPECT_SAME_BITS(px, r.at(0, i));
    EXPECT_SAME_BITS(py, r.at(1, i));
    EXPECT_SAME_BITS(pz, r.at(2, i));
    for (int a = 3; a < 6; ++a) EXPECT_SAME_BITS(0.0, r.at(a, i)) << "axis " << a - 3;
}

void expect_hold(const Rig& r, int k, double hx, double hy, double hz) {
    EXPECT_SAME_BITS(hx, r.hold[3 * k]);
    EXPECT_SAME_BITS(hy, r.hold[3 * k + 1]);
    EXPECT_SAME_BITS(hz, r.hold[3 * k + 2]);
}

TEST(RegularDriver, QuarterPeriodWorkedValue) {
    Rig r(2);
    r.add(1, {0.5, 0, 0}, {2, 0, 0}, {0, 0, 0}, {1, 2, 3});
    r.drive(0.125, 0, 0.1);
    // theta_x = pi / 2: cos leaves nothing at x's scale, sin is exactly 1.
    EXPECT_SAME_BITS(1.0, r.at(0, 1));
    EXPECT_SAME_BITS(-6.283185307179586, r.at(3, 1));
    // Zero amplitude: the offsets exactly, no motion.
    EXPECT_SAME_BITS(2.0, r.at(1, 1));
    EXPECT_SAME_BITS(3.0, r.at(2, 1));
    EXPECT_EQ(0.0, r.at(4, 1));
    EXPECT_EQ(0.0, r.at(5, 1));
    // The other particle and the hold storage are not touched.
    for (int a = 0; a < 6; ++a) EXPECT_SAME_BITS(40.0 + 10 * a, r.at(a, 0));
    expect_hold(r, 0, 0.0, 0.0, 0.0);
    EXPECT_TRUE(r.guards_intact());
}

TEST(RegularDriver, FollowsItsPathAtEveryCall) {
    Rig r(1);
    // Amplitudes and frequencies whose products round differently in another
    // order: ((-A 2 pi) f) is not -A (2 pi f) here.
    r.add(0, {0.7, 1.3, 0.45}, {2.3, 0.7, -1.7}, {0.1, 2, -1}, {1, -2, 0.5});
    for (int step : {0, 1, 7, -3, INT_MAX}) {
        const double t = 0.37 * step;
        r.drive(t, step, 0.37);
        expect_driven(r, 0, 0, t);
    }
    expect_hold(r, 0, 0.0, 0.0, 0.0);
}

// A finite driver with frequencies (0.5, -1, 0.25): its fastest axis does 2
// cycles in 2 time units, 6.67 steps of 0.3, so it stops at step 6.
TEST(FiniteDriver, DrivenToItsCutOffCapturedThereHeldAfter) {
    Rig r(1);
    r.add(0, {0.5, 0.25, 0.125}, {0.5, -1, 0.25}, {0.3, 0.6, 0.9}, {1, 2, 3}, 2, 1);
    const double dt = 0.3;
    for (int step = 0; step <= 9; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const double t = step * dt;
        r.drive(t, step, dt);
        if (step <= 6) expect_driven(r, 0, 0, t);
        if (step < 6) expect_hold(r, 0, 0.0, 0.0, 0.0);
        if (step == 6) expect_hold(r, 0, r.at(0, 0), r.at(1, 0), r.at(2, 0));
        const double t6 = 6 * dt;
        if (step > 6)
            expect_held(r, 0, r.expected(0, 0, t6).position, r.expected(0, 1, t6).position,
                        r.expected(0, 2, t6).position);
    }
}

// Only a call whose step equals the cut-off captures; one that jumps past it
// holds what `hold` has, and a later call at the cut-off captures again.
TEST(FiniteDriver, StepPastTheCutOffKeepsTheLastCapture) {
    Rig r(1);
    r.add(0, {0.5, 0.25, 0.125}, {0.5, -1, 0.25}, {0.3, 0.6, 0.9}, {1, 2, 3}, 2, 1);
    const double dt = 0.3;
    for (int step = 0; step <= 5; ++step) r.drive(step * dt, step, dt);
    r.drive(8 * dt, 8, dt);
    expect_held(r, 0, 0.0, 0.0, 0.0);  // never captured: the origin
    expect_hold(r, 0, 0.0, 0.0, 0.0);

    auto position = [&](int a, double t) { return r.expected(0, a, t).position; };
    r.drive(1.1, 6, dt);
    r.drive(9 * dt, 9, dt);
    expect_held(r, 0, position(0, 1.1), position(1, 1.1), position(2, 1.1));
    r.drive(2.3, 6, dt);
    expect_driven(r, 0, 0, 2.3);
    r.drive(7 * dt, 7, dt);
    expect_held(r, 0, position(0, 2.3), position(1, 2.3), position(2, 2.3));
    expect_hold(r, 0, position(0, 2.3), position(1, 2.3), position(2, 2.3));
}

struct CutOffCase {
    const char* name;
    double f[3];
    double cycles, dt;
    int cutoff;
};

std::ostream& operator<<(std::ostream& os, const CutOffCase& c) { return os << c.name; }

const CutOffCase kCutOffCases[] = {
    {"FastestOfThreeAxes", {0.5, -1, 0.25}, 2, 0.3, 6},
    {"XFastest", {-3, 2, 1}, 6, 0.5, 4},
    {"ZFastest", {1, 2, -3}, 6, 0.5, 4},
    // (cycles / F) / dt in that order: 9.999999999999998, where cycles / (F dt)
    // gives 10; and 10 where (cycles / dt) / F gives 9.999999999999998.
    {"CyclesOverFrequencyFirst", {0.1, 0, 0}, 0.3, 0.3, 9},
    {"ThenOverTheStep", {0.3, 0, 0}, 0.3, 0.1, 10},
    {"NegativeCyclesTruncateTowardZero", {1, 0, 0}, -2, 0.3, -6},
    {"ZeroCycles", {3, 0, 0}, 0, 0.3, 0},
    {"AllFrequenciesZero", {0, 0, 0}, 2, 0.3, 0},
    {"FastestExactlyAtTheThreshold", {1e-12, -1e-12, 5e-13}, 2, 0.3, 0},
    {"FastestJustAboveTheThreshold", {0, 0, 2e-12}, 1e-3, 1.0, 500'000'000},
    {"CyclesUnreadBelowTheThreshold", {0, 0, 0}, kNaN, 0.3, 0},
    // A NaN that wins a comparison makes the fastest frequency NaN; one that
    // loses is passed over.
    {"NaNSecondMakesTheFastestNaN", {2, kNaN, 1}, 4, 0.5, 0},
    {"NaNFirstPassedOver", {kNaN, 2, 1}, 4, 0.5, 4},
    {"NaNLastPassedOver", {1, 2, kNaN}, 4, 0.5, 4},
    // Quotients outside the int range saturate; NaN means "never stops".
    {"HugeCyclesSaturate", {1, 0, 0}, 1e300, 0.1, INT_MAX},
    {"HugeNegativeCyclesSaturate", {1, 0, 0}, -1e300, 0.1, INT_MIN},
    {"InfiniteCycles", {1, 0, 0}, kInf, 0.1, INT_MAX},
    {"NaNCycles", {1, 0, 0}, kNaN, 0.1, INT_MAX},
    {"ZeroStep", {1, 0, 0}, 1, 0.0, INT_MAX},
    {"NegativeZeroStep", {1, 0, 0}, 1, -0.0, INT_MIN},
    {"NaNStep", {1, 0, 0}, 1, kNaN, INT_MAX},
};

class CutOff : public testing::TestWithParam<CutOffCase> {};

// Probes a fresh driver just below, at and just above the expected cut-off:
// driven without capture, driven with capture, held at the origin.
TEST_P(CutOff, SeenFromTheStepsAroundIt) {
    const CutOffCase& c = GetParam();
    const double t = 0.7;
    for (long long s = c.cutoff - 1LL; s <= c.cutoff + 1LL; ++s) {
        if (s < INT_MIN || s > INT_MAX) continue;
        const int step = static_cast<int>(s);
        SCOPED_TRACE("step " + std::to_string(step));
        Rig r(1);
        r.add(0, {0.5, 0.25, 0.125}, {c.f[0], c.f[1], c.f[2]}, {0.3, 0.6, 0.9}, {1, 2, 3},
              c.cycles, 1);
        r.drive(t, step, c.dt);
        if (step > c.cutoff) {
            expect_held(r, 0, 0.0, 0.0, 0.0);
            expect_hold(r, 0, 0.0, 0.0, 0.0);
            continue;
        }
        expect_driven(r, 0, 0, t);
        if (step == c.cutoff)  // the capture is the written position, bit for bit
            expect_hold(r, 0, r.at(0, 0), r.at(1, 0), r.at(2, 0));
        else
            expect_hold(r, 0, 0.0, 0.0, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CutOff, testing::ValuesIn(kCutOffCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FiniteDriver, NegativeCutOffHeldAtTheOriginFromTheFirstCall) {
    Rig r(1);
    r.add(0, {0.5, 0.25, 0.125}, {1, 0, 0}, {0.3, 0.6, 0.9}, {1, 2, 3}, -1, 1);
    for (int step : {0, 1, 5}) {
        r.drive(0.1 * step, step, 0.1);
        expect_held(r, 0, 0.0, 0.0, 0.0);
    }
    expect_hold(r, 0, 0.0, 0.0, 0.0);
}

struct TruncationCase {
    double q;
    int want;
};

// Converting an out-of-range double to int is undefined behaviour; the
// sanitizer build checks every such conversion (float-cast-overflow).
TEST(CutOffConversion, TruncatesTowardZeroAndSaturates) {
    const TruncationCase cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.5, 0},
        {-0.5, 0},
        {6.999, 6},
        {-6.999, -6},
        {5e-324, 0},
        {2147483647.0, INT_MAX},
        {2147483647.9999998, INT_MAX},  // just inside the top
        {2147483646.9999998, INT_MAX - 1},
        {2147483648.0, INT_MAX},  // 2^31
        {1e300, INT_MAX},
        {std::numeric_limits<double>::max(), INT_MAX},
        {kInf, INT_MAX},
        {kNaN, INT_MAX},
        {-kNaN, INT_MAX},
        {-2147483648.0, INT_MIN},
        {-2147483648.9999995, INT_MIN},  // just inside the bottom
        {-2147483647.5, INT_MIN + 1},
        {-2147483649.0, INT_MIN},  // -2^31 - 1
        {-1e300, INT_MIN},
        {-std::numeric_limits<double>::max(), INT_MIN},
        {-kInf, INT_MIN},
    };
    for (const TruncationCase& c : cases)
        EXPECT_EQ(c.want, truncate_to_int_saturating(opaque(c.q))) << "q = " << c.q;
}

// Every driver writes all six values of its particle, so the later of two
// drivers on one particle leaves nothing of the earlier one.
TEST(DriversOnOneParticle, TheLaterOneWins) {
    const double dt = 0.25;
    // A finite driver with cut-off 0, captured at step 0 (t = 0.1), and a
    // regular one; the pair in both orders, on particles 0 and 1.
    Rig r(3);
    const int finite_first = r.add(0, {0.5, 0.5, 0.5}, {1, 0, 0}, {0.2, 0.4, 0.6}, {1, 1, 1}, 0, 1);
    const int regular_second = r.add(0, {0.3, 0, 0}, {0.7, 0, 0}, {0, 0, 0}, {-1, -2, -3});
    r.add(1, {0.3, 0, 0}, {0.7, 0, 0}, {0, 0, 0}, {-1, -2, -3});
    const int finite_second = r.add(1, {0.5, 0.5, 0.5}, {1, 0, 0}, {0.2, 0.4, 0.6}, {1, 1, 1}, 0, 1);
    // Two regular drivers: the second, with zero amplitudes on y and z, still
    // sets y and z to its offsets.
    r.add(2, {0.5, 0.5, 0.5}, {1, 2, 3}, {0.2, 0.4, 0.6}, {1, 1, 1});
    const int quiet = r.add(2, {0.3, 0, 0}, {0.7, 0, 0}, {0, 0, 0}, {-1, -2, -3});

    r.drive(0.1, 0, dt);
    expect_driven(r, 0, regular_second, 0.1);
    expect_driven(r, 1, finite_second, 0.1);
    expect_driven(r, 2, quiet, 0.1);
    // The overwritten finite driver still captured its own position.
    const double hx = r.expected(finite_first, 0, 0.1).position;
    const double hy = r.expected(finite_first, 1, 0.1).position;
    const double hz = r.expected(finite_first, 2, 0.1).position;
    expect_hold(r, finite_first, hx, hy, hz);
    expect_hold(r, finite_second, hx, hy, hz);

    r.drive(0.6, 1, dt);
    expect_driven(r, 0, regular_second, 0.6);
    expect_held(r, 1, hx, hy, hz);
    expect_driven(r, 2, quiet, 0.6);
    EXPECT_SAME_BITS(-2.0, r.at(1, 2));
    EXPECT_SAME_BITS(-3.0, r.at(2, 2));
    EXPECT_TRUE(r.guards_intact());
}

TEST(NoDrivers, ZeroOrNegativeCountChangesNothing) {
    Rig r(1);
    velmara::Drivers none;  // no arrays at all
    for (int count : {0, -1, INT_MIN}) {
        none.count = count;
        r.drive(none, 0.5, 0, 0.1);
    }
    // A record with a driver in its arrays but a count of -1.
    r.add(0, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 0, 1);
    velmara::Drivers d = r.record();
    d.count = -1;
    r.drive(d, 0.5, 0, 0.1);
    for (int a = 0; a < 6; ++a) EXPECT_SAME_BITS(40.0 + 10 * a, r.at(a, 0));
    expect_hold(r, 0, 0.0, 0.0, 0.0);
    EXPECT_TRUE(r.guards_intact());
}

// The node array is the caller's and is read at every call: an index outside
// the particles at that moment skips the driver, which then writes nothing,
// neither the state nor its hold.
TEST(DriverNode, OutsideTheParticlesAtCallTimeIsSkipped) {
    Rig r(2);
    for (int bad : {2, -1, INT_MIN, INT_MAX})
        r.add(bad, {0.5, 0.5, 0.5}, {1, 0, 0}, {0.1, 0.2, 0.3}, {1, 2, 3}, 0, 1);
    const int good = r.add(0, {0.5, 0.5, 0.5}, {1, 0, 0}, {0.1, 0.2, 0.3}, {1, 2, 3}, 0, 1);

    r.drive(0.2, 0, 0.1);  // step 0 is every driver's cut-off: each would capture
    expect_driven(r, 0, good, 0.2);
    for (int a = 0; a < 6; ++a) EXPECT_SAME_BITS(40.0 + 10 * a + 1, r.at(a, 1));
    for (int k = 0; k < good; ++k) expect_hold(r, k, 0.0, 0.0, 0.0);
    EXPECT_TRUE(r.guards_intact());

    const double x0 = r.at(0, 0), vx0 = r.at(3, 0), h0 = r.hold[3 * good];
    r.node[good] = 2;  // changed by the host between two calls
    r.drive(0.9, 0, 0.1);
    EXPECT_SAME_BITS(x0, r.at(0, 0));
    EXPECT_SAME_BITS(vx0, r.at(3, 0));
    EXPECT_SAME_BITS(h0, r.hold[3 * good]);
    EXPECT_TRUE(r.guards_intact());
}

}  // namespace
