// Test seam: makes one block of the engine's storage fail as if memory had
// run out, so that the tests reach every failure path of a run, and counts
// the blocks obtained and still held. Only the internal static libraries the
// tests link are built with it (storage.cpp with VELMARA_STORAGE_SEAM); the
// shared libraries carry no seam at all.
//
// A block is one obtain() of at least one element (an empty block involves
// no allocation and never fails). The seam is process-wide: arm it while no
// run is in progress on another thread.
#pragma once

#include <cstddef>

namespace velmara {

// Restarts the count of blocks obtained; the `fail_at`-th block from now on
// (1-based) fails, none when fail_at is 0.
void arm_storage_failure(long fail_at);

// Blocks obtained since the last arm_storage_failure, the failed one included.
long storage_blocks_obtained();

// Blocks obtained and not yet released, over the life of the process.
long storage_blocks_held();

// Called at every block, before it is obtained or refused, with the block's
// 1-based number since the last arm and its size in doubles; null for none.
using StorageObserver = void (*)(long block, std::size_t count, void* context);
void observe_storage(StorageObserver observer, void* context);

}  // namespace velmara
