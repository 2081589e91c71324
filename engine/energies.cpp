#include "energies.h"

#include "contacts.h"
#include "forces.h"

#include <cmath>
#include <cstddef>

namespace velmara {

namespace {

// The schemes that carry velocities half a step behind the positions: the
// leapfrogs (every code the engine runs as a leapfrog).
bool staggered(int integrator) {
    return integrator != VELMARA_EULER && integrator != VELMARA_IMPLICIT_EULER &&
           integrator != VELMARA_MIDPOINT;
}

// 0.5 * sum m (vx*vx + vy*vy + vz*vz) with the velocities at the frame's
// time. A leapfrog's recorded velocity gets the second half of its kick,
// from the engine's own accelerations at the frame's positions (gravity,
// springs, contacts, loads: one evaluation; the host's force callback is not
// called for it), with the damping folded in as the damped kick folds it:
// ((1 - k) v + h a) / (1 + k), h = 0.5 * dt, k = (c h) / (2 m), c = 0
// without damping. A pinned axis of a particle that moves is at rest, 0;
// driven and fully pinned particles keep what was recorded.
double kinetic_energy(const EnergyInputs& e, const State& s) {
    const StepInputs& in = e.in;
    const int n = in.particles.n;
    const double* m = in.particles.mass;
    const bool level = staggered(e.integrator) && n > 0;
    Axes a{};
    const double* driven = nullptr;
    if (level) {
        a = axes_in(e.scratch, n);
        base_and_springs(in, read_only(s.position), a);
        if (in.contacts) in.contacts->run_serial(read_only(s.position), read_only(s.velocity), a);
        add_constant_loads(in, a);
        double* marks = e.scratch + 3 * static_cast<std::size_t>(n);
        for (int i = 0; i < n; ++i) marks[i] = 0.0;
        for (int d = 0; d < e.drivers.count; ++d)
            if (is_particle(e.drivers.node[d], n)) marks[e.drivers.node[d]] = 1.0;
        driven = marks;
    }
    const Forces& f = in.forces;
    const double c[3] = {f.damping ? f.cx : 0.0, f.damping ? f.cy : 0.0, f.damping ? f.cz : 0.0};
    const double h = 0.5 * in.dt;
    const double* const accel[3] = {a.x, a.y, a.z};
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        double v[3] = {s.velocity.x[i], s.velocity.y[i], s.velocity.z[i]};
        const int* pin = in.particles.fixed + 3 * static_cast<std::size_t>(i);
        const bool keep = (pin[0] != 0 && pin[1] != 0 && pin[2] != 0) || (level && driven[i] != 0.0);
        if (level && !keep)
            for (int k = 0; k < 3; ++k) {
                const double kk = (c[k] * h) / (2.0 * m[i]);
                v[k] = pin[k] != 0 ? 0.0 : ((1.0 - kk) * v[k] + h * accel[k][i]) / (1.0 + kk);
            }
        sum = sum + m[i] * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    return 0.5 * sum;
}

// 0.5 * sum over springs of (k (L - L0)) (L - L0), L as the spring force
// computes it (the nearest image on periodic axes); a spring with an
// endpoint outside the particles (which the force pass skips) adds nothing.
double spring_energy(const StepInputs& in, ConstAxes p) {
    const Springs& sp = in.springs;
    if (!in.forces.springs || sp.count <= 0) return 0.0;
    const int n = in.particles.n;
    double sum = 0.0;
    for (std::size_t s = 0; s < static_cast<std::size_t>(sp.count); ++s) {
        const int a = sp.pairs[2 * s], b = sp.pairs[2 * s + 1];
        if (!is_particle(a, n) || !is_particle(b, n)) continue;
        double dx = p.x[b] - p.x[a], dy = p.y[b] - p.y[a], dz = p.z[b] - p.z[a];
        const Periodic& w = in.periodic;
        if (w.axes & 1) dx = nearest_image(dx, w.box, w.two_box);
        if (w.axes & 2) dy = nearest_image(dy, w.box, w.two_box);
        if (w.axes & 4) dz = nearest_image(dz, w.box, w.two_box);
        const double stretch = std::sqrt(dx * dx + dy * dy + dz * dz) - sp.rest_length[s];
        sum = sum + sp.stiffness[s] * stretch * stretch;
    }
    return 0.5 * sum;
}

// A particle's coordinate with the periodic faces undone, x + image * 2 box
// on a periodic axis (a particle that left k times through the far face is k
// box widths beyond it): the potentials of a uniform field are not periodic,
// so they are taken there, and a wrap leaves the energy as it was.
double unwrapped(const StepInputs& in, int axis, int i, double x) {
    const Boundary& w = in.walls;
    if (!((w.periodic >> axis) & 1)) return x;
    return x + static_cast<double>(w.image[axis][i]) * w.two_box;
}

// -sum m (x gx + y gy + z gz): zero at the origin; 0 without gravity.
double gravity_energy(const StepInputs& in, ConstAxes p) {
    const Forces& f = in.forces;
    if (!f.gravity) return 0.0;
    double sum = 0.0;
    for (int i = 0; i < in.particles.n; ++i) {
        const double x = unwrapped(in, 0, i, p.x[i]), y = unwrapped(in, 1, i, p.y[i]),
                     z = unwrapped(in, 2, i, p.z[i]);
        sum = sum + in.particles.mass[i] * (x * f.gx + y * f.gy + z * f.gz);
    }
    return -sum;
}

// The contacts' pair potential, 0.5 k overlap^2 summed over touching pairs
// (each pair i < j once, i ascending, then j), from the evaluator that gives
// their force, so the two cannot disagree; 0 without contacts.
double contact_energy(const StepInputs& in, const State& s) {
    return in.contacts ? in.contacts->energy(read_only(s.position), read_only(s.velocity)) : 0.0;
}

// The constant loads' potential, -sum F . x (zero at the origin; x unwrapped).
double external_energy(const StepInputs& in, ConstAxes p) {
    if (!in.loads) return 0.0;
    double sum = 0.0;
    for (int i = 0; i < in.particles.n; ++i) {
        const double* F = in.loads + 3 * static_cast<std::size_t>(i);
        const double x = unwrapped(in, 0, i, p.x[i]), y = unwrapped(in, 1, i, p.y[i]),
                     z = unwrapped(in, 2, i, p.z[i]);
        sum = sum + (F[0] * x + F[1] * y + F[2] * z);
    }
    return -sum;
}

}  // namespace

void frame_energies(const EnergyInputs& e, const State& s,
                    double out[VELMARA_RUN_ENERGY_TERMS]) {
    const ConstAxes p = read_only(s.position);
    out[VELMARA_RUN_ENERGY_KINETIC] = kinetic_energy(e, s);
    out[VELMARA_RUN_ENERGY_SPRING] = spring_energy(e.in, p);
    out[VELMARA_RUN_ENERGY_GRAVITY] = gravity_energy(e.in, p);
    out[VELMARA_RUN_ENERGY_CONTACT] = contact_energy(e.in, s);
    out[VELMARA_RUN_ENERGY_EXTERNAL] = external_energy(e.in, p);
}

}  // namespace velmara
