// Every integrator code's facts, in one table: which scheme steps, whether
// the run starts with the leapfrog half-kick, the code that continues a run
// from one of its own states, whether the velocities are staggered, and how
// many force evaluations a step makes. run_dynamics' entry point, the second
// call's run loop and the benchmark read them here; a new code is one row,
// a new scheme one row plus its case in the two switches over Scheme
// (select_step, and run_thread in run_session.h), which the compiler checks.
// Plain data only, so that a program that does not link the engine (the
// benchmark) can read it too.
#pragma once

#include "velmara/velmara.h"

#include <cstddef>

namespace velmara {

// The schemes a step can run.
enum class Scheme { euler, implicit_euler, midpoint, leapfrog };

struct IntegratorFacts {
    int code;
    const char* name;  // the code's name in velmara.h, lower case
    Scheme scheme;
    // The start-up step: the half-kick that puts the velocities half a step
    // behind the positions before the first step.
    bool half_kick;
    // The code a run continued from one of its own states uses: the same
    // steps without the start-up step, which that state has already had.
    int continued_code;
    // The velocities a frame holds are those of half a step earlier.
    bool staggered;
    // Evaluations of the conservative forces per step.
    int force_evaluations;
};

inline constexpr IntegratorFacts kIntegrators[] = {
    {VELMARA_EULER, "euler", Scheme::euler, false, VELMARA_EULER, false, 1},
    {VELMARA_IMPLICIT_EULER, "implicit_euler", Scheme::implicit_euler, false,
     VELMARA_IMPLICIT_EULER, false, 1},
    {VELMARA_MIDPOINT, "midpoint", Scheme::midpoint, false, VELMARA_MIDPOINT, false, 2},
    {VELMARA_LEAPFROG, "leapfrog", Scheme::leapfrog, true, VELMARA_LEAPFROG_NO_HALF_KICK, true, 1},
    {VELMARA_LEAPFROG_NO_HALF_KICK, "leapfrog_no_half_kick", Scheme::leapfrog, false,
     VELMARA_LEAPFROG_NO_HALF_KICK, true, 1},
};

// The row of `code`. A code without a row runs as the leapfrog without its
// half-kick, as velmara.h promises.
constexpr const IntegratorFacts& integrator_facts(int code) {
    for (const IntegratorFacts& facts : kIntegrators)
        if (facts.code == code) return facts;
    return integrator_facts(VELMARA_LEAPFROG_NO_HALF_KICK);
}

}  // namespace velmara
