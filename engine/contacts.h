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
// A squared length above reach^2 times this has a length above reach,
// however the squares were rounded.
inline constexpr double kReachSlack = 1.0 + 1e-12;

struct ContactEvaluator {
    double stiffness = 0.0;
    double damping = 0.0;
    bool damped = false;  // damping != 0: the velocity term is formed
    Periodic periodic;

    struct Pair {
        double d[3] = {0.0, 0.0, 0.0};
        double length = 0.0;
        double overlap = 0.0;
    };

    bool touch(const ContactBody& i, const ContactBody& j, Pair& p) const {
        p.d[0] = i.x - j.x;
        p.d[1] = i.y - j.y;
        p.d[2] = i.z - j.z;
        for (int k = 0; k < 3; ++k)
            if ((periodic.axes >> k) & 1)
                p.d[k] = nearest_image(p.d[k], periodic.box, periodic.two_box);
        const double squared = p.d[0] * p.d[0] + p.d[1] * p.d[1] + p.d[2] * p.d[2];
        const double reach = i.radius + j.radius;
        // Well beyond reach (a margin far above rounding): the length, a
        // correctly rounded square root, is then above reach too.
        if (squared > (reach * reach) * kReachSlack) return false;
        p.length = __builtin_sqrt(squared);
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

// The contact pass of one call. Each particle keeps a list of the particles
// within its contact distance plus a skin, in ascending index, found through
// a cell grid; the list is built again at the first evaluation after any
// particle has moved half the skin since the last build (or the spring
// partners changed), so between builds every particle that can touch is in
// it. Which particles touch is still decided at every evaluation by the
// evaluator's test, so the builds' timing changes no bit. A particle whose
// list would overflow its room takes its candidates from the cells instead,
// which are then built afresh at every evaluation.
//
// One evaluation, on each thread's particles unless marked serial:
//   prepare:   the rows of the copy (position, velocity, radius, mass), and
//              whether any particle moved half the skin;
//   -- barrier --
//   if a build is due: bounds; grid (serial); cells; slots (serial); lists;
//   gather:    each particle's contacts from its list, in ascending index.
// The gather reads other particles only in the copy, which no thread writes
// again before every thread has passed the next evaluation's first barrier.
class ContactPass {
public:
    ContactPass() = default;
    ContactPass(const ContactPass&) = delete;
    ContactPass& operator=(const ContactPass&) = delete;

    // False when the storage cannot be obtained.
    [[nodiscard]] bool obtain(int n, int threads, const double* radius, const double* mass,
                              const ContactEvaluator& evaluator, bool exclude_springs,
                              int spring_count);
    // Reads the spring endpoints again: the pairs left out (the lists are
    // then built again). A no-op unless the pass excludes springs.
    void exclude(const Springs& springs);

    void prepare(int t, int lo, int count, ConstAxes position, ConstAxes velocity);
    // After the barrier that follows prepare: the same answer on every thread.
    bool build_due() const;
    void bounds(int t, int lo, int count);
    void grid();
    void cells(int lo, int count);
    void slots();
    void lists(int t, int lo, int count);
    void gather(int lo, int count, Axes accel) const;

    // All of it on one thread, while no other thread uses the pass (the
    // other threads' blocks are taken as empty): the contacts added into
    // accel; or the contacts' potential energy, each touching pair i < j
    // once, i ascending, then j ascending.
    void run_serial(ConstAxes position, ConstAxes velocity, Axes accel);
    double energy(ConstAxes position, ConstAxes velocity);

    const ContactEvaluator& evaluator() const { return eval_; }

private:
    bool excluded(int i, int j) const;
    int cell_on_axis(int k, double x) const;
    void evaluate_alone(ConstAxes position, ConstAxes velocity);
    template <class Visit>
    void each_candidate(int i, Visit&& visit) const;
    template <class Visit>
    void each_touching(int i, Visit&& visit) const;

    int n_ = 0;
    int threads_ = 1;
    const double* radius_ = nullptr;
    const double* mass_ = nullptr;
    ContactEvaluator eval_;
    double reach_ = 0.0;  // the largest contact distance, twice the largest radius
    double skin_ = 0.0;
    int most_cells_ = 1;
    bool exclude_ = false;
    bool stale_ = true;  // the lists must be built at the next evaluation
    int since_build_ = 10;  // evaluations since the last build (thread 0's count); kOften at first

    // The grid of the last build.
    int nc_[3] = {1, 1, 1};
    double lo_[3] = {0, 0, 0}, width_[3] = {1, 1, 1};
    bool empty_ = true;  // no particle has finite coordinates

    ScopedBlock bounds_block_, flag_block_, listed_block_, cell_block_, start_block_, who_block_, rows_block_,
        built_block_, list_block_, count_block_, partner_start_block_, partner_block_;
    double* bounds_ = nullptr;  // 6 per thread: lower x, y, z, upper x, y, z
    int* flags_ = nullptr;      // per thread: 1 moved half the skin, 2 a list overflowed
    long long* listed_ = nullptr;  // per thread: entries its lists held at the last build
    int* cell_ = nullptr;       // n: each particle's cell, -1 for none
    int* start_ = nullptr;      // cells + 1: each cell's first entry in who_
    int* who_ = nullptr;        // n: the particles, cell by cell
    ContactBody* rows_ = nullptr;  // n: the copy, by particle
    double* built_ = nullptr;   // 3 n: the positions at the last build
    int* list_ = nullptr;       // kListRoom per particle
    int* list_count_ = nullptr; // n: entries of each list, -1 when it overflowed
    int* partner_start_ = nullptr;  // n + 1
    int* partners_ = nullptr;       // 2 per spring, each particle's in ascending order
    int spring_count_ = 0;
};

}  // namespace velmara
