/*
 * Two smoke tests on the harness: one checks the bits of a freely moving particle, the other makes
 * a run fail for lack of memory and checks that the frames recorded before the failure remain and
 * nothing follows them.
 */
#include "harness.h"

using namespace velmara_test;

TEST(RunControl, SmokeFreeParticleMovesWithItsVelocity) {
    Problem p;
    p.add_particle(0, 0, 0, 1, 2, 3);
    p.n_steps = 2;
    Outcome o = run_both(p);
    ASSERT_EQ(o.status, VELMARA_OK);
    EXPECT_EQ(o.frames_written(), 2);
    // Frame 1 is the state after one step: 0 + 1 * 0.1, with the default dt.
    EXPECT_BITS_EQ(0.1, o.x(1, 0));
}

#include "memory_limit.h"

TEST(RunControl, SmokeScratchFailureMidRun) {
    for (const Library* lib : both_libraries()) {
        if (!memory_limits_testable(*lib)) continue;
        Problem p;
        const int n = 200'000;  // scratch of 3n doubles: 4.8 MB
        p.pos0.assign(3 * n, 0.0);
        p.vel0.assign(3 * n, 1.0);
        p.mass.assign(n, 1.0);
        p.fixed.assign(3 * n, 0);
        p.n = n;
        p.n_steps = 6;
        Outcome o = run_under_memory_limit(*lib, p, {256u << 20, 3, 1u << 20});
        EXPECT_EQ(o.status, VELMARA_NO_STORAGE) << lib->name;
        EXPECT_EQ(o.frames_written(), 4) << lib->name;
        EXPECT_TRUE(o.untouched_from(4)) << lib->name;
    }
}
