// How the engine obtains and releases its working arrays and scratch.
//
// This is the one place where the two deliverables differ: storage.cpp is
// compiled once per deliverable, keeping each block in a std::vector for
// libvelmara and in a bare malloc'd pointer for libvelmara_plain. Everything
// else in the engine is compiled once and shared by both, so the two run the
// very same machine code for the physics and agree to the last bit, down to
// the sign of a NaN. Engine code calls release() explicitly on every path.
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

}  // namespace velmara
