#include "contacts.h"

#include <new>

namespace velmara {

namespace {

std::size_t doubles_for(std::size_t bytes) { return (bytes + sizeof(double) - 1) / sizeof(double); }

template <class T>
T* obtain_array(ScopedBlock& block, std::size_t count) {
    if (!block.obtain(doubles_for((count > 0 ? count : 1) * sizeof(T)))) return nullptr;
    return ::new (static_cast<void*>(block.data())) T[count > 0 ? count : 1];
}

bool finite(double x) { return x - x == 0.0; }

// Cells are a little wider than the largest contact distance, so rounding
// in a cell's index never puts two touching particles two cells apart.
constexpr double kCellSlack = 1.0 + 1e-6;

// Coordinates beyond this many cells from the grid's edge are clamped
// before their cell is formed (their contacts are decided by the pair test).
constexpr double kFarCells = 1e15;

// Up to this many touching neighbours are sorted in place; a particle with
// more takes them by repeated search, in the same order.
constexpr int kHeld = 64;

// Room of each particle's list, and the skin as a share of the largest
// contact distance: at first, and the least and most it adapts to. Builds
// that come within kOften evaluations of each other widen it by half, and
// so do builds within kFairlyOften while the lists hold fewer than
// kShortList entries on average (a wider skin then costs the gather
// little); a list that overflowed, or builds more than kSeldom evaluations
// apart, narrow it.
constexpr int kListRoom = 32;
constexpr double kSkinShare = 0.3, kLeastSkin = 0.1, kMostSkin = 1.0;
constexpr int kOften = 10, kFairlyOften = 50, kSeldom = 200;
constexpr double kShortList = 4.0;

}  // namespace

bool ContactPass::obtain(int n, int threads, const double* radius, const double* mass,
                         const ContactEvaluator& evaluator, bool exclude_springs,
                         int spring_count) {
    n_ = n;
    threads_ = threads;
    radius_ = radius;
    mass_ = mass;
    eval_ = evaluator;
    double largest = 0.0;
    for (int i = 0; i < n; ++i)
        if (radius[i] > largest) largest = radius[i];
    reach_ = largest + largest;
    skin_ = kSkinShare * reach_;
    most_cells_ = n > 1 ? n : 1;
    const std::size_t m = static_cast<std::size_t>(n);
    bounds_ = obtain_array<double>(bounds_block_, 6 * static_cast<std::size_t>(threads));
    flags_ = obtain_array<int>(flag_block_, static_cast<std::size_t>(threads));
    listed_ = obtain_array<long long>(listed_block_, static_cast<std::size_t>(threads));
    cell_ = obtain_array<int>(cell_block_, m);
    start_ = obtain_array<int>(start_block_, static_cast<std::size_t>(most_cells_) + 1);
    who_ = obtain_array<int>(who_block_, m);
    rows_ = obtain_array<ContactBody>(rows_block_, m);
    built_ = obtain_array<double>(built_block_, 3 * m);
    list_ = obtain_array<int>(list_block_, static_cast<std::size_t>(kListRoom) * m);
    list_count_ = obtain_array<int>(count_block_, m);
    if (!bounds_ || !flags_ || !listed_ || !cell_ || !start_ || !who_ || !rows_ || !built_ || !list_ ||
        !list_count_)
        return false;
    for (int t = 0; t < threads; ++t) flags_[t] = 0, listed_[t] = 0;
    exclude_ = exclude_springs && spring_count > 0;
    if (exclude_) {
        spring_count_ = spring_count;
        partner_start_ = obtain_array<int>(partner_start_block_, m + 1);
        partners_ = obtain_array<int>(partner_block_, 2 * static_cast<std::size_t>(spring_count));
        if (!partner_start_ || !partners_) return false;
    }
    return true;
}

void ContactPass::exclude(const Springs& springs) {
    if (!exclude_) return;
    stale_ = true;
    const std::size_t count = static_cast<std::size_t>(spring_count_);
    int* start = partner_start_;
    for (int i = 0; i <= n_; ++i) start[i] = 0;
    // Each endpoint is read once into a checked copy.
    auto pair = [&](std::size_t s, int& a, int& b) {
        a = springs.pairs[2 * s];
        b = springs.pairs[2 * s + 1];
        return is_particle(a, n_) && is_particle(b, n_);
    };
    for (std::size_t s = 0; s < count; ++s) {
        int a, b;
        if (pair(s, a, b)) ++start[a + 1], ++start[b + 1];
    }
    for (int i = 0; i < n_; ++i) start[i + 1] += start[i];
    // Filled through start[i] as a cursor, which then ends at the next
    // particle's first partner: shifted back afterwards.
    for (std::size_t s = 0; s < count; ++s) {
        int a, b;
        if (!pair(s, a, b)) continue;
        partners_[start[a]++] = b;
        partners_[start[b]++] = a;
    }
    for (int i = n_; i > 0; --i) start[i] = start[i - 1];
    start[0] = 0;
    for (int i = 0; i < n_; ++i)
        for (int u = start[i] + 1; u < start[i + 1]; ++u)
            for (int w = u; w > start[i] && partners_[w - 1] > partners_[w]; --w) {
                const int t = partners_[w];
                partners_[w] = partners_[w - 1];
                partners_[w - 1] = t;
            }
}

bool ContactPass::excluded(int i, int j) const {
    if (!exclude_) return false;
    int lo = partner_start_[i], hi = partner_start_[i + 1];
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (partners_[mid] < j) lo = mid + 1;
        else hi = mid;
    }
    return lo < partner_start_[i + 1] && partners_[lo] == j;
}

void ContactPass::prepare(int t, int lo, int count, ConstAxes position, ConstAxes velocity) {
    const double half = 0.5 * skin_;
    const double limit = half * half;
    int moved = 0;
    for (int i = lo; i < lo + count; ++i) {
        rows_[i] = {position.x[i], position.y[i], position.z[i], velocity.x[i],
                    velocity.y[i], velocity.z[i], radius_[i],  mass_[i]};
        if (stale_ || moved) continue;
        double d[3] = {position.x[i] - built_[3 * static_cast<std::size_t>(i)],
                       position.y[i] - built_[3 * static_cast<std::size_t>(i) + 1],
                       position.z[i] - built_[3 * static_cast<std::size_t>(i) + 2]};
        for (int k = 0; k < 3; ++k)
            if ((eval_.periodic.axes >> k) & 1)
                d[k] = nearest_image(d[k], eval_.periodic.box, eval_.periodic.two_box);
        // Not below the limit (NaN included): due.
        if (!(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < limit)) moved = 1;
    }
    // An overflowed list of the last build asks for cells at every evaluation.
    flags_[t] = moved | (flags_[t] & 2);
    if (t == 0) ++since_build_;
}

bool ContactPass::build_due() const {
    if (stale_) return true;
    for (int t = 0; t < threads_; ++t)
        if (flags_[t] != 0) return true;
    return false;
}

void ContactPass::bounds(int t, int lo, int count) {
    double* b = bounds_ + 6 * static_cast<std::size_t>(t);
    for (int k = 0; k < 3; ++k) b[k] = 1.0, b[3 + k] = 0.0;  // empty: lower above upper
    bool any = false;
    for (int i = lo; i < lo + count; ++i) {
        const double c[3] = {rows_[i].x, rows_[i].y, rows_[i].z};
        if (!finite(c[0]) || !finite(c[1]) || !finite(c[2])) continue;
        for (int k = 0; k < 3; ++k) {
            if (!any || c[k] < b[k]) b[k] = c[k];
            if (!any || c[k] > b[3 + k]) b[3 + k] = c[k];
        }
        any = true;
    }
}

int ContactPass::cell_on_axis(int k, double x) const {
    double u = (x - lo_[k]) / width_[k];
    if (u > kFarCells) u = kFarCells;
    if (u < -kFarCells) u = -kFarCells;
    double c = __builtin_floor(u);
    const double cells = static_cast<double>(nc_[k]);
    if ((eval_.periodic.axes >> k) & 1) {
        c = c - cells * __builtin_floor(c / cells);
        if (c >= cells) c = 0.0;  // c / cells rounded up to a whole number
    } else {
        if (c < 0.0) c = 0.0;
        if (c > cells - 1.0) c = cells - 1.0;
    }
    return static_cast<int>(c);
}

void ContactPass::grid() {
    bool overflowed = false;
    double listed = 0.0;
    for (int t = 0; t < threads_; ++t) {
        overflowed = overflowed || (flags_[t] & 2) != 0;
        listed += static_cast<double>(listed_[t]);
    }
    const bool short_lists = listed < kShortList * static_cast<double>(n_);
    if (overflowed || since_build_ > kSeldom) skin_ = 0.7 * skin_;
    else if (since_build_ < kOften || (since_build_ < kFairlyOften && short_lists))
        skin_ = 1.5 * skin_;
    if (skin_ < kLeastSkin * reach_) skin_ = kLeastSkin * reach_;
    if (skin_ > kMostSkin * reach_) skin_ = kMostSkin * reach_;
    since_build_ = 0;
    double lower[3] = {0, 0, 0}, upper[3] = {0, 0, 0};
    bool any = false;
    for (int t = 0; t < threads_; ++t) {
        const double* b = bounds_ + 6 * static_cast<std::size_t>(t);
        if (b[0] > b[3]) continue;
        for (int k = 0; k < 3; ++k) {
            if (!any || b[k] < lower[k]) lower[k] = b[k];
            if (!any || b[3 + k] > upper[k]) upper[k] = b[3 + k];
        }
        any = true;
    }
    empty_ = !any || !(reach_ > 0.0);  // radii all 0: nothing touches
    if (empty_) return;
    const double least = (reach_ + skin_) * kCellSlack;
    for (int k = 0; k < 3; ++k) {
        if ((eval_.periodic.axes >> k) & 1) lower[k] = -eval_.periodic.box, upper[k] = eval_.periodic.box;
        const double extent = upper[k] - lower[k];
        const double fit = extent / least;
        nc_[k] = fit >= 1.0 ? (fit < 1e6 ? static_cast<int>(fit) : 1000000) : 1;
        lo_[k] = lower[k];
    }
    // At most one cell per particle: the largest counts halve until they fit.
    while (static_cast<long long>(nc_[0]) * nc_[1] * nc_[2] > most_cells_) {
        int k = nc_[1] > nc_[0] ? 1 : 0;
        if (nc_[2] > nc_[k]) k = 2;
        nc_[k] = (nc_[k] + 1) / 2;
    }
    // A periodic axis's cells tile its period exactly.
    for (int k = 0; k < 3; ++k) {
        const bool periodic = ((eval_.periodic.axes >> k) & 1) != 0;
        const double extent = periodic ? eval_.periodic.two_box : upper[k] - lower[k];
        const double w = extent / static_cast<double>(nc_[k]);
        width_[k] = periodic || w > least ? w : least;
    }
}

void ContactPass::cells(int lo, int count) {
    if (empty_) return;
    for (int i = lo; i < lo + count; ++i) {
        const double x = rows_[i].x, y = rows_[i].y, z = rows_[i].z;
        if (!finite(x) || !finite(y) || !finite(z)) {
            cell_[i] = -1;
            continue;
        }
        cell_[i] = cell_on_axis(0, x) +
                   nc_[0] * (cell_on_axis(1, y) + nc_[1] * cell_on_axis(2, z));
    }
}

void ContactPass::slots() {
    stale_ = false;  // every thread has read it: the build is under way
    if (empty_) return;
    const int cells = nc_[0] * nc_[1] * nc_[2];
    for (int c = 0; c <= cells; ++c) start_[c] = 0;
    for (int i = 0; i < n_; ++i)
        if (cell_[i] >= 0) ++start_[cell_[i] + 1];
    for (int c = 0; c < cells; ++c) start_[c + 1] += start_[c];
    for (int i = 0; i < n_; ++i)
        if (cell_[i] >= 0) who_[start_[cell_[i]]++] = i;
    for (int c = cells; c > 0; --c) start_[c] = start_[c - 1];
    start_[0] = 0;
}

template <class Visit>
void ContactPass::each_candidate(int i, Visit&& visit) const {
    const int cell = cell_[i];
    if (cell < 0) return;
    const int at[3] = {cell % nc_[0], (cell / nc_[0]) % nc_[1], cell / (nc_[0] * nc_[1])};
    // The neighbouring cells on each axis, each once.
    int near[3][3], near_count[3];
    for (int k = 0; k < 3; ++k) {
        const int c = at[k], m = nc_[k];
        const bool periodic = ((eval_.periodic.axes >> k) & 1) != 0;
        int q = 0;
        if (periodic && m >= 3) {
            near[k][q++] = c == 0 ? m - 1 : c - 1;
            near[k][q++] = c;
            near[k][q++] = c == m - 1 ? 0 : c + 1;
        } else if (periodic) {
            for (int u = 0; u < m; ++u) near[k][q++] = u;
        } else {
            for (int u = c > 0 ? c - 1 : 0; u <= c + 1 && u < m; ++u) near[k][q++] = u;
        }
        near_count[k] = q;
    }
    // Along x the cells of a row are consecutive where x does not wrap: one
    // run of entries.
    const bool x_run = !(eval_.periodic.axes & 1) || nc_[0] < 3 ||
                       (at[0] > 0 && at[0] < nc_[0] - 1);
    for (int a = 0; a < near_count[2]; ++a)
        for (int b = 0; b < near_count[1]; ++b) {
            const int row = nc_[0] * (near[1][b] + nc_[1] * near[2][a]);
            if (x_run) {
                const int first = row + near[0][0], last = row + near[0][near_count[0] - 1];
                for (int s = start_[first]; s < start_[last + 1]; ++s)
                    if (who_[s] != i) visit(who_[s]);
            } else {
                for (int c = 0; c < near_count[0]; ++c)
                    for (int s = start_[row + near[0][c]]; s < start_[row + near[0][c] + 1]; ++s)
                        if (who_[s] != i) visit(who_[s]);
            }
        }
}

void ContactPass::lists(int t, int lo, int count) {
    int overflow = 0;
    long long listed = 0;
    for (int i = lo; i < lo + count; ++i) {
        built_[3 * static_cast<std::size_t>(i)] = rows_[i].x;
        built_[3 * static_cast<std::size_t>(i) + 1] = rows_[i].y;
        built_[3 * static_cast<std::size_t>(i) + 2] = rows_[i].z;
        if (empty_ || cell_[i] < 0) {
            list_count_[i] = 0;
            continue;
        }
        int* list = list_ + static_cast<std::size_t>(kListRoom) * static_cast<std::size_t>(i);
        int c = 0;
        const ContactBody& me = rows_[i];
        each_candidate(i, [&](int j) {
            const ContactBody& other = rows_[j];
            double d[3] = {me.x - other.x, me.y - other.y, me.z - other.z};
            for (int k = 0; k < 3; ++k)
                if ((eval_.periodic.axes >> k) & 1)
                    d[k] = nearest_image(d[k], eval_.periodic.box, eval_.periodic.two_box);
            const double within = (me.radius + other.radius + skin_) * kCellSlack;
            // Not beyond (NaN included): listed; the evaluator decides.
            if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > within * within) return;
            if (excluded(i, j)) return;
            if (c < kListRoom) list[c] = j;
            ++c;
        });
        if (c > kListRoom) {
            list_count_[i] = -1;
            overflow = 2;
            continue;
        }
        for (int u = 1; u < c; ++u)
            for (int w = u; w > 0 && list[w - 1] > list[w]; --w) {
                const int s = list[w];
                list[w] = list[w - 1];
                list[w - 1] = s;
            }
        list_count_[i] = c;
        listed += c;
    }
    flags_[t] = overflow;
    listed_[t] = listed;
}

// visit(j, pair) for each particle j that i touches, in ascending j: from its
// list, or, where the list overflowed, from the cells, sorted when few,
// else taken one after another.
template <class Visit>
void ContactPass::each_touching(int i, Visit&& visit) const {
    const int c = list_count_[i];
    if (c == 0) return;
    const ContactBody& me = rows_[i];
    ContactEvaluator::Pair pair;
    if (c > 0) {
        const int* list = list_ + static_cast<std::size_t>(kListRoom) * static_cast<std::size_t>(i);
        for (int u = 0; u < c; ++u)
            if (eval_.touch(me, rows_[list[u]], pair)) visit(list[u], pair);
        return;
    }
    int held[kHeld];
    int touching = 0;
    each_candidate(i, [&](int j) {
        if (!eval_.touch(me, rows_[j], pair) || excluded(i, j)) return;
        if (touching < kHeld) held[touching] = j;
        ++touching;
    });
    if (touching <= kHeld) {
        for (int u = 1; u < touching; ++u)
            for (int w = u; w > 0 && held[w - 1] > held[w]; --w) {
                const int s = held[w];
                held[w] = held[w - 1];
                held[w - 1] = s;
            }
        for (int u = 0; u < touching; ++u) {
            eval_.touch(me, rows_[held[u]], pair);
            visit(held[u], pair);
        }
        return;
    }
    for (int last = -1;;) {
        int next = n_;
        each_candidate(i, [&](int j) {
            if (j <= last || j >= next) return;
            if (eval_.touch(me, rows_[j], pair) && !excluded(i, j)) next = j;
        });
        if (next == n_) break;
        eval_.touch(me, rows_[next], pair);
        visit(next, pair);
        last = next;
    }
}

void ContactPass::gather(int lo, int count, Axes accel) const {
    for (int i = lo; i < lo + count; ++i) {
        if (list_count_[i] == 0) continue;
        double a[3] = {accel.x[i], accel.y[i], accel.z[i]};
        bool any = false;
        each_touching(i, [&](int j, const ContactEvaluator::Pair& pair) {
            eval_.add_acceleration(rows_[i], rows_[j], pair, a);
            any = true;
        });
        if (any) accel.x[i] = a[0], accel.y[i] = a[1], accel.z[i] = a[2];
    }
}

void ContactPass::evaluate_alone(ConstAxes position, ConstAxes velocity) {
    for (int t = 0; t < threads_; ++t) prepare(t, t == 0 ? 0 : n_, t == 0 ? n_ : 0, position, velocity);
    if (build_due()) {
        for (int t = 0; t < threads_; ++t) bounds(t, t == 0 ? 0 : n_, t == 0 ? n_ : 0);
        grid();
        cells(0, n_);
        slots();
        for (int t = 0; t < threads_; ++t) lists(t, t == 0 ? 0 : n_, t == 0 ? n_ : 0);
    }
}

void ContactPass::run_serial(ConstAxes position, ConstAxes velocity, Axes accel) {
    evaluate_alone(position, velocity);
    gather(0, n_, accel);
}

double ContactPass::energy(ConstAxes position, ConstAxes velocity) {
    evaluate_alone(position, velocity);
    double sum = 0.0;
    for (int i = 0; i < n_; ++i)
        each_touching(i, [&](int j, const ContactEvaluator::Pair& pair) {
            if (j > i) sum = sum + eval_.energy(pair);
        });
    return sum;
}

}  // namespace velmara
