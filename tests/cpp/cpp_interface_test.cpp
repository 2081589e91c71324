// velmara.hpp against the C call it wraps: the same frames bit for bit, each
// refused value with its message, progress callables that throw, nest or run
// on many threads at once.
#include <velmara/velmara.hpp>

#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using velmara_test::bits;
using velmara_test::Outcome;
using velmara_test::Problem;

// The library this program links, loaded again by the harness for the C call.
const velmara_test::Library& linked_library() { return velmara_test::vector_library(); }

// NaN fails ordinary comparisons, so a check such as value <= 0 alone lets it through. The refusal
// tables use it to show that finiteness is tested in its own right.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The C side of the driver case passes this value, negated, where the C++ side relies on the
// driver's default phase. The two must be the same double or the frames differ in their last bits.
constexpr double kHalfPi = 1.5707963267948966;

// Distance between particles a and b in a flat array holding x, y, z per particle, so particle a
// starts at 3 * a. The C cases use it for rest lengths that the C++ side leaves unset. Its result
// feeds a bit-for-bit comparison, so changing the order of the arithmetic could break the match.
double length(const std::vector<double>& pos, int a, int b) {
    const double dx = pos[3 * b] - pos[3 * a], dy = pos[3 * b + 1] - pos[3 * a + 1],
                 dz = pos[3 * b + 2] - pos[3 * a + 2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One system written twice: as a C host passes it, and on the C++ interface.
struct Case {
    // Goes to SCOPED_TRACE, so a failed assertion inside the shared loop says which case it came
    // from.
    const char* name;
    // The C form handed to the harness. It must describe the same physics as system and settings
    // below, in the same particle, spring and driver order.
    Problem c;
    velmara::System system;
    velmara::Settings settings;
};

// Writes each case out by hand on both sides instead of converting one into the other, so a
// mistake in the interface's own translation shows up as different frames. To add a case, fill
// both sides and push it; the comparison test picks it up from the returned vector.
std::vector<Case> cases() {
    std::vector<Case> out;

    {  // Two free particles; gravity with three different components.
        // The empty braces leave the problem, the system and the settings at their defaults.
        // Whatever a block then leaves unset on both sides compares the two sets of defaults as
        // well.
        Case k{"gravity_euler", {}, {}, {}};
        k.c.add_particle(0.1, 0.2, 0.3, 1.0, -0.5, 0.25, 2.0);
        k.c.add_particle(-1.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5);
        k.c.dt = 0.01;
        k.c.n_steps = 50;
        k.c.use_gravity = 1;
        // With three unequal components, swapping two axes or dropping one in the translation
        // changes the frames.
        k.c.gx = 0.5, k.c.gy = -2.0, k.c.gz = 0.25;
        k.system.add_particle({0.1, 0.2, 0.3}, {1.0, -0.5, 0.25}, 2.0);
        // The empty braces are the zero velocity that the C line spells out as three zeros.
        k.system.add_particle({-1.0, 0.0, 0.5}, {}, 0.5);
        k.settings.dt = 0.01;
        k.settings.steps = 50;
        k.settings.integrator = velmara::Integrator::euler;
        k.settings.gravity = velmara::Gravity{0.5, -2.0, 0.25};
        out.push_back(std::move(k));
    }
    {  // A chain from the builder: pins, springs at their default rest
       // length, damping per axis, walls close enough to be hit, warm-up.
        Case k{"chain_leapfrog_walls", {}, {}, {}};
        // Each coordinate is one product, i * 0.3, not a running sum, which can round differently.
        // The bits have to equal those of the positions the chain builder produces.
        for (int i = 0; i < 6; ++i)
            k.c.add_particle(i * 0.3, 0, 0, 0, 0, 0, 0.2, i == 0, i == 0, i == 0);
        // Six particles give five springs. The C problem receives an explicit rest length for
        // each, while the builder leaves them unset to be taken from the starting positions, so
        // this checks that default too.
        for (int i = 0; i + 1 < 6; ++i) k.c.add_spring(i, i + 1, 40.0, length(k.c.pos0, i, i + 1));
        k.c.use_springs = 1;
        // Warm-up 13 and interval 7 share no factor, so frame f belongs to step 13 + 7 * f: 13,
        // 20, 27 and so on. An offset lost in the translation would move each frame.
        k.c.dt = 2e-3, k.c.n_steps = 700, k.c.warmup_steps = 13, k.c.save_every = 7;
        // The C++ settings of this case name no integrator, so the comparison also holds the
        // interface's default to leapfrog.
        k.c.integrator = VELMARA_LEAPFROG;
        k.c.use_gravity = 1, k.c.gy = -9.81;
        k.c.use_damping = 1, k.c.cx = 0.01, k.c.cy = 0.02, k.c.cz = 0.03;
        // The sixth particle starts at x = 5 * 0.3 = 1.5, already past 1.0, so the walls matter
        // from the beginning.
        k.c.box = 1.0;
        velmara::Chain chain;
        chain.n = 6, chain.spacing = 0.3, chain.mass = 0.2, chain.stiffness = 40.0;
        // Corresponds to the three i == 0 flags in the C loop above: particle 0 is held on all
        // axes, the rest are free.
        chain.pin = velmara::ChainPin::first;
        k.system = velmara::chain(chain);
        k.settings.dt = 2e-3, k.settings.steps = 700, k.settings.warmup = 13;
        k.settings.save_every = 7;
        k.settings.gravity = velmara::Gravity{0.0, -9.81, 0.0};
        k.settings.damping = velmara::Damping{0.01, 0.02, 0.03};
        k.settings.box = velmara::Box{1.0};
        out.push_back(std::move(k));
    }
    {  // A driven sheet: one finite driver on defaults (phase -pi/2, offset
       // the particle's start), one with its own phase and offset.
        Case k{"lattice_midpoint_drivers", {}, {}, {}};
        velmara::Lattice lattice;
        lattice.shape = {4, 3};
        lattice.spacing = 0.5, lattice.stiffness = 30.0, lattice.pin = velmara::LatticePin::edges;
        k.system = velmara::lattice(lattice);
        // Site {1, 1} of a 4 by 3 sheet is 1 * 3 + 1 = 4, the literal node the C side passes to
        // its first add_driver.
        const int centre = velmara::lattice_node({4, 3}, {1, 1});
        velmara::Driver finite;
        finite.node = centre;
        finite.amplitude = {0.0, 0.0, 0.2};
        finite.frequency = velmara::Vec3::all(2.0);
        finite.cycles = 1.5;
        velmara::Driver own;
        // Site {2, 1} is 2 * 3 + 1 = 7, the node of the second C driver.
        own.node = velmara::lattice_node({4, 3}, {2, 1});
        own.amplitude = {0.1, 0.0, 0.05};
        own.frequency = {1.0, 0.0, 3.0};
        own.phase = {0.25, 0.0, -1.0};
        own.offset = velmara::Vec3{0.3, 0.1, -0.2};
        // The drivers stand in the same order as the two add_driver calls on the C side.
        k.system.drivers = {finite, own};
        k.settings.dt = 1e-3, k.settings.steps = 1200, k.settings.save_every = 50;
        k.settings.integrator = velmara::Integrator::midpoint;
        // A single number fills all three axes; the C side sets cx, cy and cz to the same 0.05.
        k.settings.damping = velmara::Damping{0.05};

        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 3; ++j) {
                // Edge sites have i at 0 or 3, or j at 0 or 2. That leaves only (1, 1) and (2, 1)
                // unpinned, nodes 4 and 7, which are exactly the two driven ones.
                const int edge = i == 0 || i == 3 || j == 0 || j == 2;
                // The indices are centred before scaling: i - 1.5 runs from -1.5 to 1.5, so x goes
                // from -0.75 to 0.75, and y from -0.5 to 0.5. The expression must round as the
                // lattice builder's does, because the frames are compared by bits.
                k.c.add_particle((i - 1.5) * 0.5 + 0.0, (j - 1.0) * 0.5 + 0.0, 0.0 + 0.0, 0, 0, 0,
                                 1.0, edge, edge, edge);
            }
        // Springs along the first axis come first, 3 * 3 = 9 of them, then 4 * 2 = 8 along the
        // second. This is the builder's order; floating-point sums depend on the order of their
        // terms, so the list should not be rearranged.
        for (int i = 0; i + 1 < 4; ++i)
            for (int j = 0; j < 3; ++j) k.c.add_spring(i * 3 + j, (i + 1) * 3 + j, 30.0, 0.5);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j + 1 < 3; ++j) k.c.add_spring(i * 3 + j, i * 3 + j + 1, 30.0, 0.5);
        k.c.use_springs = 1;
        // Elements 12 to 14 are the start of particle 4, at 3 * 4, because this driver has no
        // offset on the C++ side. The phases likewise write out the default, and the trailing 1.5,
        // 1 carries the finite cycle count.
        k.c.add_driver(4, {0, 0, 0.2}, {2, 2, 2}, {-kHalfPi, -kHalfPi, -kHalfPi},
                       {k.c.pos0[12], k.c.pos0[13], k.c.pos0[14]}, 1.5, 1);
        // Phase and offset are given on both sides here, and the trailing cycle arguments are left
        // off just as own.cycles is left unset.
        k.c.add_driver(7, {0.1, 0.0, 0.05}, {1, 0, 3}, {0.25, 0.0, -1.0}, {0.3, 0.1, -0.2});
        k.c.dt = 1e-3, k.c.n_steps = 1200, k.c.save_every = 50, k.c.integrator = VELMARA_MIDPOINT;
        k.c.use_damping = 1, k.c.cx = k.c.cy = k.c.cz = 0.05;
        out.push_back(std::move(k));
    }
    {  // Per-axis pins, explicit rest lengths, a negative save_every and a
       // frame cap, implicit damping.
        Case k{"implicit_euler_capped", {}, {}, {}};
        // The flags 1, 0, 1 hold x and z but leave y free, matching Pins{true, false, true} below.
        // Mixed flags would reveal a translation that pinned whole particles or mixed up axes.
        k.c.add_particle(0, 0, 0, 0, 0, 0, 1.5, 1, 0, 1);
        k.c.add_particle(1, 0.2, 0, 0.3, 0, -0.1, 0.7);
        k.c.add_particle(0.5, 1, 0.1, 0, 0, 0, 1.1, 0, 1, 0);
        k.c.add_spring(0, 1, 12.0, 0.8);
        k.c.add_spring(1, 2, 7.0, 1.3);
        // A negative stiffness and a zero rest length are both legal. The refusal table below
        // turns away only a non-finite stiffness and a negative rest length.
        k.c.add_spring(2, 0, -3.0, 0.0);
        k.c.use_springs = 1;
        // The interval counts as 4, so the 90 steps would offer frames at 0, 4, ..., 88, which is
        // 23 of them. The cap keeps six, the last at step 20.
        k.c.dt = 5e-3, k.c.n_steps = 90, k.c.save_every = -4, k.c.max_frames = 6;
        k.c.integrator = VELMARA_IMPLICIT_EULER;
        // The zero on y checks that one axis may go undamped while the others are damped; only
        // negative values are refused.
        k.c.use_damping = 1, k.c.cx = 0.5, k.c.cy = 0.0, k.c.cz = 2.0;
        k.system.add_particle({0, 0, 0}, {}, 1.5, velmara::Pins{true, false, true});
        k.system.add_particle({1, 0.2, 0}, {0.3, 0, -0.1}, 0.7);
        k.system.add_particle({0.5, 1, 0.1}, {}, 1.1, velmara::Pins{false, true, false});
        k.system.add_spring(0, 1, 12.0, 0.8);
        k.system.add_spring(1, 2, 7.0, 1.3);
        k.system.add_spring(2, 0, -3.0, 0.0);
        k.settings.dt = 5e-3, k.settings.steps = 90, k.settings.save_every = -4;
        k.settings.max_frames = 6;
        k.settings.integrator = velmara::Integrator::implicit_euler;
        k.settings.damping = velmara::Damping{0.5, 0.0, 2.0};
        out.push_back(std::move(k));
    }
    {  // The caller's own flat arrays, through System::from_arrays; the
       // leapfrog without its half-kick.
        Case k{"from_arrays_no_half_kick", {}, {}, {}};
        const std::vector<double> pos{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0.5};
        const std::vector<double> vel{0, 0, 0, 0, 0.2, 0, 0, 0, 0, -0.1, 0, 0};
        const double masses[] = {1, 2, 1, 3};
        // Three flags per particle: particle 0 is held completely, particle 3 only on z, the last
        // entry.
        const std::vector<int> pinned{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // Two indices per spring, so these ten values are five springs: the four sides 0-1, 1-2,
        // 2-3, 3-0 and the diagonal 0-2.
        const std::vector<int> pairs{0, 1, 1, 2, 2, 3, 3, 0, 0, 2};
        const std::vector<double> stiffness{5, 6, 7, 8, 9};
        // No rest lengths are given, so they fall back to the starting distances, which the C side
        // computes below. Vectors and a plain array are mixed because the fields accept both.
        velmara::Arrays arrays;
        arrays.positions = pos, arrays.velocities = vel, arrays.masses = masses;
        arrays.pinned = pinned, arrays.springs = pairs, arrays.stiffness = stiffness;
        k.system = velmara::System::from_arrays(arrays);
        k.settings.dt = 0.01, k.settings.steps = 250, k.settings.save_every = 10;
        k.settings.integrator = velmara::Integrator::leapfrog_no_half_kick;
        k.settings.gravity = velmara::Gravity{0, 0, -1};
        k.c.n = 4, k.c.pos0 = pos, k.c.vel0 = vel, k.c.mass = {1, 2, 1, 3};
        k.c.fixed = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        k.c.springs = pairs, k.c.stiffness = stiffness;
        // The springs are stored as pairs, so spring s joins pairs[2 * s] and pairs[2 * s + 1].
        // For s = 4 that is 0 and 2, at distance sqrt(2).
        for (int s = 0; s < 5; ++s)
            k.c.rest_length.push_back(length(pos, pairs[2 * s], pairs[2 * s + 1]));
        k.c.use_springs = 1;
        k.c.dt = 0.01, k.c.n_steps = 250, k.c.save_every = 10;
        k.c.integrator = VELMARA_LEAPFROG_NO_HALF_KICK;
        k.c.use_gravity = 1, k.c.gz = -1;
        out.push_back(std::move(k));
    }
    {  // Warm-up beyond the end: nothing recorded, no progress.
        Case k{"warmup_past_end", {}, {}, {}};
        k.c.add_particle(0, 0, 0, 1, 0, 0);
        // Eight steps against ten of warm-up make the recorded count -2 in the comparison test, so
        // that test adds no closing report to the expected list.
        k.c.dt = 0.1, k.c.n_steps = 8, k.c.warmup_steps = 10;
        k.system.add_particle({0, 0, 0}, {1, 0, 0});
        k.settings.dt = 0.1, k.settings.steps = 8, k.settings.warmup = 10;
        out.push_back(std::move(k));
    }
    {  // No particles at all: the steps still run and report progress.
        // With n = 0 the arrays are empty although frames are still counted. The comparison test
        // therefore guards its lookups of single particles with n > 0.
        Case k{"empty", {}, {}, {}};
        k.c.dt = 0.1, k.c.n_steps = 5, k.c.integrator = VELMARA_LEAPFROG;
        k.settings.dt = 0.1, k.settings.steps = 5;
        out.push_back(std::move(k));
    }
    return out;
}

// Runs each case through the harness's C call and through simulate, then compares sizes, raw
// values, views and progress reports. An ASSERT leaves the whole test, so after a mismatch in size
// or data the later cases do not run; the EXPECT lines let the loop go on.
TEST(CppInterface, GivesTheCCallsFramesBitForBit) {
    for (Case& k : cases()) {
        SCOPED_TRACE(k.name);
        const Outcome c = velmara_test::run(linked_library(), k.c);
        ASSERT_EQ(c.status, VELMARA_OK);
        const int frames = k.c.expected_frames();

        std::vector<std::pair<int, int>> calls;
        const velmara::Trajectory t = velmara::simulate(
            k.system, k.settings, [&calls](int done, int total) { calls.emplace_back(done, total); });
        // The sizes must be settled first, because the loops below index both results using the C
        // side's counts.
        ASSERT_EQ(t.frames(), frames);
        ASSERT_EQ(t.particles(), k.c.n);
        // frame_count works from the settings alone, so a host can size its storage before
        // running; it has to agree with what the run delivers.
        EXPECT_EQ(velmara::frame_count(k.settings), frames);
        // The cast comes before the multiplication so that the product is formed in size_t, not in
        // int.
        const std::size_t count = static_cast<std::size_t>(frames) * k.c.n;
        // The order x, y, z, vx, vy, vz must follow that of c.out, since both are indexed by the
        // same q.
        const velmara::Span<const double> blocks[6] = {t.x(), t.y(), t.z(), t.vx(), t.vy(), t.vz()};
        for (int q = 0; q < 6; ++q) {
            ASSERT_EQ(blocks[q].size(), count);
            // Comparing bit patterns is stricter than ==, which takes 0.0 and -0.0 as equal.
            for (std::size_t e = 0; e < count; ++e)
                ASSERT_EQ(bits(blocks[q][e]), bits(c.out[q][e])) << "array " << q << " element " << e;
        }
        // Frame views are rows of the same storage.
        for (int f = 0; f < frames; ++f) {
            // A negative save_every counts as its magnitude, so the -4 of the capped case gives m
            // = 4.
            const int m = std::abs(k.c.save_every);
            // The step number is formed in integers and multiplied by dt once, with no accumulated
            // time. In the chain case frame 2 is step 13 + 2 * 7 = 27, so its time is 27 * 0.002.
            EXPECT_EQ(bits(t.time(f)), bits(static_cast<double>(k.c.warmup_steps + f * m) * k.c.dt));
            const velmara::Trajectory::Axes p = t.positions(f), v = t.velocities(f);
            // Comparing addresses, not values, proves that the view is no copy: row f begins f * n
            // elements into the block.
            EXPECT_EQ(p.x.data(), t.x().data() + static_cast<std::size_t>(f) * k.c.n);
            EXPECT_EQ(v.z.data(), t.vz().data() + static_cast<std::size_t>(f) * k.c.n);
            if (k.c.n > 0) {
                EXPECT_EQ(bits(t.position(f, k.c.n - 1).y), bits(c.y(f, k.c.n - 1)));
                EXPECT_EQ(bits(t.velocity(f, 0).z), bits(c.vz(f, 0)));
            }
        }
        // The C call's reports, then the end of the run.
        std::vector<std::pair<int, int>> expected = c.progress_calls;
        const int recorded = k.c.n_steps - k.c.warmup_steps;
        // The C call does not make this closing report itself; simulate adds it. The chain case
        // expects (687, 687), since 700 - 13 steps follow the warm-up. With no steps left after
        // warm-up there is nothing to report.
        if (recorded > 0) expected.emplace_back(recorded, recorded);
        EXPECT_EQ(calls, expected);
    }
}

TEST(CppInterface, BuildersGiveThePythonPackagesOrder) {
    // vm.lattice((3, 2, 2), pin="corners"): the last index fastest, springs
    // along x, then y, then z; rest lengths the initial distances.
    velmara::Lattice l;
    l.shape = {3, 2, 2};
    l.spacing = 0.25;
    l.center = {1.0, -1.0, 0.5};
    l.pin = velmara::LatticePin::corners;
    const velmara::System s = velmara::lattice(l);
    ASSERT_EQ(s.particles(), 12u);
    // Half the extent is taken off the centre on each axis: x = 1.0 - 0.25, y = -1.0 - 0.125, z =
    // 0.5 - 0.125. These values are exact in binary, so plain equality is enough.
    EXPECT_EQ(s.positions[0], (velmara::Vec3{0.75, -1.125, 0.375}));
    EXPECT_EQ(s.positions[1], (velmara::Vec3{0.75, -1.125, 0.625}));
    EXPECT_EQ(s.positions[2], (velmara::Vec3{0.75, -0.875, 0.375}));
    EXPECT_EQ(s.positions[11], (velmara::Vec3{1.25, -0.875, 0.625}));
    // With shape {3, 2, 2} a step along x moves the index by 4, along y by 2 and along z by 1.
    // That gives 8 + 6 + 6 = 20 springs.
    const std::vector<std::pair<int, int>> springs = {
        {0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}, {6, 10}, {7, 11},  // x
        {0, 2}, {1, 3}, {4, 6}, {5, 7}, {8, 10}, {9, 11},                  // y
        {0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}};                 // z
    ASSERT_EQ(s.springs.size(), springs.size());
    for (std::size_t k = 0; k < springs.size(); ++k) {
        EXPECT_EQ(s.springs[k].first, springs[k].first) << k;
        EXPECT_EQ(s.springs[k].second, springs[k].second) << k;
    }
    std::vector<int> pinned;
    // Collects only particles held on all three axes, so a corner pinned on just one or two would
    // be missing from the list.
    for (std::size_t i = 0; i < s.pinned.size(); ++i)
        if (s.pinned[i].x && s.pinned[i].y && s.pinned[i].z) pinned.push_back(static_cast<int>(i));
    // On the two-site axes both indices are ends, so x alone decides: layers x = 0 (0..3) and x =
    // 2 (8..11) are corners, and the middle layer 4..7 stays free.
    EXPECT_EQ(pinned, (std::vector<int>{0, 1, 2, 3, 8, 9, 10, 11}));
    // 2 * 4 + 0 * 2 + 1 = 9, the same strides as in the spring list.
    EXPECT_EQ(velmara::lattice_node({3, 2, 2}, {2, 0, 1}), 9);

    velmara::Chain c;
    c.n = 4;
    c.spacing = 0.5;
    // The direction is normalised to {0, 0.6, 0.8}, so its length must not stretch the spacing:
    // node 3 lies 3 * 0.5 = 1.5 from the origin, not 7.5.
    c.direction = {0.0, 3.0, 4.0};  // length 5
    c.origin = {1.0, 0.0, 0.0};
    c.pin = velmara::ChainPin::ends;
    // Adds to the ends instead of replacing them, so nodes 0, 1 and 3 are held and only node 2 is
    // free.
    c.pin_nodes = {1};
    const velmara::System chain = velmara::chain(c);
    EXPECT_EQ(chain.positions[3], (velmara::Vec3{1.0, 1.5 * 0.6, 1.5 * 0.8}));
    ASSERT_EQ(chain.springs.size(), 3u);
    EXPECT_EQ(chain.springs[2].first, 2);
    EXPECT_EQ(chain.springs[2].second, 3);
    // The builder keeps the rest length unset, which leaves it to be taken from the positions at
    // the time of the run.
    EXPECT_FALSE(chain.springs[2].rest_length.has_value());
    EXPECT_TRUE(chain.pinned[0].x && chain.pinned[1].y && chain.pinned[3].z);
    EXPECT_FALSE(chain.pinned[2].x || chain.pinned[2].y || chain.pinned[2].z);
}

// A valid system that each refusal case below breaks in one place.
velmara::System base_system() {
    // Gives the refusal rows something to break: four particles 0.5 apart, one spring without a
    // rest length and one with, and a driver on the otherwise unconnected particle 3. The rows
    // index these entries directly, so removing one would make them write out of range. Loads stay
    // empty, which is why the row that sets one resizes first.
    velmara::System s;
    for (int i = 0; i < 4; ++i) s.add_particle({0.5 * i, 0, 0});
    s.add_spring(0, 1, 10.0);
    s.add_spring(1, 2, 10.0, 0.5);
    velmara::Driver d;
    d.node = 3;
    d.amplitude = {0, 0.1, 0};
    d.frequency = velmara::Vec3::all(1.0);
    s.drivers.push_back(d);
    return s;
}

// Sets only dt and steps. The default interval records each step, giving the ten frames that
// several tests rely on.
velmara::Settings base_settings() {
    velmara::Settings r;
    r.dt = 1e-3;
    r.steps = 10;
    return r;
}

TEST(CppInterface, RefusesEachBadValueByName) {
    using S = velmara::System;
    using R = velmara::Settings;
    struct Refusal {
        // A plain function pointer is enough because the rows' lambdas capture nothing; the
        // constants they use are constexpr.
        void (*change)(S&, R&);
        // Compared in full with what(), so a change to the wording or the number formatting of a
        // message must be made here too.
        const char* message;
    };
    // The rows also fix which message wins. A NaN mass is reported as not finite, not as not
    // positive. The box differs because +inf is allowed: -inf is not positive and NaN is not a
    // number. INT_MIN is refused since its magnitude, 2^31, does not fit in a 32-bit int.
    const Refusal table[] = {
        {[](S& s, R&) { s.positions[1].y = kNaN; }, "positions[1].y must be finite, got nan"},
        {[](S& s, R&) { s.velocities.resize(3); },
         "velocities has 3 entries for 4 particles (give one per particle, or none for all at "
         "rest)"},
        {[](S& s, R&) { s.velocities[2].z = -kInf; }, "velocities[2].z must be finite, got -inf"},
        {[](S& s, R&) { s.masses[0] = 0.0; }, "masses[0] must be positive, got 0"},
        {[](S& s, R&) { s.masses[3] = -1.5; }, "masses[3] must be positive, got -1.5"},
        {[](S& s, R&) { s.masses[2] = kNaN; }, "masses[2] must be finite, got nan"},
        {[](S& s, R&) { s.masses.push_back(1.0); },
         "masses has 5 entries for 4 particles (give one per particle, or none for every mass "
         "1)"},
        {[](S& s, R&) { s.pinned.resize(2); },
         "pinned has 2 entries for 4 particles (give one per particle, or none for nothing "
         "pinned)"},
        {[](S& s, R&) { s.springs[1].second = 40; },
         "springs[1] joins particle 40, outside 0..3 for 4 particles"},
        {[](S& s, R&) { s.springs[0].first = -1; },
         "springs[0] joins particle -1, outside 0..3 for 4 particles"},
        {[](S& s, R&) { s.springs[1].first = s.springs[1].second = 2; }, "springs[1] joins particle 2 to itself"},
        {[](S& s, R&) { s.springs[0].stiffness = kInf; },
         "springs[0].stiffness must be finite, got inf"},
        {[](S& s, R&) { s.springs[1].rest_length = -0.5; },
         "springs[1].rest_length must not be negative, got -0.5"},
        {[](S& s, R&) { s.drivers[0].node = 4; },
         "drivers[0].node is 4, outside 0..3 for 4 particles"},
        {[](S& s, R&) { s.drivers[0].amplitude.x = kNaN; },
         "drivers[0].amplitude.x must be finite, got nan"},
        {[](S& s, R&) { s.drivers[0].frequency.y = kInf; },
         "drivers[0].frequency.y must be finite, got inf"},
        {[](S& s, R&) { s.drivers[0].phase.z = kNaN; },
         "drivers[0].phase.z must be finite, got nan"},
        {[](S& s, R&) { s.drivers[0].offset = velmara::Vec3{0, kNaN, 0}; },
         "drivers[0].offset.y must be finite, got nan"},
        {[](S& s, R&) { s.drivers[0].cycles = -1.0; },
         "drivers[0].cycles must not be negative, got -1"},
        {[](S& s, R&) { s.drivers[0].cycles = kInf; },
         "drivers[0].cycles must be finite, got inf"},
        {[](S& s, R&) { s.loads.resize(3); },
         "loads has 3 entries for 4 particles (give one per particle, or none for no loads)"},
        {[](S& s, R&) { s.loads.resize(4), s.loads[2].x = kNaN; },
         "loads[2].x must be finite, got nan"},
        {[](S&, R& r) { r.dt = 0.0; }, "dt must be positive, got 0"},
        {[](S&, R& r) { r.dt = -1e-3; }, "dt must be positive, got -0.001"},
        {[](S&, R& r) { r.dt = kInf; }, "dt must be finite, got inf"},
        {[](S&, R& r) { r.steps = -1; }, "steps must be at least 0, got -1"},
        {[](S&, R& r) { r.warmup = -2; }, "warmup must be at least 0, got -2"},
        {[](S&, R& r) { r.save_every = 0; },
         "save_every must not be 0 (a negative value counts as its magnitude)"},
        {[](S&, R& r) { r.save_every = INT_MIN; },
         "save_every must have a magnitude that fits in a 32-bit int"},
        {[](S&, R& r) { r.max_frames = -1; }, "max_frames must be at least 0, got -1"},
        {[](S&, R& r) { r.integrator = static_cast<velmara::Integrator>(7); },
         "integrator must be one of euler, implicit_euler, midpoint, leapfrog, "
         "leapfrog_no_half_kick, got 7"},
        {[](S&, R& r) { r.gravity = velmara::Gravity{0, 0, kNaN}; },
         "gravity.z must be finite, got nan"},
        {[](S&, R& r) { r.damping = velmara::Damping{0.1, -0.1, 0.1}; },
         "damping.y must not be negative, got -0.1"},
        {[](S&, R& r) { r.box = velmara::Box{0.0}; }, "box must be positive, got 0"},
        {[](S&, R& r) { r.box = velmara::Box{-kInf}; }, "box must be positive, got -inf"},
        {[](S&, R& r) { r.box = velmara::Box{kNaN}; }, "box must be a number, got nan"},
        {[](S& s, R&) { s.radii = {0.1, 0.1, -1.0, 0.1}; }, "radii[2] must not be negative, got -1"},
        {[](S& s, R&) { s.radii = {0.1, kNaN, 0.1, 0.1}; }, "radii[1] must be finite, got nan"},
        {[](S& s, R&) { s.radii = {0.1, 0.1, 0.1}; },
         "radii has 3 entries for 4 particles (give one per particle, or none for no radii)"},
        {[](S&, R& r) { r.contacts = velmara::Contacts{kInf}; },
         "contacts.stiffness must be finite, got inf"},
        {[](S&, R& r) { r.contacts = velmara::Contacts{10.0, -1.0}; },
         "contacts.damping must not be negative, got -1"},
        {[](S&, R& r) { r.periodic.y = true; },
         "periodic axes need a box: set box to the half width of their period"},
        {[](S&, R& r) { r.periodic.z = true, r.box = velmara::Box{kInf}; },
         "box must be finite with periodic axes, got inf"},
    };
    for (const Refusal& refusal : table) {
        SCOPED_TRACE(refusal.message);
        // Fresh copies for each row, so one row's damage cannot cause the next one's refusal.
        S s = base_system();
        R r = base_settings();
        refusal.change(s, r);
        int calls = 0;
        try {
            velmara::simulate(s, r, [&calls](int, int) { ++calls; });
            // Reached only if nothing was thrown; without it a wrongly accepted value would pass
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const velmara::Error& e) {
            EXPECT_EQ(e.status(), VELMARA_INVALID_ARGUMENT);
            EXPECT_STREQ(e.what(), refusal.message);
        }
        // The counter is still zero, so the refusal came before the first progress report.
        EXPECT_EQ(calls, 0);
    }
    // The base itself runs, and an infinite box is no box.
    R r = base_settings();
    r.box = velmara::Box{kInf};
    EXPECT_EQ(velmara::simulate(base_system(), r).frames(), 10);
}

TEST(CppInterface, BuildersRefuseBadValuesByName) {
    struct Refusal {
        // A std::function here, unlike the table above, because the helpers below return lambdas
        // that capture the change.
        std::function<void()> build;
        const char* message;
    };
    // Each helper starts from valid input, applies one change and calls the builder only when the
    // row is run. Throwing is thus delayed until the loop's try block, not triggered while the
    // table is built.
    auto chain = [](auto change) {
        return [change] {
            velmara::Chain c;
            c.n = 3;
            change(c);
            velmara::chain(c);
        };
    };
    auto lattice = [](auto change) {
        return [change] {
            velmara::Lattice l;
            l.shape = {3, 3};
            change(l);
            velmara::lattice(l);
        };
    };
    auto from_arrays = [](auto change) {
        return [change] {
            // Three coordinates are one valid particle, so whatever a row changes is the sole
            // reason for the refusal.
            static const double one_particle[] = {1, 2, 3};
            velmara::Arrays a;
            a.positions = one_particle;
            change(a);
            velmara::System::from_arrays(a);
        };
    };
    // The messages name the field as the caller wrote it, or the index and its allowed range. For
    // an empty system that range reads 0..-1.
    const Refusal table[] = {
        {chain([](velmara::Chain& c) { c.n = -1; }), "n must be at least 0, got -1"},
        {chain([](velmara::Chain& c) { c.spacing = 0; }), "spacing must be positive, got 0"},
        {chain([](velmara::Chain& c) { c.direction = {}; }),
         "direction must not be the zero vector"},
        {chain([](velmara::Chain& c) { c.origin.z = kNaN; }), "origin.z must be finite, got nan"},
        {chain([](velmara::Chain& c) { c.mass = 0; }), "mass must be positive, got 0"},
        {chain([](velmara::Chain& c) { c.rest_length = -1; }),
         "rest_length must not be negative, got -1"},
        {chain([](velmara::Chain& c) { c.pin_nodes = {0, 3}; }),
         "pin_nodes holds index 3, outside 0..2 for 3 particles"},
        {lattice([](velmara::Lattice& l) { l.shape = {3}; }),
         "shape must be {nx, ny} or {nx, ny, nz}, got 1 entries"},
        {lattice([](velmara::Lattice& l) { l.shape = {3, 0}; }), "shape[1] must be at least 1, got 0"},
        {lattice([](velmara::Lattice& l) { l.stiffness = kNaN; }),
         "stiffness must be finite, got nan"},
        {[] { velmara::lattice_node({3, 3}, {1, 3}); }, "site index 3 on axis 1 is outside 0..2"},
        {[] { velmara::lattice_node({3, 3}, {1}); }, "a 2D lattice site needs 2 indices, got 1"},
        {[] { velmara::System().pin(0); }, "pin: node 0, outside 0..-1 for 0 particles"},
        {from_arrays([](velmara::Arrays& a) {
             // Static, so the values outlive this lambda and are still there when from_arrays
             // reads them after it has returned.
             static const double four[] = {1, 2, 3, 4};
             a.positions = four;
         }),
         "positions has 4 values, not three per particle"},
        {from_arrays([](velmara::Arrays& a) {
             static const int pairs[] = {0, 0, 1};
             a.springs = pairs;
         }),
         "springs has 3 values, not two per spring"},
        {from_arrays([](velmara::Arrays& a) {
             // Values other than 0 and 1 are refused, not taken as true, and the index in the
             // message counts flags, not particles.
             static const int pinned[] = {0, 2, 1};
             a.pinned = pinned;
         }),
         "pinned[1] must be 0 or 1, got 2"},
    };
    for (const Refusal& refusal : table) {
        SCOPED_TRACE(refusal.message);
        try {
            refusal.build();
            ADD_FAILURE() << "accepted";
        } catch (const velmara::Error& e) {
            EXPECT_EQ(e.status(), VELMARA_INVALID_ARGUMENT);
            EXPECT_STREQ(e.what(), refusal.message);
        }
    }
}

// A short chain held at its first particle. Calls with the same n build equal systems, which the
// bitwise comparisons between separate runs depend on.
velmara::System small_chain(int n) {
    velmara::Chain c;
    c.n = n;
    c.spacing = 0.1;
    c.stiffness = 50.0;
    c.pin = velmara::ChainPin::first;
    return velmara::chain(c);
}

TEST(CppInterface, AThrowingCallableIsRethrownOnceTheCallReturns) {
    velmara::Settings r = base_settings();
    r.steps = 50;  // reports at 1..49
    r.gravity = velmara::Gravity{0, -1, 0};
    int calls = 0;
    try {
        velmara::simulate(small_chain(5), r, [&calls](int done, int) {
            // Counts before the possible throw, so a throw at the third report leaves exactly 3.
            ++calls;
            if (done == 3) throw std::runtime_error("stop at 3");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stop at 3");
    }
    EXPECT_EQ(calls, 3) << "the callable was called again after it threw";

    // The next call on this thread has a callable of its own again.
    calls = 0;
    // The same settings now give 49 reports during the run plus the closing one, 50 in all, so the
    // earlier exception left nothing behind on this thread.
    velmara::simulate(small_chain(5), r, [&calls](int, int) { ++calls; });
    EXPECT_EQ(calls, 50);
    // A throw in the final (total, total) report comes straight out.
    EXPECT_THROW(velmara::simulate(small_chain(5), r,
                                   [](int done, int total) {
                                       if (done == total) throw std::logic_error("end");
                                   }),
                 std::logic_error);
}

std::vector<std::pair<int, int>> reports(int total) {
    std::vector<std::pair<int, int>> out;  // total below 200: every step, then the end
    for (int s = 1; s <= total; ++s) out.emplace_back(s, total);
    return out;
}

TEST(CppInterface, ACallableMayRunItsOwnSimulation) {
    velmara::Settings outer = base_settings(), inner = base_settings();
    outer.steps = 20;
    inner.steps = 7;
    // The reference for the nested runs below: the same system and settings, run outside any
    // callable.
    const velmara::Trajectory alone = velmara::simulate(small_chain(3), inner);
    std::vector<std::pair<int, int>> outer_calls, inner_calls;
    // Filled from inside the callable and compared after the outer run has ended.
    velmara::Trajectory quiet, reporting;
    velmara::simulate(small_chain(4), outer, [&](int done, int total) {
        outer_calls.emplace_back(done, total);
        // This nested run has no callable. If its reports leaked to the outer one, pairs ending in
        // 7 would turn up among the outer's pairs ending in 20.
        if (done == 3) quiet = velmara::simulate(small_chain(3), inner);
        if (done == 9)
            reporting = velmara::simulate(small_chain(3), inner, [&](int d, int t) {
                inner_calls.emplace_back(d, t);
            });
    });
    // Each call's reports reached its own callable, before and after the
    // nested calls.
    EXPECT_EQ(outer_calls, reports(20));
    EXPECT_EQ(inner_calls, reports(7));
    // Nesting must not disturb the numbers either, so both inner results are held against the
    // reference element by element.
    for (const velmara::Trajectory* t : {&quiet, &reporting}) {
        ASSERT_EQ(t->frames(), alone.frames());
        for (std::size_t e = 0; e < alone.state().size(); ++e)
            ASSERT_EQ(bits(t->state()[e]), bits(alone.state()[e]));
    }

    // An inner callable's exception comes out of the inner call on its
    // return, into the outer callable, whose call keeps it in turn.
    outer_calls.clear();
    inner_calls.clear();
    EXPECT_THROW(velmara::simulate(small_chain(4), outer,
                                   [&](int done, int total) {
                                       outer_calls.emplace_back(done, total);
                                       // The exception crosses two runs: the inner callable throws
                                       // at its second report, the inner simulate rethrows it
                                       // here, and the outer simulate rethrows it again. Hence
                                       // five outer reports and two inner ones.
                                       if (done == 5)
                                           velmara::simulate(small_chain(3), inner, [&](int d, int t) {
                                               inner_calls.emplace_back(d, t);
                                               if (d == 2) throw std::runtime_error("inner");
                                           });
                                   }),
                 std::runtime_error);
    EXPECT_EQ(outer_calls.size(), 5u) << "the outer callable was called again after it threw";
    EXPECT_EQ(inner_calls, (std::vector<std::pair<int, int>>{{1, 7}, {2, 7}}));
}

TEST(CppInterface, ThreadsEachRunTheirOwnCallable) {
    constexpr int kThreads = 8, kRuns = 4;
    auto settings_for = [](int id) {
        velmara::Settings r = base_settings();
        // Totals run from 150 to 150 + 37 * 7 = 409. Most exceed the 200 below which reports()
        // describes the sequence, so the threads are checked against recorded reports instead.
        r.steps = 150 + 37 * id;  // a total, and so a report sequence, of its own
        r.save_every = 3;
        r.integrator = velmara::Integrator::leapfrog;
        r.gravity = velmara::Gravity{0, -9.81, 0};
        return r;
    };
    // Sized up front and only read once the threads start, so sharing these vectors needs no lock.
    std::vector<velmara::Trajectory> alone(kThreads);
    std::vector<std::vector<std::pair<int, int>>> alone_calls(kThreads);
    for (int id = 0; id < kThreads; ++id)
        alone[id] = velmara::simulate(small_chain(5 + id), settings_for(id),
                                      [&, id](int d, int t) { alone_calls[id].emplace_back(d, t); });

    // waiting is a simple start gate: each thread takes one off and spins until it reaches zero.
    // It must begin at the exact number of threads started, or they would never get past it.
    std::atomic<int> mismatches{0}, waiting{kThreads};
    std::vector<std::thread> threads;
    // id is captured by value because the loop variable changes while the threads run. The
    // remaining captures are references to locals that stay alive until the joins below.
    for (int id = 0; id < kThreads; ++id)
        threads.emplace_back([&, id] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();  // all start at once
            for (int run = 0; run < kRuns; ++run) {
                std::vector<std::pair<int, int>> calls;
                // Yielding in the callable lets the other threads' calls
                // run between this call's reports.
                const velmara::Trajectory t = velmara::simulate(
                    small_chain(5 + id), settings_for(id), [&calls](int d, int total) {
                        calls.emplace_back(d, total);
                        std::this_thread::yield();
                    });
                // The sequence of reports is compared as well as the frames: a report delivered to
                // another thread's callable would alter both threads' lists. Differences are
                // counted atomically, since an ASSERT here would leave only the lambda.
                bool same = calls == alone_calls[id] && t.frames() == alone[id].frames();
                // The test of same comes first, so elements are read only when the frame counts
                // agree, and the loop ends at the first difference.
                for (std::size_t e = 0; same && e < t.state().size(); ++e)
                    same = bits(t.state()[e]) == bits(alone[id].state()[e]);
                if (!same) ++mismatches;
            }
        });
    // The joins must come before the count is read and before the captured locals go out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(CppInterface, StorageStatusesBecomeBadAlloc) {
    // The library's storage statuses and a trajectory too large for memory.
    for (const int status : {VELMARA_NO_STORAGE, VELMARA_NO_HOLD_STORAGE}) {
        try {
            velmara::detail::throw_status(status);
        } catch (const velmara::StorageError& e) {
            // Binding this reference compiles only if StorageError derives from std::bad_alloc, so
            // hosts that catch the standard type also catch this one. The message is then read
            // through the base.
            const std::bad_alloc& as_bad_alloc = e;
            EXPECT_EQ(e.status(), status);
            EXPECT_NE(std::string(as_bad_alloc.what()).find(std::to_string(status)),
                      std::string::npos);
        }
    }
    // Frames that cannot fit are refused before anything is allocated, with
    // the size and the ways out: 2^31 frames of 2^16 particles (6.7e15
    // bytes), more than any machine has.
    velmara::System big;
    // Only positions are filled; empty velocities and masses stand for rest and mass 1. The system
    // itself takes about 1.5 MB, so the size refused is that of the trajectory.
    big.positions.resize(1 << 16);
    velmara::Settings r = base_settings();
    r.steps = INT_MAX;
    int calls = 0;
    try {
        velmara::simulate(big, r, [&calls](int, int) { ++calls; });
        ADD_FAILURE() << "a 6.7e15-byte trajectory was not refused";
    } catch (const velmara::StorageError& e) {
        EXPECT_EQ(e.status(), VELMARA_NO_STORAGE);
        const std::string what = e.what();
        // 2147483647 * 65536 * 48 bytes is about 6.76e15, or 6.0 PiB. Searching backwards from
        // position 0 can match only at the start, so this tests the opening of the message and
        // leaves out what follows, which depends on the machine.
        EXPECT_EQ(what.rfind("velmara: the run needs 6.0 PiB (2147483647 frames of 65536 "
                             "particles at 48 bytes per particle, plus the state) but the ", 0),
                  0u) << what;
        EXPECT_NE(what.find("save_every, or max_frames"), std::string::npos) << what;
        const velmara::StorageError copy = e;  // copies share the message
        EXPECT_EQ(std::string(copy.what()), what);
    }
    EXPECT_EQ(calls, 0);
    // The same rule against a room given here, whatever this machine has.
    velmara::detail::MemoryRoom room;
    room.bytes = 1e6, room.what = "available memory", room.known = true;
    // The frames take 90 * 200 * 48 = 864,000 bytes; the state makes up the rest, and the total
    // stays just under the million allowed.
    EXPECT_NO_THROW(velmara::detail::check_memory(90, 200, room));  // 941,520 bytes
    // 1000 * 200 * 48 = 9,600,000 bytes for the frames alone, well over the room.
    EXPECT_THROW(velmara::detail::check_memory(1000, 200, room), velmara::StorageError);
    room.known = false;  // no /proc to read: the allocation itself decides
    EXPECT_NO_THROW(velmara::detail::check_memory(1000, 200, room));
}

// A value of one kind cannot be given where another is meant.
static_assert(!std::is_assignable_v<std::optional<velmara::Gravity>&, velmara::Damping>);
static_assert(!std::is_assignable_v<std::optional<velmara::Damping>&, velmara::Gravity>);
// A bare number is refused although Damping{0.05} is accepted: the caller has to name the kind of
// quantity.
static_assert(!std::is_assignable_v<std::optional<velmara::Damping>&, double>);
static_assert(!std::is_assignable_v<std::optional<velmara::Box>&, double>);
// Gravity has no one-number form, since a single value would not say which way it points.
static_assert(!std::is_constructible_v<velmara::Gravity, double>);
// This is why the refusal table needs a static_cast to produce an integrator of 7.
static_assert(!std::is_assignable_v<velmara::Integrator&, int>);

TEST(CppInterface, VersionMacrosAreTheProjects) {
    EXPECT_EQ(VELMARA_VERSION_MAJOR, VELMARA_TEST_VERSION_MAJOR);
    EXPECT_EQ(VELMARA_VERSION_MINOR, VELMARA_TEST_VERSION_MINOR);
    EXPECT_EQ(VELMARA_VERSION_PATCH, VELMARA_TEST_VERSION_PATCH);
    EXPECT_STREQ(VELMARA_VERSION_STRING, VELMARA_TEST_VERSION_STRING);
    // Minor and patch get two decimal digits each, so comparing these numbers orders versions
    // correctly while both stay below 100.
    EXPECT_EQ(VELMARA_VERSION, VELMARA_TEST_VERSION_MAJOR * 10000 +
                                   VELMARA_TEST_VERSION_MINOR * 100 + VELMARA_TEST_VERSION_PATCH);
    // The earlier callback name is the same type.
    static_assert(std::is_same_v<ProgressCallback, VelmaraProgressCallback>);
}

}  // namespace

// Which call simulate goes through: the second call where the host links
// libvelmara_run (cpp_interface_test_run), run_dynamics otherwise; the tests
// above pass either way.
// Contacts and periodic axes by name: through the second call two equal
// balls meeting head on exchange their velocities and a drifting particle's
// wraps are counted; without it they are refused.
TEST(CppInterface, ContactsAndPeriodicAxesByName) {
    velmara::System balls;
    // The centres are 0.3 apart and the radii add up to 0.2, so the moving ball covers 0.1 at
    // speed 1 before they touch, about 1000 steps at dt = 1e-4.
    balls.add_particle({-0.15, 0.0, 0.0}, {1.0, 0.0, 0.0});
    balls.add_particle({0.15, 0.0, 0.0});
    balls.radii = {0.1, 0.1};
    velmara::Settings r = base_settings();
    r.dt = 1e-4;
    r.steps = 3000;
    // Gives two frames, at steps 0 and 2999. Frame 1 is thus well after the impact, which the
    // checks need to see the exchanged velocities.
    r.save_every = 2999;
    r.integrator = velmara::Integrator::midpoint;
    r.contacts = velmara::Contacts{1e4};
    // An ordinary if, so both branches are compiled in each build and only the value of the macro
    // selects one.
    if (!VELMARA_SECOND_CALL) {
        try {
            velmara::simulate(balls, r);
            ADD_FAILURE() << "accepted";
        } catch (const velmara::Error& e) {
            EXPECT_STREQ(e.what(), "contacts need the second call: link velmara::velmara_run");
        }
        return;
    }
    const velmara::Trajectory hit = velmara::simulate(balls, r);
    // Balls of equal mass swap velocities in a head-on elastic impact. The contact is a stiff
    // spring integrated in steps, so the swap is checked within a tolerance, not exactly.
    EXPECT_NEAR(hit.velocity(1, 0).x, 0.0, 1e-3);
    EXPECT_NEAR(hit.velocity(1, 1).x, 1.0, 1e-3);
    EXPECT_TRUE(hit.images(1).x.empty()) << "no periodic axis";
    balls.radii.clear();
    // Contacts without radii are refused, because nothing says when two particles touch.
    EXPECT_THROW(velmara::simulate(balls, r), velmara::Error);

    velmara::System drift;
    drift.add_particle({0.5, 0.0, 0.0}, {10.0, 0.0, 0.0});
    velmara::Settings p = base_settings();
    p.dt = 1e-2;
    p.steps = 10;
    // Box gives the half width, so the period along x is 2 * 1.0 = 2.
    p.box = velmara::Box{1.0};
    p.periodic.x = true;
    const velmara::Trajectory t = velmara::simulate(drift, p);
    // At step 9 the particle is 0.5 + 9 * 0.1 = 1.4 along: one image on.
    EXPECT_EQ(t.images(9).x[0], 1);
    // 1.4 less one period of 2 is -0.6. The tolerance covers the rounding of the repeated steps.
    EXPECT_NEAR(t.position(9, 0).x, -0.6, 1e-12);
    // Once one axis is periodic, image counts exist for the others too and stay zero there.
    EXPECT_EQ(t.images(9).y[0], 0);
}

TEST(CppInterface, SimulateTakesTheSecondCallWhereItIsLinked) {
    EXPECT_EQ(VELMARA_SECOND_CALL, VELMARA_TEST_SECOND_CALL);
    velmara::Settings r = base_settings();
    // A negative thread count is refused whichever call is linked.
    r.threads = -1;
    EXPECT_THROW(velmara::simulate(small_chain(3), r), velmara::Error);
    r.threads = 3;
    const velmara::Trajectory three = velmara::simulate(small_chain(3), r);
    r.threads = 1;
    const velmara::Trajectory one = velmara::simulate(small_chain(3), r);
    ASSERT_EQ(three.state().size(), one.state().size());
    // The number of threads may change only the speed of a run, never its bits.
    for (std::size_t e = 0; e < one.state().size(); ++e) ASSERT_EQ(bits(three.state()[e]), bits(one.state()[e]));
}

// Loads, a force of one's own and energies go through the second call; a
// host without it is refused by name before anything runs.
TEST(CppInterface, LoadsForceAndEnergiesNeedTheSecondCall) {
    struct Row {
        void (*change)(velmara::System&, velmara::Settings&);
        const char* what;
    };
    const Row rows[] = {
        {[](velmara::System& s, velmara::Settings&) { s.loads.assign(3, {1, 0, 0}); }, "loads"},
        {[](velmara::System&, velmara::Settings& r) {
             // The callable does nothing; setting it is enough to require the second call.
             r.force = [](const velmara::ForceEvaluation&) {};
         },
         "force"},
        {[](velmara::System&, velmara::Settings& r) { r.energies = true; }, "energies"},
    };
    for (const Row& row : rows) {
        velmara::System s = small_chain(3);
        velmara::Settings r = base_settings();
        row.change(s, r);
        if (VELMARA_SECOND_CALL) {
            // With the second call linked the same change has to run to the end and give its ten
            // frames.
            EXPECT_EQ(velmara::simulate(s, r).frames(), 10) << row.what;
            continue;
        }
        try {
            velmara::simulate(s, r);
            ADD_FAILURE() << row.what << " accepted";
        } catch (const velmara::Error& e) {
            // The whole message is compared, so it must open with the name of the setting that
            // caused the refusal.
            EXPECT_EQ(std::string(e.what()), std::string(row.what) +
                                                 " need the second call: link velmara::velmara_run "
                                                 "(or define VELMARA_SECOND_CALL=1 where it is "
                                                 "linked)");
        }
    }
}

#if VELMARA_TEST_SECOND_CALL
// A hanging spring (k = 4, rest 1) held by a load F = 4 at its deflection
// 1 + F / k = 2 stays there to the bit, with energies spring 2, external -8;
// a force callable adding the same F / m instead gives the same frames at any
// thread count, sees the time of each step, and its exception comes back out.
TEST(CppInterface, LoadsAForceOfOnesOwnAndEnergies) {
    velmara::System s;
    s.add_particle({0, 0, 0}, {}, 1.0, velmara::Pins::all());
    // At x = 2 the spring pulls back with 4 * (2 - 1) = 4, which the load of 4 cancels. These
    // numbers are exact in binary, so the net force is exactly zero and the test can demand
    // equality.
    s.add_particle({2, 0, 0}, {}, 2.0);
    s.add_spring(0, 1, 4.0, 1.0);
    velmara::Settings r = base_settings();
    r.integrator = velmara::Integrator::euler;
    r.damping = velmara::Damping{0.5};
    r.energies = true;
    // A copy, so that s stays without loads for the runs with a force callable below.
    velmara::System loaded = s;
    loaded.loads = {{0, 0, 0}, {4, 0, 0}};
    const velmara::Trajectory held = velmara::simulate(loaded, r);
    ASSERT_TRUE(held.has_energies());
    for (int f = 0; f < held.frames(); ++f) {
        EXPECT_EQ(held.position(f, 1).x, 2.0);
        const velmara::Trajectory::Energies e = held.energies(f);
        EXPECT_EQ(e.kinetic, 0.0);
        // Half of k times the stretch squared: 0.5 * 4 * 1 = 2.
        EXPECT_EQ(e.spring, 2.0);
        // The potential of a constant load is minus force times position, -4 * 2 = -8. With the
        // spring's 2 the total is -6.
        EXPECT_EQ(e.external, -8.0);
        EXPECT_EQ(e.total(), -6.0);
    }

    for (int threads : {1, 2}) {
        std::vector<double> times;
        velmara::Settings own = r;
        own.threads = threads;
        own.force = [&times](const velmara::ForceEvaluation& e) {
            // The vector has no lock, so this relies on the callable not being entered by two
            // threads at once, also when the run uses two.
            times.push_back(e.time);
            // ax holds accelerations, so the force is divided by the mass: 4 / 2 = 2. It is added
            // to what is already there; assigning would throw away the spring's share.
            e.ax[1] += 4.0 / e.mass[1];
        };
        const velmara::Trajectory t = velmara::simulate(s, own);
        for (std::size_t k = 0; k < t.state().size(); ++k)
            ASSERT_EQ(bits(t.state()[k]), bits(held.state()[k])) << k;
        // One evaluation for each of the ten Euler steps.
        ASSERT_EQ(times.size(), 10u);
        // The time is the step index times dt, compared exactly, so a time built up by repeated
        // addition could fail here.
        for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], static_cast<double>(k) * 1e-3);
        EXPECT_EQ(t.energies(0).external, 0.0);  // the callable has no potential
    }

    velmara::Settings failing = r;
    failing.force = [](const velmara::ForceEvaluation&) { throw std::runtime_error("my force"); };
    try {
        velmara::simulate(s, failing);
        ADD_FAILURE() << "the force's exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "my force");
    }
    // Asking for energies a run was not told to record is a mistake in the calling program, so it
    // throws std::logic_error instead of returning zeros.
    EXPECT_THROW(velmara::simulate(s, base_settings()).energies(0), std::logic_error);
}
#endif
