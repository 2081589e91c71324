// The particles split into contiguous blocks, one per thread, and the springs
// into what each thread's force evaluation needs: the runs of consecutive
// springs it owns (first endpoint in its block), the springs of its own that
// reach into another block, and, in spring order, the shares coming in from
// other blocks' springs (kernel_table.h, block_springs.h).
#pragma once

#include "kernel_table.h"
#include "storage.h"
#include "step_inputs.h"

#include <cstddef>

namespace velmara {

class Partition {
public:
    // Blocks of n particles for `threads` threads; their bounds are multiples
    // of 8 where the blocks are large enough, so every block's vector loops
    // start on a group boundary as the serial pass's do.
    Partition(int n, int threads) : n_(n), threads_(threads) {}
    Partition(const Partition&) = delete;
    Partition& operator=(const Partition&) = delete;

    // Obtains and sets the block bounds; false when they cannot be obtained.
    [[nodiscard]] bool prepare();

    // Reads the spring endpoints and fills the lists; false when their
    // storage cannot be obtained. Springs with an endpoint outside the
    // particles add nothing and are left out.
    [[nodiscard]] bool assign(const Springs& springs);

    int threads() const { return threads_; }
    int lo(int t) const { return bounds_[t]; }
    int hi(int t) const { return bounds_[t + 1]; }

    const SpringRun* runs(int t) const { return runs_ + run_start_[t]; }
    int run_count(int t) const { return run_start_[t + 1] - run_start_[t]; }
    const Outgoing* outgoing(int t) const { return outgoing_ + out_start_[t]; }
    int outgoing_count(int t) const { return out_start_[t + 1] - out_start_[t]; }
    CrossShare* shares() const { return shares_; }
    const CrossShare* incoming(int t) const { return shares_ + in_start_[t]; }
    int incoming_count(int t) const { return in_start_[t + 1] - in_start_[t]; }

private:
    int owner(int particle) const;
    bool reserve(ScopedBlock& block, std::size_t& capacity, std::size_t bytes);

    int n_;
    int threads_;
    // bounds (threads + 1), then run_start_, out_start_, in_start_ (threads + 1 each)
    ScopedBlock index_block_;
    int* bounds_ = nullptr;
    int* run_start_ = nullptr;
    int* out_start_ = nullptr;
    int* in_start_ = nullptr;
    ScopedBlock runs_block_, outgoing_block_, shares_block_;
    std::size_t runs_room_ = 0, outgoing_room_ = 0, shares_room_ = 0;
    SpringRun* runs_ = nullptr;
    Outgoing* outgoing_ = nullptr;
    CrossShare* shares_ = nullptr;
};

}  // namespace velmara
