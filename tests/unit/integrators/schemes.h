// What the integrators' tests share: the schemes by name, a system with a
// massless particle, and the comparison of two states bit for bit.
#pragma once

#include "engine_fixture.h"
#include "harness.h"
#include "integrator_table.h"
#include "integrators.h"
#include "memory_limit.h"
#include "walls_and_pins.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace velmara_test;
using velmara::StepFunction;

namespace velmara_integrators_test {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

inline const StepFunction half_kick = velmara::leapfrog_half_kick;

struct Scheme {
    const char* name;
    StepFunction step;
};

inline std::ostream& operator<<(std::ostream& os, const Scheme& s) { return os << s.name; }

inline const Scheme kEuler{"Euler", velmara::euler_step};
inline const Scheme kImplicitEuler{"ImplicitEuler", velmara::implicit_euler_step};
inline const Scheme kMidpoint{"Midpoint", velmara::midpoint_step};
inline const Scheme kLeapfrog{"Leapfrog", velmara::leapfrog_step};
inline const Scheme kHalfKick{"HalfKick", half_kick};

using velmara_unit::System;

inline testing::AssertionResult same_state(const System& a, const System& b) {
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < a.n(); ++i)
            if (bits(a.axis(k)[i]) != bits(b.axis(k)[i]))
                return testing::AssertionFailure()
                       << "particle " << i << ", array " << k << ": " << a.axis(k)[i] << " vs "
                       << b.axis(k)[i];
    return testing::AssertionSuccess();
}

// A zero mass tells the damped update from the undamped one: its damping
// factor is 0 / 0 = NaN even on an axis whose coefficient is zero.
inline System with_a_massless_particle() {
    System s;
    s.add(0.1, 0.2, 0.3, 1, 2, 3, 1.5);
    s.add(-0.1, 0.4, 0.2, -1, 0.5, 2, 0.0);
    s.gx = 0.5, s.gy = -2, s.gz = 1;
    s.use_gravity = 1;
    return s;
}

}  // namespace velmara_integrators_test
