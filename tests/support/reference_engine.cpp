/*
 * Advances a particle system step by step with plain loops and writes out sampled frames.
 * reference_run copies the interleaved initial state into Run's per-axis arrays, then repeats one
 * cycle: DriverSet overwrites the driven particles, the frame is stored if it is due, and one of
 * four integrators moves Run, followed by walls, wraps and pins. The integrators get their
 * accelerations from Run::accel, whose order of additions is part of the result, since reordering
 * floating-point sums changes the last bits. The warm-up runs the same cycle without storing
 * frames or reporting progress. The two public functions differ only in the extras they pass.
 */
#include "reference_engine.h"

#include <climits>
#include <cmath>
#include <vector>

namespace velmara_test {

namespace {

using Vec = std::vector<double>;

// Each particle's coordinates and velocities as one array per axis, and
// every formula written once over the axis k = 0, 1, 2 (x, y, z).
struct Run {
    // reference_run fills this struct by position, so adding or reordering a field means changing
    // that initializer too.
    int n;
    const double* mass;
    const int* fixed;
    int n_springs;
    const int* springs;
    const double* stiffness;
    const double* rest;
    double g[3], c[3];
    int use_gravity, use_springs, use_damping;
    double dt;
    Vec p[3], v[3];
    ReferenceExtras extras{};
    int step_index = 0;  // the run's step: j in the warm-up, warmup_steps + s after
    double box = 0.0;
    // Net wraps per particle and axis; position + image * 2 * box gives back the unwrapped
    // coordinate.
    std::vector<int> image[3];

    // Bit k stands for axis k: a mask of 5 makes x and z periodic and leaves y with walls.
    bool periodic(int k) const { return (extras.periodic >> k) & 1; }

    // The nearest image of a displacement on a periodic axis.
    double image_of(int k, double d) const {
        // With box = 10 the period is 20, so d = 12 becomes -8. One shift is made at most, and a
        // displacement of exactly box or -box stays as it is.
        if (!periodic(k)) return d;
        if (d > box) return d - 2.0 * box;
        if (d < -box) return d + 2.0 * box;
        return d;
    }

    // Matches a spring in either direction and passes over entries with an index outside 0..n-1,
    // as spring_accel does.
    bool joined(int i, int j) const {
        for (int s = 0; s < n_springs; ++s) {
            const int a = springs[2 * s], b = springs[2 * s + 1];
            if (a < 0 || a >= n || b < 0 || b >= n) continue;
            if ((a == i && b == j) || (a == j && b == i)) return true;
        }
        return false;
    }

    // Whether i and j touch at `at`: the displacement from j to i, its
    // length and the overlap.
    bool touching(const Vec (&at)[3], int i, int j, double d[3], double& len,
                  double& overlap) const {
        for (int k = 0; k < 3; ++k) d[k] = image_of(k, at[k][i] - at[k][j]);
        len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double reach = extras.radius[i] + extras.radius[j];
        // Written as !(len < reach) so that a NaN length counts as not touching. Nearly coincident
        // centres are refused because the force divides by len. `overlap` is set only when the
        // result is true.
        if (!(len < reach) || len < 1e-12) return false;
        if (extras.exclude_springs && use_springs && joined(i, j)) return false;
        overlap = reach - len;
        return true;
    }

    // Contacts: each particle's touching neighbours, every other particle
    // tested, in ascending index. u: the velocities the damping reads.
    void contacts(const Vec (&at)[3], const Vec (&u)[3], Vec (&a)[3]) const {
        if (!extras.contacts || !extras.radius) return;
        // Both (i, j) and (j, i) are visited, and each visit adds to i alone. Adding the reaction
        // to j here as well would count the contact twice.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double d[3], len, overlap;
                if (j == i || !touching(at, i, j, d, len, overlap)) continue;
                // d points from j to i, so a positive vn means the pair is separating: damping
                // then weakens the push, and strengthens it on approach.
                double f = extras.stiffness * overlap;
                if (extras.damping != 0.0) {
                    double vn = 0.0;
                    // The first product is assigned, not added to 0.0, because 0.0 + -0.0 would
                    // lose the sign of a negative zero.
                    for (int k = 0; k < 3; ++k) vn = k == 0 ? (u[0][i] - u[0][j]) * d[0]
                                                            : vn + (u[k][i] - u[k][j]) * d[k];
                    f = f - extras.damping * (vn / len);
                }
                // d is not normalised, so the division by len is folded into the factor.
                const double q = f / len;
                for (int k = 0; k < 3; ++k) a[k][i] = a[k][i] + (d[k] * q) / mass[i];
            }
    }

    // The contacts' potential: each touching pair i < j once, i ascending,
    // then j ascending.
    double contact_energy(const Vec (&at)[3]) const {
        double e = 0.0;
        if (!extras.contacts || !extras.radius) return e;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                double d[3], len, overlap;
                if (touching(at, i, j, d, len, overlap))
                    e = e + ((0.5 * extras.stiffness) * overlap) * overlap;
            }
        return e;
    }

    // True only when all three axes are fixed. A partly fixed particle is still integrated, and
    // walls_and_pins then resets its fixed axes.
    bool pinned(int i) const { return fixed[3 * i] && fixed[3 * i + 1] && fixed[3 * i + 2]; }

    // Gravity, springs, loads; then the host's force callback, at the
    // evaluation's time and with the velocities u.
    void accel(const Vec (&at)[3], const Vec (&u)[3], Vec (&a)[3], bool half_step = false) const {
        // The callback comes last because it receives the finished accelerations through writable
        // pointers and may add to them.
        own_accel(at, u, a);
        if (!extras.callback) return;
        // With dt = 0.5 and step_index = 3 the time is 1.5, or 1.75 for the midpoint's second
        // evaluation. step_index must be set before the integrator runs.
        const double time = half_step ? (step_index + 0.5) * dt : step_index * dt;
        const VelmaraForceEvaluation e{sizeof e,     time,       n,          at[0].data(),
                                       at[1].data(), at[2].data(), u[0].data(), u[1].data(),
                                       u[2].data(),  mass,       a[0].data(), a[1].data(),
                                       a[2].data()};
        extras.callback(&e, extras.user);
    }

    void own_accel(const Vec (&at)[3], const Vec (&u)[3], Vec (&a)[3]) const {
        // This assigns where the later terms add, so it has to come first; it also clears whatever
        // the arrays held.
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < n; ++i) a[k][i] = use_gravity ? g[k] : 0.0;
        if (use_springs) spring_accel(at, a);
        contacts(at, u, a);
        if (extras.loads)
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) a[k][i] = a[k][i] + extras.loads[3 * i + k] / mass[i];
    }

    void spring_accel(const Vec (&at)[3], Vec (&a)[3]) const {
        for (int s = 0; s < n_springs; ++s) {
            const int i = springs[2 * s], j = springs[2 * s + 1];
            if (i < 0 || i >= n || j < 0 || j >= n) continue;
            double d[3];
            for (int k = 0; k < 3; ++k) d[k] = image_of(k, at[k][j] - at[k][i]);
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // A spring of no length has no direction, and the next line would divide by zero. This
            // also drops a spring that joins a particle to itself.
            if (len < 1e-12) continue;
            // Force divided by length, positive when stretched, so that d * f pulls i towards j.
            // Rest length 1, length 2 and stiffness 10 give f = 5; with d = (2, 0, 0) the force on
            // i is 10 along x.
            const double f = ((len - rest[s]) * stiffness[s]) / len;
            for (int k = 0; k < 3; ++k) {
                const double fk = d[k] * f;
                a[k][i] = a[k][i] + fk / mass[i];
                a[k][j] = a[k][j] - fk / mass[j];
            }
        }
    }

    // Kept apart from accel because the velocity it uses differs: euler passes v, implicit_euler
    // its prediction, midpoint the half-step velocity. The leapfrog does not call it, since kick
    // includes the damping.
    void damp(const Vec (&u)[3], Vec (&a)[3]) const {
        if (!use_damping) return;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < n; ++i) a[k][i] = a[k][i] - (c[k] * u[k][i]) / mass[i];
    }

    Vec axes() const { return Vec(n); }

    void euler() {
        Vec a[3] = {axes(), axes(), axes()};
        accel(p, v, a);
        damp(v, a);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            // The position moves with the old velocity, so this line must stay ahead of the
            // velocity update.
            for (int k = 0; k < 3; ++k) p[k][i] = p[k][i] + dt * v[k][i];
            for (int k = 0; k < 3; ++k) v[k][i] = v[k][i] + dt * a[k][i];
        }
    }

    void implicit_euler() {
        // `predicted` feeds only the damping term, so it has no effect with damping off; contacts
        // and the callback still read v.
        Vec predicted[3] = {axes(), axes(), axes()}, a[3] = {axes(), axes(), axes()};
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k)
                predicted[k][i] =
                    pinned(i) ? 0.0 : (v[k][i] + dt * g[k]) / (1.0 + (c[k] / mass[i]) * dt);
        accel(p, v, a);
        damp(predicted, a);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            // Velocity first: the position below must move with the updated value, the reverse of
            // euler's order.
            for (int k = 0; k < 3; ++k) v[k][i] = v[k][i] + dt * a[k][i];
            for (int k = 0; k < 3; ++k) p[k][i] = p[k][i] + dt * v[k][i];
        }
    }

    void midpoint() {
        Vec a1[3] = {axes(), axes(), axes()}, mp[3] = {axes(), axes(), axes()},
            mv[3] = {axes(), axes(), axes()};
        accel(p, v, a1);
        damp(v, a1);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) {
                if (pinned(i)) {
                    mp[k][i] = p[k][i], mv[k][i] = 0.0;
                    continue;
                }
                // mp needs the position from the start of the step, so it is taken before p is
                // overwritten two lines down. Advancing p already here is sound because it depends
                // on mv and not on the second evaluation.
                mp[k][i] = p[k][i] + (0.5 * v[k][i]) * dt;
                mv[k][i] = v[k][i] + (0.5 * a1[k][i]) * dt;
                p[k][i] = p[k][i] + dt * mv[k][i];
            }
        Vec a2[3] = {axes(), axes(), axes()};
        // Evaluated at the midpoint state; the flag moves the callback's time half a step on.
        accel(mp, mv, a2, true);
        damp(mv, a2);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            for (int k = 0; k < 3; ++k) v[k][i] = v[k][i] + dt * a2[k][i];
        }
    }

    static double kick(double v, double a, double c, double m, double dt) {
        // Damping acts on the mean of the old and new velocity, solved for the new one. With c =
        // 1, m = 1 and dt = 0.5, k is 0.25, so v = 1 without acceleration becomes 0.75 / 1.25 =
        // 0.6.
        const double k = (c * dt) / (2 * m);
        return ((1 - k) * v + dt * a) / (1 + k);
    }

    void leapfrog() {
        Vec a[3] = {axes(), axes(), axes()};
        accel(p, v, a);
        // One damped axis sends all three through kick; an axis whose coefficient is zero has k =
        // 0 there and gets the plain update.
        const bool damped = use_damping && (c[0] != 0.0 || c[1] != 0.0 || c[2] != 0.0);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            for (int k = 0; k < 3; ++k)
                v[k][i] = damped ? kick(v[k][i], a[k][i], c[k], mass[i], dt) : v[k][i] + dt * a[k][i];
            for (int k = 0; k < 3; ++k) p[k][i] = p[k][i] + dt * v[k][i];
        }
    }

    // Sets the velocities half a step back before the first leapfrog step. It goes through accel,
    // so the callback gets an extra evaluation at time 0; viscous damping is left out.
    void half_kick() {
        Vec a[3] = {axes(), axes(), axes()};
        accel(p, v, a);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            for (int k = 0; k < 3; ++k) v[k][i] = v[k][i] - (0.5 * a[k][i]) * dt;
        }
    }

    void walls_and_pins(const double* pos0, double box) {
        // copysign turns the velocity inward whatever its sign was; a plain negation would send a
        // particle that is already returning back out.
        auto wall = [box](double& q, double& u) {
            if (q > box) q = box, u = std::copysign(u, -1.0);
            if (q < -box) q = -box, u = std::copysign(u, 1.0);
        };
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            for (int k = 0; k < 3; ++k) {
                if (!periodic(k)) {
                    wall(p[k][i], v[k][i]);
                } else if (!fixed[3 * i + k]) {
                    // Positions stay in [-box, box). With box = 10, 10.5 becomes -9.5 with image +
                    // 1, which unwraps to 10.5 again. A fixed axis is skipped above, as the pin
                    // restores pos0 and a counted wrap would shift its unwrapped position.
                    if (p[k][i] >= box) p[k][i] = p[k][i] - 2.0 * box, ++image[k][i];
                    else if (p[k][i] < -box) p[k][i] = p[k][i] + 2.0 * box, --image[k][i];
                }
            }
        }
        // Runs last and over the fully pinned particles too, so fixed axes end the step at exactly
        // pos0 with zero velocity, whatever the integrator or the walls did.
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k)
                if (fixed[3 * i + k]) p[k][i] = pos0[3 * i + k], v[k][i] = 0.0;
    }
};

struct DriverSet {
    int count;
    const int* node;
    const double *amplitude, *frequency, *phase, *offset, *cycles;
    const int* finite;
    // Three coordinates per driver, recorded at a finite driver's cutoff step and reused on later
    // ones.
    Vec hold;

    // Sets position and velocity outright. `step` is compared with the cutoff and is separate from
    // `time`: it restarts at 0 after the warm-up while time runs on.
    void apply(Run& r, double time, int step) {
        const double two_pi = 6.283185307179586;
        for (int i = 0; i < count; ++i) {
            const int k = node[i];
            if (k < 0 || k >= r.n) continue;
            double* pos[3] = {&r.p[0][k], &r.p[1][k], &r.p[2][k]};
            double* vel[3] = {&r.v[0][k], &r.v[1][k], &r.v[2][k]};
            const double* f = frequency + 3 * i;
            bool capture = false;
            if (finite[i]) {
                double fastest = std::fabs(f[0]) > std::fabs(f[1]) ? std::fabs(f[0]) : std::fabs(f[1]);
                if (std::fabs(f[2]) > fastest) fastest = std::fabs(f[2]);
                int cutoff = 0;
                // Without a usable frequency the cutoff stays 0: the driver acts at step 0 and is
                // held afterwards.
                if (fastest > 1e-12) {
                    // The duration is counted in cycles of the fastest axis. 2 cycles at frequency
                    // 4 with dt = 0.125 give cutoff 4: steps 0 to 4 follow the wave, step 4 is
                    // captured, and from step 5 the particle is held at rest.
                    const double q = (cycles[i] / fastest) / dt_;
                    // Converting a NaN or out-of-range double to int is undefined, so those cases
                    // are settled first; NaN counts as no end. The lower bound is one below
                    // INT_MIN because the cast truncates towards zero.
                    cutoff = q != q || q >= 2147483648.0 ? INT_MAX
                             : q <= -2147483649.0        ? INT_MIN
                                                         : static_cast<int>(q);
                }
                if (cutoff < step) {
                    for (int a = 0; a < 3; ++a) *pos[a] = hold[3 * i + a], *vel[a] = 0.0;
                    continue;
                }
                capture = cutoff == step;
            }
            for (int a = 0; a < 3; ++a) {
                const double A = amplitude[3 * i + a], fa = f[a];
                // The velocity below is the time derivative of this cosine, so both describe the
                // same instant.
                const double theta = (two_pi * fa) * time + phase[3 * i + a];
                const double p = offset[3 * i + a] + A * std::cos(theta);
                if (capture) hold[3 * i + a] = p;
                *pos[a] = p;
                *vel[a] = ((-A * two_pi) * fa) * std::sin(theta);
            }
        }
    }
    double dt_;
};

// A frame's energies as the Python package's Result.energies() defines
// them, each sum over particles or springs in ascending index.
void frame_energies(const Run& r, const DriverSet& d, int integrator, double* out) {
    const int n = r.n;
    // The leapfrogs' velocities are half a step behind: the second half of
    // the kick brings them to the frame's time.
    const bool level = integrator != 0 && integrator != 1 && integrator != 2;
    Vec a[3] = {r.axes(), r.axes(), r.axes()};
    // own_accel leaves the callback out, so storing energies causes no extra callback evaluation.
    if (level) r.own_accel(r.p, r.v, a);
    const double half = 0.5 * r.dt;
    double kinetic = 0.0, gravity = 0.0, external = 0.0, spring = 0.0;
    for (int i = 0; i < n; ++i) {
        bool driven = false;
        // Driven particles keep their velocity, because DriverSet::apply has already set it for
        // this frame.
        for (int k = 0; k < d.count; ++k) driven = driven || d.node[k] == i;
        double u[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = r.v[k][i];
            if (level && !r.pinned(i) && !driven) {
                const double c = r.use_damping ? r.c[k] : 0.0;
                const double kk = (c * half) / (2 * r.mass[i]);
                // The same formula as kick with half the step, so kk uses `half` where kick uses
                // dt.
                u[k] = r.fixed[3 * i + k] ? 0.0 : ((1 - kk) * u[k] + half * a[k][i]) / (1 + kk);
            }
        }
        kinetic = kinetic + r.mass[i] * (u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        // Uniform fields' potentials at the unwrapped position: x + image * 2 box.
        double x[3];
        for (int k = 0; k < 3; ++k)
            x[k] = r.periodic(k) ? r.p[k][i] + r.image[k][i] * (2.0 * r.box) : r.p[k][i];
        if (r.use_gravity)
            gravity = gravity + r.mass[i] * (x[0] * r.g[0] + x[1] * r.g[1] + x[2] * r.g[2]);
        if (r.extras.loads) {
            const double* F = r.extras.loads + 3 * i;
            external = external + (F[0] * x[0] + F[1] * x[1] + F[2] * x[2]);
        }
    }
    if (r.use_springs)
        for (int s = 0; s < r.n_springs; ++s) {
            const int i = r.springs[2 * s], j = r.springs[2 * s + 1];
            if (i < 0 || i >= n || j < 0 || j >= n) continue;
            double dd[3];
            // Springs use the nearest image, as spring_accel does, and not the unwrapped positions
            // that the uniform fields need.
            for (int k = 0; k < 3; ++k) dd[k] = r.image_of(k, r.p[k][j] - r.p[k][i]);
            const double stretch = std::sqrt(dd[0] * dd[0] + dd[1] * dd[1] + dd[2] * dd[2]) - r.rest[s];
            spring = spring + r.stiffness[s] * stretch * stretch;
        }
    out[VELMARA_RUN_ENERGY_KINETIC] = 0.5 * kinetic;
    out[VELMARA_RUN_ENERGY_SPRING] = 0.5 * spring;
    // Without gravity or loads their terms are +0.0, as the engine's are.
    out[VELMARA_RUN_ENERGY_GRAVITY] = r.use_gravity ? -gravity : 0.0;
    out[VELMARA_RUN_ENERGY_CONTACT] = r.contact_energy(r.p);
    out[VELMARA_RUN_ENERGY_EXTERNAL] = r.extras.loads ? -external : 0.0;
}

}  // namespace

namespace {

int reference_run(const ReferenceExtras& extras, const CallArguments& a) {
    const int n = a.n;
    const double dt = a.dt;
    // Must precede the setup below, where a negative n would become a huge vector size.
    if (n < 0) return VELMARA_NO_STORAGE;
    Run r{n, a.mass, a.fixed, a.n_springs, a.springs, a.stiffness, a.rest_length,
          {a.gx, a.gy, a.gz}, {a.cx, a.cy, a.cz}, a.use_gravity, a.use_springs, a.use_damping, dt,
          {}, {}, extras, 0, a.box, {}};
    for (auto& counts : r.image) counts.assign(static_cast<std::size_t>(n > 0 ? n : 0), 0);
    for (int k = 0; k < 3; ++k) {
        r.p[k].resize(n), r.v[k].resize(n);
        for (int i = 0; i < n; ++i) r.p[k][i] = a.pos0[3 * i + k], r.v[k][i] = a.vel0[3 * i + k];
    }
    const int n_drivers = a.n_drivers;
    DriverSet d{n_drivers, a.driver_node, a.driver_amplitude, a.driver_frequency, a.driver_phase,
                a.driver_offset, a.driver_cycles, a.driver_finite,
                Vec(n_drivers > 0 ? 3 * n_drivers : 0, 0.0), dt};
    auto step = [&] {
        if (n > 0) {
            switch (a.integrator) {
                case 0: r.euler(); break;
                case 1: r.implicit_euler(); break;
                case 2: r.midpoint(); break;
                // Every integrator value other than 0, 1 and 2 lands here, but only 3 gets the
                // opening half_kick.
                default: r.leapfrog(); break;
            }
        }
        r.walls_and_pins(a.pos0, a.box);
    };
    // Comes before the drivers, so the accelerations are those of the given initial positions.
    if (a.integrator == 3 && n > 0) r.half_kick();
    if (n_drivers > 0) d.apply(r, 0.0, 0);
    for (int j = 0; j < a.warmup_steps; ++j) {
        // Warm-up step j already uses time (j + 1) * dt, whereas the callback's time for that step
        // starts at j * dt.
        if (n_drivers > 0) d.apply(r, (j + 1) * dt, j);
        r.step_index = j;
        step();
    }
    const int remaining = a.n_steps - a.warmup_steps;
    if (remaining < 1) return VELMARA_OK;
    // 250 remaining steps give an interval of 2 and reports at 2, 4, ..., 248; below 200 the
    // interval is 1. Step 0 is never reported.
    const int interval = remaining >= 100 ? remaining / 100 : 1;
    int f = 0;
    for (int s = 0; s < remaining; ++s) {
        if (s >= 1 && a.progress && s % interval == 0) a.progress(s, remaining);
        if (n_drivers > 0) d.apply(r, (a.warmup_steps + s) * dt, s);
        // Stored before the step, so frame 0 is the state the warm-up left, with drivers applied.
        // 10 steps with save_every = 4 store s = 0, 4 and 8. save_every must not be zero; once
        // max_frames is reached the run goes on without storing.
        if (s % a.save_every == 0 && f < a.max_frames) {
            for (int i = 0; i < n; ++i) {
                // Widened before multiplying, since frame * n can exceed an int. Frame 2 of 5
                // particles puts particle 3 at 13.
                const long long e = static_cast<long long>(f) * n + i;
                for (int k = 0; k < 3; ++k) a.out[k][e] = r.p[k][i], a.out[3 + k][e] = r.v[k][i];
                for (int k = 0; k < 3; ++k)
                    if (extras.image_out[k]) extras.image_out[k][e] = r.image[k][i];
            }
            if (extras.energies)
                frame_energies(r, d, a.integrator,
                               extras.energies + static_cast<long long>(f) * VELMARA_RUN_ENERGY_TERMS);
            ++f;
        }
        // Unlike the drivers' step, this keeps counting from the warm-up, so the callback's time
        // continues without a jump.
        r.step_index = a.warmup_steps + s;
        step();
    }
    return VELMARA_OK;
}

}  // namespace

// Default extras mean no contacts, loads, callback, periodic axes or energies.
int reference_run_dynamics(const CallArguments& a) { return reference_run({}, a); }

int reference_run_extended(const ReferenceExtras& extras, const CallArguments& a) {
    return reference_run(extras, a);
}

}  // namespace velmara_test
