// Compiled once per deliverable, with VELMARA_TEST_PLAIN 0 or 1.
#include "deliverable.h"

#include <string>

namespace velmara_test {

#if VELMARA_TEST_PLAIN
const char* const kDeliverable = "velmara_plain";
const Library& shared_library() { return plain_library(); }
#else
const char* const kDeliverable = "velmara";
const Library& shared_library() { return vector_library(); }
#endif

// Needs no path or handle, because run_dynamics is bound when the binary is linked. The static is
// built on the first call, and later calls return the same object.
const Library& internal_library() {
    static const Library lib{std::string(kDeliverable) + "_internal", "", nullptr,
                             entry_point(run_dynamics)};
    return lib;
}

}  // namespace velmara_test
