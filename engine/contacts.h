// Contact between particles (the second call only): the pair formula and
// its potential in one evaluator, and the pass that finds each particle's
// touching neighbours through a cell list and adds their contributions.
//
// Each particle gathers its own sum: the contributions of the particles it
// touches, in ascending index, added to its acceleration after the springs.
// No particle writes another's sum, so a team needs no reduction, and which
// particles touch is decided by the evaluator's test alone: the cells only
// propose candidates (any grid that proposes every touching pair gives the
// same set), so the bits depend neither on the thread count nor on the cell
// size.
#pragma once

#include "step_inputs.h"
#include "storage.h"

#include <cstddef>

namespace velmara {

// One particle as the contact pass reads it: a 64-byte row of the copy the
// pass takes at each evaluation.
struct ContactBody {
    double x, y, z, vx, vy, vz, radius, mass;
};

// The pair formula. For particles i and j: the displacement d = p_i - p_j
// (its nearest image on periodic axes), its length, and the overlap
// ri + rj - |d|; touching when the length is below ri + rj (and not below
// kMinSpringLength, where there is no direction). The force on i is
//     f = stiffness * overlap  [- damping * vn],  vn = ((v_i - v_j) . d) / |d|
// along d / |d|, and its acceleration on axis k is (d_k * (f / |d|)) / m_i.
// Every operand of j's formula for i is the exact negation of i's for j, so
// the two forces are equal and opposite to the bit.
struct ContactEvaluator {
    double stiffness = 0.0;
    double damping = 0.0;
    bool damped = false;  // damping != 0: the velocity term is formed
    Periodic periodic;

    struct Pair {
        double d[3];
        double length;
        double overlap;
    };

    bool touch(const ContactBody& i, const ContactBody& j, Pair& p) const {
        p.d[0] = i.x - j.x;
        p.d[1] = i.y - j.y;
        p.d[2] = i.z - j.z;
        for (int k = 0; k < 3; ++k)
            if ((periodic.axes >> k) & 1)
                p.d[k] = nearest_image(p.d[k], periodic.box, periodic.two_box);
        p.length = __builtin_sqrt(p.d[0] * p.d[0] + p.d[1] * p.d[1] + p.d[2] * p.d[2]);
        const double reach = i.radius + j.radius;
        // False for a NaN length: a particle with a non-finite coordinate
        // touches nothing.
        if (!(p.length < reach) || p.length < kMinSpringLength) return false;
        p.overlap = reach - p.length;
        return true;
    }

    // i's acceleration from a touching pair, added into a[0..2].
    void add_acceleration(const ContactBody& i, const ContactBody& j, const Pair& p,
                          double a[3]) const {
        double f = stiffness * p.overlap;
        if (damped) {
            const double vn = ((i.vx - j.vx) * p.d[0] + (i.vy - j.vy) * p.d[1] +
                               (i.vz - j.vz) * p.d[2]) /
                              p.length;
            f = f - damping * vn;
        }
        const double q = f / p.length;
        for (int k = 0; k < 3; ++k) a[k] = a[k] + (p.d[k] * q) / i.mass;
    }

    // The pair's potential energy, 0.5 * stiffness * overlap^2.
    double energy(const Pair& p) const { return ((0.5 * stiffness) * p.overlap) * p.overlap; }
};

// The contact pass of one call: its storage obtained once (obtain), the
// spring partners it leaves out (exclude), and the phases of one
// evaluation. A team runs the per-thread phases on each thread's particles
// and the serial ones on thread 0 while the others wait, with a barrier
// before the gather (team_stages.h); one thread runs them in a row.
class ContactPass {
public:
    ContactPass() = default;
    ContactPass(const ContactPass&) = delete;
    ContactPass& operator=(const ContactPass&) = delete;

    // False when the storage cannot be obtained.
    [[nodiscard]] bool obtain(int n, int threads, const double* radius, const double* mass,
                              const ContactEvaluator& evaluator, bool exclude_springs,
                              int spring_count);
    // Reads the spring endpoints again: the pairs left out. A no-op unless
    // the pass excludes springs.
    void exclude(const Springs& springs);

    // Phase 1, on thread t's particles: the bounds of their coordinates.
    void bounds(int t, int lo, int count, ConstAxes position);
    // Thread 0 alone: the grid, from every thread's bounds.
    void grid();
    // On thread t's particles: each one's cell.
    void cells(int lo, int count, ConstAxes position);
    // Thread 0 alone: each particle's row in the copy, cell by cell (a
    // counting sort).
    void slots();
    // On thread t's particles: their rows of the copy.
    void copy(int lo, int count, ConstAxes position, ConstAxes velocity);
    // Then, on thread t's particles: each one's contacts, in ascending index
    // of the other particle, added to its acceleration.
    void gather(int lo, int count, Axes accel) const;

    // All of it on one thread.
    void run_serial(ConstAxes position, ConstAxes velocity, Axes accel) {
        bounds(0, 0, n_, position);
        grid();
        cells(0, n_, position);
        slots();
        copy(0, n_, position, velocity);
        gather(0, n_, accel);
    }

    const ContactEvaluator& evaluator() const { return eval_; }

private:
    bool excluded(int i, int j) const;
    int cell_on_axis(int k, double x) const;

    int n_ = 0;
    int threads_ = 1;
    const double* radius_ = nullptr;
    const double* mass_ = nullptr;
    ContactEvaluator eval_;
    double reach_ = 0.0;  // the largest contact distance, twice the largest radius
    int most_cells_ = 1;
    bool exclude_ = false;

    // The grid of this evaluation.
    int nc_[3] = {1, 1, 1};
    double lo_[3] = {0, 0, 0}, width_[3] = {1, 1, 1};
    bool empty_ = true;  // no particle has finite coordinates

    ScopedBlock bounds_block_, cell_block_, slot_block_, start_block_, who_block_, rows_block_,
        partner_start_block_, partner_block_;
    double* bounds_ = nullptr;  // 6 per thread: lower x, y, z, upper x, y, z
    int* cell_ = nullptr;       // n: each particle's cell, -1 for none
    int* slot_ = nullptr;       // n: each particle's row in the copy
    int* start_ = nullptr;      // cells + 1: each cell's first row
    int* who_ = nullptr;        // n: the particle of each row
    ContactBody* rows_ = nullptr;
    int* partner_start_ = nullptr;  // n + 1
    int* partners_ = nullptr;       // 2 per spring, each particle's in ascending order
    int spring_count_ = 0;
};

}  // namespace velmara
