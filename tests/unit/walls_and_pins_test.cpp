// Reflecting walls and pinned axes: the operation on its own, then inside a
// run, where it follows every step of both phases.
#include "engine_fixture.h"
#include "harness.h"
#include "walls_and_pins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace velmara_test;
using velmara::apply_boundary_and_constraints;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fixture's system with each particle's pin anchor given apart from its
// position, and the walls and pins applied on every vector path.
struct Particles : velmara_unit::System {
    void add(const double (&p)[3], const double (&v)[3], const int (&flags)[3],
             const double (&anchor)[3]) {
        System::add(p[0], p[1], p[2], v[0], v[1], v[2], 1.0, flags[0], flags[1], flags[2]);
        std::copy(anchor, anchor + 3, pos0.end() - 3);
    }
    void apply(double wall) {
        box = wall;
        walls();
    }
    // With a particle count other than the arrays' own.
    void apply(double wall, int count) {
        velmara::StepInputs in = inputs(velmara::kernels_for(velmara::widest_vector_path()), nullptr);
        in.particles.n = count;
        in.walls.box = wall;
        apply_boundary_and_constraints({{x.data(), y.data(), z.data()}, {vx.data(), vy.data(), vz.data()}},
                                       in);
    }
};

// One coordinate and its velocity against the walls of one box.
struct WallCase {
    const char* name;
    double box;
    double p, v;
    double want_p, want_v;
};

std::ostream& operator<<(std::ostream& os, const WallCase& c) { return os << c.name; }

const WallCase kWallCases[] = {
    {"AboveMovingOut", 1.0, 1.5, 2.0, 1.0, -2.0},
    {"AboveMovingIn", 1.0, 1.5, -2.0, 1.0, -2.0},
    {"AboveAtRestTurnsToNegativeZero", 1.0, 1.5, 0.0, 1.0, -0.0},
    {"AboveNegativeZeroStays", 1.0, 1.5, -0.0, 1.0, -0.0},
    {"BelowMovingOut", 1.0, -1.5, -3.0, -1.0, 3.0},
    {"BelowMovingIn", 1.0, -1.5, 3.0, -1.0, 3.0},
    {"BelowNegativeZeroTurnsPositive", 1.0, -1.5, -0.0, -1.0, 0.0},
    {"OnUpperWallLeftAlone", 1.0, 1.0, 5.0, 1.0, 5.0},
    {"OnLowerWallLeftAlone", 1.0, -1.0, -5.0, -1.0, -5.0},
    {"Inside", 1.0, 0.25, -7.0, 0.25, -7.0},
    // The reflection flips a sign bit; the magnitude keeps its last bit.
    {"SubnormalSpeedKept", 1.0, 3.0, 5e-324, 1.0, -5e-324},
    {"InfiniteCoordinateAbove", 1.0, kInf, 1.0, 1.0, -1.0},
    {"InfiniteCoordinateBelow", 1.0, -kInf, -1.0, -1.0, 1.0},
    {"NaNCoordinateNeverHitsAWall", 1.0, kNaN, -2.0, kNaN, -2.0},
    {"NaNSpeedGetsANegativeSign", 1.0, 2.0, kNaN, 1.0, -kNaN},
    // A box of +0.0 puts the lower wall at -0.0.
    {"ZeroBoxPositiveSide", 0.0, 0.5, 1.0, 0.0, -1.0},
    {"ZeroBoxNegativeSide", 0.0, -0.5, -1.0, -0.0, 1.0},
    {"ZeroBoxAtPositiveZero", 0.0, 0.0, 7.0, 0.0, 7.0},
    {"ZeroBoxAtNegativeZero", 0.0, -0.0, -7.0, -0.0, -7.0},
    {"NegativeZeroBoxPositiveSide", -0.0, 0.5, 1.0, -0.0, -1.0},
    {"NegativeZeroBoxNegativeSide", -0.0, -0.5, -1.0, 0.0, 1.0},
    // With box < 0 the upper wall lies below the lower one: the upper test
    // pulls everything down to box, then the lower test pushes it to -box.
    {"NegativeBoxFromAbove", -2.0, 5.0, 1.0, 2.0, 1.0},
    {"NegativeBoxFromBetween", -2.0, 0.0, -1.0, 2.0, 1.0},
    {"NegativeBoxFromBelow", -2.0, -7.0, -3.0, 2.0, 3.0},
    {"NegativeBoxAtItsUpperWall", -2.0, -2.0, -3.0, 2.0, 3.0},
    {"NegativeBoxNaNCoordinate", -2.0, kNaN, -3.0, kNaN, -3.0},
    {"MinusInfiniteBoxThrowsToInfinity", -kInf, 3.0, -1.0, kInf, 1.0},
    {"InfiniteBoxHugeCoordinate", kInf, 1e308, 1.0, 1e308, 1.0},
    {"InfiniteBoxInfiniteCoordinate", kInf, kInf, 1.0, kInf, 1.0},
    {"InfiniteBoxMinusInfiniteCoordinate", kInf, -kInf, -1.0, -kInf, -1.0},
    {"NaNBoxAbove", kNaN, 1e308, 1.0, 1e308, 1.0},
    {"NaNBoxBelow", kNaN, -1e308, -1.0, -1e308, -1.0},
};

class Walls : public testing::TestWithParam<WallCase> {};

// The same coordinate on all three axes, with velocities v, 2v and 4v so that
// an axis reading another axis' velocity shows.
TEST_P(Walls, ReflectsEachAxis) {
    const WallCase& c = GetParam();
    Particles s;
    s.add({c.p, c.p, c.p}, {c.v, 2 * c.v, 4 * c.v}, {0, 0, 0}, {0, 0, 0});
    s.apply(c.box);
    EXPECT_SAME_BITS(c.want_p, s.x[0]);
    EXPECT_SAME_BITS(c.want_p, s.y[0]);
    EXPECT_SAME_BITS(c.want_p, s.z[0]);
    EXPECT_SAME_BITS(c.want_v, s.vx[0]);
    EXPECT_SAME_BITS(2 * c.want_v, s.vy[0]);
    EXPECT_SAME_BITS(4 * c.want_v, s.vz[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, Walls, testing::ValuesIn(kWallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One particle with pins against a box of 1.
struct PinCase {
    const char* name;
    int flags[3];
    double p[3], v[3], anchor[3];
    double want_p[3], want_v[3];
};

std::ostream& operator<<(std::ostream& os, const PinCase& c) { return os << c.name; }

const PinCase kPinCases[] = {
    // x reflects at the wall, z goes home with +0.0 (even from -0.0); y is
    // neither outside nor pinned.
    {"PinOnZWallOnX", {0, 0, 1}, {1.5, 0.5, 3.0}, {2.0, -1.0, -0.0}, {0.2, 0.4, 0.6},
     {1.0, 0.5, 0.6}, {-2.0, -1.0, 0.0}},
    // Any nonzero flag pins; the pin pass undoes what the wall pass did.
    {"AnyNonzeroFlagPins", {-1, 0, 7}, {-4.0, -4.0, 4.0}, {-1.0, -1.0, 1.0}, {0.1, 0.2, 0.3},
     {0.1, -1.0, 0.3}, {0.0, 1.0, 0.0}},
    {"PinnedAxisOutsideTheBoxStays", {1, 0, 0}, {4.9, 0.0, 0.0}, {-1.0, 0.5, 0.5},
     {5.0, 0.0, 0.0}, {5.0, 0.0, 0.0}, {0.0, 0.5, 0.5}},
    // Skipped by the walls, wherever it is, but back at pos0 at rest.
    {"FullyPinnedOutsideTheBox", {1, 1, 1}, {7.0, -8.0, 9.0}, {1.0, -2.0, 3.0},
     {5.0, -6.0, 4.0}, {5.0, -6.0, 4.0}, {0.0, 0.0, 0.0}},
};

class Pins : public testing::TestWithParam<PinCase> {};

TEST_P(Pins, PutPinnedAxesBackAfterTheWalls) {
    const PinCase& c = GetParam();
    Particles s;
    // A free neighbour outside the box: one call handles both independently.
    s.add({-3.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}, {0, 0, 0}, {0, 0, 0});
    s.add({c.p[0], c.p[1], c.p[2]}, {c.v[0], c.v[1], c.v[2]},
          {c.flags[0], c.flags[1], c.flags[2]}, {c.anchor[0], c.anchor[1], c.anchor[2]});
    s.apply(1.0);
    EXPECT_SAME_BITS(c.want_p[0], s.x[1]);
    EXPECT_SAME_BITS(c.want_p[1], s.y[1]);
    EXPECT_SAME_BITS(c.want_p[2], s.z[1]);
    EXPECT_SAME_BITS(c.want_v[0], s.vx[1]);
    EXPECT_SAME_BITS(c.want_v[1], s.vy[1]);
    EXPECT_SAME_BITS(c.want_v[2], s.vz[1]);
    EXPECT_SAME_BITS(-1.0, s.x[0]);
    EXPECT_SAME_BITS(1.0, s.vx[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pins, testing::ValuesIn(kPinCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WallsAndPins, NoParticlesNothingHappens) {
    velmara::StepInputs none;
    none.walls.box = 1.0;
    none.kernels = &velmara::kernels_for(velmara::widest_vector_path());
    apply_boundary_and_constraints({{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, none);
    Particles s;
    s.add({5.0, 5.0, 5.0}, {1.0, 1.0, 1.0}, {1, 0, 0}, {0, 0, 0});
    s.apply(1.0, -1);
    EXPECT_SAME_BITS(5.0, s.x[0]);
    EXPECT_SAME_BITS(1.0, s.vx[0]);
    EXPECT_SAME_BITS(5.0, s.y[0]);
}

// The anchor of a pinned axis, changed by the host from its progress callback.
double* g_anchor = nullptr;
void move_anchor(int step, int) {
    if (step == 1) *g_anchor = 7.0;
}

// Walls and pins follow every step, the warm-up's included, and a pinned
// axis goes back to the caller's pos0 as it stands at that step.
TEST(WallsAndPinsInARun, FollowEveryStepAndReadPos0InPlace) {
    for (const Library* lib : both_libraries()) {
        Problem p;
        p.box = 1.0;
        p.dt = 0.25;
        p.warmup_steps = 3;
        p.n_steps = 6;  // frames after 3, 4 and 5 steps
        p.add_particle(0.875, 0, 0, 1.0);  // reaches 1.125 in the first step
        p.add_particle(5.0, 0, 0, 2.0, 0.5, 0, 1.0, 1, 0, 0);  // x pinned outside the box
        g_anchor = &p.pos0[3];
        p.progress = move_anchor;
        const Outcome o = run(*lib, p);
        ASSERT_EQ(o.status, VELMARA_OK) << lib->name;
        ASSERT_EQ(o.frames_written(), 3) << lib->name;

        // Reflected in the first warm-up step, then back inward.
        EXPECT_SAME_BITS((1.0 + 0.25 * -1.0) + 0.25 * -1.0, o.x(0, 0)) << lib->name;
        EXPECT_SAME_BITS(-1.0, o.vx(0, 0)) << lib->name;
        // The pinned axis is home after the warm-up, and follows its anchor
        // from the step after the host moved it.
        EXPECT_SAME_BITS(5.0, o.x(0, 1)) << lib->name;
        EXPECT_SAME_BITS(0.0, o.vx(0, 1)) << lib->name;
        EXPECT_SAME_BITS(5.0, o.x(1, 1)) << lib->name;
        EXPECT_SAME_BITS(7.0, o.x(2, 1)) << lib->name;
        EXPECT_SAME_BITS(0.0, o.vx(2, 1)) << lib->name;
        EXPECT_SAME_BITS(0.0 + 0.25 * 0.5 + 0.25 * 0.5 + 0.25 * 0.5, o.y(0, 1)) << lib->name;
    }
}

}  // namespace
