// The deliverable a per-deliverable test binary is built for
// (velmara_per_deliverable_test in CMakeLists.txt): the test source is
// compiled once, and each binary links one internal twin, which provides
// run_dynamics and the test seams, and this file's definitions for it.
#pragma once

#include "harness.h"

namespace velmara_test {

// "velmara" or "velmara_plain".
extern const char* const kDeliverable;

// The deliverable's shared library, loaded with dlopen.
const Library& shared_library();

// Its internal twin, linked into the binary.
const Library& internal_library();

}  // namespace velmara_test
