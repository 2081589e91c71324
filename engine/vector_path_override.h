// Test seam: forces the engine onto one vector path, so that the tests run
// every path this CPU supports. Only the internal static libraries the tests
// link are built with it; the shared libraries always take the widest path
// and carry no switch at all.
#pragma once

#include "cpu_features.h"

namespace velmara {

// Returns false, and changes nothing, when this CPU cannot run `path`.
// Affects every thread of the process until unforce_vector_path().
bool force_vector_path(VectorPath path);
void unforce_vector_path();

}  // namespace velmara
