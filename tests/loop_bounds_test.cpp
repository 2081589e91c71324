// The bound of the loops that take four elements at a time must hold up to
// n = INT_MAX, where i + 4 <= n would overflow.
#include <loop_bounds.h>

#include <gtest/gtest.h>

#include <climits>

using velmara::group_fits;

namespace {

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
