// A deliberately plain, spring-by-spring and particle-by-particle
// formulation of run_dynamics, written independently of the engine. It is the
// reference the fast engine must match bit for bit.
#pragma once

#include "call_arguments.h"

namespace velmara_test {

int reference_run_dynamics(const CallArguments& arguments);

}  // namespace velmara_test
