// The force evaluation's loops over a lane type: the base fill, the spring
// pass and the damping term. Instantiated by kernels_<path>.cpp.
#pragma once

#include "kernel_table.h"
#include "lane_loops.h"
#include "step_inputs.h"

#include <cstddef>
#include <cstdint>

namespace velmara::VELMARA_KERNEL_ISA {

template <class W>
void base_fill(int n, double bx, double by, double bz, Axes accel) {
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        L::store(accel.x + i, L::set(bx));
        L::store(accel.y + i, L::set(by));
        L::store(accel.z + i, L::set(bz));
    });
}

// Constant external loads: a = a + F / m on each axis, the quotient first,
// for particles 0 .. n - 1, with `force` their 3 n interleaved triples.
template <class W>
void add_loads(int n, const double* force, const double* mass, Axes accel) {
    const AxisArrays as(accel);
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        const typename L::V m = L::load(mass + i);
        const double* f = force + 3 * static_cast<std::size_t>(i);
        for (int k = 0; k < 3; ++k) {
            double lanes[L::width];
            for (int j = 0; j < L::width; ++j) lanes[j] = f[3 * j + k];
            L::store(as[k] + i, L::add(L::load(as[k] + i), L::div(L::from_lanes(lanes), m)));
        }
    });
}

// a - (c * u) / m, the product first, then the quotient, then the
// difference.
template <class L>
inline typename L::V damped(typename L::V a, double c, typename L::V u, typename L::V m) {
    return L::sub(a, L::div(L::mul(L::set(c), u), m));
}

template <class W>
void damping_term(int n, const double* mass, double cx, double cy, double cz, ConstAxes u,
                  Axes accel) {
    const ConstAxisArrays us(u);
    const AxisArrays as(accel);
    const double c[3] = {cx, cy, cz};
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        const typename L::V m = L::load(mass + i);
        for (int k = 0; k < 3; ++k)
            L::store(as[k] + i, damped<L>(L::load(as[k] + i), c[k], L::load(us[k] + i), m));
    });
}

// Group i's accelerations on the three axes, with the damping term taken in
// when it is given.
template <class L>
inline void accelerations(const ConstAxisArrays& a, const DampingInputs* damping, int i,
                          typename L::V out[3]) {
    for (int k = 0; k < 3; ++k) out[k] = L::load(a[k] + i);
    if (!damping) return;
    const ConstAxisArrays u(damping->velocity);
    const typename L::V m = L::load(damping->mass + i);
    for (int k = 0; k < 3; ++k) out[k] = damped<L>(out[k], damping->c[k], L::load(u[k] + i), m);
}

// The spring pass. A group is one lane's width of consecutive springs: their
// endpoints are read once, checked, and their lengths and six mass quotients
// computed side by side; the contributions are then added strictly in spring
// order, first endpoint then second, by scalar code, since the same particle
// may appear in several springs of a group.

// One group's results: each spring's checked endpoints, length and quotients.
template <class L>
struct alignas(64) SpringGroup {
    int a[L::width];
    int b[L::width];
    alignas(32) double length[L::width];
    double q[6][L::width];  // F / m_a on x, y, z, then F / m_b on x, y, z
};

// Adds contributions in spring order. Springs listed one after another from
// the same first endpoint (as a lattice lists them) keep that particle's
// running sums in registers instead of a store and a reload per spring;
// every addition is still the same one, in the same order.
struct SpringAccumulator {
    Axes accel;
    int held = -1;  // the particle whose sums are in hx, hy, hz
    double hx = 0.0, hy = 0.0, hz = 0.0;

    void add(int a, int b, double qax, double qay, double qaz, double qbx, double qby,
             double qbz) {
        add_first(a, qax, qay, qaz);
        add_second(b, qbx, qby, qbz);
    }

    // The first endpoint's share: + F / m_a.
    void add_first(int a, double qax, double qay, double qaz) {
        if (a != held) {
            flush();
            held = a;
            hx = accel.x[a];
            hy = accel.y[a];
            hz = accel.z[a];
        }
        hx = ScalarLane::add(hx, qax);
        hy = ScalarLane::add(hy, qay);
        hz = ScalarLane::add(hz, qaz);
    }

    // The second endpoint's share: - F / m_b, on the running sums when b is
    // the particle they hold (a spring from a particle to itself).
    void add_second(int b, double qbx, double qby, double qbz) {
        if (b == held) {
            hx = hx - qbx;
            hy = hy - qby;
            hz = hz - qbz;
        } else {
            accel.x[b] = accel.x[b] - qbx;
            accel.y[b] = accel.y[b] - qby;
            accel.z[b] = accel.z[b] - qbz;
        }
    }

    template <class L>
    void add(const SpringGroup<L>& g) {
        for (int j = 0; j < L::width; ++j)
            // False for a NaN length, so NaN propagates.
            if (!(g.length[j] < kMinSpringLength))
                add(g.a[j], g.b[j], g.q[0][j], g.q[1][j], g.q[2][j], g.q[3][j], g.q[4][j], g.q[5][j]);
    }

    void flush() {
        if (held < 0) return;
        accel.x[held] = hx;
        accel.y[held] = hy;
        accel.z[held] = hz;
        held = -1;
    }
};

// Row i of `rows` becomes (x[i], y[i], z[i], mass[i]), for i in 0 .. n - 1.
template <class W>
void pack_rows(int n, ConstAxes p, const double* mass, double* rows) {
    over_particles<W>(n, [&](auto lane, int i) {
        using L = decltype(lane);
        L::store_rows(rows + 4 * static_cast<std::size_t>(i), L::load(p.x + i), L::load(p.y + i),
                      L::load(p.z + i), L::load(mass + i));
    });
}

// The nearest image of displacements on a periodic axis, lane by lane:
// nearest_image (step_inputs.h) over a lane type, the same operations.
template <class L>
inline typename L::V nearest(typename L::V d, const Periodic& w) {
    const typename L::Mask above = L::gt(d, L::set(w.box));
    const typename L::Mask below = L::lt(d, L::set(-w.box));
    const typename L::V period = L::set(w.two_box);
    return L::blend(L::blend(d, L::sub(d, period), above), L::add(d, period), below);
}

// Lengths and quotients of the springs s0 .. s0 + width - 1. Each index is
// read from the caller's array once; the checked copy is what every later
// use reads. A spring with an endpoint outside the particles gets a zero
// displacement, so a zero length, and adds nothing.
template <class L>
inline void spring_group(const SpringPassArgs& p, const double* rows, std::size_t s0,
                         SpringGroup<L>& g) {
    using V = typename L::V;
    for (int j = 0; j < L::width; ++j) {
        const int a = p.springs.pairs[2 * (s0 + j)];
        const int b = p.springs.pairs[2 * (s0 + j) + 1];
        const bool valid = is_particle(a, p.n) && is_particle(b, p.n);
        g.a[j] = valid ? a : p.n;
        g.b[j] = valid ? b : p.n;
    }
    V dx, dy, dz, ma, mb;
    if (rows) {
        V xa, ya, za, xb, yb, zb;
        L::load_rows(rows, g.a, xa, ya, za, ma);
        L::load_rows(rows, g.b, xb, yb, zb, mb);
        dx = L::sub(xb, xa), dy = L::sub(yb, ya), dz = L::sub(zb, za);
    } else {
        double lx[L::width], ly[L::width], lz[L::width], la[L::width], lb[L::width];
        for (int j = 0; j < L::width; ++j) {
            const int a = g.a[j], b = g.b[j];
            if (a == p.n) {
                lx[j] = ly[j] = lz[j] = 0.0;
                la[j] = lb[j] = 1.0;
            } else {
                lx[j] = p.position.x[b] - p.position.x[a];
                ly[j] = p.position.y[b] - p.position.y[a];
                lz[j] = p.position.z[b] - p.position.z[a];
                la[j] = p.mass[a];
                lb[j] = p.mass[b];
            }
        }
        dx = L::from_lanes(lx), dy = L::from_lanes(ly), dz = L::from_lanes(lz);
        ma = L::from_lanes(la), mb = L::from_lanes(lb);
    }
    if (p.periodic) {
        const Periodic& w = *p.periodic;
        if (w.axes & 1) dx = nearest<L>(dx, w);
        if (w.axes & 2) dy = nearest<L>(dy, w);
        if (w.axes & 4) dz = nearest<L>(dz, w);
    }
    const V length =
        L::sqrt(L::add(L::add(L::mul(dx, dx), L::mul(dy, dy)), L::mul(dz, dz)));
    const V f = L::div(L::mul(L::sub(length, L::load(p.springs.rest_length + s0)),
                              L::load(p.springs.stiffness + s0)),
                       length);
    const V fx = L::mul(dx, f), fy = L::mul(dy, f), fz = L::mul(dz, f);
    const V qax = L::div(fx, ma), qay = L::div(fy, ma), qaz = L::div(fz, ma);
    L::to_lanes(g.length, length);
    L::to_lanes(g.q[0], qax);
    L::to_lanes(g.q[1], qay);
    L::to_lanes(g.q[2], qaz);
    if (L::same_bits(ma, mb)) {
        // Both endpoints' quotients are the same division of the same
        // operands, so they are the same bits: the divider does it once.
        L::to_lanes(g.q[3], qax);
        L::to_lanes(g.q[4], qay);
        L::to_lanes(g.q[5], qaz);
    } else {
        L::to_lanes(g.q[3], L::div(fx, mb));
        L::to_lanes(g.q[4], L::div(fy, mb));
        L::to_lanes(g.q[5], L::div(fz, mb));
    }
}

// Groups the pass keeps in flight: while the divider works on one stage's
// groups, the scalar units add the previous stage's contributions.
inline constexpr int kGroupsPerStage = 4;

// Springs begin .. end - 1 in spring order, kGroupsPerStage groups in
// flight: apply(group, first spring of the group) for each, in order.
template <class W, class Apply>
void staged_groups(const SpringPassArgs& p, const double* rows, std::size_t begin,
                   std::size_t end, Apply&& apply) {
    const std::size_t count = end - begin;
    constexpr std::size_t stage = kGroupsPerStage * W::width;
    const std::size_t stages = count / stage;
    SpringGroup<W> in_flight[2][kGroupsPerStage];
    for (std::size_t t = 0; t <= stages; ++t) {
        if (t < stages)
            for (int g = 0; g < kGroupsPerStage; ++g)
                spring_group<W>(p, rows, begin + (t * kGroupsPerStage + g) * W::width,
                                in_flight[t & 1][g]);
        if (t > 0)
            for (int g = 0; g < kGroupsPerStage; ++g)
                apply(in_flight[(t - 1) & 1][g],
                      begin + ((t - 1) * kGroupsPerStage + g) * W::width);
    }
    // Fewer springs than a stage are left: one at a time.
    for (std::size_t s = begin + stages * stage; s < end; ++s) {
        SpringGroup<ScalarLane> g;
        spring_group<ScalarLane>(p, rows, s, g);
        apply(g, s);
    }
}

template <class W>
void spring_pass(const SpringPassArgs& p) {
    const std::size_t count = p.springs.count > 0 ? static_cast<std::size_t>(p.springs.count) : 0;
    // The packed copy is taken afresh at every evaluation, so it always holds
    // the positions and masses as they are now.
    double* rows = nullptr;
    if (p.room) {
        rows = rows_in(p.room);
        pack_rows<W>(p.n, p.position, p.mass, rows);
        write_stand_in(p.n, rows);
    }
    SpringAccumulator acc{p.accel};
    staged_groups<W>(p, rows, 0, count, [&](const auto& g, std::size_t) { acc.add(g); });
    acc.flush();
}

}  // namespace velmara::VELMARA_KERNEL_ISA
