/*
 * Turns a Problem into a call and its effects into an Outcome. run_both calls run_deliverables and
 * then the second call's libraries; each goes through run, which prepares sentinel-filled outputs
 * and the progress log, and invoke, which maps the fields to arguments and calls the Library's
 * function. expect_same then compares the outcomes bit by bit. Libraries are loaded on first use
 * and stay loaded, since their entry points are kept in static objects.
 */
#include "harness.h"
#include "second_call.h"

#include <velmara/velmara_run.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace velmara_test {

namespace {

// Aborts on failure, because the callers keep the result in a static and hand it out as a usable
// library.
Library load(const char* name, const char* path) {
    Library lib;
    lib.name = name;
    lib.path = path;
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a test. RTLD_LOCAL
    // keeps the symbols of one deliverable from serving the other, as both export run_dynamics.
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        ADD_FAILURE() << "dlopen(" << path << "): " << dlerror();
        std::abort();
    }
    const auto entry = reinterpret_cast<RunDynamics>(dlsym(lib.handle, "run_dynamics"));
    if (!entry) {
        ADD_FAILURE() << "no run_dynamics in " << path;
        std::abort();
    }
    lib.run = entry_point(entry);
    return lib;
}

// data() of an empty vector need not be null, so this makes an unused array reach the library as
// null.
template <class T>
const T* data_or_null(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

}  // namespace

RunCall entry_point(RunDynamics run) {
    return [run](const CallArguments& a) { return call_run_dynamics(run, a); };
}

const Library& vector_library() {
    static const Library lib = load("velmara", VELMARA_LIBRARY_PATH);
    return lib;
}

const Library& plain_library() {
    static const Library lib = load("velmara_plain", VELMARA_PLAIN_LIBRARY_PATH);
    return lib;
}

std::vector<const Library*> both_libraries() { return {&vector_library(), &plain_library()}; }

namespace {


// The address from dlsym is known only at run time, so second_call_at passes this function as its
// template argument instead. The static initializer loads the library once.
VelmaraRun second_call() {
    static const VelmaraRun run = [] {
        void* handle = dlopen(VELMARA_RUN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << "dlopen(" << VELMARA_RUN_LIBRARY_PATH << "): " << dlerror();
            std::abort();
        }
        auto f = reinterpret_cast<VelmaraRun>(dlsym(handle, "velmara_run"));
        if (!f) std::abort();
        return f;
    }();
    return run;
}

// Each thread count is its own instantiation with its own static Library, so the name counts only
// on the first call.
template <int Threads>
const Library* second_call_at(const char* name) {
    static const Library lib{name, VELMARA_RUN_LIBRARY_PATH, nullptr,
                             through_second_call<second_call, Threads>};
    return &lib;
}

}  // namespace

std::vector<const Library*> second_call_libraries() {
    return {second_call_at<1>("velmara_run_threads_1"), second_call_at<2>("velmara_run_threads_2"),
            second_call_at<3>("velmara_run_threads_3"), second_call_at<8>("velmara_run_threads_8"),
            second_call_at<0>("velmara_run_threads_2x_hardware")};
}

// Returns the new particle's index and then raises n: the first call returns 0 and leaves n at 1.
int Problem::add_particle(double x, double y, double z, double vx, double vy, double vz,
                          double m, int fx, int fy, int fz) {
    pos0.insert(pos0.end(), {x, y, z});
    vel0.insert(vel0.end(), {vx, vy, vz});
    mass.push_back(m);
    fixed.insert(fixed.end(), {fx, fy, fz});
    return n++;
}

// Leaves use_springs alone, so the problem must set it for the springs to be switched on.
void Problem::add_spring(int a, int b, double k, double rest) {
    springs.insert(springs.end(), {a, b});
    stiffness.push_back(k);
    rest_length.push_back(rest);
}

// Values are appended flat and their lengths are not checked, so a short vector shifts the values
// of every driver added later.
void Problem::add_driver(int node, std::vector<double> amplitude, std::vector<double> frequency,
                         std::vector<double> phase, std::vector<double> offset, double cycles,
                         int finite) {
    driver_node.push_back(node);
    driver_amplitude.insert(driver_amplitude.end(), amplitude.begin(), amplitude.end());
    driver_frequency.insert(driver_frequency.end(), frequency.begin(), frequency.end());
    driver_phase.insert(driver_phase.end(), phase.begin(), phase.end());
    driver_offset.insert(driver_offset.end(), offset.begin(), offset.end());
    driver_cycles.push_back(cycles);
    driver_finite.push_back(finite);
}

// Rounds up: 10 steps with 3 of warmup and save_every 3 leave 7, and (7 + 2) / 3 = 3 frames. A
// negative save_every counts by its size, and long long lets even the smallest int be negated.
int Problem::expected_frames() const {
    const long long remaining = static_cast<long long>(n_steps) - warmup_steps;
    const long long m = save_every < 0 ? -static_cast<long long>(save_every) : save_every;
    if (remaining < 1 || m == 0) return 0;
    const long long frames = (remaining + m - 1) / m;
    if (max_frames < 0) return max_frames_as_given ? 0 : static_cast<int>(frames);
    return static_cast<int>(std::min<long long>(frames, max_frames));
}

// Copies the bit pattern; converting the integer would give an ordinary large number.
double sentinel() {
    double v;
    std::memcpy(&v, &kSentinelBits, sizeof v);
    return v;
}

// Compares bits because the sentinel is a NaN, which is unequal even to itself, so a plain
// comparison would call each element touched. One changed element is enough.
bool Outcome::frame_touched(int f) const {
    for (int a = 0; a < 6; ++a)
        for (int i = 0; i < n; ++i)
            if (bits(out[a][static_cast<size_t>(f) * n + i]) != kSentinelBits) return true;
    return false;
}

// Stops at the first untouched frame: with frames 0, 1 and 3 written it returns 2. untouched_from
// finds such a later write.
int Outcome::frames_written() const {
    int f = 0;
    while (f < room && frame_touched(f)) ++f;
    return f;
}

// The range runs to room, so the spare frames past the capacity are checked too.
bool Outcome::untouched_from(int frame) const {
    for (int f = std::max(frame, 0); f < room; ++f)
        if (frame_touched(f)) return false;
    return true;
}

// One log per thread: run sees only the calls made on its own thread.
std::vector<std::pair<int, int>>& progress_log() {
    thread_local std::vector<std::pair<int, int>> log;
    return log;
}

// The callback has no argument for user data, so it has to find its log through progress_log.
void record_progress_call(int step, int total) { progress_log().emplace_back(step, total); }

int invoke(const Library& lib, const Problem& p, int capacity, double* const out[6],
           ProgressCallback progress) {
    CallArguments a;
    a.n = p.n;
    a.pos0 = data_or_null(p.pos0), a.vel0 = data_or_null(p.vel0);
    a.mass = data_or_null(p.mass), a.fixed = data_or_null(p.fixed);
    // A count of 0 or more is passed as given, even if it does not fit the arrays, so that tests
    // can send bad counts. n_drivers works the same way.
    a.n_springs = p.n_springs >= 0 ? p.n_springs : static_cast<int>(p.springs.size() / 2);
    a.springs = data_or_null(p.springs);
    a.stiffness = data_or_null(p.stiffness), a.rest_length = data_or_null(p.rest_length);
    a.box = p.box, a.dt = p.dt;
    a.n_steps = p.n_steps, a.save_every = p.save_every, a.warmup_steps = p.warmup_steps;
    a.integrator = p.integrator;
    a.gx = p.gx, a.gy = p.gy, a.gz = p.gz, a.cx = p.cx, a.cy = p.cy, a.cz = p.cz;
    a.use_gravity = p.use_gravity, a.use_springs = p.use_springs, a.use_damping = p.use_damping;
    a.reserved = p.reserved;
    a.n_drivers = p.n_drivers >= 0 ? p.n_drivers : static_cast<int>(p.driver_node.size());
    a.driver_node = data_or_null(p.driver_node);
    a.driver_amplitude = data_or_null(p.driver_amplitude);
    a.driver_frequency = data_or_null(p.driver_frequency);
    a.driver_phase = data_or_null(p.driver_phase);
    a.driver_offset = data_or_null(p.driver_offset);
    a.driver_cycles = data_or_null(p.driver_cycles);
    a.driver_finite = data_or_null(p.driver_finite);
    a.max_frames = capacity;
    for (int k = 0; k < 6; ++k) a.out[k] = out[k];
    a.progress = progress;
    return lib.run(a);
}

int Problem::capacity() const {
    return max_frames >= 0 || max_frames_as_given ? max_frames : expected_frames();
}

Outcome run(const Library& lib, const Problem& p, bool record_progress) {
    Outcome o;
    o.n = p.n;
    // Room for the frames the run may write plus two spare ones, so that
    // writes past the capacity would show.
    o.capacity = p.capacity();
    // A negative capacity still gets the two spare frames: capacity 3 gives 5 frames, capacity -1
    // gives 2.
    o.room = std::max(o.capacity, 0) + 2;
    for (auto& a : o.out) a.assign(static_cast<size_t>(o.room) * std::max(p.n, 0), sentinel());

    ProgressCallback progress = p.progress;
    // The problem's own callback takes precedence, and the log then stays empty unless that
    // callback fills it.
    if (!progress && record_progress) progress = record_progress_call;
    // The log outlives a run, so without this the calls of an earlier run would be counted again.
    progress_log().clear();

    double* out[6];
    for (int k = 0; k < 6; ++k)
        out[k] = p.null_outputs || p.null_output == k || o.out[k].empty() ? nullptr
                                                                           : o.out[k].data();
    o.status = invoke(lib, p, o.capacity, out, progress);
    o.progress_calls = progress_log();
    return o;
}

namespace {

// Requires b to be a's outcome to the bit.
void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_EQ(a.status, b.status) << what << " disagree on the status";
    EXPECT_EQ(a.progress_calls, b.progress_calls) << what << " disagree on progress";
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(a.out[k].size(), b.out[k].size());
        // Skips arrays of different length, which the loop would otherwise read past the end.
        if (a.out[k].size() != b.out[k].size()) continue;
        for (size_t e = 0; e < a.out[k].size(); ++e) {
            if (bits(a.out[k][e]) != bits(b.out[k][e])) {
                ADD_FAILURE() << what << " disagree in output array " << k << " element " << e
                              << ": " << a.out[k][e] << " vs " << b.out[k][e];
                // One report per array is enough, as a single early difference often spreads to
                // many elements.
                break;
            }
        }
    }
}

}  // namespace

Outcome run_deliverables(const Problem& problem, bool record_progress) {
    Outcome a = run(vector_library(), problem, record_progress);
    Outcome b = run(plain_library(), problem, record_progress);
    expect_same(a, b, "the two deliverables");
    return a;
}

// Each problem runs seven times: on two deliverables and at five thread counts. A callback of the
// problem's own is shared by all these runs, so any state it keeps carries over from one to the
// next.
Outcome run_both(const Problem& problem, bool record_progress) {
    Outcome a = run_deliverables(problem, record_progress);
    for (const Library* second : second_call_libraries())
        expect_same(a, run(*second, problem, record_progress), "run_dynamics and " + second->name);
    return a;
}

}  // namespace velmara_test
