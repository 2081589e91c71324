// Run-time choice of the vector kernels. The default build targets any
// x86-64; wider kernels are used only where the CPU (and the OS) supports
// them, and give the same bits as the portable loops.
#pragma once

namespace velmara {

// The kernel families the engine has, narrowest first. A new one goes last,
// before `count`, which is not a path: the tests run every path below it.
enum class VectorPath : int { portable = 0, avx2 = 1, avx512 = 2, count };

// The widest path this CPU runs, probed once per process.
VectorPath widest_vector_path();

// The path the kernels take: the widest one, unless a test build forced a
// narrower one (vector_path_override.h).
VectorPath active_vector_path();

}  // namespace velmara
