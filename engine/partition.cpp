/*
 * Splits the particles into one contiguous block per thread, then sorts the springs into
 * per-thread lists in two counting passes. prepare must run first, since owner searches the bounds
 * it sets. In assign the first pass counts runs and cross-block springs, prefix sums turn the
 * counts into offsets, and the second pass fills the lists through cursors that start at those
 * offsets. Both passes must skip and split springs by the same tests, or the second would write
 * outside the counted room.
 */
#include "partition.h"

#include <new>

namespace velmara {

namespace {

// Doubles of storage for `bytes` bytes.
std::size_t doubles_for(std::size_t bytes) { return (bytes + sizeof(double) - 1) / sizeof(double); }

// Blocks below this many particles per thread are not rounded to groups.
constexpr long long kRoundedBlock = 64;

}  // namespace

// threads_ must be at least 1, as the bounds divide by it. Each of the four tables has threads_ +
// 1 entries, so t + 1 is readable for the last thread too.
bool Partition::prepare() {
    const int threads = threads_, n = n_;
    const std::size_t t1 = static_cast<std::size_t>(threads) + 1;
    if (!index_block_.obtain(doubles_for(4 * t1 * sizeof(int)))) return false;
    int* ints = ::new (static_cast<void*>(index_block_.data())) int[4 * t1];
    bounds_ = ints;
    run_start_ = ints + t1;
    out_start_ = ints + 2 * t1;
    in_start_ = ints + 3 * t1;
    // For n = 200 and 3 threads, 200 >= 192, so bounds 0, 66, 133 round down to 0, 64, 128. The
    // final bound stays exactly n; rounding it would drop the tail particles.
    const bool rounded = static_cast<long long>(n) >= kRoundedBlock * threads;
    for (int t = 0; t <= threads; ++t) {
        long long lo = static_cast<long long>(n) * t / threads;
        if (rounded && t < threads) lo -= lo % 8;
        bounds_[t] = static_cast<int>(lo);
    }
    // Zero offsets make each list count as empty when assign is not called, as in a run without
    // springs.
    for (std::size_t k = 0; k < 3 * t1; ++k) run_start_[k] = 0;
    return true;
}

// Expects 0 <= particle < n_. With fewer particles than threads some blocks are empty: n = 2 on 4
// threads gives bounds 0, 0, 1, 1, 2, and taking the last match puts particle 0 in block 1, which
// really holds it.
int Partition::owner(int particle) const {
    // The last block whose lower bound is at most the particle.
    int low = 0, high = threads_ - 1;
    while (low < high) {
        // Rounding up matters: with high = low + 1, rounding down would give mid = low and the
        // loop would never end.
        const int mid = (low + high + 1) / 2;
        if (bounds_[mid] <= particle) low = mid;
        else high = mid - 1;
    }
    return low;
}

bool Partition::reserve(ScopedBlock& block, std::size_t& capacity, std::size_t bytes) {
    if (bytes <= capacity) return true;
    // The lists are filled afresh: the old contents need not survive.
    block.reset();
    // Cleared before the attempt, so a failed obtain cannot leave a capacity for storage that is
    // gone.
    capacity = 0;
    if (!block.obtain(doubles_for(bytes))) return false;
    capacity = bytes;
    return true;
}

bool Partition::assign(const Springs& springs) {
    const int T = threads_;
    const std::size_t count = springs.count > 0 ? static_cast<std::size_t>(springs.count) : 0;
    // run_start_, out_start_ and in_start_ count first, then become offsets;
    // last[t] is thread t's latest spring, which tells whether the next one
    // extends its run.
    for (int t = 0; t <= T; ++t) run_start_[t] = out_start_[t] = in_start_[t] = 0;
    auto endpoints = [&](std::size_t s, int& a, int& b) {
        a = springs.pairs[2 * s];
        b = springs.pairs[2 * s + 1];
        return is_particle(a, n_) && is_particle(b, n_);
    };
    ScopedBlock last_block;
    if (!last_block.obtain(doubles_for(static_cast<std::size_t>(T) * sizeof(long long)))) return false;
    long long* last = ::new (static_cast<void*>(last_block.data())) long long[T];
    // Not -1: spring 0 compares against s - 1 = -1 and has to open a run.
    for (int t = 0; t < T; ++t) last[t] = -2;
    for (std::size_t s = 0; s < count; ++s) {
        int a, b;
        if (!endpoints(s, a, b)) continue;
        const int ta = owner(a), tb = owner(b);
        // If thread 0 owns springs 0, 1 and 3, it counts two runs, [0, 2) and [3, 4). Counts go in
        // entry t + 1 so that the sums below leave each thread's start in entry t.
        if (last[ta] != static_cast<long long>(s) - 1) ++run_start_[ta + 1];
        last[ta] = static_cast<long long>(s);
        if (ta != tb) ++out_start_[ta + 1], ++in_start_[tb + 1];
    }
    for (int t = 0; t < T; ++t) {
        run_start_[t + 1] += run_start_[t];
        out_start_[t + 1] += out_start_[t];
        in_start_[t + 1] += in_start_[t];
    }
    const std::size_t n_runs = static_cast<std::size_t>(run_start_[T]);
    // Each cross spring is counted once in out_start_ and once in in_start_, so this total sizes
    // both lists.
    const std::size_t n_cross = static_cast<std::size_t>(out_start_[T]);
    if (!reserve(runs_block_, runs_room_, n_runs * sizeof(SpringRun)) ||
        !reserve(outgoing_block_, outgoing_room_, n_cross * sizeof(Outgoing)) ||
        !reserve(shares_block_, shares_room_, n_cross * sizeof(CrossShare)))
        return false;
    // An empty list has no block (an empty block is null).
    runs_ = n_runs ? ::new (static_cast<void*>(runs_block_.data())) SpringRun[n_runs] : nullptr;
    outgoing_ =
        n_cross ? ::new (static_cast<void*>(outgoing_block_.data())) Outgoing[n_cross] : nullptr;
    shares_ =
        n_cross ? ::new (static_cast<void*>(shares_block_.data())) CrossShare[n_cross] : nullptr;

    // Filling pass, in spring order, so every list comes out sorted.
    ScopedBlock fill_block;
    if (!fill_block.obtain(doubles_for(3 * static_cast<std::size_t>(T) * sizeof(int)))) return false;
    int* fill = ::new (static_cast<void*>(fill_block.data())) int[3 * static_cast<std::size_t>(T)];
    int* run_fill = fill;
    int* out_fill = fill + T;
    int* in_fill = fill + 2 * T;
    for (int t = 0; t < T; ++t) {
        last[t] = -2;
        run_fill[t] = run_start_[t];
        out_fill[t] = out_start_[t];
        in_fill[t] = in_start_[t];
    }
    for (std::size_t s = 0; s < count; ++s) {
        int a, b;
        if (!endpoints(s, a, b)) continue;
        const int ta = owner(a), tb = owner(b);
        const int spring = static_cast<int>(s);
        if (last[ta] != static_cast<long long>(s) - 1) runs_[run_fill[ta]++] = {spring, spring + 1};
        else runs_[run_fill[ta] - 1].end = spring + 1;
        last[ta] = static_cast<long long>(s);
        if (ta != tb) {
            // The slot lies in tb's incoming range, and the outgoing entry records it, tying the
            // owner's spring to the one share set aside for particle b.
            const int slot = in_fill[tb]++;
            shares_[slot] = {spring, b, 0, {0.0, 0.0, 0.0}};
            outgoing_[out_fill[ta]++] = {spring, slot};
        }
    }
    return true;
}

}  // namespace velmara
