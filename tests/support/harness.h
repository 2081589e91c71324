// End-to-end test harness: loads each deliverable with dlopen, as a host
// does, runs one Problem on it and returns what it wrote.
#pragma once

#include <velmara/velmara.h>

#include "bit_exact.h"
#include "call_arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmara_test {

// A way to run run_dynamics' arguments: a library's entry point, the second
// call's adapter (second_call.h) or the reference engine.
using RunCall = std::function<int(const CallArguments&)>;

struct Library {
    std::string name;
    std::string path;
    void* handle = nullptr;
    RunCall run;
};

// A run_dynamics entry point as a Library's run.
RunCall entry_point(RunDynamics run);

// Both deliverables, loaded once per process.
const Library& vector_library();
const Library& plain_library();
std::vector<const Library*> both_libraries();

// The second call (libvelmara_run's velmara_run) behind run_dynamics' argument
// list, at 1, 2, 3, 8 and twice this machine's hardware threads: the same
// problem through its structs, with the progress callback forwarded and
// springs_may_change set (so a callback that changes the springs takes
// effect as in run_dynamics).
std::vector<const Library*> second_call_libraries();

// A whole run_dynamics argument list with harmless defaults: no gravity,
// springs, damping or drivers, walls far away, one step of integrator 0.
struct Problem {
    int n = 0;
    std::vector<double> pos0, vel0, mass;
    std::vector<int> fixed;
    std::vector<int> springs;  // pairs
    std::vector<double> stiffness, rest_length;
    int n_springs = -1;  // -1: springs.size() / 2
    double box = 1e9, dt = 0.1;
    int n_steps = 1, save_every = 1, warmup_steps = 0, integrator = VELMARA_EULER;
    double gx = 0, gy = 0, gz = 0, cx = 0, cy = 0, cz = 0;
    int use_gravity = 0, use_springs = 0, use_damping = 0, reserved = 0;
    std::vector<int> driver_node;
    std::vector<double> driver_amplitude, driver_frequency, driver_phase, driver_offset,
        driver_cycles;
    std::vector<int> driver_finite;
    int n_drivers = -1;   // -1: driver_node.size()
    int max_frames = -1;  // -1: exactly the number of frames the run records
    bool max_frames_as_given = false;  // pass max_frames even when negative
    ProgressCallback progress = nullptr;
    bool null_outputs = false;  // pass null for the six output arrays
    int null_output = -1;       // 0..5: pass null for that one output array only

    // Appends one particle; masses default to 1, nothing pinned.
    int add_particle(double x, double y, double z, double vx = 0, double vy = 0,
                     double vz = 0, double m = 1.0, int fx = 0, int fy = 0, int fz = 0);
    void add_spring(int a, int b, double k, double rest);
    void add_driver(int node, std::vector<double> amplitude, std::vector<double> frequency,
                    std::vector<double> phase, std::vector<double> offset, double cycles = 0,
                    int finite = 0);
    // Frames the run records: min(max_frames, ceil(remaining / |save_every|)).
    int expected_frames() const;
    // The max_frames passed to the library.
    int capacity() const;
};

// A value no run writes: outputs start with it, so untouched elements show.
inline constexpr std::uint64_t kSentinelBits = 0x7ff4'dead'beef'0001ULL;
double sentinel();
using velmara_unit::bits;

struct Outcome {
    int status = 0;
    int n = 0;
    int capacity = 0;  // max_frames passed to the run
    int room = 0;      // frames allocated per output array: capacity + 2 spare
    std::vector<double> out[6];  // x, y, z, vx, vy, vz
    std::vector<std::pair<int, int>> progress_calls;

    double x(int f, int i) const { return out[0][static_cast<size_t>(f) * n + i]; }
    double y(int f, int i) const { return out[1][static_cast<size_t>(f) * n + i]; }
    double z(int f, int i) const { return out[2][static_cast<size_t>(f) * n + i]; }
    double vx(int f, int i) const { return out[3][static_cast<size_t>(f) * n + i]; }
    double vy(int f, int i) const { return out[4][static_cast<size_t>(f) * n + i]; }
    double vz(int f, int i) const { return out[5][static_cast<size_t>(f) * n + i]; }
    bool frame_touched(int f) const;
    // Number of leading frames with at least one element written.
    int frames_written() const;
    // No element of frame `frame` or any later frame was written.
    bool untouched_from(int frame) const;
};

// Calls run_dynamics with the problem's arguments and the given outputs.
int invoke(const Library& lib, const Problem& problem, int capacity, double* const out[6],
           ProgressCallback progress);

// Runs the problem on one library. Progress calls are recorded when
// `problem.progress` is null and `record_progress` is true.
Outcome run(const Library& lib, const Problem& problem, bool record_progress = true);

// Runs the problem on both deliverables and on the second call at every
// thread count of second_call_libraries(), requires bit-identical outcomes
// (status, every output element, progress calls) and returns one of them.
Outcome run_both(const Problem& problem, bool record_progress = true);

// The same on the two deliverables only.
Outcome run_deliverables(const Problem& problem, bool record_progress = true);

// The progress callback used by run(): appends (step, total) to a
// thread-local log.
void record_progress_call(int step, int total);
std::vector<std::pair<int, int>>& progress_log();

}  // namespace velmara_test
