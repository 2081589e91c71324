// How the engine obtains and releases its working arrays and scratch.
//
// This is the one place where the two deliverables differ: storage.cpp is
// compiled once per deliverable, keeping each block in a std::vector for
// libvelmara and in a bare malloc'd pointer for libvelmara_plain. Everything
// else in the engine is compiled once and shared by both, so the two run the
// very same machine code for the physics and agree to the last bit, down to
// the sign of a NaN.
#pragma once

#include <cstddef>

namespace velmara {

struct DoubleBlock {
    double* data = nullptr;
    // Room for the owning container of the vector build.
    alignas(alignof(std::max_align_t)) unsigned char owner[32];
};

// Returns false when the block cannot be obtained; an empty block is no
// failure. The contents are not initialised.
[[nodiscard]] bool obtain(DoubleBlock& block, std::size_t count);
void release(DoubleBlock& block);

// One block owned by a scope: released on every way out of it, an
// exception thrown by a host's progress callback included.
class ScopedBlock {
public:
    ScopedBlock() = default;
    ScopedBlock(const ScopedBlock&) = delete;
    ScopedBlock& operator=(const ScopedBlock&) = delete;
    ~ScopedBlock() {
        if (held_) release(block_);
    }

    [[nodiscard]] bool obtain(std::size_t count) {
        held_ = velmara::obtain(block_, count);
        return held_;
    }
    double* data() const { return block_.data; }
    // Releases the block now, so that the scope can obtain another.
    void reset() {
        if (held_) release(block_);
        held_ = false;
    }

private:
    DoubleBlock block_;
    bool held_ = false;
};

}  // namespace velmara
