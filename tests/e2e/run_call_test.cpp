// The second call's own surface: its statuses, the frame sink, a stop asked
// for by the host, exact continuation from any point a run reached, and
// a larger lattice whose blocks and vector loops differ from the small
// problems of the other tests, at every thread count. What it shares with
// run_dynamics (frames, statuses, reports) the run_both tests check through
// the harness's adapter.
#include "harness.h"
#include "problem_call.h"

#include <velmara/velmara_run.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velmara_test;

namespace {

std::vector<int> thread_counts() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return {1, 2, 3, 8, 2 * cores};
}

// A Problem's arguments as the second call's structs.
using Call = ProblemCall;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A 12 x 10 x 9 lattice (1080 particles) with springs to the +x, +y, +z
// neighbours and one face diagonal, so springs reach into the next block
// from several particles back; mixed masses, pins, walls it hits, damping,
// gravity, a regular and a finite driver that stops during the warm-up and
// again in the recorded phase.
Problem big_lattice(int integrator) {
    Problem p;
    const int nx = 12, ny = 10, nz = 9;
    auto id = [&](int i, int j, int k) { return (i * ny + j) * nz + k; };
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const int q = id(i, j, k);
                p.add_particle(i - 5.5, j - 4.5, k - 4.0, 0.01 * (q % 7 - 3), 0.02 * (q % 5 - 2),
                               0.0, 1.0 + 0.25 * (q % 4), q % 97 == 0, q % 89 == 1, q % 97 == 0);
            }
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const int a = id(i, j, k);
                if (i + 1 < nx) p.add_spring(a, id(i + 1, j, k), 30.0, 0.95);
                if (j + 1 < ny) p.add_spring(a, id(i, j + 1, k), 31.0, 1.0);
                if (k + 1 < nz) p.add_spring(a, id(i, j, k + 1), 32.0, 1.05);
                if (i + 1 < nx && j + 1 < ny) p.add_spring(id(i + 1, j + 1, k), a, 5.0, 1.4);
            }
    p.use_springs = 1;
    p.use_gravity = 1;
    p.gz = -9.81;
    p.use_damping = 1;
    p.cx = p.cy = 0.1, p.cz = 0.2;
    p.box = 5.0;
    p.dt = 0.005;
    p.add_driver(id(6, 5, 8), {0, 0, 0.2}, {0, 0, 3.0}, {0, 0, 0}, {0.5, 0.5, 4.0});
    p.add_driver(id(0, 9, 0), {0.1, 0.1, 0}, {4.0, 2.0, 0}, {0, 0.3, 0}, {-5.5, 4.5, -4.0}, 0.1, 1);
    p.warmup_steps = 7;
    p.n_steps = 7 + 30;
    p.save_every = 4;
    p.integrator = integrator;
    return p;
}

const int kIntegrators[] = {VELMARA_EULER, VELMARA_IMPLICIT_EULER, VELMARA_MIDPOINT, VELMARA_LEAPFROG,
                            VELMARA_LEAPFROG_NO_HALF_KICK};

TEST(SecondCall, LargeLatticeEqualsRunDynamicsAtEveryThreadCount) {
    for (int integrator : kIntegrators) {
        const Problem p = big_lattice(integrator);
        run_both(p);  // run_dynamics, both deliverables, the second call at 1, 2, 3, 8, 2 x cores
        // The final state through the end point, at every thread count.
        std::vector<double> final_positions;
        for (int threads : thread_counts()) {
            Call call(p, threads);
            Point end(p);
            ASSERT_EQ(call(nullptr, &end.point), VELMARA_OK);
            EXPECT_EQ(end.point.phase, VELMARA_RUN_RECORDED);
            EXPECT_EQ(end.point.step, 30);
            if (final_positions.empty()) final_positions = end.positions;
            EXPECT_TRUE(same_bits(end.positions, final_positions))
                << "integrator " << integrator << ", " << threads << " threads";
        }
    }
}

// A progress callback that changes the spring endpoints, a stiffness and a
// mass in place takes effect as in run_dynamics (the adapter passes
// springs_may_change).
Problem* g_changing = nullptr;
void change_problem(int step, int) {
    if (step == 5) {
        g_changing->springs[2 * 100] = 700;        // a spring now reaches far into another block
        g_changing->springs[2 * 200 + 1] = 1079;
        g_changing->stiffness[300] = 90.0;
        g_changing->mass[500] = 0.125;
    }
    if (step == 12) g_changing->springs[2 * 400] = 2000;  // out of range: adds nothing
}

TEST(SecondCall, ChangesFromTheProgressCallbackTakeEffectAsInRunDynamics) {
    for (int integrator : {VELMARA_EULER, VELMARA_MIDPOINT}) {
        Problem p = big_lattice(integrator);
        // Each run starts from the same problem: the callback changes it.
        const Problem original = p;
        for (const Library* lib : [] {
                 auto all = both_libraries();
                 for (const Library* s : second_call_libraries()) all.push_back(s);
                 return all;
             }()) {
            p = original;
            g_changing = &p;
            p.progress = change_problem;
            static Outcome reference;
            const Outcome o = run(*lib, p);
            if (lib == both_libraries()[0]) reference = o;
            ASSERT_EQ(o.status, VELMARA_OK) << lib->name;
            for (int k = 0; k < 6; ++k)
                EXPECT_TRUE(same_bits(o.out[k], reference.out[k])) << lib->name << " array " << k;
        }
        g_changing = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Statuses of its own, and run_dynamics' refusals.

struct StatusCase {
    const char* name;
    void (*change)(Call&, Point&, Point&, bool& use_start);
    int status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

const StatusCase kStatusCases[] = {
    {"particles of another size", [](Call& c, Point&, Point&, bool&) { c.particles.size += 8; },
     VELMARA_RUN_BAD_STRUCT},
    {"springs of an older size", [](Call& c, Point&, Point&, bool&) { c.springs.size -= 8; },
     VELMARA_RUN_BAD_STRUCT},
    {"forces of size 0", [](Call& c, Point&, Point&, bool&) { c.forces.size = 0; },
     VELMARA_RUN_BAD_STRUCT},
    {"drivers of another size", [](Call& c, Point&, Point&, bool&) { c.drivers.size = 1; },
     VELMARA_RUN_BAD_STRUCT},
    {"settings of another size", [](Call& c, Point&, Point&, bool&) { c.settings.size += 1; },
     VELMARA_RUN_BAD_STRUCT},
    {"output of another size", [](Call& c, Point&, Point&, bool&) { c.output.size = 3; },
     VELMARA_RUN_BAD_STRUCT},
    {"negative threads", [](Call& c, Point&, Point&, bool&) { c.settings.threads = -1; },
     VELMARA_RUN_NO_THREADS},
    {"threads above the maximum",
     [](Call& c, Point&, Point&, bool&) { c.settings.threads = VELMARA_RUN_MAX_THREADS + 1; },
     VELMARA_RUN_NO_THREADS},
    {"save_every 0 (run_dynamics' refusal)", [](Call& c, Point&, Point&, bool&) { c.settings.save_every = 0; },
     VELMARA_INVALID_ARGUMENT},
    {"one output array null (run_dynamics' refusal)", [](Call& c, Point&, Point&, bool&) { c.output.vy = nullptr; },
     VELMARA_INVALID_ARGUMENT},
    {"a spring index out of range (run_dynamics' refusal)",
     [](Call& c, Point&, Point&, bool&) { const_cast<int*>(c.springs.pairs)[3] = 1080; },
     VELMARA_INVALID_ARGUMENT},
    {"start phase unknown", [](Call&, Point& s, Point&, bool& use) { use = true, s.point.phase = 3; },
     VELMARA_RUN_BAD_START},
    {"start beyond the warm-up",
     [](Call&, Point& s, Point&, bool& use) { use = true, s.point.phase = VELMARA_RUN_WARMUP, s.point.step = 8; },
     VELMARA_RUN_BAD_START},
    {"start beyond the recorded steps",
     [](Call&, Point& s, Point&, bool& use) { use = true, s.point.phase = VELMARA_RUN_RECORDED, s.point.step = 31; },
     VELMARA_RUN_BAD_START},
    {"start at a negative step",
     [](Call&, Point& s, Point&, bool& use) { use = true, s.point.phase = VELMARA_RUN_RECORDED, s.point.step = -1; },
     VELMARA_RUN_BAD_START},
    {"start without the drivers' hold",
     [](Call&, Point& s, Point&, bool& use) { use = true, s.point.phase = VELMARA_RUN_RECORDED, s.point.hold = nullptr; },
     VELMARA_RUN_BAD_START},
    {"start of another size",
     [](Call&, Point& s, Point&, bool& use) { use = true, s.point.phase = VELMARA_RUN_RECORDED, s.point.size = 8; },
     VELMARA_RUN_BAD_START},
    {"end point without room for velocities", [](Call&, Point&, Point& e, bool&) { e.point.velocities = nullptr; },
     VELMARA_RUN_BAD_START},
    {"end point without room for the stopped flags", [](Call&, Point&, Point& e, bool&) { e.point.stopped = nullptr; },
     VELMARA_RUN_BAD_START},
    {"a run from a valid start point",
     [](Call&, Point& s, Point&, bool& use) { use = true, s.point.phase = VELMARA_RUN_WARMUP, s.point.step = 7; },
     VELMARA_OK},
};

class SecondCallStatus : public testing::TestWithParam<StatusCase> {};

// Refused before anything is written or called: the outputs keep their
// sentinels, the end point is left as it was.
TEST_P(SecondCallStatus, IsReturnedBeforeAnythingRuns) {
    const StatusCase& c = GetParam();
    Problem p = big_lattice(VELMARA_LEAPFROG);
    p.n_steps = 7 + 30;
    Call call(p, 3);
    Point start(p), end(p);
    end.point.phase = -99;
    bool use_start = false;
    c.change(call, start, end, use_start);
    const int status = call(use_start ? &start.point : nullptr, &end.point);
    EXPECT_EQ(status, c.status);
    if (c.status != VELMARA_OK) {
        for (const auto& a : call.out)
            for (double v : a) ASSERT_EQ(bits(v), kSentinelBits);
        EXPECT_EQ(end.point.phase, -99);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondCallStatus, testing::ValuesIn(kStatusCases));

TEST(SecondCall, NullRequiredStructsAreRefused) {
    const Problem p = big_lattice(VELMARA_EULER);
    Call c(p, 1);
    EXPECT_EQ(velmara_run(nullptr, &c.springs, &c.forces, &c.drivers, &c.settings, &c.output, nullptr, nullptr),
              VELMARA_RUN_BAD_STRUCT);
    EXPECT_EQ(velmara_run(&c.particles, &c.springs, &c.forces, &c.drivers, nullptr, &c.output, nullptr, nullptr),
              VELMARA_RUN_BAD_STRUCT);
    VelmaraParticles negative = c.particles;
    negative.n = -1;
    EXPECT_EQ(velmara_run(&negative, &c.springs, &c.forces, &c.drivers, &c.settings, &c.output, nullptr, nullptr),
              VELMARA_NO_STORAGE);
}

// ---------------------------------------------------------------------------
// The sink, the stop and continuation.

struct Streamed {
    std::vector<double> out[6];
    std::vector<int> steps;
    int stop_at_frame = -1;
    int stop_at_report = -1;
    int reports = 0;
    std::vector<std::pair<int, int>> report_log;  // (phase, step)
};

int sink(const VelmaraRunFrame* f, void* user) {
    auto* s = static_cast<Streamed*>(user);
    const double* from[6] = {f->x, f->y, f->z, f->vx, f->vy, f->vz};
    for (int k = 0; k < 6; ++k) s->out[k].insert(s->out[k].end(), from[k], from[k] + f->n);
    s->steps.push_back(f->step);
    return f->index == s->stop_at_frame;
}

int report(const VelmaraRunReport* r, void* user) {
    auto* s = static_cast<Streamed*>(user);
    s->report_log.emplace_back(r->phase, r->step);
    return s->reports++ == s->stop_at_report;
}

TEST(SecondCall, StreamedFramesAreTheArraysFramesAndStoppingKeepsWhatWasRecorded) {
    const Problem p = big_lattice(VELMARA_MIDPOINT);
    Call whole(p, 2);
    ASSERT_EQ(whole(), VELMARA_OK);
    for (int threads : {1, 3}) {
        // Streamed only: no output arrays.
        Streamed s;
        Call call(p, threads);
        call.settings.sink = sink;
        call.settings.user = &s;
        EXPECT_EQ(velmara_run(&call.particles, &call.springs, &call.forces, &call.drivers,
                              &call.settings, nullptr, nullptr, nullptr),
                  VELMARA_OK);
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(s.out[k], whole.out[k])) << k;
        EXPECT_EQ(s.steps, (std::vector<int>{0, 4, 8, 12, 16, 20, 24, 28}));

        // The sink stops the run at frame 3: frames 0 to 3 recorded, in the
        // arrays too, and the end point is recorded step 12.
        Streamed stopped;
        stopped.stop_at_frame = 3;
        Call again(p, threads);
        again.settings.sink = sink;
        again.settings.user = &stopped;
        Point end(p);
        EXPECT_EQ(again(nullptr, &end.point), VELMARA_RUN_STOPPED);
        EXPECT_EQ(end.point.phase, VELMARA_RUN_RECORDED);
        EXPECT_EQ(end.point.step, 12);
        const std::size_t kept = 4 * static_cast<std::size_t>(p.n);
        for (int k = 0; k < 6; ++k) {
            EXPECT_TRUE(std::equal(again.out[k].begin(), again.out[k].begin() + kept, whole.out[k].begin(),
                                   [](double a, double b) { return bits(a) == bits(b); }));
            for (std::size_t e = kept; e < again.out[k].size(); ++e) ASSERT_EQ(bits(again.out[k][e]), kSentinelBits);
        }
    }
}

// Stopped at a report (in the warm-up or the recorded phase) and continued
// from the end point, as often as it takes, a run gives the bits of one
// uninterrupted call: frames, final state and the drivers' hold, with a
// finite driver that stops in both phases.
TEST(SecondCall, ContinuingFromWhereAStopLeftOffGivesTheUninterruptedBits) {
    for (int integrator : kIntegrators)
        for (int threads : {1, 3})
            for (int stop_every : {1, 3, 7}) {
                SCOPED_TRACE(testing::Message() << "integrator " << integrator << ", " << threads
                                                << " threads, stop at every " << stop_every << "th report");
                const Problem p = big_lattice(integrator);
                Call whole(p, threads);
                whole.settings.progress_every = 2;
                Streamed whole_reports;
                whole.settings.progress = report;
                whole.settings.user = &whole_reports;
                Point whole_end(p);
                ASSERT_EQ(whole(nullptr, &whole_end.point), VELMARA_OK);

                Call pieces(p, threads);
                pieces.settings.progress_every = 2;
                Streamed s;
                pieces.settings.progress = report;
                pieces.settings.user = &s;
                Point a(p), b(p);
                Point* end = &a;
                Point* start = nullptr;
                int status = VELMARA_RUN_STOPPED, calls = 0;
                while (status == VELMARA_RUN_STOPPED && calls < 100) {
                    s.reports = 0;
                    s.stop_at_report = stop_every - 1;
                    status = pieces(start ? &start->point : nullptr, &end->point);
                    ++calls;
                    start = end;
                    end = end == &a ? &b : &a;
                }
                ASSERT_EQ(status, VELMARA_OK);
                EXPECT_GT(calls, 2);
                for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(pieces.out[k], whole.out[k])) << k;
                EXPECT_TRUE(same_bits(start->positions, whole_end.positions));
                EXPECT_TRUE(same_bits(start->velocities, whole_end.velocities));
                EXPECT_TRUE(same_bits(start->hold, whole_end.hold));
                EXPECT_EQ(start->stopped, whole_end.stopped);
                EXPECT_EQ(start->point.step, 30);
                EXPECT_EQ(s.report_log, whole_reports.report_log);
            }
}

// A finished run's end point goes on into a longer run with that run's bits.
TEST(SecondCall, ALongerRunGoesOnFromAFinalState) {
    for (int integrator : {VELMARA_EULER, VELMARA_LEAPFROG}) {
        Problem shorter = big_lattice(integrator);
        Problem longer = shorter;
        longer.n_steps = shorter.n_steps + 21;
        longer.max_frames = longer.expected_frames();
        Call whole(longer, 2);
        Point whole_end(longer);
        ASSERT_EQ(whole(nullptr, &whole_end.point), VELMARA_OK);

        Call first(shorter, 2);
        Point mid(shorter);
        ASSERT_EQ(first(nullptr, &mid.point), VELMARA_OK);
        EXPECT_EQ(mid.point.step, 30);
        EXPECT_EQ(mid.stopped, (std::vector<int>{0, 1}));  // the finite driver has stopped
        Call second(longer, 3);
        for (int k = 0; k < 6; ++k)
            std::copy(first.out[k].begin(), first.out[k].end(), second.out[k].begin());
        Point end(longer);
        ASSERT_EQ(second(&mid.point, &end.point), VELMARA_OK);
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(second.out[k], whole.out[k])) << k;
        EXPECT_TRUE(same_bits(end.positions, whole_end.positions));
        EXPECT_TRUE(same_bits(end.velocities, whole_end.velocities));
    }
}

// Reports every N steps in both phases when N is set; in the recorded
// phase only, at run_dynamics' interval, when it is not.
TEST(SecondCall, ReportsEveryNStepsInBothPhases) {
    Problem p = big_lattice(VELMARA_EULER);
    Call call(p, 2);
    Streamed s;
    call.settings.progress = report;
    call.settings.user = &s;
    call.settings.progress_every = 3;
    ASSERT_EQ(call(), VELMARA_OK);
    std::vector<std::pair<int, int>> expected{{VELMARA_RUN_WARMUP, 3}, {VELMARA_RUN_WARMUP, 6}};
    for (int step = 3; step < 30; step += 3) expected.emplace_back(VELMARA_RUN_RECORDED, step);
    EXPECT_EQ(s.report_log, expected);
    // A time bound far away adds nothing.
    s.report_log.clear();
    call.settings.progress_seconds = 1e9;
    ASSERT_EQ(call(), VELMARA_OK);
    EXPECT_EQ(s.report_log, expected);
}

int throwing_report(const VelmaraRunReport*, void*) { throw std::runtime_error("host fails"); }

TEST(SecondCall, AnExceptionFromACallbackStaysInsideTheCall) {
    const Problem p = big_lattice(VELMARA_LEAPFROG);
    for (int threads : {1, 4}) {
        Call call(p, threads);
        call.settings.progress = throwing_report;
        EXPECT_EQ(call(), VELMARA_RUN_CALLBACK_THREW);
    }
}

}  // namespace
