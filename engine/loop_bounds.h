// Bounds for loops that take k elements at a time.
#pragma once

namespace velmara {
namespace {  // internal linkage: the AVX2 file's copy never stands in for another's

// True when elements i .. i + k - 1 all lie below n, for 0 <= i <= n and
// k > 0. Written as n - i >= k because i + k <= n overflows an int once n
// comes within k of INT_MAX; n - i cannot overflow.
constexpr bool group_fits(int i, int k, int n) { return n - i >= k; }

}  // namespace
}  // namespace velmara
