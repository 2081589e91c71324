// Compiled with -mavx2 and without FMA, and called only after a run-time
// check that the CPU supports AVX2. This file includes no engine header with
// inline code of external linkage, so no AVX2 instruction can leak into the
// portable paths.
#include "avx2_kernels.h"
#include "loop_bounds.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace velmara {

namespace {

// True when any of the twelve pin flags of particles i .. i+3 is set. Most
// systems pin few particles, so the kernels test this first.
inline bool any_pin(const int* fixed, int i) {
    const __m128i* f = reinterpret_cast<const __m128i*>(fixed + 3 * static_cast<std::size_t>(i));
    const __m128i flags = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(f), _mm_loadu_si128(f + 1)),
                                       _mm_loadu_si128(f + 2));
    return !_mm_testz_si128(flags, flags);
}

// All-ones in the lanes of fully pinned particles i .. i+3.
inline __m256d pinned_lane_mask(const int* fixed, int i) {
    const int* f = fixed + 3 * static_cast<std::size_t>(i);
    auto lane = [f](int j) -> long long {
        return -static_cast<long long>((f[3 * j] != 0) & (f[3 * j + 1] != 0) & (f[3 * j + 2] != 0));
    };
    return _mm256_castsi256_pd(_mm256_set_epi64x(lane(3), lane(2), lane(1), lane(0)));
}

inline __m256d fully_pinned_lanes(const int* fixed, int i) {
    return any_pin(fixed, i) ? pinned_lane_mask(fixed, i) : _mm256_setzero_pd();
}

constexpr double kMinSpringLength = 1e-12;

// True when every lane of a holds the same bit pattern as b's (so +0.0 and
// -0.0 differ, and a NaN matches only its own bits): an operation on a then
// gives exactly what it gives on b.
inline bool same_bits(__m256d a, __m256d b) {
    const __m256i equal = _mm256_cmpeq_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b));
    return _mm256_movemask_pd(_mm256_castsi256_pd(equal)) == 0xF;
}

// Adds spring contributions in spring order. Springs listed one after
// another from the same first endpoint (as a lattice lists them) keep that
// particle's running sums in registers instead of a store and a reload per
// spring; every addition is still the same one, in the same order.
struct SpringAccumulator {
    double* ax;
    double* ay;
    double* az;
    int held = -1;  // particle whose sums are in hx, hy, hz
    double hx = 0.0, hy = 0.0, hz = 0.0;

    void add(int a, int b, double qax, double qay, double qaz, double qbx, double qby,
             double qbz) {
        if (a != held) {
            flush();
            held = a;
            hx = ax[a];
            hy = ay[a];
            hz = az[a];
        }
        hx = hx + qax;
        hy = hy + qay;
        hz = hz + qaz;
        if (b == held) {  // a spring from a particle to itself
            hx = hx - qbx;
            hy = hy - qby;
            hz = hz - qbz;
        } else {
            ax[b] = ax[b] - qbx;
            ay[b] = ay[b] - qby;
            az[b] = az[b] - qbz;
        }
    }

    void flush() {
        if (held < 0) return;
        ax[held] = hx;
        ay[held] = hy;
        az[held] = hz;
        held = -1;
    }
};

// The trapezoidal damped kick v' = ((1 - k) v + dt a) / (1 + k), with
// k = c dt / (2 m) and its two factors taken once per axis coefficient.
struct KickFactors {
    __m256d keep, scale;  // 1 - k and 1 + k
};

inline KickFactors kick_factors(__m256d c_dt, __m256d m) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d k = _mm256_div_pd(c_dt, _mm256_mul_pd(_mm256_set1_pd(2.0), m));
    return {_mm256_sub_pd(one, k), _mm256_add_pd(one, k)};
}

inline __m256d damped_kick(__m256d v, __m256d a, KickFactors f, __m256d dt) {
    return _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(f.keep, v), _mm256_mul_pd(dt, a)), f.scale);
}

// Reflection at both walls, lanes in `skip` untouched.
inline void reflect(__m256d& p, __m256d& v, __m256d upper, __m256d lower, __m256d skip) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d above = _mm256_andnot_pd(skip, _mm256_cmp_pd(p, upper, _CMP_GT_OQ));
    p = _mm256_blendv_pd(p, upper, above);
    v = _mm256_blendv_pd(v, _mm256_or_pd(v, sign), above);
    const __m256d below = _mm256_andnot_pd(skip, _mm256_cmp_pd(p, lower, _CMP_LT_OQ));
    p = _mm256_blendv_pd(p, lower, below);
    v = _mm256_blendv_pd(v, _mm256_andnot_pd(sign, v), below);
}

}  // namespace

namespace {

// What the gather of springs s0 .. s0 + 3 hands to the accumulation: each
// spring's length and mass quotients, and the endpoints it was gathered from.
// The caller may change `springs` during the call, so an index is read once,
// checked, and only that checked copy is used again.
struct SpringGroup {
    alignas(32) double q[7][4];  // length, then the quotients of the first and second endpoint
    int a[4], b[4];
};

// Length and mass quotients of springs s0 .. s0 + 3 from their endpoints'
// displacements and masses, into out[0..6].
inline void spring_quotients(__m256d dx, __m256d dy, __m256d dz, __m256d ma, __m256d mb,
                             const double* stiffness, const double* rest_length, std::size_t s0,
                             double (*out)[4]) {
    const __m256d length = _mm256_sqrt_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz)));
    const __m256d f = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(length, _mm256_loadu_pd(rest_length + s0)),
                                                  _mm256_loadu_pd(stiffness + s0)),
                                    length);
    const __m256d fx = _mm256_mul_pd(dx, f);
    const __m256d fy = _mm256_mul_pd(dy, f);
    const __m256d fz = _mm256_mul_pd(dz, f);
    const __m256d qax = _mm256_div_pd(fx, ma);
    const __m256d qay = _mm256_div_pd(fy, ma);
    const __m256d qaz = _mm256_div_pd(fz, ma);
    _mm256_store_pd(out[0], length);
    _mm256_store_pd(out[1], qax);
    _mm256_store_pd(out[2], qay);
    _mm256_store_pd(out[3], qaz);
    if (same_bits(ma, mb)) {
        // Both endpoints' quotients are the same division of the same
        // operands, so they are the same bits: the divider does it once.
        _mm256_store_pd(out[4], qax);
        _mm256_store_pd(out[5], qay);
        _mm256_store_pd(out[6], qaz);
    } else {
        _mm256_store_pd(out[4], _mm256_div_pd(fx, mb));
        _mm256_store_pd(out[5], _mm256_div_pd(fy, mb));
        _mm256_store_pd(out[6], _mm256_div_pd(fz, mb));
    }
}


// Springs s0 .. s0 + 3 with their endpoints read from the arrays.
inline void spring_group(int n, const double* x, const double* y, const double* z,
                         const double* mass, const int* springs, const double* stiffness,
                         const double* rest_length, std::size_t s0, SpringGroup& out) {
    double dxs[4], dys[4], dzs[4], mas[4], mbs[4];
    for (int j = 0; j < 4; ++j) {
        const int a = springs[2 * (s0 + j)];
        const int b = springs[2 * (s0 + j) + 1];
        out.a[j] = a;
        out.b[j] = b;
        if (static_cast<unsigned>(a) < static_cast<unsigned>(n) &&
            static_cast<unsigned>(b) < static_cast<unsigned>(n)) {
            dxs[j] = x[b] - x[a];
            dys[j] = y[b] - y[a];
            dzs[j] = z[b] - z[a];
            mas[j] = mass[a];
            mbs[j] = mass[b];
        } else {
            // Not a spring of this run: a zero displacement gives length 0,
            // and the spring adds nothing.
            dxs[j] = dys[j] = dzs[j] = 0.0;
            mas[j] = mbs[j] = 1.0;
        }
    }
    spring_quotients(_mm256_setr_pd(dxs[0], dxs[1], dxs[2], dxs[3]),
                     _mm256_setr_pd(dys[0], dys[1], dys[2], dys[3]),
                     _mm256_setr_pd(dzs[0], dzs[1], dzs[2], dzs[3]),
                     _mm256_setr_pd(mas[0], mas[1], mas[2], mas[3]),
                     _mm256_setr_pd(mbs[0], mbs[1], mbs[2], mbs[3]), stiffness, rest_length, s0,
                     out.q);
}

// Four (x, y, z, m) rows to four vectors of x, y, z and m.
inline void rows_to_columns(const __m256d* r, __m256d& x, __m256d& y, __m256d& z, __m256d& m) {
    const __m256d x01z01 = _mm256_unpacklo_pd(r[0], r[1]);
    const __m256d y01m01 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d x23z23 = _mm256_unpacklo_pd(r[2], r[3]);
    const __m256d y23m23 = _mm256_unpackhi_pd(r[2], r[3]);
    x = _mm256_permute2f128_pd(x01z01, x23z23, 0x20);
    y = _mm256_permute2f128_pd(y01m01, y23m23, 0x20);
    z = _mm256_permute2f128_pd(x01z01, x23z23, 0x31);
    m = _mm256_permute2f128_pd(y01m01, y23m23, 0x31);
}

// Springs s0 .. s0 + 3 with each endpoint one 32-byte load from the packed
// rows. Row n is (0, 0, 0, 1) and stands in for both ends of a spring that
// is not one of this run's, giving the zero displacement the array path uses.
inline void spring_group_packed(int n, const double* packed, const int* springs,
                                const double* stiffness, const double* rest_length,
                                std::size_t s0, SpringGroup& out) {
    __m256d ra[4], rb[4];
    for (int j = 0; j < 4; ++j) {
        int a = springs[2 * (s0 + j)];
        int b = springs[2 * (s0 + j) + 1];
        if (!(static_cast<unsigned>(a) < static_cast<unsigned>(n) &&
              static_cast<unsigned>(b) < static_cast<unsigned>(n)))
            a = b = n;
        out.a[j] = a;
        out.b[j] = b;
        ra[j] = _mm256_load_pd(packed + 4 * static_cast<std::size_t>(a));
        rb[j] = _mm256_load_pd(packed + 4 * static_cast<std::size_t>(b));
    }
    __m256d xa, ya, za, ma, xb, yb, zb, mb;
    rows_to_columns(ra, xa, ya, za, ma);
    rows_to_columns(rb, xb, yb, zb, mb);
    spring_quotients(_mm256_sub_pd(xb, xa), _mm256_sub_pd(yb, ya), _mm256_sub_pd(zb, za), ma, mb,
                     stiffness, rest_length, s0, out.q);
}

// Row i of `packed` becomes (x[i], y[i], z[i], mass[i]); row n (0, 0, 0, 1).
void pack_particles(int n, const double* x, const double* y, const double* z,
                    const double* mass, double* packed) {
    int i = 0;
    for (; group_fits(i, 4, n); i += 4) {
        const __m256d px = _mm256_loadu_pd(x + i), py = _mm256_loadu_pd(y + i),
                      pz = _mm256_loadu_pd(z + i), pm = _mm256_loadu_pd(mass + i);
        const __m256d x0y0x2y2 = _mm256_unpacklo_pd(px, py);
        const __m256d x1y1x3y3 = _mm256_unpackhi_pd(px, py);
        const __m256d z0m0z2m2 = _mm256_unpacklo_pd(pz, pm);
        const __m256d z1m1z3m3 = _mm256_unpackhi_pd(pz, pm);
        double* row = packed + 4 * static_cast<std::size_t>(i);
        _mm256_store_pd(row, _mm256_permute2f128_pd(x0y0x2y2, z0m0z2m2, 0x20));
        _mm256_store_pd(row + 4, _mm256_permute2f128_pd(x1y1x3y3, z1m1z3m3, 0x20));
        _mm256_store_pd(row + 8, _mm256_permute2f128_pd(x0y0x2y2, z0m0z2m2, 0x31));
        _mm256_store_pd(row + 12, _mm256_permute2f128_pd(x1y1x3y3, z1m1z3m3, 0x31));
    }
    for (; i < n; ++i)
        _mm256_store_pd(packed + 4 * static_cast<std::size_t>(i),
                        _mm256_setr_pd(x[i], y[i], z[i], mass[i]));
    _mm256_store_pd(packed + 4 * static_cast<std::size_t>(n), _mm256_setr_pd(0.0, 0.0, 0.0, 1.0));
}

}  // namespace

int add_springs_avx2(int n, const double* x, const double* y, const double* z,
                     const double* mass, int n_springs, const int* springs,
                     const double* stiffness, const double* rest_length, double* ax, double* ay,
                     double* az, double* room) {
    constexpr int kGroups = kSpringsPerStage / 4;  // groups of 4 springs in flight per stage
    const int stages = n_springs / kSpringsPerStage;
    if (stages == 0) return 0;
    // The packed copy is taken afresh at every evaluation, so it always holds
    // the positions and masses as they are now.
    double* packed = nullptr;
    if (room) {
        packed = reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(room) + 31) &
                                           ~static_cast<std::uintptr_t>(31));
        pack_particles(n, x, y, z, mass, packed);
    }
    // Software pipeline: while the divider works on stage t, the scalar
    // units add the contributions of stage t - 1, kept in slot (t - 1) & 1.
    SpringGroup out[2][kGroups];
    SpringAccumulator acc{ax, ay, az};
    for (int t = 0; t <= stages; ++t) {
        if (t < stages)
            for (int g = 0; g < kGroups; ++g) {
                const std::size_t s0 = 4 * (static_cast<std::size_t>(t) * kGroups + g);
                if (packed)
                    spring_group_packed(n, packed, springs, stiffness, rest_length, s0, out[t & 1][g]);
                else
                    spring_group(n, x, y, z, mass, springs, stiffness, rest_length, s0, out[t & 1][g]);
            }
        if (t > 0) {
            for (int g = 0; g < kGroups; ++g) {
                const SpringGroup& o = out[(t - 1) & 1][g];
                // A spring gathered with an index outside 0..n-1 has length 0
                // and is skipped here, so only checked indices are written.
                for (int j = 0; j < 4; ++j)
                    if (!(o.q[0][j] < kMinSpringLength))
                        acc.add(o.a[j], o.b[j], o.q[1][j], o.q[2][j], o.q[3][j], o.q[4][j],
                                o.q[5][j], o.q[6][j]);
            }
        }
    }
    acc.flush();
    return kSpringsPerStage * stages;
}

int damping_avx2(int n, const double* mass, double cx, double cy, double cz, const double* ux,
                 const double* uy, const double* uz, double* ax, double* ay, double* az) {
    const int end = n & ~3;
    const __m256d vcx = _mm256_set1_pd(cx), vcy = _mm256_set1_pd(cy), vcz = _mm256_set1_pd(cz);
    for (int i = 0; i < end; i += 4) {
        const __m256d m = _mm256_loadu_pd(mass + i);
        _mm256_storeu_pd(ax + i, _mm256_sub_pd(_mm256_loadu_pd(ax + i),
                                               _mm256_div_pd(_mm256_mul_pd(vcx, _mm256_loadu_pd(ux + i)), m)));
        _mm256_storeu_pd(ay + i, _mm256_sub_pd(_mm256_loadu_pd(ay + i),
                                               _mm256_div_pd(_mm256_mul_pd(vcy, _mm256_loadu_pd(uy + i)), m)));
        _mm256_storeu_pd(az + i, _mm256_sub_pd(_mm256_loadu_pd(az + i),
                                               _mm256_div_pd(_mm256_mul_pd(vcz, _mm256_loadu_pd(uz + i)), m)));
    }
    return end;
}

int leapfrog_update_avx2(int n, double* x, double* y, double* z, double* vx, double* vy,
                         double* vz, const double* ax, const double* ay, const double* az,
                         const double* mass, const int* fixed, double cx, double cy, double cz,
                         bool damped, double dt) {
    const int end = n & ~3;
    const __m256d vdt = _mm256_set1_pd(dt);
    // c * dt is the same for every particle: one product, the same bits.
    const __m256d cx_dt = _mm256_set1_pd(cx * dt), cy_dt = _mm256_set1_pd(cy * dt),
                  cz_dt = _mm256_set1_pd(cz * dt);
    const bool isotropic = same_bits(cx_dt, cy_dt) && same_bits(cx_dt, cz_dt);
    for (int i = 0; i < end; i += 4) {
        const __m256d pinned = fully_pinned_lanes(fixed, i);
        const __m256d ovx = _mm256_loadu_pd(vx + i), ovy = _mm256_loadu_pd(vy + i),
                      ovz = _mm256_loadu_pd(vz + i);
        __m256d nvx, nvy, nvz;
        if (damped) {
            // With one coefficient on all three axes the factors are the same
            // bits on every axis, so they are computed once.
            const __m256d m = _mm256_loadu_pd(mass + i);
            const KickFactors fx = kick_factors(cx_dt, m);
            const KickFactors fy = isotropic ? fx : kick_factors(cy_dt, m);
            const KickFactors fz = isotropic ? fx : kick_factors(cz_dt, m);
            nvx = damped_kick(ovx, _mm256_loadu_pd(ax + i), fx, vdt);
            nvy = damped_kick(ovy, _mm256_loadu_pd(ay + i), fy, vdt);
            nvz = damped_kick(ovz, _mm256_loadu_pd(az + i), fz, vdt);
        } else {
            nvx = _mm256_add_pd(ovx, _mm256_mul_pd(vdt, _mm256_loadu_pd(ax + i)));
            nvy = _mm256_add_pd(ovy, _mm256_mul_pd(vdt, _mm256_loadu_pd(ay + i)));
            nvz = _mm256_add_pd(ovz, _mm256_mul_pd(vdt, _mm256_loadu_pd(az + i)));
        }
        const __m256d ox = _mm256_loadu_pd(x + i), oy = _mm256_loadu_pd(y + i),
                      oz = _mm256_loadu_pd(z + i);
        _mm256_storeu_pd(x + i, _mm256_blendv_pd(_mm256_add_pd(ox, _mm256_mul_pd(vdt, nvx)), ox, pinned));
        _mm256_storeu_pd(y + i, _mm256_blendv_pd(_mm256_add_pd(oy, _mm256_mul_pd(vdt, nvy)), oy, pinned));
        _mm256_storeu_pd(z + i, _mm256_blendv_pd(_mm256_add_pd(oz, _mm256_mul_pd(vdt, nvz)), oz, pinned));
        _mm256_storeu_pd(vx + i, _mm256_blendv_pd(nvx, ovx, pinned));
        _mm256_storeu_pd(vy + i, _mm256_blendv_pd(nvy, ovy, pinned));
        _mm256_storeu_pd(vz + i, _mm256_blendv_pd(nvz, ovz, pinned));
    }
    return end;
}

int euler_update_avx2(int n, double* x, double* y, double* z, double* vx, double* vy, double* vz,
                      const double* ax, const double* ay, const double* az, const int* fixed,
                      double dt) {
    const int end = n & ~3;
    const __m256d vdt = _mm256_set1_pd(dt);
    double* p[3] = {x, y, z};
    double* v[3] = {vx, vy, vz};
    const double* a[3] = {ax, ay, az};
    for (int i = 0; i < end; i += 4) {
        const __m256d pinned = fully_pinned_lanes(fixed, i);
        for (int k = 0; k < 3; ++k) {
            const __m256d op = _mm256_loadu_pd(p[k] + i), ov = _mm256_loadu_pd(v[k] + i);
            const __m256d np = _mm256_add_pd(op, _mm256_mul_pd(vdt, ov));
            const __m256d nv = _mm256_add_pd(ov, _mm256_mul_pd(vdt, _mm256_loadu_pd(a[k] + i)));
            _mm256_storeu_pd(p[k] + i, _mm256_blendv_pd(np, op, pinned));
            _mm256_storeu_pd(v[k] + i, _mm256_blendv_pd(nv, ov, pinned));
        }
    }
    return end;
}

int implicit_prediction_avx2(int n, const double* vx, const double* vy, const double* vz,
                             const double* mass, const int* fixed, double gx, double gy,
                             double gz, double cx, double cy, double cz, double dt, double* pvx,
                             double* pvy, double* pvz) {
    const int end = n & ~3;
    const __m256d vdt = _mm256_set1_pd(dt), one = _mm256_set1_pd(1.0);
    const double* v[3] = {vx, vy, vz};
    double* pv[3] = {pvx, pvy, pvz};
    const __m256d g[3] = {_mm256_set1_pd(gx), _mm256_set1_pd(gy), _mm256_set1_pd(gz)};
    const __m256d c[3] = {_mm256_set1_pd(cx), _mm256_set1_pd(cy), _mm256_set1_pd(cz)};
    // One damping coefficient on all three axes gives one denominator.
    const bool isotropic = same_bits(c[0], c[1]) && same_bits(c[0], c[2]);
    for (int i = 0; i < end; i += 4) {
        const __m256d pinned = fully_pinned_lanes(fixed, i);
        const __m256d m = _mm256_loadu_pd(mass + i);
        __m256d den = _mm256_setzero_pd();
        for (int k = 0; k < 3; ++k) {
            const __m256d num = _mm256_add_pd(_mm256_loadu_pd(v[k] + i), _mm256_mul_pd(vdt, g[k]));
            if (k == 0 || !isotropic) den = _mm256_add_pd(one, _mm256_mul_pd(_mm256_div_pd(c[k], m), vdt));
            // Fully pinned particles predict +0.0.
            _mm256_storeu_pd(pv[k] + i, _mm256_andnot_pd(pinned, _mm256_div_pd(num, den)));
        }
    }
    return end;
}

int midpoint_pass_avx2(int n, double* x, double* y, double* z, const double* vx,
                       const double* vy, const double* vz, const double* a1x,
                       const double* a1y, const double* a1z, const int* fixed, double dt,
                       double* mx, double* my, double* mz, double* mvx, double* mvy,
                       double* mvz) {
    const int end = n & ~3;
    const __m256d vdt = _mm256_set1_pd(dt), half = _mm256_set1_pd(0.5);
    double* p[3] = {x, y, z};
    const double* v[3] = {vx, vy, vz};
    const double* a[3] = {a1x, a1y, a1z};
    double* mp[3] = {mx, my, mz};
    double* mv[3] = {mvx, mvy, mvz};
    for (int i = 0; i < end; i += 4) {
        const __m256d pinned = fully_pinned_lanes(fixed, i);
        for (int k = 0; k < 3; ++k) {
            const __m256d op = _mm256_loadu_pd(p[k] + i), ov = _mm256_loadu_pd(v[k] + i);
            const __m256d mpos = _mm256_add_pd(op, _mm256_mul_pd(_mm256_mul_pd(half, ov), vdt));
            const __m256d mvel =
                _mm256_add_pd(ov, _mm256_mul_pd(_mm256_mul_pd(half, _mm256_loadu_pd(a[k] + i)), vdt));
            // Fully pinned: midpoint at the current coordinate, velocity +0.0.
            _mm256_storeu_pd(mp[k] + i, _mm256_blendv_pd(mpos, op, pinned));
            _mm256_storeu_pd(mv[k] + i, _mm256_andnot_pd(pinned, mvel));
            _mm256_storeu_pd(p[k] + i, _mm256_blendv_pd(_mm256_add_pd(op, _mm256_mul_pd(vdt, mvel)), op, pinned));
        }
    }
    return end;
}

int velocity_update_avx2(int n, double* vx, double* vy, double* vz, const double* ax,
                         const double* ay, const double* az, const int* fixed, double dt) {
    const int end = n & ~3;
    const __m256d vdt = _mm256_set1_pd(dt);
    double* v[3] = {vx, vy, vz};
    const double* a[3] = {ax, ay, az};
    for (int i = 0; i < end; i += 4) {
        const __m256d pinned = fully_pinned_lanes(fixed, i);
        for (int k = 0; k < 3; ++k) {
            const __m256d ov = _mm256_loadu_pd(v[k] + i);
            const __m256d nv = _mm256_add_pd(ov, _mm256_mul_pd(vdt, _mm256_loadu_pd(a[k] + i)));
            _mm256_storeu_pd(v[k] + i, _mm256_blendv_pd(nv, ov, pinned));
        }
    }
    return end;
}

int walls_and_pins_avx2(int n, double* x, double* y, double* z, double* vx, double* vy,
                        double* vz, const int* fixed, const double* pos0, double box) {
    const int end = n & ~3;
    const __m256d upper = _mm256_set1_pd(box);
    const __m256d lower = _mm256_set1_pd(-box);
    double* p[3] = {x, y, z};
    double* v[3] = {vx, vy, vz};
    for (int i = 0; i < end; i += 4) {
        const bool pins = any_pin(fixed, i);
        const __m256d pinned = pins ? pinned_lane_mask(fixed, i) : _mm256_setzero_pd();
        for (int k = 0; k < 3; ++k) {
            __m256d pk = _mm256_loadu_pd(p[k] + i), vk = _mm256_loadu_pd(v[k] + i);
            reflect(pk, vk, upper, lower, pinned);
            _mm256_storeu_pd(p[k] + i, pk);
            _mm256_storeu_pd(v[k] + i, vk);
        }
        if (!pins) continue;
        // Pins after the walls, as in the portable pass.
        for (int j = i; j < i + 4; ++j)
            for (int k = 0; k < 3; ++k) {
                const std::size_t q = 3 * static_cast<std::size_t>(j) + k;
                if (fixed[q] != 0) {
                    p[k][j] = pos0[q];
                    v[k][j] = 0.0;
                }
            }
    }
    return end;
}

}  // namespace velmara
