// Eight doubles in one 512-bit register, with AVX-512F and DQ. As with the
// 4-wide lane, square root and division round like the scalar forms and
// kernels_avx512.cpp is compiled without FMA, so every lane gives the bits of
// the scalar formula.
#pragma once

#include "lane_avx2.h"

#include <immintrin.h>

namespace velmara::VELMARA_KERNEL_ISA {

struct Avx512Lane {
    static constexpr int width = 8;
    using V = __m512d;
    using Mask = __mmask8;

    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V set(double s) { return _mm512_set1_pd(s); }
    static V from_lanes(const double* lanes) { return _mm512_loadu_pd(lanes); }
    static void to_lanes(double* lanes, V v) { _mm512_storeu_pd(lanes, v); }

    // In assembly, so that a's NaN wins where two meet (see ScalarLane::add).
    static V add(V a, V b) {
        V r;
        asm("vaddpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
        return r;
    }
    static V mul(V a, V b) {
        V r;
        asm("vmulpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
        return r;
    }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V sqrt(V a) { return _mm512_sqrt_pd(a); }

    static Mask gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static Mask lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static Mask none() { return 0; }
    static Mask and_not(Mask a, Mask b) { return static_cast<Mask>(a & ~b); }
    static bool any(Mask m) { return m != 0; }
    static Mask from_bools(const bool* lanes) {
        unsigned bits = 0;
        for (int j = 0; j < 8; ++j) bits |= static_cast<unsigned>(lanes[j]) << j;
        return static_cast<Mask>(bits);
    }

    static V blend(V a, V b, Mask m) { return _mm512_mask_blend_pd(m, a, b); }
    static V zero_where(Mask m, V a) { return _mm512_maskz_mov_pd(static_cast<Mask>(~m), a); }
    static V with_sign_set(V v) { return _mm512_or_pd(v, _mm512_set1_pd(-0.0)); }
    static V with_sign_cleared(V v) { return _mm512_andnot_pd(_mm512_set1_pd(-0.0), v); }

    static bool same_bits(V a, V b) {
        return _mm512_cmpeq_epi64_mask(_mm512_castpd_si512(a), _mm512_castpd_si512(b)) == 0xFF;
    }

    // Eight (x, y, z, m) rows: the 4-wide transpose on each half, joined.
    static void load_rows(const double* rows, const int* index, V& x, V& y, V& z, V& m) {
        __m256d c[2][4];
        for (int h = 0; h < 2; ++h)
            Avx2Lane::load_rows(rows, index + 4 * h, c[h][0], c[h][1], c[h][2], c[h][3]);
        x = join(c[0][0], c[1][0]);
        y = join(c[0][1], c[1][1]);
        z = join(c[0][2], c[1][2]);
        m = join(c[0][3], c[1][3]);
    }
    static void store_rows(double* rows, V x, V y, V z, V m) {
        Avx2Lane::store_rows(rows, low(x), low(y), low(z), low(m));
        Avx2Lane::store_rows(rows + 16, high(x), high(y), high(z), high(m));
    }

private:
    static V join(__m256d lo, __m256d hi) { return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1); }
    static __m256d low(V v) { return _mm512_castpd512_pd256(v); }
    static __m256d high(V v) { return _mm512_extractf64x4_pd(v, 1); }
};

}  // namespace velmara::VELMARA_KERNEL_ISA
