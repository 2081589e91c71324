// The spring pass split over threads, each owning a contiguous block of
// particles and the springs whose first endpoint lies in it. Every
// particle's sum must take its contributions in spring order, as the serial
// pass does: a spring reaching from block A into block B is computed by A's
// thread in a first phase, which leaves B's share in a slot; after a
// barrier each thread walks its own springs and the shares coming in, in
// spring order, adding to its own particles only. The quotients come from
// spring_group, so each is the serial pass's bits.
#pragma once

#include "force_kernels.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace velmara::VELMARA_KERNEL_ISA {

// First phase: the second endpoint's share of each spring leaving the block.
// Positions and masses are read from their arrays, which no thread writes
// in this phase (the packed rows are being written).
inline void cross_shares(const CrossArgs& c) {
    for (int k = 0; k < c.count; ++k) {
        SpringGroup<ScalarLane> g;
        spring_group<ScalarLane>(c.pass, nullptr, static_cast<std::size_t>(c.outgoing[k].spring), g);
        CrossShare& share = c.shares[c.outgoing[k].slot];
        share.spring = c.outgoing[k].spring;
        share.b = g.b[0];
        // False for a NaN length, so NaN propagates.
        share.adds = !(g.length[0] < kMinSpringLength);
        share.q[0] = g.q[3][0], share.q[1] = g.q[4][0], share.q[2] = g.q[5][0];
    }
}

// Second phase: the block's sums. A particle outside the block is never
// written, so a spring list changed behind the partition's back gives wrong
// sums, never a race.
template <class W>
void block_springs(const BlockSpringArgs& b) {
    const unsigned lo = static_cast<unsigned>(b.lo);
    const unsigned count = static_cast<unsigned>(b.hi - b.lo);
    auto mine = [&](int i) { return static_cast<unsigned>(i) - lo < count; };
    SpringAccumulator acc{b.pass.accel};
    int next = 0;
    auto incoming_before = [&](std::size_t spring) {
        for (; next < b.n_incoming && static_cast<std::size_t>(b.incoming[next].spring) < spring;
             ++next) {
            const CrossShare& c = b.incoming[next];
            if (c.adds && mine(c.b)) acc.add_second(c.b, c.q[0], c.q[1], c.q[2]);
        }
    };
    for (int r = 0; r < b.n_runs; ++r)
        staged_groups<W>(b.pass, b.rows, static_cast<std::size_t>(b.runs[r].begin),
                         static_cast<std::size_t>(b.runs[r].end),
                         [&](const auto& g, std::size_t s0) {
                             constexpr int width = std::extent_v<decltype(g.a)>;
                             for (int j = 0; j < width; ++j) {
                                 incoming_before(s0 + j);
                                 if (g.length[j] < kMinSpringLength || !mine(g.a[j])) continue;
                                 acc.add_first(g.a[j], g.q[0][j], g.q[1][j], g.q[2][j]);
                                 if (mine(g.b[j])) acc.add_second(g.b[j], g.q[3][j], g.q[4][j], g.q[5][j]);
                             }
                         });
    incoming_before(SIZE_MAX);
    acc.flush();
}

}  // namespace velmara::VELMARA_KERNEL_ISA
