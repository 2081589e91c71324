// Reflecting box walls and pinned axes, enforced after every step.
#pragma once

#include <cstddef>

namespace velmara {

// A particle whose three pin flags are all set never moves: integrators skip
// it and the walls leave it alone.
inline bool is_fully_pinned(const int* fixed, int i) {
    const std::size_t k = 3 * static_cast<std::size_t>(i);
    return fixed[k] != 0 && fixed[k + 1] != 0 && fixed[k + 2] != 0;
}

// Wall pass (particles not fully pinned), then pin pass (every particle):
// pinned axes go back to their pos0 coordinate with velocity +0.0.
void apply_boundary_and_constraints(int n, double* x, double* y, double* z,
                                    double* vx, double* vy, double* vz,
                                    const int* fixed, const double* pos0, double box);

}  // namespace velmara
