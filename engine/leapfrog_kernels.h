// The leapfrog's kick-drift update and its start-up half-kick, over a lane
// type.
#pragma once

#include "implicit_euler_kernel.h"
#include "lane_loops.h"
#include "walls_and_pins_kernel.h"

namespace velmara::VELMARA_KERNEL_ISA {

// The damped kick takes the damping acceleration -(c / m) v at the mean of
// the old and the new velocity (trapezoidal), which keeps it time-symmetric:
// v' = ((1 - k) v + dt a) / (1 + k), k = (c dt) / (2 m).
template <class L>
struct KickFactors {
    typename L::V keep, scale;  // 1 - k and 1 + k
};

template <class L>
inline KickFactors<L> kick_factors(typename L::V c_dt, typename L::V m) {
    const typename L::V one = L::set(1.0);
    const typename L::V k = L::div(c_dt, L::mul(L::set(2.0), m));
    return {L::sub(one, k), L::add(one, k)};
}

template <class L>
inline typename L::V damped_kick(typename L::V v, typename L::V a, const KickFactors<L>& f,
                                 typename L::V dt) {
    return L::div(L::add(L::mul(f.keep, v), L::mul(dt, a)), f.scale);
}

// The kick and drift; each particle then goes through the walls and pins
// while it is in registers: the same operations, particle by particle, as
// the update pass followed by the wall and pin pass.
template <class W>
void leapfrog_update(const LeapfrogArgs& u) {
    const AxisArrays p(u.state.position), v(u.state.velocity);
    const ConstAxisArrays a(u.accel);
    const int* fixed = u.fixed;
    const bool damped = u.damped;
    const double dt = u.dt;
    // c dt is the same product for every particle: formed once, same bits.
    const double c_dt[3] = {u.cx * dt, u.cy * dt, u.cz * dt};
    // With one coefficient on all three axes the kick's factors are the same
    // bits on every axis, so they are computed once per particle.
    const bool isotropic = ScalarLane::same_bits(c_dt[0], c_dt[1]) &&
                           ScalarLane::same_bits(c_dt[0], c_dt[2]);
    const ImplicitDamping* implicit = u.implicit;
    const bool implicit_isotropic = implicit && one_denominator(*implicit);
    over_particles<W>(u.n, [&](auto lane, int i) {
        using L = decltype(lane);
        using V = typename L::V;
        const V vdt = L::set(dt);
        const auto [pins, pinned] = group_pins<L>(fixed, i);
        V ov[3], nv[3], np[3];
        for (int k = 0; k < 3; ++k) ov[k] = L::load(v[k] + i);
        if (damped) {
            const V m = L::load(u.mass + i);
            KickFactors<L> f = kick_factors<L>(L::set(c_dt[0]), m);
            for (int k = 0; k < 3; ++k) {
                if (k > 0 && !isotropic) f = kick_factors<L>(L::set(c_dt[k]), m);
                nv[k] = damped_kick<L>(ov[k], L::load(a[k] + i), f, vdt);
            }
        } else {
            V acc[3];
            for (int k = 0; k < 3; ++k) acc[k] = L::load(a[k] + i);
            if (implicit)
                implicitly_damped<L>(*implicit, implicit_isotropic, ov, L::load(u.mass + i), pinned,
                                     vdt, acc);
            for (int k = 0; k < 3; ++k) nv[k] = L::add(ov[k], L::mul(vdt, acc[k]));
        }
        // The drift uses the new velocity; fully pinned particles keep their
        // state.
        for (int k = 0; k < 3; ++k) {
            const V op = L::load(p[k] + i);
            np[k] = L::blend(L::add(op, L::mul(vdt, nv[k])), op, pinned);
            nv[k] = L::blend(nv[k], ov[k], pinned);
        }
        store_moved<L>(p, v, np, nv, i, fixed, u.walls, pins, pinned);
    });
}

// v = v - (0.5 a) dt: the velocities move back half a step, so that they
// lead into the staggered scheme. No damping here.
template <class W>
void half_kick(int n, Axes velocity, ConstAxes accel, const int* fixed, double dt) {
    const AxisArrays v(velocity);
    const ConstAxisArrays a(accel);
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        const typename L::Mask pinned = fully_pinned_lanes<L>(fixed, i);
        for (int k = 0; k < 3; ++k) {
            const typename L::V ov = L::load(v[k] + i);
            const typename L::V nv =
                L::sub(ov, L::mul(L::mul(L::set(0.5), L::load(a[k] + i)), L::set(dt)));
            L::store(v[k] + i, L::blend(nv, ov, pinned));
        }
    });
}

}  // namespace velmara::VELMARA_KERNEL_ISA
