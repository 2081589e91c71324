// Test seam: makes the k-th thread a call starts fail to start, as if the
// system had none left, so that the tests reach the path that joins the
// threads already started. Only the internal static libraries are built with
// it (team.cpp with VELMARA_THREAD_SEAM); the shared library has none.
#pragma once

namespace velmara {

// From now on the k-th thread started (1-based, counted over the process)
// fails; none when k is 0.
void arm_thread_failure(int k);

}  // namespace velmara
