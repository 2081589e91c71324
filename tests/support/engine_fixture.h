// A small system for the engine's internal operations, run on every vector
// path this CPU can take (and, for the force evaluation, with and without
// the spring pass's room): every run must give the same bits, and the
// result is kept for the test to check.
#pragma once

#include "bit_exact.h"

#include <forces.h>
#include <integrators.h>
#include <kernel_table.h>
#include <walls_and_pins.h>

#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace velmara_unit {

// The kernels of every path this CPU runs, narrowest first.
std::vector<const velmara::Kernels*> runnable_paths();
// The name tests/support/vector_paths.h gives a path.
const char* path_name(velmara::VectorPath path);

struct System {
    std::vector<double> x, y, z, vx, vy, vz, mass, pos0;
    std::vector<int> fixed, springs;  // springs: pairs of endpoints
    std::vector<double> stiffness, rest;
    double gx = 0, gy = 0, gz = 0, cx = 0, cy = 0, cz = 0, dt = 0.1;
    double box = std::numeric_limits<double>::infinity();
    int use_gravity = 0, use_springs = 0, use_damping = 0;
    std::optional<int> n_springs;  // unset: every spring added

    int n() const { return static_cast<int>(x.size()); }
    // Appends a particle; pos0, the anchor of its pinned axes, is where it starts.
    int add(double px, double py, double pz, double ux = 0, double uy = 0, double uz = 0,
            double m = 1.0, int fx = 0, int fy = 0, int fz = 0);
    int add(std::array<double, 6> s, double m = 1, std::array<int, 3> pins = {0, 0, 0}) {
        return add(s[0], s[1], s[2], s[3], s[4], s[5], m, pins[0], pins[1], pins[2]);
    }
    void spring(int a, int b, double k, double r);  // and switches springs on
    // x, y, z, vx, vy, vz for a = 0 .. 5.
    const std::vector<double>& axis(int a) const;

    velmara::StepInputs inputs(const velmara::Kernels& kernels, double* room) const;
    velmara::Boundary boundary() const { return {pos0.data(), box}; }

    // One step (or the half-kick), which ends with the walls at `box` and
    // the pins, as in a run; returns what the step returned.
    bool step(velmara::StepFunction f);
    // The wall and pin pass on its own (walls_and_pins.h).
    void walls();

    struct Accel {
        std::vector<double> a[3];
        double ax(int i) const { return a[0][i]; }
        double ay(int i) const { return a[1][i]; }
        double az(int i) const { return a[2][i]; }
    };
    // One force evaluation at the current positions. Its outputs start as
    // garbage with a guard element on each side that must survive, and its
    // inputs are sized exactly, so a stray write shows here and a stray read
    // under AddressSanitizer.
    Accel evaluate() const;

    void expect_state(int i, std::array<double, 6> s) const;
};

}  // namespace velmara_unit
