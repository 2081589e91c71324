// Running the library where memory runs out: in a forked child whose
// address-space limit is set just above what it already maps, so that an
// allocation of a known size fails whatever the machine's free memory.
#pragma once

#include "harness.h"

#include <cstddef>

namespace velmara_test {

struct MemoryLimit {
    // Bytes the child may map beyond what it maps when the run starts.
    std::size_t allowance = 0;
    // When >= 1: at the progress call for this recorded step the allowance
    // becomes `later_allowance` (measured from that moment), so that the
    // failure happens mid-run.
    int at_step = -1;
    std::size_t later_allowance = 0;
};

// False where an exhausted address space cannot be observed as a failed
// allocation (AddressSanitizer aborts on a failed operator new).
bool memory_limits_testable(const Library& lib);

// Runs the problem in a child process under the limit. In the child every
// block above 128 KiB is mapped on its own, so a limit just below a block's
// size makes exactly that allocation fail. The outputs, status
// and progress calls come back through shared memory. A crashed child is a
// test failure.
Outcome run_under_memory_limit(const Library& lib, const Problem& problem,
                               const MemoryLimit& limit);

}  // namespace velmara_test
