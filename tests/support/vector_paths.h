// Every vector path the engine has, for tests that run each one through the
// internal libraries' switch (vector_path_override.h). A new path needs its
// name here; the static_assert fails until it has one.
#pragma once

#include <vector_path_override.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>

namespace velmara_test {

struct NamedPath {
    velmara::VectorPath path;
    const char* name;
};

inline constexpr NamedPath kVectorPaths[] = {
    {velmara::VectorPath::portable, "portable"},
    {velmara::VectorPath::avx2, "avx2"},
    {velmara::VectorPath::avx512, "avx512"},
};
static_assert(std::size(kVectorPaths) == static_cast<std::size_t>(velmara::VectorPath::count),
              "name every vector path in kVectorPaths");

inline std::string path_name(const testing::TestParamInfo<NamedPath>& info) {
    return info.param.name;
}

// Forces one path for its lifetime; false when this CPU cannot run it.
class ForcedPath {
public:
    explicit ForcedPath(velmara::VectorPath path) : forced_(velmara::force_vector_path(path)) {}
    ~ForcedPath() { velmara::unforce_vector_path(); }
    ForcedPath(const ForcedPath&) = delete;
    ForcedPath& operator=(const ForcedPath&) = delete;
    explicit operator bool() const { return forced_; }

private:
    bool forced_;
};

}  // namespace velmara_test

// Forces `named` (a NamedPath) for the rest of the test, or skips the test
// naming the path this CPU cannot run.
#define VELMARA_FORCE_PATH_OR_SKIP(named)                                                  \
    ::velmara_test::ForcedPath velmara_forced_path_((named).path);                        \
    if (!velmara_forced_path_)                                                            \
    GTEST_SKIP() << "this CPU cannot run the " << (named).name << " vector path"
