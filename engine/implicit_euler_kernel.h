// The predictor of Euler with implicit damping, over a lane type: the
// velocity a backward Euler step under gravity and damping alone would
// reach, (v + dt g) / (1 + (c / m) dt), with c / m formed first; the damping
// term is then taken at that velocity. The leapfrog's undamped kick-drift
// applies it to each acceleration it reads (LeapfrogArgs::implicit).
#pragma once

#include "force_kernels.h"
#include "lane_loops.h"

namespace velmara::VELMARA_KERNEL_ISA {

// One damping coefficient on all three axes gives one denominator: decided
// once per pass.
inline bool one_denominator(const ImplicitDamping& d) {
    return ScalarLane::same_bits(d.c[0], d.c[1]) && ScalarLane::same_bits(d.c[0], d.c[2]);
}

// acc = acc - (c * pv) / m on each axis, pv the predicted velocity from the
// start-of-step velocity v; fully pinned particles predict +0.0.
template <class L>
inline void implicitly_damped(const ImplicitDamping& d, bool isotropic, const typename L::V v[3],
                              typename L::V m, typename L::Mask pinned, typename L::V dt,
                              typename L::V acc[3]) {
    using V = typename L::V;
    V den = L::set(0.0);
    for (int k = 0; k < 3; ++k) {
        const V num = L::add(v[k], L::mul(dt, L::set(d.g[k])));
        if (k == 0 || !isotropic) den = L::add(L::set(1.0), L::mul(L::div(L::set(d.c[k]), m), dt));
        const V predicted = L::zero_where(pinned, L::div(num, den));
        acc[k] = damped<L>(acc[k], d.c[k], predicted, m);
    }
}

}  // namespace velmara::VELMARA_KERNEL_ISA
