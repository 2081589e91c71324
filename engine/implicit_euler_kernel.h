// The predictor of Euler with implicit damping, over a lane type: the
// velocity a backward Euler step under gravity and damping alone would
// reach, (v + dt g) / (1 + (c / m) dt), with c / m formed first.
#pragma once

#include "lane_loops.h"

namespace velmara::VELMARA_KERNEL_ISA {

template <class W>
void implicit_prediction(int n, ConstAxes velocity, const double* mass, const int* fixed,
                         double gx, double gy, double gz, double cx, double cy, double cz,
                         double dt, Axes predicted) {
    const ConstAxisArrays v(velocity);
    const AxisArrays pv(predicted);
    const double g[3] = {gx, gy, gz};
    const double c[3] = {cx, cy, cz};
    // One damping coefficient on all three axes gives one denominator.
    const bool isotropic = ScalarLane::same_bits(c[0], c[1]) && ScalarLane::same_bits(c[0], c[2]);
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        using V = typename L::V;
        const V vdt = L::set(dt);
        const typename L::Mask pinned = fully_pinned_lanes<L>(fixed, i);
        const V m = L::load(mass + i);
        V den = L::set(0.0);
        for (int k = 0; k < 3; ++k) {
            const V num = L::add(L::load(v[k] + i), L::mul(vdt, L::set(g[k])));
            if (k == 0 || !isotropic) den = L::add(L::set(1.0), L::mul(L::div(L::set(c[k]), m), vdt));
            // Fully pinned particles predict +0.0.
            L::store(pv[k] + i, L::zero_where(pinned, L::div(num, den)));
        }
    });
}

}  // namespace velmara::VELMARA_KERNEL_ISA
