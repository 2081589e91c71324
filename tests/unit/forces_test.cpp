// Gravity and spring accelerations, and the damping term.
#include "engine_fixture.h"

#include <forces.h>
#include <loop_bounds.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

using namespace velmara;
using velmara_unit::garbage;
using velmara_unit::kGarbageBits;

namespace {

using Bodies = velmara_unit::System;

void expect_accel(const Bodies::Accel& a, int i, double ax, double ay, double az) {
    SCOPED_TRACE(testing::Message() << "particle " << i);
    EXPECT_SAME_BITS(ax, a.ax(i));
    EXPECT_SAME_BITS(ay, a.ay(i));
    EXPECT_SAME_BITS(az, a.az(i));
}

// Particle 0 at the origin with mass 1, particle 1 at (2, 0, 0) with mass 2,
// joined by a spring of rest length 1 and stiffness 3: f = (2 - 1) * 3 / 2.
Bodies stretched() {
    Bodies b;
    b.add(0, 0, 0, 0, 0, 0, 1);
    b.add(2, 0, 0, 0, 0, 0, 2);
    b.spring(0, 1, 3, 1);
    return b;
}

TEST(AccelBaseFill, EverythingOffIsPositiveZero) {
    Bodies b = stretched();
    b.use_springs = 0;
    b.gx = -1, b.gy = -0.0, b.gz = 4;
    const auto a = b.evaluate();
    for (int i = 0; i < b.n(); ++i) expect_accel(a, i, +0.0, +0.0, +0.0);
}

TEST(AccelBaseFill, GravityIsTheSameWhateverTheMass) {
    Bodies b;
    b.add(0, 0, 0, 0, 0, 0, 1);
    b.add(1, 2, 3, 0, 0, 0, 0);
    b.add(-1, 0, 5, 0, 0, 0, NAN);
    b.use_springs = 0;
    b.use_gravity = -7;  // any nonzero value is on
    b.gx = 0.1, b.gy = -9.81, b.gz = -0.0;
    const auto a = b.evaluate();
    for (int i = 0; i < b.n(); ++i) expect_accel(a, i, 0.1, -9.81, -0.0);
}

TEST(AccelBaseFill, NoSpringCountMeansNoSpringPass) {
    for (int count : {0, -1, INT_MIN}) {
        SCOPED_TRACE(testing::Message() << "n_springs " << count);
        Bodies b = stretched();
        b.n_springs = count;
        b.use_gravity = 1;
        b.gy = -2;
        const auto a = b.evaluate();
        for (int i = 0; i < b.n(); ++i) expect_accel(a, i, 0, -2, 0);
    }
}

TEST(AccelSpring, StretchedPullsAndCompressedPushes) {
    // Each endpoint divides by its own mass; the zero components stay +0.0.
    const auto a = stretched().evaluate();
    expect_accel(a, 0, 3, 0, 0);
    expect_accel(a, 1, -1.5, 0, 0);

    Bodies c;  // 0.5 apart, rest length 1, stiffness 2: f = -2
    c.add(0, 0, 0);
    c.add(0.5, 0, 0);
    c.spring(0, 1, 2, 1);
    const auto b = c.evaluate();
    expect_accel(b, 0, -1, 0, 0);
    expect_accel(b, 1, 1, 0, 0);
}

TEST(AccelSpring, OperationOrderFixesTheBits) {
    // L = sqrt((dx*dx + dy*dy) + dz*dz), f = ((L - rest) * k) / L, then
    // a += (d * f) / m at the first endpoint and a -= (d * f) / m at the
    // second. Summing the squares the other way, f as (L - rest) * (k / L)
    // or ((L - rest) / L) * k, or forming d * (f / m) each change these bits.
    Bodies b;
    b.add(0.9, 0.2, 0.3, 0, 0, 0, 1.7);
    b.add(2.3, -0.3, 0.9, 0, 0, 0, 1.1);
    b.spring(0, 1, 0.7, 0.5);
    const auto a = b.evaluate();
    expect_accel(a, 0, 0x1.9631cd1e5846dp-2, -0x1.2223928363a05p-3, 0x1.5c2aafd0ddf3bp-3);
    expect_accel(a, 1, -0x1.39e0aa2315ab1p-1, 0x1.c0658556b13d9p-3, -0x1.0d09b66737250p-2);
}

TEST(AccelSpring, SwappedEndpointsGiveTheSameBits) {
    Bodies b;
    b.add(0.9, 0.2, 0.3, 0, 0, 0, 1.7);
    b.add(2.3, -0.3, 0.9, 0, 0, 0, 1.1);
    b.use_gravity = 1;
    b.gx = 0.1, b.gy = -9.81, b.gz = 0.3;
    Bodies swapped = b;
    b.spring(0, 1, 0.7, 0.5);
    swapped.spring(1, 0, 0.7, 0.5);
    const auto a = b.evaluate(), s = swapped.evaluate();
    for (int i = 0; i < 2; ++i) expect_accel(s, i, a.ax(i), a.ay(i), a.az(i));
}

TEST(AccelSpring, ZeroLengthIsSkipped) {
    // Coincident endpoints and a spring from a particle to itself would
    // divide 0 by 0; with gravity on, anything but g shows a contribution.
    Bodies b;
    b.add(0.3, 0.3, 0.3);
    b.add(0.3, 0.3, 0.3);
    b.add(-1, 2, 5);
    b.spring(0, 1, 5, 1);
    b.spring(2, 2, 5, 1);
    b.use_gravity = 1;
    b.gx = 1, b.gy = -2, b.gz = 0.5;
    const auto a = b.evaluate();
    for (int i = 0; i < b.n(); ++i) expect_accel(a, i, 1, -2, 0.5);
}

TEST(AccelSpring, LengthThresholdIsStrict) {
    // A length of exactly 1e-12 still acts; anything shorter does not. With
    // rest length 0 and stiffness 1, f = 1 and the force is the displacement.
    const double at = 1e-12, below = std::nextafter(1e-12, 0.0);
    ASSERT_EQ(std::sqrt(at * at), at);
    ASSERT_EQ(std::sqrt(below * below), below);

    Bodies b;
    b.add(0, 0, 0);
    b.add(at, 0, 0);
    b.spring(0, 1, 1, 0);
    const auto a = b.evaluate();
    expect_accel(a, 0, at, 0, 0);
    expect_accel(a, 1, -at, 0, 0);

    b.x[1] = below;
    const auto s = b.evaluate();
    expect_accel(s, 0, 0, 0, 0);
    expect_accel(s, 1, 0, 0, 0);
}

TEST(AccelSpring, NonFiniteLengthIsNotSkipped) {
    for (double bad : {NAN, INFINITY}) {
        SCOPED_TRACE(testing::Message() << "coordinate " << bad);
        Bodies b = stretched();
        b.add(5, 5, 5);  // a bystander keeps its base fill
        b.x[1] = bad;
        const auto a = b.evaluate();
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(std::isnan(a.ax(i)) && std::isnan(a.ay(i)) && std::isnan(a.az(i)))
                << "particle " << i;
        }
        expect_accel(a, 2, 0, 0, 0);
    }
}

TEST(AccelSpring, ContributionsAddInSpringOrder) {
    // Particle 0 starts at gx = 1 and receives -1 from its spring to particle
    // 1 and 2^-56 from its spring to particle 2. Added in that order the sum
    // is 2^-56; the other way round 1 + 2^-56 rounds to 1 and the sum is 0.
    Bodies b;
    b.add(0, 0, 0);
    b.add(-2, 0, 0);
    b.add(2, 0, 0);
    b.use_gravity = 1;
    b.gx = 1;
    Bodies reversed = b;
    const double tiny = std::ldexp(1.0, -56);
    b.spring(0, 1, 1, 1);
    b.spring(0, 2, tiny, 1);
    reversed.spring(0, 2, tiny, 1);
    reversed.spring(0, 1, 1, 1);

    const auto a = b.evaluate();
    expect_accel(a, 0, tiny, 0, 0);
    expect_accel(a, 1, 2, 0, 0);
    expect_accel(a, 2, 1, 0, 0);
    expect_accel(reversed.evaluate(), 0, 0, 0, 0);
}

TEST(AccelSpring, ZeroMassGivesInfinityOrNaN) {
    Bodies b = stretched();
    b.mass[0] = 0;
    const auto a = b.evaluate();
    EXPECT_SAME_BITS(INFINITY, a.ax(0));  // 3 / 0
    EXPECT_TRUE(std::isnan(a.ay(0)));     // 0 / 0
    EXPECT_TRUE(std::isnan(a.az(0)));
    expect_accel(a, 1, -1.5, 0, 0);
}

TEST(AccelSpring, SignedZeroMassesAreDifferentMasses) {
    // Sixteen identical springs, enough for the wide kernel to take them in
    // one pass; in one of them the masses are +0.0 and -0.0, equal as
    // numbers but not as divisors: 3 / +0.0 is +inf and 3 / -0.0 is -inf.
    Bodies b;
    for (int s = 0; s < 32; ++s) {
        const int first = b.add(0, 10.0 * s, 0, 0, 0, 0, s == 5 ? 0.0 : 1.0);
        const int second = b.add(2, 10.0 * s, 0, 0, 0, 0, s == 5 ? -0.0 : 1.0);
        b.spring(first, second, 3, 1);  // fx = 3 on the first, -3 on the second
    }
    const auto a = b.evaluate();
    EXPECT_SAME_BITS(INFINITY, a.ax(10));   // 0 + 3 / +0.0
    EXPECT_SAME_BITS(INFINITY, a.ax(11));   // 0 - 3 / -0.0
    EXPECT_SAME_BITS(3.0, a.ax(0));
    EXPECT_SAME_BITS(-3.0, a.ax(1));
}

TEST(AccelSpring, IndexOutsideTheParticlesAddsNothing) {
    // The spring list is caller memory and may change during a run: a spring
    // with an endpoint outside 0..n-1 is passed over, the others still act,
    // and nothing outside the particles is read or written.
    // Four times round, so that the widest kernel meets them too.
    Bodies b = stretched();
    for (int round = 0; round < 4; ++round)
        for (int bad : {2, -1, INT_MAX, INT_MIN}) {
            b.spring(0, bad, 5, 0.1);
            b.spring(bad, 1, 5, 0.1);
        }
    const auto a = b.evaluate();
    expect_accel(a, 0, 3, 0, 0);
    expect_accel(a, 1, -1.5, 0, 0);
}

TEST(DampingTerm, SubtractsCoefficientTimesVelocityOverMass) {
    // Per axis, a - (c * u) / m: product, quotient, difference. For particle
    // 1 on y the groupings c * (u / m) and (c / m) * u give other bits. The
    // three particles repeat four times, so wide lanes and tails both meet
    // each of them.
    for (const velmara::Kernels* k : velmara_unit::runnable_paths()) {
        SCOPED_TRACE(velmara_unit::path_name(k->path));
        std::vector<double> mass, ux, uy, uz, ax, ay, az;
        for (int copy = 0; copy < 4; ++copy) {
            mass.insert(mass.end(), {2, 0.3, 0});
            ux.insert(ux.end(), {1, 0, 1});
            uy.insert(uy.end(), {0, 0.7, 0});
            uz.insert(uz.end(), {5, 0, 0});
            ax.insert(ax.end(), {0, 0, 0});
            ay.insert(ay.end(), {0, 0, 0});
            az.insert(az.end(), {3, 0, 0});
        }
        k->damping_term(12, mass.data(), 1, 0.1, 0, {ux.data(), uy.data(), uz.data()},
                        {ax.data(), ay.data(), az.data()});
        for (int copy = 0; copy < 4; ++copy) {
            const int i = 3 * copy;
            EXPECT_SAME_BITS(-0.5, ax[i]);
            EXPECT_SAME_BITS(0.0, ay[i]);  // 0 - (0.1 * 0) / 2 stays +0.0
            EXPECT_SAME_BITS(3.0, az[i]);  // no coefficient on z
            EXPECT_SAME_BITS(-0.2333333333333333, ay[i + 1]);
            EXPECT_SAME_BITS(-INFINITY, ax[i + 2]);  // zero mass: 0 - 1 / 0
            EXPECT_TRUE(std::isnan(ay[i + 2]));      // 0 - 0 / 0
        }
    }
}

// The bound of the loops that take k elements at a time (the packing of the
// spring pass) must hold up to n = INT_MAX, where i + k <= n would overflow.
// Overflow in a constant expression does not compile, so an overflowing
// bound fails here already.
static_assert(group_fits(INT_MAX - 3, 3, INT_MAX));
static_assert(!group_fits(INT_MAX - 3, 4, INT_MAX));
static_assert(group_fits(INT_MAX - 7, 4, INT_MAX - 3));

TEST(GroupFits, AgreesWithWideArithmeticUpToIntMax) {
    // volatile: evaluated at run time, where UndefinedBehaviorSanitizer
    // would report an overflowing bound.
    for (volatile int k : {1, 4, 16})
        for (long long n : {0LL, 3LL, 4LL, 5LL, INT_MAX - 4LL, INT_MAX - 3LL, INT_MAX - 1LL,
                            static_cast<long long>(INT_MAX)})
            for (long long i = n - 20 < 0 ? 0 : n - 20; i <= n; ++i) {
                volatile int vi = static_cast<int>(i), vn = static_cast<int>(n);
                EXPECT_EQ(group_fits(vi, k, vn), i + k <= n) << "i " << i << " k " << k << " n " << n;
            }
}

}  // namespace
