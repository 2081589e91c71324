#include "reference_engine.h"

#include <climits>
#include <cmath>
#include <vector>

namespace velmara_test {

namespace {

using Vec = std::vector<double>;

struct Run {
    int n;
    const double* mass;
    const int* fixed;
    int n_springs;
    const int* springs;
    const double* stiffness;
    const double* rest;
    double gx, gy, gz, cx, cy, cz;
    int use_gravity, use_springs, use_damping;
    double dt;
    Vec x, y, z, vx, vy, vz;

    bool pinned(int i) const { return fixed[3 * i] && fixed[3 * i + 1] && fixed[3 * i + 2]; }

    void accel(const Vec& px, const Vec& py, const Vec& pz, Vec& ax, Vec& ay, Vec& az) const {
        for (int i = 0; i < n; ++i) {
            ax[i] = use_gravity ? gx : 0.0;
            ay[i] = use_gravity ? gy : 0.0;
            az[i] = use_gravity ? gz : 0.0;
        }
        if (!use_springs) return;
        for (int s = 0; s < n_springs; ++s) {
            const int a = springs[2 * s], b = springs[2 * s + 1];
            if (a < 0 || a >= n || b < 0 || b >= n) continue;
            const double dx = px[b] - px[a], dy = py[b] - py[a], dz = pz[b] - pz[a];
            const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (len < 1e-12) continue;
            const double f = ((len - rest[s]) * stiffness[s]) / len;
            const double fx = dx * f, fy = dy * f, fz = dz * f;
            ax[a] = ax[a] + fx / mass[a];
            ay[a] = ay[a] + fy / mass[a];
            az[a] = az[a] + fz / mass[a];
            ax[b] = ax[b] - fx / mass[b];
            ay[b] = ay[b] - fy / mass[b];
            az[b] = az[b] - fz / mass[b];
        }
    }

    void damp(const Vec& ux, const Vec& uy, const Vec& uz, Vec& ax, Vec& ay, Vec& az) const {
        if (!use_damping) return;
        for (int i = 0; i < n; ++i) {
            ax[i] = ax[i] - (cx * ux[i]) / mass[i];
            ay[i] = ay[i] - (cy * uy[i]) / mass[i];
            az[i] = az[i] - (cz * uz[i]) / mass[i];
        }
    }

    void euler() {
        Vec ax(n), ay(n), az(n);
        accel(x, y, z, ax, ay, az);
        damp(vx, vy, vz, ax, ay, az);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            x[i] = x[i] + dt * vx[i];
            y[i] = y[i] + dt * vy[i];
            z[i] = z[i] + dt * vz[i];
            vx[i] = vx[i] + dt * ax[i];
            vy[i] = vy[i] + dt * ay[i];
            vz[i] = vz[i] + dt * az[i];
        }
    }

    void implicit_euler() {
        Vec px(n), py(n), pz(n), ax(n), ay(n), az(n);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) {
                px[i] = py[i] = pz[i] = 0.0;
                continue;
            }
            px[i] = (vx[i] + dt * gx) / (1.0 + (cx / mass[i]) * dt);
            py[i] = (vy[i] + dt * gy) / (1.0 + (cy / mass[i]) * dt);
            pz[i] = (vz[i] + dt * gz) / (1.0 + (cz / mass[i]) * dt);
        }
        accel(x, y, z, ax, ay, az);
        damp(px, py, pz, ax, ay, az);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            vx[i] = vx[i] + dt * ax[i];
            vy[i] = vy[i] + dt * ay[i];
            vz[i] = vz[i] + dt * az[i];
            x[i] = x[i] + dt * vx[i];
            y[i] = y[i] + dt * vy[i];
            z[i] = z[i] + dt * vz[i];
        }
    }

    void midpoint() {
        Vec a1x(n), a1y(n), a1z(n), mx(n), my(n), mz(n), mvx(n), mvy(n), mvz(n);
        accel(x, y, z, a1x, a1y, a1z);
        damp(vx, vy, vz, a1x, a1y, a1z);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) {
                mx[i] = x[i], my[i] = y[i], mz[i] = z[i];
                mvx[i] = mvy[i] = mvz[i] = 0.0;
                continue;
            }
            mx[i] = x[i] + (0.5 * vx[i]) * dt;
            my[i] = y[i] + (0.5 * vy[i]) * dt;
            mz[i] = z[i] + (0.5 * vz[i]) * dt;
            mvx[i] = vx[i] + (0.5 * a1x[i]) * dt;
            mvy[i] = vy[i] + (0.5 * a1y[i]) * dt;
            mvz[i] = vz[i] + (0.5 * a1z[i]) * dt;
            x[i] = x[i] + dt * mvx[i];
            y[i] = y[i] + dt * mvy[i];
            z[i] = z[i] + dt * mvz[i];
        }
        Vec a2x(n), a2y(n), a2z(n);
        accel(mx, my, mz, a2x, a2y, a2z);
        damp(mvx, mvy, mvz, a2x, a2y, a2z);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            vx[i] = vx[i] + dt * a2x[i];
            vy[i] = vy[i] + dt * a2y[i];
            vz[i] = vz[i] + dt * a2z[i];
        }
    }

    static double kick(double v, double a, double c, double m, double dt) {
        const double k = (c * dt) / (2 * m);
        return ((1 - k) * v + dt * a) / (1 + k);
    }

    void leapfrog() {
        Vec ax(n), ay(n), az(n);
        accel(x, y, z, ax, ay, az);
        const bool damped = use_damping && (cx != 0.0 || cy != 0.0 || cz != 0.0);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            if (damped) {
                vx[i] = kick(vx[i], ax[i], cx, mass[i], dt);
                vy[i] = kick(vy[i], ay[i], cy, mass[i], dt);
                vz[i] = kick(vz[i], az[i], cz, mass[i], dt);
            } else {
                vx[i] = vx[i] + dt * ax[i];
                vy[i] = vy[i] + dt * ay[i];
                vz[i] = vz[i] + dt * az[i];
            }
            x[i] = x[i] + dt * vx[i];
            y[i] = y[i] + dt * vy[i];
            z[i] = z[i] + dt * vz[i];
        }
    }

    void half_kick() {
        Vec ax(n), ay(n), az(n);
        accel(x, y, z, ax, ay, az);
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            vx[i] = vx[i] - (0.5 * ax[i]) * dt;
            vy[i] = vy[i] - (0.5 * ay[i]) * dt;
            vz[i] = vz[i] - (0.5 * az[i]) * dt;
        }
    }

    void walls_and_pins(const double* pos0, double box) {
        auto wall = [box](double& p, double& v) {
            if (p > box) p = box, v = std::copysign(v, -1.0);
            if (p < -box) p = -box, v = std::copysign(v, 1.0);
        };
        for (int i = 0; i < n; ++i) {
            if (pinned(i)) continue;
            wall(x[i], vx[i]);
            wall(y[i], vy[i]);
            wall(z[i], vz[i]);
        }
        for (int i = 0; i < n; ++i) {
            if (fixed[3 * i]) x[i] = pos0[3 * i], vx[i] = 0.0;
            if (fixed[3 * i + 1]) y[i] = pos0[3 * i + 1], vy[i] = 0.0;
            if (fixed[3 * i + 2]) z[i] = pos0[3 * i + 2], vz[i] = 0.0;
        }
    }
};

struct DriverSet {
    int count;
    const int* node;
    const double *amplitude, *frequency, *phase, *offset, *cycles;
    const int* finite;
    Vec hold;

    void apply(Run& r, double time, int step) {
        const double two_pi = 6.283185307179586;
        for (int i = 0; i < count; ++i) {
            const int k = node[i];
            if (k < 0 || k >= r.n) continue;
            double* pos[3] = {&r.x[k], &r.y[k], &r.z[k]};
            double* vel[3] = {&r.vx[k], &r.vy[k], &r.vz[k]};
            const double* f = frequency + 3 * i;
            bool capture = false;
            if (finite[i]) {
                double fastest = std::fabs(f[0]) > std::fabs(f[1]) ? std::fabs(f[0]) : std::fabs(f[1]);
                if (std::fabs(f[2]) > fastest) fastest = std::fabs(f[2]);
                int cutoff = 0;
                if (fastest > 1e-12) {
                    const double q = (cycles[i] / fastest) / dt_;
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

}  // namespace

int reference_run_dynamics(
    int n, const double* pos0, const double* vel0, const double* mass, const int* fixed,
    int n_springs, const int* springs, const double* stiffness, const double* rest_length,
    double box, double dt, int n_steps, int save_every, int warmup_steps, int integrator,
    double gx, double gy, double gz, double cx, double cy, double cz, int use_gravity,
    int use_springs, int use_damping, int, int n_drivers, const int* driver_node,
    const double* driver_amplitude, const double* driver_frequency, const double* driver_phase,
    const double* driver_offset, const double* driver_cycles, const int* driver_finite,
    int max_frames, double* out_x, double* out_y, double* out_z, double* out_vx,
    double* out_vy, double* out_vz, ProgressCallback progress) {
    if (n < 0) return VELMARA_NO_STORAGE;
    Run r{n, mass, fixed, n_springs, springs, stiffness, rest_length, gx, gy, gz, cx, cy, cz,
          use_gravity, use_springs, use_damping, dt, Vec(n), Vec(n), Vec(n), Vec(n), Vec(n), Vec(n)};
    for (int i = 0; i < n; ++i) {
        r.x[i] = pos0[3 * i], r.y[i] = pos0[3 * i + 1], r.z[i] = pos0[3 * i + 2];
        r.vx[i] = vel0[3 * i], r.vy[i] = vel0[3 * i + 1], r.vz[i] = vel0[3 * i + 2];
    }
    DriverSet d{n_drivers, driver_node, driver_amplitude, driver_frequency, driver_phase,
                driver_offset, driver_cycles, driver_finite,
                Vec(n_drivers > 0 ? 3 * n_drivers : 0, 0.0), dt};
    auto step = [&] {
        if (n > 0) {
            switch (integrator) {
                case 0: r.euler(); break;
                case 1: r.implicit_euler(); break;
                case 2: r.midpoint(); break;
                default: r.leapfrog(); break;
            }
        }
        r.walls_and_pins(pos0, box);
    };
    if (integrator == 3 && n > 0) r.half_kick();
    if (n_drivers > 0) d.apply(r, 0.0, 0);
    for (int j = 0; j < warmup_steps; ++j) {
        if (n_drivers > 0) d.apply(r, (j + 1) * dt, j);
        step();
    }
    const int remaining = n_steps - warmup_steps;
    if (remaining < 1) return VELMARA_OK;
    const int interval = remaining >= 100 ? remaining / 100 : 1;
    int f = 0;
    for (int s = 0; s < remaining; ++s) {
        if (s >= 1 && progress && s % interval == 0) progress(s, remaining);
        if (n_drivers > 0) d.apply(r, (warmup_steps + s) * dt, s);
        if (s % save_every == 0 && f < max_frames) {
            for (int i = 0; i < n; ++i) {
                const long long e = static_cast<long long>(f) * n + i;
                out_x[e] = r.x[i], out_y[e] = r.y[i], out_z[e] = r.z[i];
                out_vx[e] = r.vx[i], out_vy[e] = r.vy[i], out_vz[e] = r.vz[i];
            }
            ++f;
        }
        step();
    }
    return VELMARA_OK;
}

}  // namespace velmara_test
