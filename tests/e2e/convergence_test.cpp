// Order of accuracy against an exact solution: one mass on a spring from a
// fixed anchor, undamped and underdamped, integrated over the same time with
// dt, dt/2 and dt/4. Halving the step halves the error of a first-order
// scheme and quarters that of a second-order one; single-step checks cannot
// see a scheme that is exact for one step but drifts over many.
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <tuple>

using namespace velmara_test;

namespace {

constexpr double kStiffness = 4.0;  // with mass 1: omega0 = 2
constexpr double kRest = 1.0;
constexpr double kAmplitude = 0.5;  // released from rest at rest + amplitude
constexpr double kDuration = 2.0;
constexpr int kFrames = 10;

// x(t) of the particle: x'' = -k (x - rest) - c x', x(0) = rest + A, x'(0) = 0.
double exact_x(double t, double c) {
    const double w0 = std::sqrt(kStiffness);
    const double gamma = c / 2.0;
    const double w = std::sqrt(w0 * w0 - gamma * gamma);
    return kRest + kAmplitude * std::exp(-gamma * t) *
                       (std::cos(w * t) + gamma / w * std::sin(w * t));
}

// Largest position error over the frames of a run of `steps` steps.
double position_error(int code, double c, int steps) {
    Problem p;
    p.add_particle(0, 0, 0, 0, 0, 0, 1.0, 1, 1, 1);  // the anchor
    p.add_particle(kRest + kAmplitude, 0, 0);
    p.add_spring(0, 1, kStiffness, kRest);
    p.use_springs = 1;
    p.cx = c;
    p.use_damping = c != 0.0;
    p.integrator = code;
    p.dt = kDuration / steps;
    p.save_every = steps / kFrames;
    p.n_steps = steps + 1;  // so that the state after `steps` steps is a frame
    const Outcome o = run_both(p);
    EXPECT_EQ(o.status, VELMARA_OK);
    EXPECT_EQ(o.frames_written(), kFrames + 1);
    double error = 0.0;
    for (int f = 0; f <= kFrames; ++f)
        error = std::max(error, std::abs(o.x(f, 1) - exact_x(f * p.save_every * p.dt, c)));
    return error;
}

struct Order {
    int code;
    double order;
};

std::ostream& operator<<(std::ostream& os, const Order& o) { return os << o.code; }

using Param = std::tuple<Order, double>;  // scheme and its expected order, damping

class Convergence : public testing::TestWithParam<Param> {};

// Leapfrog (code 3) is compared on positions only, as everywhere here: its
// velocities live half a step away from them.
TEST_P(Convergence, ErrorShrinksWithTheSchemesOrder) {
    const auto& [scheme, c] = GetParam();
    const double e1 = position_error(scheme.code, c, 50);
    const double e2 = position_error(scheme.code, c, 100);
    const double e4 = position_error(scheme.code, c, 200);
    const double order_coarse = std::log2(e1 / e2);
    const double order_fine = std::log2(e2 / e4);
    EXPECT_NEAR(order_coarse, scheme.order, 0.2) << "errors " << e1 << ", " << e2;
    EXPECT_NEAR(order_fine, scheme.order, 0.2) << "errors " << e2 << ", " << e4;
}

INSTANTIATE_TEST_SUITE_P(Schemes, Convergence,
                         testing::Combine(testing::Values(Order{0, 1.0}, Order{1, 1.0},
                                                          Order{2, 2.0}, Order{3, 2.0}),
                                          testing::Values(0.0, 0.5)),
                         [](const auto& info) {
                             return "Code" + std::to_string(std::get<0>(info.param).code) +
                                    (std::get<1>(info.param) == 0.0 ? "Undamped" : "Damped");
                         });

}  // namespace
