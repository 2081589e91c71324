// Storage that runs out at every block of a run, one block at a time: the
// working arrays, the drivers' hold, the spring pass's room, the half-kick's
// and every step's scratch. For each k, the k-th block fails (through the
// storage seam of the internal libraries, storage_seam.h) and the run must
// return -1 (-2 for the hold), keep every frame and progress call made before
// that block exactly as the full run made them, write nothing after, and
// release every block it still held. Linked once per deliverable, since the
// failure path of each storage layer is its own code.
//
// The second call (velmara_run, from the same internal twin) goes through
// the same table at one and three threads: it obtains its storage before
// the run, and a team of three again when a report has it reassign the
// springs, so every block of it fails too, and every thread is joined.
//
// Every k is run, so there is nothing to run longer: the table is exhaustive
// for its problems. In the sanitizer build LeakSanitizer checks at exit too.
#include "deliverable.h"

#include <kernel_table.h>
#include "harness.h"
#include "second_call.h"
#include "vector_paths.h"

#include <forces.h>
#include <storage_seam.h>
#include <thread_seam.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace velmara_test;

namespace {

struct InjectionCase {
    NamedPath path;  // the spring pass's room is obtained on wide paths only
    int integrator;
    bool drivers;
    int threads = 0;  // 0: run_dynamics; else the second call at that many threads
};

void PrintTo(const InjectionCase& c, std::ostream* os) {
    *os << c.path.name << " integrator " << c.integrator << (c.drivers ? " with drivers" : "")
        << (c.threads ? " second call, threads " + std::to_string(c.threads) : "");
}

VelmaraRun internal_second_call() { return velmara_run; }

// The internal second call at 2, 3 or 8 threads.
const Library& team_library(int threads) {
    static const Library two{"velmara_run_internal", "", nullptr,
                             through_second_call<internal_second_call, 2>};
    static const Library three{"velmara_run_internal", "", nullptr,
                               through_second_call<internal_second_call, 3>};
    static const Library eight{"velmara_run_internal", "", nullptr,
                               through_second_call<internal_second_call, 8>};
    return threads == 2 ? two : threads == 3 ? three : eight;
}

const Library& library_for(const InjectionCase& c) {
    static const Library one{"velmara_run_internal", "", nullptr,
                             through_second_call<internal_second_call, 1>};
    return c.threads == 0 ? internal_library() : c.threads == 1 ? one : team_library(c.threads);
}

// A 3 x 3 x 2 lattice (18 particles: groups of four and a remainder) with
// its 33 neighbour springs (two stages of the 16-spring pass and a
// remainder), gravity, damping and walls; with drivers, a regular one and a
// finite one that holds from step 3 on. Two warm-up steps, then six recorded
// steps with a frame every second one.
Problem lattice(const InjectionCase& c) {
    Problem p;
    auto id = [](int i, int j, int k) { return (i * 3 + j) * 2 + k; };
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 2; ++k)
                p.add_particle(i, j, k, 0.1 * (i - j), 0.05 * k, -0.1 * j, 1.0 + 0.25 * i,
                               0, 0, i == 0 && j == 0 && k == 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 2; ++k) {
                if (i + 1 < 3) p.add_spring(id(i, j, k), id(i + 1, j, k), 30.0, 0.9);
                if (j + 1 < 3) p.add_spring(id(i, j, k), id(i, j + 1, k), 30.0, 0.9);
                if (k + 1 < 2) p.add_spring(id(i, j, k), id(i, j, k + 1), 30.0, 0.9);
            }
    p.use_springs = 1;
    p.use_gravity = 1;
    p.gz = -9.81;
    p.use_damping = 1;
    p.cx = p.cy = p.cz = 0.2;
    p.box = 2.5;
    p.dt = 0.05;
    p.warmup_steps = 2;
    p.n_steps = 2 + 6;
    p.save_every = 2;
    p.integrator = c.integrator;
    if (c.drivers) {
        p.add_driver(id(2, 2, 1), {0.2, 0, 0}, {1.0, 0, 0}, {0, 0, 0}, {2.0, 2.0, 1.0});
        p.add_driver(id(1, 1, 1), {0, 0, 0.1}, {0, 0, 2.0}, {0, 0, 0}, {1.0, 1.0, 1.0}, 0.3, 1);
    }
    return p;
}

// Sentinel-filled outputs with two spare frames, so that a write past the
// frames shows too.
Outcome blank_outcome(const Problem& p) {
    Outcome o;
    o.n = p.n;
    o.capacity = p.capacity();
    o.room = o.capacity + 2;
    for (auto& a : o.out) a.assign(static_cast<std::size_t>(o.room) * p.n, sentinel());
    return o;
}

int invoke_into(const Library& lib, const Problem& p, Outcome& o) {
    double* out[6];
    for (int k = 0; k < 6; ++k) out[k] = o.out[k].data();
    progress_log().clear();
    o.status = invoke(lib, p, o.capacity, out, record_progress_call);
    o.progress_calls = progress_log();
    return o.status;
}

// Where `o` departs from the full run's first `kept` frames followed by
// untouched elements; empty when it does not.
std::string first_difference(const Outcome& o, const Outcome& full, int kept) {
    for (int f = 0; f < o.room; ++f)
        for (int a = 0; a < 6; ++a)
            for (int i = 0; i < o.n; ++i) {
                const std::size_t e = static_cast<std::size_t>(f) * o.n + i;
                const double expected = f < kept ? full.out[a][e] : sentinel();
                if (bits(o.out[a][e]) != bits(expected))
                    return (f < kept ? "changed: frame " : "written after the failure: frame ") +
                           std::to_string(f) + " array " + std::to_string(a) + " particle " +
                           std::to_string(i);
            }
    return "";
}

// What the full run had done when it asked for each block.
struct BlockMoment {
    std::size_t count;       // doubles in the block
    int frames;              // frames written by then
    std::size_t callbacks;   // progress calls made by then
};

struct Watch {
    const Outcome* outputs;
    std::vector<BlockMoment> moments;
};

void watch_block(long, std::size_t count, void* context) {
    auto* w = static_cast<Watch*>(context);
    w->moments.push_back({count, w->outputs->frames_written(), progress_log().size()});
}

class AllocationFailure : public testing::TestWithParam<InjectionCase> {};

TEST_P(AllocationFailure, EveryBlockFailsCleanly) {
    const InjectionCase& c = GetParam();
    VELMARA_FORCE_PATH_OR_SKIP(c.path);
    const Problem p = lattice(c);
    const long held_before = velmara::storage_blocks_held();

    // The full run, watched block by block.
    Outcome full = blank_outcome(p);
    Watch watch{&full, {}};
    velmara::observe_storage(watch_block, &watch);
    velmara::arm_storage_failure(0);
    const Library& lib = library_for(c);
    const int status = invoke_into(lib, p, full);
    velmara::observe_storage(nullptr, nullptr);
    ASSERT_EQ(status, VELMARA_OK);
    const long blocks = velmara::storage_blocks_obtained();
    ASSERT_EQ(static_cast<std::size_t>(blocks), watch.moments.size());
    ASSERT_EQ(full.frames_written(), p.capacity());
    EXPECT_EQ(velmara::storage_blocks_held(), held_before) << "the full run leaked";

    // run_dynamics obtains the spring pass's room exactly where that path
    // uses it.
    const std::size_t room = velmara::spring_pass_room(
        velmara::kernels_for(velmara::active_vector_path()), p.n, static_cast<int>(p.stiffness.size()));
    bool room_obtained = false;
    for (const BlockMoment& m : watch.moments) room_obtained = room_obtained || (room && m.count == room);
    if (c.threads == 0) {
        EXPECT_EQ(room_obtained, room > 0);
    }
    RecordProperty("blocks", static_cast<int>(blocks));
    RecordProperty("room", room > 0 ? "yes" : "no");

    const std::size_t hold = 3 * p.driver_node.size();
    for (long k = 1; k <= blocks; ++k) {
        SCOPED_TRACE(testing::Message() << "block " << k << " of " << blocks);
        const BlockMoment& at = watch.moments[static_cast<std::size_t>(k - 1)];
        Outcome o = blank_outcome(p);
        velmara::arm_storage_failure(k);
        const int failed = invoke_into(lib, p, o);
        velmara::arm_storage_failure(0);

        // The hold is the block after the six working arrays.
        const bool is_hold = hold > 0 && at.count == hold && k == 7;
        EXPECT_EQ(failed, is_hold ? VELMARA_NO_HOLD_STORAGE : VELMARA_NO_STORAGE);
        EXPECT_EQ(velmara::storage_blocks_held(), held_before) << "blocks left unreleased";
        EXPECT_EQ(o.frames_written(), at.frames);
        EXPECT_EQ(first_difference(o, full, at.frames), "");
        const std::vector<std::pair<int, int>> before(
            full.progress_calls.begin(),
            full.progress_calls.begin() + static_cast<std::ptrdiff_t>(at.callbacks));
        EXPECT_EQ(o.progress_calls, before);
        if (HasFailure()) break;  // one failing block tells the story
    }
}

std::vector<InjectionCase> injection_cases() {
    std::vector<InjectionCase> cases;
    for (const NamedPath& path : kVectorPaths)
        for (int integrator : {VELMARA_EULER, VELMARA_IMPLICIT_EULER, VELMARA_MIDPOINT,
                               VELMARA_LEAPFROG, VELMARA_LEAPFROG_NO_HALF_KICK})
            for (bool drivers : {false, true})
                for (int threads : {0, 1, 3}) cases.push_back({path, integrator, drivers, threads});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    EveryBlock, AllocationFailure, testing::ValuesIn(injection_cases()),
    [](const testing::TestParamInfo<InjectionCase>& info) {
        return std::string(kDeliverable) + "_" + info.param.path.name + "_code" +
               std::to_string(info.param.integrator) + (info.param.drivers ? "_drivers" : "") +
               (info.param.threads ? "_second_call_threads" + std::to_string(info.param.threads)
                                   : "");
    });

// A thread of the second call's team that cannot be started: the call
// returns VELMARA_RUN_NO_THREADS before any step, having joined the threads
// it started and released every block, and has written nothing.
TEST(ThreadFailure, EveryThreadOfATeamFailsCleanly) {
    InjectionCase c{kVectorPaths[0], VELMARA_MIDPOINT, true, 0};
    const Problem p = lattice(c);
    const long held_before = velmara::storage_blocks_held();
    for (int threads : {2, 3, 8})
        for (int k = 1; k < threads; ++k) {
            SCOPED_TRACE(testing::Message() << threads << " threads, thread " << k << " fails");
            Outcome o = blank_outcome(p);
            velmara::arm_thread_failure(k);
            const Library& lib = team_library(threads);
            EXPECT_EQ(invoke_into(lib, p, o), VELMARA_RUN_NO_THREADS);
            velmara::arm_thread_failure(0);
            EXPECT_EQ(velmara::storage_blocks_held(), held_before);
            EXPECT_EQ(o.frames_written(), 0);
            EXPECT_TRUE(o.progress_calls.empty());
        }
}

}  // namespace
