// The scalar lane: one double at a time, the portable path and the tail of
// every wide loop. Each operation is the plain C++ expression, so a kernel
// instantiated with it is the formula as written.
//
// Lane headers are included only by the kernel instantiation units
// (kernels_*.cpp), each compiled with its own instruction-set flags, and
// everything in them lives in a namespace named after that unit's
// instruction set, so no unit's code can stand in for another's. For the
// same reason they call compiler builtins, not the standard library's
// inline functions, whose out-of-line copies the units would share.
#pragma once

#ifndef VELMARA_KERNEL_ISA
#error "lane headers are included only by the kernel instantiation units"
#endif

#include "step_inputs.h"

#include <cstddef>
#include <cstdint>

namespace velmara::VELMARA_KERNEL_ISA {

struct ScalarLane {
    static constexpr int width = 1;
    using V = double;
    using Mask = bool;

    static V load(const double* p) { return *p; }
    static void store(double* p, V v) { *p = v; }
    static V set(double s) { return s; }
    static V from_lanes(const double* lanes) { return lanes[0]; }
    static void to_lanes(double* lanes, V v) { lanes[0] = v; }

    // Where two NaNs meet, x86 returns the first source operand's, but the
    // compiler may swap the operands of a commutative + or *: these two are
    // written in assembly so that the formula's own order decides which NaN
    // comes out, on every path alike.
    static V add(V a, V b) {
#if defined(__AVX__)
        V r;
        asm("vaddsd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
        return r;
#elif defined(__SSE2__)
        asm("addsd %1, %0" : "+x"(a) : "xm"(b));
        return a;
#else
        return a + b;
#endif
    }
    static V mul(V a, V b) {
#if defined(__AVX__)
        V r;
        asm("vmulsd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
        return r;
#elif defined(__SSE2__)
        asm("mulsd %1, %0" : "+x"(a) : "xm"(b));
        return a;
#else
        return a * b;
#endif
    }
    static V sub(V a, V b) { return a - b; }
    static V div(V a, V b) { return a / b; }
    static V sqrt(V a) { return __builtin_sqrt(a); }

    // Ordered comparisons: false when either side is NaN.
    static Mask gt(V a, V b) { return a > b; }
    static Mask lt(V a, V b) { return a < b; }
    static Mask none() { return false; }
    static Mask and_not(Mask a, Mask b) { return a && !b; }
    static bool any(Mask m) { return m; }
    static Mask from_bools(const bool* lanes) { return lanes[0]; }

    // b in the lanes of m, a elsewhere.
    static V blend(V a, V b, Mask m) { return m ? b : a; }
    // +0.0 in the lanes of m.
    static V zero_where(Mask m, V a) { return m ? 0.0 : a; }
    // The sign bit set (v = -|v|) or cleared (v = |v|); the magnitude, NaN
    // payloads included, is kept.
    static V with_sign_set(V v) { return __builtin_copysign(v, -1.0); }
    static V with_sign_cleared(V v) { return __builtin_copysign(v, 1.0); }

    // True when every lane holds the same bits, so +0.0 and -0.0 differ and a
    // NaN matches only itself: an operation on a then gives what it gives on b.
    static bool same_bits(V a, V b) {
        return __builtin_bit_cast(std::uint64_t, a) == __builtin_bit_cast(std::uint64_t, b);
    }

    // Rows of (x, y, z, m), 32 bytes each, for the spring pass's packed copy.
    static void load_rows(const double* rows, const int* index, V& x, V& y, V& z, V& m) {
        const double* r = rows + 4 * static_cast<std::size_t>(index[0]);
        x = r[0], y = r[1], z = r[2], m = r[3];
    }
    static void store_rows(double* rows, V x, V y, V z, V m) {
        rows[0] = x, rows[1] = y, rows[2] = z, rows[3] = m;
    }
};

}  // namespace velmara::VELMARA_KERNEL_ISA
