// The midpoint step (code 2): worked values of single steps and its two
// force evaluations (its fall under gravity is a row of every_scheme_test's
// OneStep table).
#include "schemes.h"

using namespace velmara_integrators_test;

namespace {

// Damping at both stages, each with its stage's velocity: a1 = -1, the
// midpoint vz 0.95, a2 = -0.95, vz 0.905.
TEST(Midpoint, DampedAtBothStages) {
    System s;
    s.add(0, 0, 0, 0, 0, 1);
    s.cz = 1;
    s.use_damping = 1;
    ASSERT_TRUE(s.step(velmara::midpoint_step));
    const double a1 = 0.0 - (1.0 * 1.0) / 1.0;
    const double vm = 1.0 + (0.5 * a1) * 0.1;
    const double a2 = 0.0 - (1.0 * vm) / 1.0;
    EXPECT_SAME_BITS(0.0 + 0.1 * vm, s.z[0]);
    EXPECT_SAME_BITS(1.0 + 0.1 * a2, s.vz[0]);
    EXPECT_NEAR(0.905, s.vz[0], 1e-15);
}

// The second force evaluation sees the free particle at its midpoint and the
// fully pinned anchor where it is, whatever velocity the anchor carries (the
// pins at the end of the step put it at rest).
TEST(Midpoint, SecondStageAtTheMidpointPositions) {
    System s;
    s.add(0, 0, 0, 5, 0, 0, 1.0, 1, 1, 1);
    s.add(2, 0, 0, 1, 0, 0);
    s.spring(0, 1, 3, 1);
    ASSERT_TRUE(s.step(velmara::midpoint_step));

    // The spring's pull on a particle at x > 0 from the anchor at 0.
    auto pull = [](double x) {
        const double f = ((std::sqrt(x * x) - 1.0) * 3.0) / std::sqrt(x * x);
        return 0.0 - (x * f) / 1.0;
    };
    const double dt = 0.1;
    const double xm = 2.0 + (0.5 * 1.0) * dt;
    const double vm = 1.0 + (0.5 * pull(2.0)) * dt;
    EXPECT_SAME_BITS(2.0 + dt * vm, s.x[1]);
    EXPECT_SAME_BITS(1.0 + dt * pull(xm), s.vx[1]);
    EXPECT_SAME_BITS(0.0, s.x[0]);
    EXPECT_SAME_BITS(0.0, s.vx[0]);
}

}  // namespace
