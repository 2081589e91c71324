// Euler with implicit damping (code 1): worked values of single steps, and
// its identity with the undamped leapfrog update when damping is off.
#include "schemes.h"

using namespace velmara_integrators_test;

namespace {

struct ImplicitCase {
    const char* name;
    int use_gravity;
    double m, c, v, g, dt;
};

std::ostream& operator<<(std::ostream& os, const ImplicitCase& c) { return os << c.name; }

const ImplicitCase kImplicitCases[] = {
    // The predicted vz is -1 / 1.1, so the damping adds 0.909...
    {"PredictorWithGravity", 1, 1.0, 1.0, 0.0, -10.0, 0.1},
    // ... also with gravity off, when gz still enters the predictor.
    {"PredictorWithGravityOff", 0, 1.0, 1.0, 0.0, -10.0, 0.1},
    // Stiff damping (c dt / m = 3.5), where forming c / m first shows in the
    // result: (c dt) / m or c (dt / m) would end 1.2e-15 lower.
    {"QuotientFirst", 1, 3.25, 16.16, 1.84, -1.0, 0.7},
};

class ImplicitEuler : public testing::TestWithParam<ImplicitCase> {};

TEST_P(ImplicitEuler, DampsWithThePredictedVelocity) {
    const ImplicitCase& c = GetParam();
    const double dt = c.dt;
    auto expected_v = [&](double quotient_times_dt) {
        const double predicted = (c.v + dt * c.g) / (1.0 + quotient_times_dt);
        const double a = (c.use_gravity ? c.g : 0.0) - (c.c * predicted) / c.m;
        return c.v + dt * a;
    };
    const double vz = expected_v((c.c / c.m) * dt);
    if (c.m != 1.0) {
        ASSERT_NE(bits(vz), bits(expected_v((c.c * dt) / c.m)));
        ASSERT_NE(bits(vz), bits(expected_v(c.c * (dt / c.m))));
    }

    System s;
    s.add(0.5, 0.5, 0.5, 0, 0, c.v, c.m);
    s.gz = c.g;
    s.use_gravity = c.use_gravity;
    s.cz = c.c;
    s.use_damping = 1;
    s.dt = dt;
    ASSERT_TRUE(s.step(velmara::implicit_euler_step));
    EXPECT_SAME_BITS(vz, s.vz[0]);
    EXPECT_SAME_BITS(0.5 + dt * vz, s.z[0]);  // moved with the new velocity
    EXPECT_SAME_BITS(0.0, s.vx[0]);
    EXPECT_SAME_BITS(0.5, s.x[0]);
    if (c.m == 1.0) {
        // Without springs the new velocity is the predicted one, to the last bits.
        const double sign = c.use_gravity ? 1.0 : -0.1;
        EXPECT_NEAR(sign * (-1.0 / 1.1), vz, 1e-15);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImplicitEuler, testing::ValuesIn(kImplicitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Springs, gravity, partly and fully pinned particles, coefficients that are
// not used: with damping off the implicit step is the undamped leapfrog step.
TEST(ImplicitEulerWithoutDamping, IsTheUndampedLeapfrogUpdate) {
    System a;
    a.add(0, 0, 0, 0.5, 0.5, 0.5, 1.0, 1, 1, 1);
    a.add(1.3, 0.2, -0.1, 0.3, -0.2, 0.1, 2.0);
    a.add(-0.9, 0.6, 0.25, -0.4, 0.6, 0.2, 0.5, 0, 1, 0);
    a.spring(0, 1, 3, 1);
    a.spring(1, 2, 2, 1.5);
    a.gx = 0.1, a.gy = -9.8, a.gz = 0.3;
    a.use_gravity = 1;
    a.cx = 0.4, a.cy = 0.2, a.cz = 0.7;
    System b = a;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(a.step(velmara::implicit_euler_step));
        ASSERT_TRUE(b.step(velmara::leapfrog_step));
    }
    EXPECT_TRUE(same_state(a, b));
}

}  // namespace
