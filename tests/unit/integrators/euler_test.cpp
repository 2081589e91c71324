// The explicit Euler step on its own: positions advance with the velocities
// and velocities with the accelerations of the start of the step (its
// damped step is a row of every_scheme_test's OneStep table).
#include "engine_fixture.h"

#include <integrators.h>

#include <array>
#include <vector>

using namespace velmara;

namespace {

// The fixture's system with euler_step behind a step of length dt.
struct System : velmara_unit::System {
    bool step(double step_dt) {
        dt = step_dt;
        return velmara_unit::System::step(euler_step);
    }
};

TEST(EulerStep, FallsUnderGravity) {
    // The first step moves with the initial velocity 0; only the second one
    // moves with the velocity gained in the first.
    System s;
    s.add({0, 0, 0, 0, 0, 0});
    s.use_gravity = 1;
    s.gy = -2;
    ASSERT_TRUE(s.step(0.5));
    s.expect_state(0, {0, 0, 0, 0, -1, 0});
    ASSERT_TRUE(s.step(0.5));
    s.expect_state(0, {0, -0.5, 0, 0, -2, 0});
}

TEST(EulerStep, AccelerationsComeFromTheStartOfTheStep) {
    // Both ends of a stretched spring are free and particle 0 is moving: its
    // move must not change the force that particle 1 feels in the same step.
    System s;
    s.add({0, 0, 0, 1, 0, 0}, 1);
    s.add({2, 0, 0, 0, 0, 0}, 2);
    s.spring(0, 1, 3, 1);  // accelerations 3 and -1.5
    ASSERT_TRUE(s.step(0.5));
    s.expect_state(0, {0.5, 0, 0, 2.5, 0, 0});
    s.expect_state(1, {2, 0, 0, -0.75, 0, 0});
}

TEST(EulerStep, FullyPinnedParticleStaysAndStillPulls) {
    // Gravity, damping and the spring all act on the pinned particle; it
    // stays where it is, put at rest by the pins at the end of the step, and
    // its neighbour feels it as an anchor.
    System s;
    s.add({0, 0, 0, 5, 5, 5}, 1, {1, 1, 1});
    s.add({2, 0, 0, 0, 0, 0}, 2);
    s.spring(0, 1, 3, 1);
    s.use_damping = 1;
    s.cx = s.cy = s.cz = 1;
    ASSERT_TRUE(s.step(0.5));
    s.expect_state(0, {0, 0, 0, 0, 0, 0});
    s.expect_state(1, {2, 0, 0, -0.75, 0, 0});
}

TEST(EulerStep, PinnedAxesStayAtTheirAnchorsAtRest) {
    // A particle pinned on one, two or three axes moves on the others, and
    // the pins at the end of the step put each pinned axis back on its
    // anchor (where it started) with velocity +0. Any nonzero flag pins.
    const std::array<double, 6> start{1, 2, 3, 1, 2, 3};
    const std::array<double, 6> moved{1.5, 3, 4.5, 1, 1, 3};
    for (const std::array<int, 3> pins : {std::array<int, 3>{1, 0, 0}, {0, 1, 1}, {1, 1, 0},
                                          {1, 1, 1}, {2, -1, 5}}) {
        SCOPED_TRACE(testing::Message() << "pins " << pins[0] << " " << pins[1] << " " << pins[2]);
        System s;
        s.add(start, 1, pins);
        s.use_gravity = 1;
        s.gy = -2;
        ASSERT_TRUE(s.step(0.5));
        std::array<double, 6> want = moved;
        for (int k = 0; k < 3; ++k)
            if (pins[k] != 0) want[k] = start[k], want[3 + k] = 0.0;
        s.expect_state(0, want);
    }
}

TEST(EulerStep, NoParticlesTouchesNothing) {
    // With n = 0 no array is dereferenced: null pointers are fine.
    StepInputs in;
    in.forces = {0, -9.81, 0, 1, 1, 1, true, true, true};
    in.kernels = &kernels_for(widest_vector_path());
    EXPECT_TRUE(euler_step({{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, in));
}

}  // namespace
