#include "harness.h"

using namespace velmara_test;

TEST(RunControl, SmokeFreeParticleMovesWithItsVelocity) {
    Problem p;
    p.add_particle(0, 0, 0, 1, 2, 3);
    p.n_steps = 2;
    Outcome o = run_both(p);
    ASSERT_EQ(o.status, VELMARA_OK);
    EXPECT_EQ(o.frames_written(), 2);
    EXPECT_BITS_EQ(0.1, o.x(1, 0));
}
