// libFuzzer target for run_dynamics: each input becomes one whole argument
// list (all 41 arguments, call_arguments.h), run on both deliverables, loaded with dlopen as a
// host loads them, and through the second call (libvelmara_run) on one to
// three threads.
//
// What it checks, besides the sanitizers' own findings:
//  - the status is the one the arguments call for (0, or -1 / -3 refusals);
//  - every output element after the frames the run records, and guard
//    elements after each output array, keep the value they had;
//  - every input array holds what it held, apart from the edits the
//    progress callback made between steps;
//  - progress calls are exactly (s, remaining) for s = k * interval;
//  - both deliverables and the second call give the same status, outputs,
//    progress calls and inputs, bit for bit.
//
// Arrays are allocated exactly as long as the library may read them (empty
// where it may read nothing), so AddressSanitizer sees any read past them.
// Work per input is bounded so that one input runs in well under a
// millisecond or two.
#include <velmara/velmara.h>
#include <velmara/velmara_run.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "second_call.h"

#include <dlfcn.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {

using velmara_test::RunDynamics;

// Elements after each output array's frames that no run may write.
constexpr std::size_t kGuard = 4;
constexpr std::uint64_t kUntouched = 0x7ff4'dead'beef'0001ULL;

// Work bound per call: (steps run) x (particles + springs + driver axes).
constexpr long long kWorkBudget = 8000;
constexpr int kMaxParticles = 48;  // 4 or more with 16 springs takes the vector spring pass
constexpr int kMaxSprings = 96;
constexpr int kMaxDrivers = 6;
constexpr int kMaxEdits = 8;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "run_dynamics fuzzer: %s\n", what);
    std::abort();
}

double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// An input array: the caller's values, and a live copy of exactly that many
// elements handed to the library (null where the case passes null).
template <class T>
struct Array {
    std::vector<T> values;
    std::unique_ptr<T[]> live;
    std::vector<T> expected;  // values plus the callback's edits
    bool null = false;

    void restore() {
        live.reset(new T[values.size()]);  // non-null even when empty
        if (!values.empty()) std::memcpy(live.get(), values.data(), values.size() * sizeof(T));
        expected = values;
    }
    T* ptr() const { return null ? nullptr : live.get(); }
    bool unchanged_but_edits() const {
        return null || values.empty() ||
               std::memcmp(live.get(), expected.data(), values.size() * sizeof(T)) == 0;
    }
};

// A change the progress callback makes at its `call`-th invocation.
struct Edit {
    int call;
    std::size_t target; // an array of Case::doubles(), then of Case::ints()
    std::size_t index;  // taken modulo the array's length
    double real;
    int integer;
};

struct Case {
    int n = 0, n_springs = 0, n_drivers = 0;
    double box = 0, dt = 0;
    int n_steps = 0, save_every = 1, warmup_steps = 0, integrator = 0;
    double gx = 0, gy = 0, gz = 0, cx = 0, cy = 0, cz = 0;
    int use_gravity = 0, use_springs = 0, use_damping = 0, reserved = 0;
    int max_frames = 0;
    Array<double> pos0, vel0, mass;
    Array<int> fixed, springs;
    Array<double> stiffness, rest_length;
    Array<int> driver_node;
    Array<double> amplitude, frequency, phase, offset, cycles;
    Array<int> finite;
    bool with_progress = false;
    bool null_outputs = false;  // only where the library may not write them
    int null_output = -1;       // one output passed null although frames are due
    int room = 0;               // frames allocated per output array
    std::vector<Edit> edits;

    // Predicted outcome.
    int status = 0;
    bool status_either = false;  // n negative and a refusal: -1 or -3 both fit
    int frames = 0;              // frames the run records
    int remaining = 0;

    std::vector<Array<double>*> doubles() {
        return {&pos0, &vel0, &mass, &stiffness, &rest_length, &amplitude, &frequency,
                &phase, &offset, &cycles};
    }
    std::vector<Array<int>*> ints() { return {&fixed, &springs, &driver_node, &finite}; }
};

// ---------------------------------------------------------------- values

// Mostly moderate values that make a run do something, often the special
// ones: signed zeros, NaNs with any payload, infinities, subnormals, the
// extremes of the range and raw bit patterns.
double any_double(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 19)) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: {  // quiet or signalling NaN, either sign, any payload
            const std::uint64_t payload = in.ConsumeIntegralInRange<std::uint64_t>(1, (1ULL << 52) - 1);
            return from_bits((in.ConsumeBool() ? 0xfff0'0000'0000'0000ULL : 0x7ff0'0000'0000'0000ULL) |
                             payload);
        }
        case 3: return std::numeric_limits<double>::infinity();
        case 4: return -std::numeric_limits<double>::infinity();
        case 5: return std::numeric_limits<double>::denorm_min() * in.ConsumeIntegralInRange<int>(-1000, 1000);
        case 6: return in.ConsumeBool() ? DBL_MIN : -DBL_MIN;
        case 7: return in.ConsumeBool() ? DBL_MAX : -DBL_MAX;
        case 8: return std::ldexp(1.0, in.ConsumeIntegralInRange<int>(-1074, 1023)) *
                       (in.ConsumeBool() ? 1 : -1);
        case 9: return from_bits(in.ConsumeIntegral<std::uint64_t>());
        default: return in.ConsumeIntegralInRange<int>(-4096, 4096) / 256.0;
    }
}

// Like any_double, but special values only now and then.
double mostly_moderate(FuzzedDataProvider& in, double scale) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return any_double(in);
    return in.ConsumeIntegralInRange<int>(-256, 256) / 256.0 * scale;
}

int any_switch(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: case 1: return 0;
        case 2: case 3: return 1;
        case 4: return INT_MIN;  // every nonzero value is on
        default: return in.ConsumeIntegral<int>();
    }
}

// A particle index: in 0..n-1, or when `bad`, one outside it.
int particle_index(FuzzedDataProvider& in, int n, bool bad) {
    if (!bad) return n > 0 ? in.ConsumeIntegralInRange<int>(0, n - 1) : 0;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return -1;
        case 1: return n;
        case 2: return INT_MIN;
        case 3: return INT_MAX;
        default: return n + in.ConsumeIntegralInRange<int>(1, 1 << 20);
    }
}

// A count that is small, zero, negative or extreme.
enum class Size { none, negative, small, huge };

Size any_size(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return Size::none;
        case 1: return Size::negative;
        case 2: return Size::huge;
        default: return Size::small;
    }
}

int negative_count(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return -1;
        case 1: return INT_MIN;
        default: return in.ConsumeIntegralInRange<int>(INT_MIN, -1);
    }
}

int huge_count(FuzzedDataProvider& in, int limit) {
    return in.ConsumeBool() ? limit : in.ConsumeIntegralInRange<int>(1 << 24, limit);
}

// ---------------------------------------------------------------- the case

template <class T, class F>
void fill(Array<T>& a, std::size_t count, F make) {
    a.values.resize(count);
    for (T& v : a.values) v = make();
}

void decode(FuzzedDataProvider& in, Case& c) {
    // Particles. A huge n can only be passed where the call is refused
    // before it reads anything, so its arrays stay empty.
    const int particle_kind = in.ConsumeIntegralInRange<int>(0, 11);
    bool huge_n = false;
    if (particle_kind == 0) c.n = 0;
    else if (particle_kind == 1) c.n = negative_count(in);
    else if (particle_kind == 2) { c.n = huge_count(in, INT_MAX / 3); huge_n = true; }
    else if (particle_kind <= 7) c.n = in.ConsumeIntegralInRange<int>(1, 6);
    else c.n = in.ConsumeIntegralInRange<int>(1, kMaxParticles);
    const std::size_t np = c.n > 0 && !huge_n ? static_cast<std::size_t>(c.n) : 0;
    const double spread = in.ConsumeIntegralInRange<int>(1, 16);
    fill(c.pos0, 3 * np, [&] { return mostly_moderate(in, spread); });
    fill(c.vel0, 3 * np, [&] { return mostly_moderate(in, 4.0); });
    fill(c.mass, np, [&] {
        return in.ConsumeIntegralInRange<int>(0, 15) == 0 ? any_double(in)
                                                          : in.ConsumeIntegralInRange<int>(1, 64) / 16.0;
    });
    const int pin_rate = in.ConsumeIntegralInRange<int>(0, 4);  // of 8
    fill(c.fixed, 3 * np, [&] {
        if (in.ConsumeIntegralInRange<int>(0, 7) >= pin_rate) return 0;
        return in.ConsumeBool() ? 1 : in.ConsumeIntegral<int>() | 1;
    });

    // Springs: the pass reads them only when springs are on and there are some.
    c.use_springs = any_switch(in);
    const Size spring_size = any_size(in);
    bool huge_springs = false;
    switch (spring_size) {
        case Size::none: c.n_springs = 0; break;
        case Size::negative: c.n_springs = negative_count(in); break;
        case Size::huge: c.n_springs = huge_count(in, INT_MAX / 2); huge_springs = true; break;
        case Size::small: c.n_springs = in.ConsumeIntegralInRange<int>(1, kMaxSprings); break;
    }
    const bool springs_read = c.use_springs != 0 && c.n_springs > 0;
    if (springs_read && huge_springs) c.springs.null = true;  // refused: nothing to read
    const std::size_t ns = springs_read && !huge_springs ? static_cast<std::size_t>(c.n_springs) : 0;
    const bool bad_spring = ns > 0 && in.ConsumeIntegralInRange<int>(0, 11) == 0;
    const std::size_t bad_spring_at = bad_spring ? in.ConsumeIntegralInRange<std::size_t>(0, 2 * ns - 1) : 0;
    std::size_t k = 0;
    fill(c.springs, 2 * ns, [&] { return particle_index(in, c.n, bad_spring && k++ == bad_spring_at); });
    fill(c.stiffness, ns, [&] { return mostly_moderate(in, 64.0); });
    fill(c.rest_length, ns, [&] { return mostly_moderate(in, spread); });
    if (!springs_read && in.ConsumeBool()) {
        c.springs.null = c.stiffness.null = c.rest_length.null = true;
    }

    // Drivers: read only when n_drivers is greater than 0.
    bool huge_drivers = false;
    switch (any_size(in)) {
        case Size::none: c.n_drivers = 0; break;
        case Size::negative: c.n_drivers = negative_count(in); break;
        case Size::huge: c.n_drivers = huge_count(in, INT_MAX / 3); huge_drivers = true; break;
        case Size::small: c.n_drivers = in.ConsumeIntegralInRange<int>(1, kMaxDrivers); break;
    }
    const std::size_t nd = c.n_drivers > 0 && !huge_drivers ? static_cast<std::size_t>(c.n_drivers) : 0;
    const bool bad_node = nd > 0 && in.ConsumeIntegralInRange<int>(0, 11) == 0;
    const std::size_t bad_node_at = bad_node ? in.ConsumeIntegralInRange<std::size_t>(0, nd - 1) : 0;
    k = 0;
    fill(c.driver_node, nd, [&] { return particle_index(in, c.n, bad_node && k++ == bad_node_at); });
    fill(c.amplitude, 3 * nd, [&] { return mostly_moderate(in, spread); });
    fill(c.frequency, 3 * nd, [&] {
        return in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 0.0 : mostly_moderate(in, 8.0);
    });
    fill(c.phase, 3 * nd, [&] { return mostly_moderate(in, 6.5); });
    fill(c.offset, 3 * nd, [&] { return mostly_moderate(in, spread); });
    fill(c.cycles, nd, [&] { return mostly_moderate(in, 4.0); });
    fill(c.finite, nd, [&] { return any_switch(in); });
    if (c.n_drivers <= 0 && in.ConsumeBool()) {
        for (Array<double>* a : {&c.amplitude, &c.frequency, &c.phase, &c.offset, &c.cycles})
            a->null = true;
        c.driver_node.null = c.finite.null = true;
    }
    if (huge_drivers) {  // refused: one of the seven arrays is null
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: c.driver_node.null = true; break;
            case 1: c.amplitude.null = true; break;
            case 2: c.frequency.null = true; break;
            case 3: c.phase.null = true; break;
            case 4: c.offset.null = true; break;
            case 5: c.cycles.null = true; break;
            default: c.finite.null = true; break;
        }
    }

    // Physical constants and switches.
    c.box = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? any_double(in) : mostly_moderate(in, 2 * spread);
    c.dt = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? any_double(in)
                                                     : in.ConsumeIntegralInRange<int>(1, 256) / 4096.0;
    c.gx = mostly_moderate(in, 16.0);
    c.gy = mostly_moderate(in, 16.0);
    c.gz = mostly_moderate(in, 16.0);
    c.cx = mostly_moderate(in, 2.0);
    c.cy = mostly_moderate(in, 2.0);
    c.cz = mostly_moderate(in, 2.0);
    c.use_gravity = any_switch(in);
    c.use_damping = any_switch(in);
    c.reserved = in.ConsumeIntegral<int>();
    static constexpr int kCodes[] = {0, 1, 2, 3, 4, -1, INT_MIN, INT_MAX};
    c.integrator = in.ConsumeIntegralInRange<int>(0, 8) == 8 ? in.ConsumeIntegral<int>()
                                                             : kCodes[in.ConsumeIntegralInRange<int>(0, 7)];

    // Steps: warm-up and recorded counts, each small or far from it where
    // that runs no step. n_steps - warmup_steps stays an int.
    const long long per_step = np + ns + 3 * nd + 8;
    const long long max_steps = std::max(1LL, kWorkBudget / per_step);
    long long warmup;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: warmup = INT_MIN; break;
        case 1: warmup = in.ConsumeIntegralInRange<int>(INT_MIN, -1); break;
        case 2: case 3: warmup = 0; break;
        default: warmup = in.ConsumeIntegralInRange<long long>(1, std::max(1LL, max_steps / 4)); break;
    }
    const long long warmup_run = std::max(0LL, warmup);
    long long remaining;
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: remaining = 0; break;
        case 1: remaining = in.ConsumeIntegralInRange<int>(-5, -1); break;
        case 2: remaining = INT_MIN - std::min(0LL, warmup); break;  // as negative as it gets
        case 3: remaining = 1; break;
        default: remaining = in.ConsumeIntegralInRange<long long>(1, std::max(1LL, max_steps - warmup_run)); break;
    }
    remaining = std::clamp<long long>(remaining, std::max<long long>(INT_MIN, INT_MIN - warmup),
                                      std::min<long long>(INT_MAX, INT_MAX - warmup));
    c.warmup_steps = static_cast<int>(warmup);
    c.n_steps = static_cast<int>(warmup + remaining);
    c.remaining = static_cast<int>(remaining);

    static constexpr int kEvery[] = {1, 1, 2, 3, 7, -1, -2, -3, INT_MIN, INT_MAX, INT_MIN + 1, 0};
    c.save_every = in.ConsumeIntegralInRange<int>(0, 12) == 12
                       ? in.ConsumeIntegral<int>()
                       : kEvery[in.ConsumeIntegralInRange<int>(0, 11)];

    // Frames the run records when it runs.
    const long long every = std::llabs(static_cast<long long>(c.save_every));
    const long long due = c.remaining >= 1 && every > 0 ? (c.remaining + every - 1) / every : 0;
    // max_frames * n stays an int.
    const int frames_limit = c.n > 0 ? INT_MAX / c.n : INT_MAX;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: c.max_frames = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int>(INT_MIN, -1); break;
        case 1: c.max_frames = frames_limit; break;
        case 2: c.max_frames = static_cast<int>(std::max(0LL, due - 1)); break;
        case 3: c.max_frames = 1; break;
        default: c.max_frames = static_cast<int>(std::min<long long>(due, frames_limit)); break;
    }
    const long long recorded = std::min<long long>(due, std::max(0, c.max_frames));
    // Frames that are not due get room too, so that writes into them show.
    const long long spare = in.ConsumeIntegralInRange<int>(0, 2);
    c.room = static_cast<int>(std::min<long long>(recorded + spare, std::max(0, c.max_frames)));
    if (np == 0 || c.max_frames <= 0) c.null_outputs = in.ConsumeBool();

    // Now and then, one null array (one the run may need).
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        std::vector<bool*> nulls;
        for (auto* a : c.doubles()) nulls.push_back(&a->null);
        for (auto* a : c.ints()) nulls.push_back(&a->null);
        const int pick = in.ConsumeIntegralInRange<int>(0, static_cast<int>(nulls.size()) + 5);
        if (pick < static_cast<int>(nulls.size())) *nulls[pick] = true;
        else c.null_output = pick - static_cast<int>(nulls.size());
    }

    // The progress callback and what it changes between steps.
    c.with_progress = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    const int n_edits = c.with_progress ? in.ConsumeIntegralInRange<int>(0, kMaxEdits) : 0;
    for (int e = 0; e < n_edits; ++e) {
        Edit edit{};
        edit.call = in.ConsumeIntegralInRange<int>(0, 120);
        edit.target = in.ConsumeIntegralInRange<std::size_t>(0, c.doubles().size() + c.ints().size() - 1);
        edit.index = in.ConsumeIntegral<std::uint32_t>();
        edit.real = any_double(in);
        edit.integer = in.ConsumeIntegralInRange<int>(0, 3) == 0
                           ? particle_index(in, c.n, true)
                           : (in.ConsumeBool() ? particle_index(in, c.n, false) : any_switch(in));
        c.edits.push_back(edit);
    }

    // The outcome the arguments call for.
    const bool particles_null = c.n > 0 && (c.pos0.null || c.vel0.null || c.mass.null || c.fixed.null);
    const bool outputs_null = c.n > 0 && c.max_frames > 0 && (c.null_outputs || c.null_output >= 0);
    auto outside = [&](const Array<int>& a) {
        for (int v : a.values)
            if (v < 0 || v >= c.n) return true;
        return false;
    };
    const bool springs_refused =
        springs_read && (c.springs.null || c.stiffness.null || c.rest_length.null || outside(c.springs));
    const bool drivers_refused =
        c.n_drivers > 0 && (c.driver_node.null || c.amplitude.null || c.frequency.null ||
                            c.phase.null || c.offset.null || c.cycles.null || c.finite.null ||
                            outside(c.driver_node));
    bool refused = c.save_every == 0 || particles_null || outputs_null || springs_refused || drivers_refused;
    if (huge_n && c.n > 0 && !refused) {  // a huge n with arrays it cannot read: make it a refusal
        c.save_every = 0;
        refused = true;
    }
    if (c.n < 0) {
        c.status = VELMARA_NO_STORAGE;
        c.status_either = refused;
    } else {
        c.status = refused ? VELMARA_INVALID_ARGUMENT : VELMARA_OK;
    }
    c.frames = c.status == VELMARA_OK && c.n > 0 ? static_cast<int>(recorded) : 0;
}

// ---------------------------------------------------------------- one run

struct Outcome {
    int status = 0;
    std::vector<std::pair<int, int>> progress;
    std::vector<double> out[6];  // the output arrays as the run left them
};

struct Running {
    Case* c = nullptr;
    Outcome* outcome = nullptr;
};
Running g_running;  // the progress callback has no user pointer

template <class T>
void edit(Array<T>& a, const Edit& e, T value) {
    if (a.null || a.values.empty()) return;
    const std::size_t i = e.index % a.values.size();
    a.live[i] = value;
    a.expected[i] = value;
}

void on_progress(int step, int total) {
    Case& c = *g_running.c;
    auto& log = g_running.outcome->progress;
    const int call = static_cast<int>(log.size());
    log.emplace_back(step, total);
    // Inputs are read in place; between steps the caller may change them,
    // indices included (out-of-range ones the run must then skip).
    const auto doubles = c.doubles();
    const auto ints = c.ints();
    for (const Edit& e : c.edits) {
        if (e.call != call) continue;
        if (e.target < doubles.size()) edit(*doubles[e.target], e, e.real);
        else edit(*ints[(e.target - doubles.size()) % ints.size()], e, e.integer);
    }
}

struct Library {
    const char* name;
    std::function<int(const velmara_test::CallArguments&)> run;
};

Outcome run_once(const Library& lib, Case& c) {
    for (auto* a : c.doubles()) a->restore();
    for (auto* a : c.ints()) a->restore();
    Outcome o;
    const std::size_t np = c.n > 0 && !c.pos0.values.empty() ? static_cast<std::size_t>(c.n) : 0;
    const std::size_t length = static_cast<std::size_t>(c.room) * np + kGuard;
    // Each output array in its own allocation, exactly this long.
    std::unique_ptr<double[]> out[6];
    double* out_ptr[6];
    for (int a = 0; a < 6; ++a) {
        out[a].reset(new double[length]);
        for (std::size_t i = 0; i < length; ++i) std::memcpy(&out[a][i], &kUntouched, sizeof(double));
        out_ptr[a] = c.null_outputs || c.null_output == a ? nullptr : out[a].get();
    }
    velmara_test::CallArguments a;
    a.n = c.n;
    a.pos0 = c.pos0.ptr(), a.vel0 = c.vel0.ptr(), a.mass = c.mass.ptr(), a.fixed = c.fixed.ptr();
    a.n_springs = c.n_springs, a.springs = c.springs.ptr();
    a.stiffness = c.stiffness.ptr(), a.rest_length = c.rest_length.ptr();
    a.box = c.box, a.dt = c.dt;
    a.n_steps = c.n_steps, a.save_every = c.save_every, a.warmup_steps = c.warmup_steps;
    a.integrator = c.integrator;
    a.gx = c.gx, a.gy = c.gy, a.gz = c.gz, a.cx = c.cx, a.cy = c.cy, a.cz = c.cz;
    a.use_gravity = c.use_gravity, a.use_springs = c.use_springs, a.use_damping = c.use_damping;
    a.reserved = c.reserved;
    a.n_drivers = c.n_drivers, a.driver_node = c.driver_node.ptr();
    a.driver_amplitude = c.amplitude.ptr(), a.driver_frequency = c.frequency.ptr();
    a.driver_phase = c.phase.ptr(), a.driver_offset = c.offset.ptr();
    a.driver_cycles = c.cycles.ptr(), a.driver_finite = c.finite.ptr();
    a.max_frames = c.max_frames;
    for (int k = 0; k < 6; ++k) a.out[k] = out_ptr[k];
    a.progress = c.with_progress ? on_progress : nullptr;
    g_running = {&c, &o};
    o.status = lib.run(a);
    g_running = {};
    for (int a = 0; a < 6; ++a) o.out[a].assign(out[a].get(), out[a].get() + length);

    // The status the arguments call for.
    if (o.status != c.status && !(c.status_either && o.status == VELMARA_INVALID_ARGUMENT))
        fail("unexpected status");

    // Nothing after the recorded frames, guards included, was written.
    const std::size_t written = static_cast<std::size_t>(c.frames) * np;
    for (int a = 0; a < 6; ++a)
        for (std::size_t i = written; i < length; ++i)
            if (std::memcmp(&o.out[a][i], &kUntouched, sizeof(double)) != 0)
                fail("an output element outside the recorded frames was written");

    // Inputs hold what the caller (and its callback) put there.
    for (auto* a : c.doubles())
        if (!a->unchanged_but_edits()) fail("an input double array was changed");
    for (auto* a : c.ints())
        if (!a->unchanged_but_edits()) fail("an input int array was changed");

    // Progress: (s, remaining) for every multiple s of the interval below
    // remaining, and none for a refused call or one with nothing to record.
    std::vector<std::pair<int, int>> calls;
    if (c.with_progress && o.status == VELMARA_OK && c.remaining >= 1) {
        const int interval = c.remaining >= 100 ? c.remaining / 100 : 1;
        for (int s = interval; s < c.remaining; s += interval) calls.emplace_back(s, c.remaining);
    }
    if (o.progress != calls) fail("unexpected progress calls");

    // Without warm-up, drivers or half-kick, frame 0 is the initial state.
    if (c.frames > 0 && c.warmup_steps <= 0 && c.n_drivers <= 0 && c.integrator != VELMARA_LEAPFROG) {
        for (std::size_t i = 0; i < np; ++i)
            for (int axis = 0; axis < 3; ++axis)
                if (std::memcmp(&o.out[axis][i], &c.pos0.values[3 * i + axis], sizeof(double)) != 0 ||
                    std::memcmp(&o.out[3 + axis][i], &c.vel0.values[3 * i + axis], sizeof(double)) != 0)
                    fail("frame 0 is not the initial state");
    }
    return o;
}

Library load(const char* name, const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "run_dynamics fuzzer: dlopen(%s): %s\n", path, dlerror());
        std::exit(2);
    }
    auto run = reinterpret_cast<RunDynamics>(dlsym(handle, "run_dynamics"));
    if (!run) {
        std::fprintf(stderr, "run_dynamics fuzzer: no run_dynamics in %s\n", path);
        std::exit(2);
    }
    return {name, [run](const velmara_test::CallArguments& a) {
                return velmara_test::call_run_dynamics(run, a);
            }};
}

Library g_libraries[3];

// The second call behind run_dynamics' arguments (the tests' own adapter:
// its structs filled from them, the callback forwarded, springs_may_change
// set so that the callback's edits of spring indices take effect as in
// run_dynamics), on g_threads threads.
decltype(&velmara_run) g_second_call = nullptr;
int g_threads = 1;

int through_second_call(const velmara_test::CallArguments& a) {
    return velmara_test::second_call_as_run_dynamics(g_second_call, g_threads, a);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_libraries[0] = load("velmara", VELMARA_FUZZ_LIBRARY);
    g_libraries[1] = load("velmara_plain", VELMARA_FUZZ_PLAIN_LIBRARY);
    void* handle = dlopen(VELMARA_FUZZ_RUN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle) g_second_call = reinterpret_cast<decltype(&velmara_run)>(dlsym(handle, "velmara_run"));
    if (!g_second_call) {
        std::fprintf(stderr, "run_dynamics fuzzer: no velmara_run in %s\n", VELMARA_FUZZ_RUN_LIBRARY);
        std::exit(2);
    }
    g_libraries[2] = {"velmara_run", through_second_call};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Case c;
    decode(in, c);
    // Each run checks its own inputs against the callback's edits, which
    // follow from the progress calls, so comparing those covers the inputs.
    const Outcome first = run_once(g_libraries[0], c);
    const Outcome second = run_once(g_libraries[1], c);
    if (first.status != second.status) fail("the deliverables return different statuses");
    if (first.progress != second.progress) fail("the deliverables make different progress calls");
    for (int a = 0; a < 6; ++a)
        if (first.out[a].size() != second.out[a].size() ||
            std::memcmp(first.out[a].data(), second.out[a].data(), first.out[a].size() * sizeof(double)) != 0)
            fail("the deliverables write different outputs");
    g_threads = 1 + (c.n > 0 ? c.n % 3 : 0);
    const Outcome third = run_once(g_libraries[2], c);
    if (first.status != third.status) fail("the second call returns another status");
    if (first.progress != third.progress) fail("the second call makes other progress calls");
    for (int a = 0; a < 6; ++a)
        if (first.out[a].size() != third.out[a].size() ||
            std::memcmp(first.out[a].data(), third.out[a].data(), first.out[a].size() * sizeof(double)) != 0)
            fail("the second call writes other outputs");
    return 0;
}
