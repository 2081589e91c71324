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
    most_cells_ = n > 1 ? n : 1;
    const std::size_t m = static_cast<std::size_t>(n);
    bounds_ = obtain_array<double>(bounds_block_, 6 * static_cast<std::size_t>(threads));
    cell_ = obtain_array<int>(cell_block_, m);
    slot_ = obtain_array<int>(slot_block_, m);
    start_ = obtain_array<int>(start_block_, static_cast<std::size_t>(most_cells_) + 1);
    who_ = obtain_array<int>(who_block_, m);
    rows_ = obtain_array<ContactBody>(rows_block_, m);
    if (!bounds_ || !cell_ || !slot_ || !start_ || !who_ || !rows_) return false;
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

void ContactPass::bounds(int t, int lo, int count, ConstAxes position) {
    double* b = bounds_ + 6 * static_cast<std::size_t>(t);
    const double* axis[3] = {position.x, position.y, position.z};
    for (int k = 0; k < 3; ++k) b[k] = 1.0, b[3 + k] = 0.0;  // empty: lower above upper
    bool any = false;
    for (int i = lo; i < lo + count; ++i) {
        const double x = axis[0][i], y = axis[1][i], z = axis[2][i];
        if (!finite(x) || !finite(y) || !finite(z)) continue;
        const double c[3] = {x, y, z};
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
    const double least = reach_ * kCellSlack;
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

void ContactPass::cells(int lo, int count, ConstAxes position) {
    if (empty_) return;
    for (int i = lo; i < lo + count; ++i) {
        const double x = position.x[i], y = position.y[i], z = position.z[i];
        if (!finite(x) || !finite(y) || !finite(z)) {
            cell_[i] = -1;
            continue;
        }
        cell_[i] = cell_on_axis(0, x) +
                   nc_[0] * (cell_on_axis(1, y) + nc_[1] * cell_on_axis(2, z));
    }
}

void ContactPass::slots() {
    if (empty_) return;
    const int cells = nc_[0] * nc_[1] * nc_[2];
    for (int c = 0; c <= cells; ++c) start_[c] = 0;
    for (int i = 0; i < n_; ++i)
        if (cell_[i] >= 0) ++start_[cell_[i] + 1];
    for (int c = 0; c < cells; ++c) start_[c + 1] += start_[c];
    for (int i = 0; i < n_; ++i)
        if (cell_[i] >= 0) slot_[i] = start_[cell_[i]]++;
    for (int c = cells; c > 0; --c) start_[c] = start_[c - 1];
    start_[0] = 0;
}

void ContactPass::copy(int lo, int count, ConstAxes position, ConstAxes velocity) {
    if (empty_) return;
    for (int i = lo; i < lo + count; ++i) {
        if (cell_[i] < 0) continue;
        const int s = slot_[i];
        rows_[s] = {position.x[i], position.y[i], position.z[i], velocity.x[i],
                    velocity.y[i], velocity.z[i], radius_[i],  mass_[i]};
        who_[s] = i;
    }
}

void ContactPass::gather(int lo, int count, Axes accel) const {
    if (empty_) return;
    const bool periodic[3] = {(eval_.periodic.axes & 1) != 0, (eval_.periodic.axes & 2) != 0,
                              (eval_.periodic.axes & 4) != 0};
    for (int i = lo; i < lo + count; ++i) {
        const int cell = cell_[i];
        if (cell < 0) continue;
        const ContactBody& me = rows_[slot_[i]];
        const int at[3] = {cell % nc_[0], (cell / nc_[0]) % nc_[1], cell / (nc_[0] * nc_[1])};
        // The neighbouring cells on each axis, each once.
        int near[3][3], near_count[3];
        for (int k = 0; k < 3; ++k) {
            const int c = at[k], m = nc_[k];
            int q = 0;
            if (periodic[k] && m >= 3) {
                near[k][q++] = c == 0 ? m - 1 : c - 1;
                near[k][q++] = c;
                near[k][q++] = c == m - 1 ? 0 : c + 1;
            } else if (periodic[k]) {
                for (int u = 0; u < m; ++u) near[k][q++] = u;
            } else {
                for (int u = c > 0 ? c - 1 : 0; u <= c + 1 && u < m; ++u) near[k][q++] = u;
            }
            near_count[k] = q;
        }
        // The touching neighbours: held and sorted by index when few.
        int held[kHeld], held_rows[kHeld];
        int count_touching = 0;
        auto each_candidate = [&](auto&& visit) {
            for (int a = 0; a < near_count[2]; ++a)
                for (int b = 0; b < near_count[1]; ++b) {
                    const int row = nc_[0] * (near[1][b] + nc_[1] * near[2][a]);
                    for (int c = 0; c < near_count[0]; ++c) {
                        const int cell_j = row + near[0][c];
                        for (int s = start_[cell_j]; s < start_[cell_j + 1]; ++s)
                            if (who_[s] != i) visit(s);
                    }
                }
        };
        ContactEvaluator::Pair pair;
        each_candidate([&](int s) {
            if (!eval_.touch(me, rows_[s], pair) || excluded(i, who_[s])) return;
            if (count_touching < kHeld) held[count_touching] = who_[s], held_rows[count_touching] = s;
            ++count_touching;
        });
        if (count_touching == 0) continue;
        double a[3] = {accel.x[i], accel.y[i], accel.z[i]};
        if (count_touching <= kHeld) {
            for (int u = 1; u < count_touching; ++u)
                for (int w = u; w > 0 && held[w - 1] > held[w]; --w) {
                    const int t = held[w], r = held_rows[w];
                    held[w] = held[w - 1], held_rows[w] = held_rows[w - 1];
                    held[w - 1] = t, held_rows[w - 1] = r;
                }
            for (int u = 0; u < count_touching; ++u) {
                eval_.touch(me, rows_[held_rows[u]], pair);
                eval_.add_acceleration(me, rows_[held_rows[u]], pair, a);
            }
        } else {
            // Many at once: the next in ascending index, found afresh each time.
            int last = -1;
            for (;;) {
                int next = n_, next_row = -1;
                each_candidate([&](int s) {
                    const int j = who_[s];
                    if (j <= last || j >= next) return;
                    if (!eval_.touch(me, rows_[s], pair) || excluded(i, j)) return;
                    next = j, next_row = s;
                });
                if (next_row < 0) break;
                eval_.touch(me, rows_[next_row], pair);
                eval_.add_acceleration(me, rows_[next_row], pair, a);
                last = next;
            }
        }
        accel.x[i] = a[0], accel.y[i] = a[1], accel.z[i] = a[2];
    }
}

}  // namespace velmara
