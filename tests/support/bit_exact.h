// Bit-for-bit comparison of doubles for the unit tests: tells -0.0 from
// +0.0 and treats NaNs with equal payloads as equal.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace velmara_unit {

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A quiet NaN with a payload no computation here produces: outputs start
// with it, so an element that was never written shows.
inline constexpr std::uint64_t kGarbageBits = 0x7ff8'dead'beef'0002ULL;
inline double garbage() { return std::bit_cast<double>(kGarbageBits); }

}  // namespace velmara_unit

#define EXPECT_SAME_BITS(expected, actual)                                       \
    EXPECT_EQ(::velmara_unit::bits(expected), ::velmara_unit::bits(actual))      \
        << #actual " = " << (actual) << ", expected " << (expected)
