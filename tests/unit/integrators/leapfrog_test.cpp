// Leapfrog (codes 3 and 4) with its start-up half-kick: worked values of
// single steps and the choice between its damped and undamped updates (its
// fall without the half-kick and its damped kick are rows of
// every_scheme_test's OneStep table).
#include "schemes.h"

using namespace velmara_integrators_test;

namespace {

// A free particle at rest under gz = -10: the half-kick staggers its velocity
// by half a step, then each kick adds dt g and each drift uses the new value.
TEST(Leapfrog, HalfKickThenTwoSteps) {
    System s;
    s.add(0, 0, 0);
    s.gz = -10;
    s.use_gravity = 1;
    ASSERT_TRUE(s.step(half_kick));
    EXPECT_SAME_BITS(0.5, s.vz[0]);
    EXPECT_SAME_BITS(0.0, s.z[0]);
    ASSERT_TRUE(s.step(velmara::leapfrog_step));
    EXPECT_SAME_BITS(-0.5, s.vz[0]);
    EXPECT_SAME_BITS(-0.05, s.z[0]);
    ASSERT_TRUE(s.step(velmara::leapfrog_step));
    EXPECT_SAME_BITS(-1.5, s.vz[0]);
    EXPECT_SAME_BITS(-0.05 + 0.1 * -1.5, s.z[0]);
    EXPECT_SAME_BITS(0.0, s.vx[0]);
    EXPECT_SAME_BITS(0.0, s.x[0]);
}

// One damped axis: it follows ((1 - k) v + dt a) / (1 + k) with
// k = (c dt) / (2 m) formed in that order; the undamped axes get v + dt a.
TEST(Leapfrog, DampedAxisBesideUndampedOnes) {
    System s;
    const double m = 2.5, c = 3.7, dt = 0.1;
    s.add(0.5, 0.5, 0.5, 1, 2, -1, m);
    s.gx = 0, s.gy = -1, s.gz = 0.5;
    s.use_gravity = 1;
    s.cx = c;
    s.use_damping = 1;
    ASSERT_TRUE(s.step(velmara::leapfrog_step));

    const double k = (c * dt) / (2.0 * m);
    const double vx = ((1.0 - k) * 1.0 + dt * 0.0) / (1.0 + k);
    const double k_other_order = ((c / m) * dt) / 2.0;
    ASSERT_NE(bits(vx), bits(((1.0 - k_other_order) * 1.0 + dt * 0.0) / (1.0 + k_other_order)));
    EXPECT_SAME_BITS(vx, s.vx[0]);
    EXPECT_SAME_BITS(2.0 + dt * -1.0, s.vy[0]);
    EXPECT_SAME_BITS(-1.0 + dt * 0.5, s.vz[0]);
    EXPECT_SAME_BITS(0.5 + dt * vx, s.x[0]);
    EXPECT_SAME_BITS(0.5 + dt * (2.0 + dt * -1.0), s.y[0]);
    EXPECT_SAME_BITS(0.5 + dt * (-1.0 + dt * 0.5), s.z[0]);
}


struct DampingChoiceCase {
    const char* name;
    int use_damping;
    double c[3];
};

std::ostream& operator<<(std::ostream& os, const DampingChoiceCase& c) { return os << c.name; }

// All of these run the undamped update, bit for bit.
const DampingChoiceCase kUndampedCases[] = {
    {"ZeroCoefficients", 1, {0.0, 0.0, 0.0}},
    {"NegativeZeroCoefficients", 1, {-0.0, -0.0, -0.0}},
    {"MixedZeroCoefficients", 1, {0.0, -0.0, 0.0}},
    {"DampingOff", 0, {1.0, 2.0, kNaN}},
};

class LeapfrogUndamped : public testing::TestWithParam<DampingChoiceCase> {};

TEST_P(LeapfrogUndamped, EqualsNoDamping) {
    const DampingChoiceCase& c = GetParam();
    System plain = with_a_massless_particle();
    System s = plain;
    s.use_damping = c.use_damping;
    s.cx = c.c[0], s.cy = c.c[1], s.cz = c.c[2];
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(plain.step(velmara::leapfrog_step));
        ASSERT_TRUE(s.step(velmara::leapfrog_step));
    }
    EXPECT_TRUE(same_state(plain, s));
    EXPECT_TRUE(std::isfinite(s.vx[1]));
}

INSTANTIATE_TEST_SUITE_P(Cases, LeapfrogUndamped, testing::ValuesIn(kUndampedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A NaN coefficient compares unequal to zero: the damped update runs, on all
// three axes of every particle.
TEST(Leapfrog, NaNCoefficientSelectsTheDampedUpdate) {
    System plain = with_a_massless_particle();
    System s = plain;
    s.use_damping = 1;
    s.cx = kNaN;
    ASSERT_TRUE(plain.step(velmara::leapfrog_step));
    ASSERT_TRUE(s.step(velmara::leapfrog_step));
    EXPECT_TRUE(std::isnan(s.vx[0]) && std::isnan(s.x[0]));
    // k = 0 on y and z: the damped formula gives exactly v + dt a there.
    EXPECT_SAME_BITS(plain.vy[0], s.vy[0]);
    EXPECT_SAME_BITS(plain.vz[0], s.vz[0]);
    EXPECT_SAME_BITS(plain.z[0], s.z[0]);
    for (int a = 0; a < 6; ++a) EXPECT_TRUE(std::isnan(s.axis(a)[1])) << "array " << a;
}

}  // namespace
