// Each integrator's step written once, as stages over an executor, so that
// the deliverables' serial steps and the second call's threaded ones are the
// same sequence of the same kernels. An executor X provides:
//   double* scratch(int k, std::size_t count): the step's k-th scratch block
//       (null when it cannot be obtained);
//   void forces(ConstAxes position, ConstAxes velocity, Axes accel,
//       Evaluation e): accel_conservative for the particles the executor
//       updates (all of them, or one thread's block), with the second call's
//       contacts between its springs and its loads; the second call's
//       executors then call the host's force callback, if any. `velocity`
//       is what the contacts' damping and the callback read: the velocities
//       the damping term uses (or, for the schemes that fold damping into
//       the new velocity, those the step starts from);
//   void particles(F f): f(Span) for those particles.
// The kernels are given the span's particles through shifted pointers: each
// particle's operations are the same whatever the span, so any split of the
// particles gives the bits of one pass over all of them.
#pragma once

#include "forces.h"
#include "kernel_table.h"
#include "step_inputs.h"

#include <cstddef>

namespace velmara {

// Which of a step's force evaluations: at the state the step starts from,
// or the midpoint's, half a step on.
enum class Evaluation { step_start, half_step };

// Particles lo .. lo + count - 1.
struct Span {
    int lo;
    int count;
};

static inline Axes at(Axes a, int lo) { return {a.x + lo, a.y + lo, a.z + lo}; }
static inline ConstAxes at(ConstAxes a, int lo) { return {a.x + lo, a.y + lo, a.z + lo}; }
static inline State at(State s, int lo) { return {at(s.position, lo), at(s.velocity, lo)}; }

// What a kernel reads per particle besides the state, shifted to a span.
struct SpanInputs {
    const double* mass;
    const int* fixed;
    Boundary walls;

    SpanInputs(const StepInputs& in, Span r)
        : mass(in.particles.mass + r.lo),
          fixed(in.particles.fixed + 3 * static_cast<std::size_t>(r.lo)),
          walls{in.walls.pos0 + 3 * static_cast<std::size_t>(r.lo), in.walls.box,
                in.walls.periodic, in.walls.two_box,
                {shifted(in.walls, 0, r.lo), shifted(in.walls, 1, r.lo),
                 shifted(in.walls, 2, r.lo)}} {}
    SpanInputs(const SpanInputs&) = delete;

    static int* shifted(const Boundary& w, int k, int lo) {
        return w.image[k] ? w.image[k] + lo : nullptr;
    }

    DampingInputs damping(const StepInputs& in, ConstAxes u) const {
        return {mass, {in.forces.cx, in.forces.cy, in.forces.cz}, u};
    }
};

// Every scheme's opening: room for `triples` axis triples of n doubles in
// scratch slot 0, the first of them the accelerations, evaluated at the
// start of the step. Null when the room cannot be had.
template <class X>
double* step_opening(X& x, State s, const StepInputs& in, int triples, Axes& a) {
    const int n = in.particles.n;
    const std::size_t room = 3 * static_cast<std::size_t>(triples) * static_cast<std::size_t>(n);
    double* block = x.scratch(0, room);
    if (!block) return nullptr;
    a = axes_in(block, n);
    x.forces(read_only(s.position), read_only(s.velocity), a, Evaluation::step_start);
    return block;
}

template <class X>
bool euler_stages(X& x, State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    Axes a{};
    if (!step_opening(x, s, in, 1, a)) return false;
    // The damping term, at the start-of-step velocities, is taken in by the
    // update as it reads each acceleration.
    x.particles([&](Span r) {
        const SpanInputs p(in, r);
        const DampingInputs damping = p.damping(in, read_only(at(s.velocity, r.lo)));
        in.kernels->euler_update(r.count, at(s, r.lo), at(read_only(a), r.lo), p.fixed, in.dt,
                                 in.forces.damping ? &damping : nullptr, p.walls);
    });
    return true;
}

template <class X>
bool implicit_euler_stages(X& x, State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    // Room for the predicted velocities and the accelerations. The update
    // forms each predicted velocity where the damping term uses it, in
    // registers, so only the accelerations are written.
    Axes a{};
    if (!step_opening(x, s, in, 2, a)) return false;
    const Forces& f = in.forces;
    // The predictor always includes g, whether or not gravity is switched
    // on; it matters only to the damping term.
    const ImplicitDamping implicit{{f.gx, f.gy, f.gz}, {f.cx, f.cy, f.cz}};
    // Kick (with the damping term at the predicted velocity, if on), then
    // drift with the new velocity: the undamped leapfrog update.
    x.particles([&](Span r) {
        const SpanInputs p(in, r);
        in.kernels->leapfrog_update({r.count, at(s, r.lo), at(read_only(a), r.lo), p.mass, p.fixed,
                                     0.0, 0.0, 0.0, false, in.dt, p.walls,
                                     f.damping ? &implicit : nullptr});
    });
    return true;
}

template <class X>
bool midpoint_stages(X& x, State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    const std::size_t count = static_cast<std::size_t>(n);
    // First-stage accelerations, midpoint positions and midpoint velocities.
    Axes a1{};
    double* first = step_opening(x, s, in, 3, a1);
    if (!first) return false;
    const Axes mid_position = axes_in(first + 3 * count, n);
    const Axes mid_velocity = axes_in(first + 6 * count, n);
    // Midpoint state from the start-of-step coordinate; then the coordinate
    // takes its final value for the step. Each stage's damping term is taken
    // in by the pass that reads its accelerations.
    const bool damping = in.forces.damping;
    x.particles([&](Span r) {
        const SpanInputs p(in, r);
        const DampingInputs first_damping = p.damping(in, read_only(at(s.velocity, r.lo)));
        in.kernels->midpoint_pass(r.count, at(s, r.lo), at(read_only(a1), r.lo), p.fixed, in.dt,
                                  damping ? &first_damping : nullptr, at(mid_position, r.lo),
                                  at(mid_velocity, r.lo));
    });

    double* second = x.scratch(1, 3 * count);
    if (!second) return false;
    const Axes a2 = axes_in(second, n);
    x.forces(read_only(mid_position), read_only(mid_velocity), a2, Evaluation::half_step);
    x.particles([&](Span r) {
        const SpanInputs p(in, r);
        const DampingInputs second_damping = p.damping(in, read_only(at(mid_velocity, r.lo)));
        in.kernels->velocity_update(r.count, at(s, r.lo), at(read_only(a2), r.lo), p.fixed, in.dt,
                                    damping ? &second_damping : nullptr, p.walls);
    });
    return true;
}

template <class X>
bool leapfrog_stages(X& x, State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    Axes a{};
    if (!step_opening(x, s, in, 1, a)) return false;
    const Forces& f = in.forces;
    // Chosen once per call; -0.0 compares equal to zero and NaN does not.
    const bool damped = f.damping && (f.cx != 0.0 || f.cy != 0.0 || f.cz != 0.0);
    x.particles([&](Span r) {
        const SpanInputs p(in, r);
        in.kernels->leapfrog_update({r.count, at(s, r.lo), at(read_only(a), r.lo), p.mass, p.fixed,
                                     f.cx, f.cy, f.cz, damped, in.dt, p.walls});
    });
    return true;
}

template <class X>
bool half_kick_stages(X& x, State s, const StepInputs& in) {
    const int n = in.particles.n;
    if (n <= 0) return true;
    Axes a{};
    if (!step_opening(x, s, in, 1, a)) return false;
    x.particles([&](Span r) {
        const SpanInputs p(in, r);
        in.kernels->half_kick(r.count, at(s.velocity, r.lo), at(read_only(a), r.lo), p.fixed,
                              in.dt);
    });
    return true;
}

// Scratch needed by any step or the half-kick: the midpoint's 12 n.
static inline std::size_t most_scratch(int n) { return 12 * static_cast<std::size_t>(n); }

}  // namespace velmara
