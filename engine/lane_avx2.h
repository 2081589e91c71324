// Four doubles in one 256-bit register. Vector square root and division
// round exactly like their scalar forms, and nothing is contracted into FMA
// (kernels_avx2.cpp is compiled with -mavx2 -mno-fma), so every lane gives
// the bits of the scalar formula.
#pragma once

#include "lane_scalar.h"

#include <immintrin.h>

namespace velmara::VELMARA_KERNEL_ISA {

struct Avx2Lane {
    static constexpr int width = 4;
    using V = __m256d;
    using Mask = __m256d;  // all ones in a selected lane

    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V set(double s) { return _mm256_set1_pd(s); }
    static V from_lanes(const double* lanes) { return _mm256_loadu_pd(lanes); }
    static void to_lanes(double* lanes, V v) { _mm256_storeu_pd(lanes, v); }

    // In assembly, so that a's NaN wins where two meet (see ScalarLane::add).
    static V add(V a, V b) {
        V r;
        asm("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
        return r;
    }
    static V mul(V a, V b) {
        V r;
        asm("vmulpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
        return r;
    }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }

    static Mask gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static Mask lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static Mask none() { return _mm256_setzero_pd(); }
    static Mask and_not(Mask a, Mask b) { return _mm256_andnot_pd(b, a); }
    static bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
    static Mask from_bools(const bool* lanes) {
        auto lane = [lanes](int j) { return -static_cast<long long>(lanes[j]); };
        return _mm256_castsi256_pd(_mm256_set_epi64x(lane(3), lane(2), lane(1), lane(0)));
    }

    static V blend(V a, V b, Mask m) { return _mm256_blendv_pd(a, b, m); }
    static V zero_where(Mask m, V a) { return _mm256_andnot_pd(m, a); }
    static V with_sign_set(V v) { return _mm256_or_pd(v, _mm256_set1_pd(-0.0)); }
    static V with_sign_cleared(V v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

    static bool same_bits(V a, V b) {
        const __m256i equal = _mm256_cmpeq_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b));
        return _mm256_movemask_pd(_mm256_castsi256_pd(equal)) == 0xF;
    }

    // Four (x, y, z, m) rows, one 32-byte load each, turned into columns.
    static void load_rows(const double* rows, const int* index, V& x, V& y, V& z, V& m) {
        V r[4];
        for (int j = 0; j < 4; ++j) r[j] = _mm256_load_pd(rows + 4 * static_cast<std::size_t>(index[j]));
        const V x01z01 = _mm256_unpacklo_pd(r[0], r[1]);
        const V y01m01 = _mm256_unpackhi_pd(r[0], r[1]);
        const V x23z23 = _mm256_unpacklo_pd(r[2], r[3]);
        const V y23m23 = _mm256_unpackhi_pd(r[2], r[3]);
        x = _mm256_permute2f128_pd(x01z01, x23z23, 0x20);
        y = _mm256_permute2f128_pd(y01m01, y23m23, 0x20);
        z = _mm256_permute2f128_pd(x01z01, x23z23, 0x31);
        m = _mm256_permute2f128_pd(y01m01, y23m23, 0x31);
    }
    // Four consecutive particles' columns into four rows.
    static void store_rows(double* rows, V x, V y, V z, V m) {
        const V x0y0x2y2 = _mm256_unpacklo_pd(x, y);
        const V x1y1x3y3 = _mm256_unpackhi_pd(x, y);
        const V z0m0z2m2 = _mm256_unpacklo_pd(z, m);
        const V z1m1z3m3 = _mm256_unpackhi_pd(z, m);
        _mm256_store_pd(rows, _mm256_permute2f128_pd(x0y0x2y2, z0m0z2m2, 0x20));
        _mm256_store_pd(rows + 4, _mm256_permute2f128_pd(x1y1x3y3, z1m1z3m3, 0x20));
        _mm256_store_pd(rows + 8, _mm256_permute2f128_pd(x0y0x2y2, z0m0z2m2, 0x31));
        _mm256_store_pd(rows + 12, _mm256_permute2f128_pd(x1y1x3y3, z1m1z3m3, 0x31));
    }
};

}  // namespace velmara::VELMARA_KERNEL_ISA
