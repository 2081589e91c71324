// velmara.hpp: the C++ interface over run_dynamics (velmara.h), or the second
// call velmara_run (velmara_run.h) where the host links it. Header-only, C++17
// or later; it adds no symbol to the library and no link dependency: link
// velmara::velmara or velmara::velmara_plain as a C host does, and
// velmara::velmara_run besides for threads and a run the callable can stop.
//
//     velmara::Chain chain;
//     chain.n = 20, chain.spacing = 0.1, chain.mass = 0.05, chain.stiffness = 200.0;
//     chain.pin = velmara::ChainPin::first;
//     velmara::Settings run;
//     run.dt = 1e-3, run.steps = 4000, run.save_every = 100;
//     run.gravity = velmara::Gravity{0.0, -9.81, 0.0};
//     run.damping = velmara::Damping{0.02};
//     velmara::Trajectory t = velmara::simulate(velmara::chain(chain), run,
//                                               [&](int done, int total) { ... });
//     t.positions(t.frames() - 1).y[19];   // the tip's height in the last frame
//
// Everything is checked before the call with the rules of the Python package;
// a refused value throws velmara::Error naming the member and the value.
// Gravity, Damping and Box are types of their own, so one cannot be passed
// where another is meant.
//
// The second call: a host that also links libvelmara_run runs every
// simulation through velmara_run (velmara_run.h), the same bits on
// Settings::threads threads; otherwise through run_dynamics on one. Linking
// the CMake target velmara::velmara_run defines VELMARA_SECOND_CALL=1, which
// selects it; a host built otherwise defines it itself.
//
// Through the second call only (a host built without it is refused with
// velmara::Error): constant loads per particle (System::loads), a force of
// one's own (Settings::force, any callable as force(const ForceEvaluation&))
// and each frame's energies (Settings::energies, Trajectory::energies).
//
// Progress: the callable runs on the calling thread between recorded steps,
// with (recorded steps done, recorded steps in all), and once more with
// (total, total) after a run that ended normally. An exception thrown there
// is kept and the callable is not called again; through the second call the
// run stops at once (the way to cancel a run from its callable), through
// run_dynamics it goes on to its end; then the exception is rethrown. Calls
// on different threads are independent; a callable may itself call simulate.
#ifndef VELMARA_VELMARA_HPP
#define VELMARA_VELMARA_HPP

#include <velmara/velmara.h>
#include <velmara/velmara_run.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <sys/resource.h>
#endif
#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#endif
#endif

#ifndef VELMARA_SECOND_CALL
#define VELMARA_SECOND_CALL 0
#endif

namespace velmara {

inline constexpr double pi = 3.141592653589793;

// ---------------------------------------------------------------------------
// Small value types

// Three components, one per axis.
struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;

    constexpr Vec3() = default;
    constexpr Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
    // The same value on every axis.
    static constexpr Vec3 all(double v) { return {v, v, v}; }

    constexpr double operator[](int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
    friend constexpr bool operator==(const Vec3& a, const Vec3& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
    friend constexpr bool operator!=(const Vec3& a, const Vec3& b) { return !(a == b); }
};

// Which axes of a particle are pinned to their initial coordinate.
struct Pins {
    bool x = false, y = false, z = false;
    static constexpr Pins all() { return {true, true, true}; }
};

// A read-only or writable view of contiguous elements the caller owns:
// built from a pointer and a count, or from any container with data() and
// size() (std::vector, std::array, a C array, std::span). Converts to
// std::span under C++20.
template <class T>
class Span {
public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = std::size_t;
    using iterator = T*;

    constexpr Span() noexcept = default;
    constexpr Span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <class C,
              class = std::enable_if_t<
                  !std::is_same_v<std::remove_cv_t<std::remove_reference_t<C>>, Span> &&
                  std::is_convertible_v<decltype(std::data(std::declval<C&>())), T*> &&
                  (std::is_lvalue_reference_v<C> || std::is_const_v<T>)>>
    constexpr Span(C&& container) noexcept  // NOLINT: implicit, like std::span
        : data_(std::data(container)), size_(std::size(container)) {}

    constexpr T* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T& operator[](std::size_t i) const noexcept { return data_[i]; }
    constexpr T* begin() const noexcept { return data_; }
    constexpr T* end() const noexcept { return data_ + size_; }
#if defined(__cpp_lib_span)
    constexpr operator std::span<T>() const noexcept { return {data_, size_}; }
#endif

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Errors

// A value refused before the call (status VELMARA_INVALID_ARGUMENT), or a
// status the library returned that no check foresaw. The message names the
// member and the value, e.g. "springs[12] joins particle 40, outside 0..31
// for 32 particles".
class Error : public std::invalid_argument {
public:
    Error(int status, const std::string& message)
        : std::invalid_argument(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The library could not obtain its working storage (VELMARA_NO_STORAGE) or
// the drivers' hold storage (VELMARA_NO_HOLD_STORAGE); or, before anything is
// allocated, a trajectory that cannot fit in the memory the machine has
// (status VELMARA_NO_STORAGE, with a message that gives the size and the
// ways out). Other host-side allocations that fail throw std::bad_alloc.
class StorageError : public std::bad_alloc {
public:
    explicit StorageError(int status) noexcept : status_(status) {}
    StorageError(int status, const std::string& message)
        : status_(status), message_(std::make_shared<const std::string>(message)) {}
    int status() const noexcept { return status_; }
    const char* what() const noexcept override {
        if (message_) return message_->c_str();
        return status_ == VELMARA_NO_HOLD_STORAGE
                   ? "velmara: run_dynamics could not obtain the drivers' hold storage (status -2)"
                   : "velmara: run_dynamics could not obtain its working storage (status -1)";
    }

private:
    int status_;
    std::shared_ptr<const std::string> message_;  // shared: copying never throws
};

// ---------------------------------------------------------------------------
// The system

// A spring between particles `first` and `second`. Without a rest length it
// takes the distance between its endpoints' initial positions, so a spring
// left where it was built pushes with exactly zero force.
struct Spring {
    int first = 0;
    int second = 0;
    double stiffness = 1.0;
    std::optional<double> rest_length;
};

// Moves particle `node` along offset + amplitude * cos(2 pi frequency t +
// phase) on each axis (frequency in cycles per unit time, phase in radians),
// overriding the forces on it. The default phase, -pi/2 on every axis, makes
// the path a sine that starts at the offset, and the offset defaults to the
// particle's initial position: a driver starts where the particle is and
// oscillates about it. With `cycles` set the driver is finite: once its
// fastest axis has done that many periods the particle holds still where the
// driver left it.
struct Driver {
    int node = 0;
    Vec3 amplitude;
    Vec3 frequency;
    Vec3 phase = Vec3::all(-pi / 2);
    std::optional<Vec3> offset;
    std::optional<double> cycles;
};

// Arrays in the C call's layout, read from wherever the caller keeps them;
// System::from_arrays copies them into a System. Triples are x, y, z of
// each element in turn.
struct Arrays {
    Span<const double> positions;    // 3 n
    Span<const double> velocities;   // 3 n, or empty: all at rest
    Span<const double> masses;       // n, or empty: every mass 1
    Span<const int> pinned;          // 3 n flags, 1 pins, 0 not; or empty: none
    Span<const int> springs;         // 2 m particle indices, first and second of each
    Span<const double> stiffness;    // m, or empty: every stiffness 1
    Span<const double> rest_length;  // m, or empty: the initial lengths
};

// Particles with their springs and drivers. The per-particle vectors other
// than positions are either empty (the default for every particle) or hold
// one entry per particle.
struct System {
    std::vector<Vec3> positions;
    std::vector<Vec3> velocities;  // empty: all at rest
    std::vector<double> masses;    // empty: every mass 1; each positive
    std::vector<Pins> pinned;      // empty: nothing pinned
    std::vector<Spring> springs;
    std::vector<Driver> drivers;
    // Empty: none; else a constant force on each particle, each finite,
    // added as force / mass after the springs (second call only). Its
    // potential, -F . x, is the external energy.
    std::vector<Vec3> loads;

    std::size_t particles() const noexcept { return positions.size(); }

    // Appends a particle and returns its index.
    int add_particle(const Vec3& position, const Vec3& velocity = {}, double mass = 1.0,
                     Pins pins = {});
    // Pins `axes` of particle `node` as well (those already pinned stay so).
    System& pin(int node, Pins axes = Pins::all());
    // Appends a spring and returns its index.
    int add_spring(int first, int second, double stiffness = 1.0,
                   std::optional<double> rest_length = std::nullopt);

    static System from_arrays(const Arrays& arrays);
};

// ---------------------------------------------------------------------------
// Builders, as vm.chain and vm.lattice build them: the same particle order,
// positions and spring order.

enum class ChainPin { none, first, last, ends };
enum class LatticePin { none, edges, corners };

// n particles in a straight line from `origin` along `direction`, `spacing`
// apart, each joined to the next by a spring. `pin` and `pin_nodes` choose
// particles pinned on every axis.
struct Chain {
    int n = 0;
    double spacing = 1.0;
    Vec3 direction{1.0, 0.0, 0.0};
    Vec3 origin;
    double mass = 1.0;
    double stiffness = 1.0;
    std::optional<double> rest_length;  // default: each spring's initial length
    ChainPin pin = ChainPin::none;
    std::vector<int> pin_nodes;
};

// A square lattice (shape {nx, ny}, in the z = 0 plane) or a cubic one
// ({nx, ny, nz}), centred on `center`, with a spring between each pair of
// nearest neighbours: first all those along the first axis, then the second,
// then the third. Site (i, j[, k]) is particle lattice_node(shape, {i, j[, k]}):
// the last index varies fastest. `pin` "edges" is the boundary of the square
// or the surface of the cube.
struct Lattice {
    std::vector<int> shape;
    double spacing = 1.0;
    Vec3 center;
    double mass = 1.0;
    double stiffness = 1.0;
    std::optional<double> rest_length;  // default: each spring's initial length
    LatticePin pin = LatticePin::none;
    std::vector<int> pin_nodes;
};

System chain(const Chain& chain);
System lattice(const Lattice& lattice);
int lattice_node(const std::vector<int>& shape, const std::vector<int>& site);

// ---------------------------------------------------------------------------
// Run settings

enum class Integrator : int {
    euler = VELMARA_EULER,
    implicit_euler = VELMARA_IMPLICIT_EULER,  // Euler with implicit damping
    midpoint = VELMARA_MIDPOINT,
    leapfrog = VELMARA_LEAPFROG,  // with the start-up half-kick: velocities half a step behind
    leapfrog_no_half_kick = VELMARA_LEAPFROG_NO_HALF_KICK,  // velocities given as already staggered
};

// A uniform acceleration.
struct Gravity {
    double x, y, z;
    constexpr Gravity(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
};

// Damping coefficients (mass per time): one for every axis, or one per axis.
struct Damping {
    double x, y, z;
    constexpr explicit Damping(double all) : x(all), y(all), z(all) {}
    constexpr Damping(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
};

// Reflecting walls at -half_width and +half_width on every axis.
struct Box {
    double half_width;
    constexpr explicit Box(double half_width_) : half_width(half_width_) {}
};

// One force evaluation, as Settings::force sees it: the simulated time, the
// positions it is at, the velocities the damping term uses (explicit
// Euler's and the midpoint's; the other schemes fold damping into the new
// velocity and give those the step starts from, the leapfrogs' half a step
// behind) and the masses, n each; the callable ADDS accelerations (force /
// mass) into ax, ay, az. The views are valid only during the call.
struct ForceEvaluation {
    double time = 0.0;
    Span<const double> x, y, z;
    Span<const double> vx, vy, vz;
    Span<const double> mass;
    Span<double> ax, ay, az;
};

// A force of one's own: called once per force evaluation (a step's one, the
// midpoint's two, the leapfrog's start-up half-kick's), on the calling
// thread, once whatever Settings::threads, after gravity, the springs and the
// loads and before the damping term: so a deterministic callable gives the
// same bits at every thread count. An exception thrown there ends the run
// after the step it was called in, and simulate rethrows it. It has no
// potential: the energies leave it out.
using Force = std::function<void(const ForceEvaluation&)>;

struct Settings {
    double dt = 0.0;     // the time step; must be set, positive
    int steps = 0;       // total number of steps, warm-up included
    int warmup = 0;      // steps run before recording begins
    int save_every = 1;  // a frame every save_every recorded steps; negative counts as its magnitude
    std::optional<int> max_frames;  // cap on the frames kept; none: every frame
    Integrator integrator = Integrator::leapfrog;
    std::optional<Gravity> gravity;  // none: no gravity
    std::optional<Damping> damping;  // none: no damping
    std::optional<Box> box;          // none: no walls
    int threads = 0;  // the second call's threads, 0: the library chooses; run_dynamics runs on one
    Force force;      // none: no force of one's own (second call only)
    bool energies = false;  // each frame's energies, Trajectory::energies (second call only)
};

// The number of frames a run with these settings records, worked out
// exactly beforehand: min(max_frames, ceil((steps - warmup) / |save_every|)).
// Checks the settings first.
int frame_count(const Settings& settings);

// ---------------------------------------------------------------------------
// The result

class Trajectory;
namespace detail {
template <class P>
Trajectory simulate_with(const System&, const Settings&, P*);
}  // namespace detail

// One run's frames, owned: the library wrote them in place, frame after
// frame, six arrays x, y, z, vx, vy, vz, each frame's particles contiguous.
// Frame f is the state at the start of recorded step f * |save_every|, at
// time (warmup + f * |save_every|) * dt; with the leapfrog integrators its
// velocities are those of half a step earlier.
class Trajectory {
public:
    // One frame's positions or velocities, one contiguous view per axis.
    struct Axes {
        Span<const double> x, y, z;
    };

    Trajectory() = default;

    int frames() const noexcept { return frames_; }
    int particles() const noexcept { return n_; }
    const std::vector<double>& times() const noexcept { return times_; }
    double time(int frame) const { return times_.at(index(frame)); }

    Axes positions(int frame) const { return {row(0, frame), row(1, frame), row(2, frame)}; }
    Axes velocities(int frame) const { return {row(3, frame), row(4, frame), row(5, frame)}; }
    Vec3 position(int frame, int particle) const { return element(0, frame, particle); }
    Vec3 velocity(int frame, int particle) const { return element(3, frame, particle); }

    // Every frame of one component, frame after frame: frames() * particles().
    Span<const double> x() const noexcept { return block(0); }
    Span<const double> y() const noexcept { return block(1); }
    Span<const double> z() const noexcept { return block(2); }
    Span<const double> vx() const noexcept { return block(3); }
    Span<const double> vy() const noexcept { return block(4); }
    Span<const double> vz() const noexcept { return block(5); }
    // The six components one after another: 6 * frames() * particles().
    Span<const double> state() const noexcept { return {state_.data(), state_.size()}; }

    // A frame's energies, with Settings::energies, at the frame's time, as
    // velmara_run.h defines them (a leapfrog's kinetic energy with its
    // velocities brought to the frame's time). contact is 0 until the
    // engine has contacts; the force callable's work is in none of them.
    struct Energies {
        double kinetic = 0.0, spring = 0.0, gravity = 0.0, contact = 0.0, external = 0.0;
        double total() const noexcept { return kinetic + spring + gravity + contact + external; }
    };
    bool has_energies() const noexcept { return has_energies_; }
    Energies energies(int frame) const {
        const std::size_t f = index(frame);
        if (!has_energies_)
            throw std::logic_error(
                "velmara::Trajectory: no energies were recorded (set Settings::energies)");
        const double* e = energies_.data() + f * VELMARA_RUN_ENERGY_TERMS;
        return {e[VELMARA_RUN_ENERGY_KINETIC], e[VELMARA_RUN_ENERGY_SPRING],
                e[VELMARA_RUN_ENERGY_GRAVITY], e[VELMARA_RUN_ENERGY_CONTACT],
                e[VELMARA_RUN_ENERGY_EXTERNAL]};
    }

private:
    template <class P>
    friend Trajectory detail::simulate_with(const System&, const Settings&, P*);

    std::size_t frame_size() const noexcept { return static_cast<std::size_t>(n_); }
    std::size_t block_size() const noexcept {
        return static_cast<std::size_t>(frames_) * frame_size();
    }
    std::size_t index(int frame) const {
        if (frame < 0 || frame >= frames_)
            throw std::out_of_range("velmara::Trajectory: frame " + std::to_string(frame) +
                                    " outside 0.." + std::to_string(frames_ - 1));
        return static_cast<std::size_t>(frame);
    }
    Span<const double> block(int component) const noexcept {
        return {state_.data() + static_cast<std::size_t>(component) * block_size(), block_size()};
    }
    Span<const double> row(int component, int frame) const {
        return {state_.data() + static_cast<std::size_t>(component) * block_size() +
                    index(frame) * frame_size(),
                frame_size()};
    }
    Vec3 element(int first_component, int frame, int particle) const {
        if (particle < 0 || particle >= n_)
            throw std::out_of_range("velmara::Trajectory: particle " + std::to_string(particle) +
                                    " outside 0.." + std::to_string(n_ - 1));
        const std::size_t at = index(frame) * frame_size() + static_cast<std::size_t>(particle);
        const double* s =
            state_.data() + static_cast<std::size_t>(first_component) * block_size() + at;
        return {s[0], s[block_size()], s[2 * block_size()]};
    }

    int n_ = 0;
    int frames_ = 0;
    std::vector<double> state_;
    std::vector<double> times_;
    std::vector<double> energies_;  // frames_ * VELMARA_RUN_ENERGY_TERMS, or empty
    bool has_energies_ = false;
};

// Runs `system` with `settings` and returns its frames. `progress` is any
// callable as progress(int done, int total), or none.
Trajectory simulate(const System& system, const Settings& settings);
template <class Progress>
Trajectory simulate(const System& system, const Settings& settings, Progress&& progress);

// ===========================================================================
// Implementation

namespace detail {

constexpr int kIntMax = std::numeric_limits<int>::max();

inline std::string number(double v) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
#else
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
#endif
}

[[noreturn]] inline void refuse(const std::string& message) {
    throw Error(VELMARA_INVALID_ARGUMENT, message);
}

inline std::string item(const char* name, std::size_t k) {
    return std::string(name) + "[" + std::to_string(k) + "]";
}

// The name of a checked value, e.g. springs[12].stiffness, spelled out only
// when the value is refused: checking a million particles builds no string.
struct Name {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    const char* base;
    std::size_t index = none;
    const char* member = "";

    Name(const char* base_) : base(base_) {}  // NOLINT: a plain name converts
    Name(const char* base_, std::size_t index_, const char* member_ = "")
        : base(base_), index(index_), member(member_) {}
    std::string str(const char* axis = "") const {
        return (index == none ? std::string(base) : item(base, index)) + member + axis;
    }
};

[[noreturn]] inline void refuse_value(const std::string& name, const char* rule, double v) {
    refuse(name + rule + number(v));
}

inline double finite(const Name& name, double v, const char* axis = "") {
    if (!std::isfinite(v)) refuse_value(name.str(axis), " must be finite, got ", v);
    return v;
}
inline double positive(const Name& name, double v) {
    if (!(finite(name, v) > 0)) refuse_value(name.str(), " must be positive, got ", v);
    return v;
}
inline double nonnegative(const Name& name, double v, const char* axis = "") {
    if (!(finite(name, v, axis) >= 0))
        refuse_value(name.str(axis), " must not be negative, got ", v);
    return v;
}
inline Vec3 finite(const Name& name, const Vec3& v) {
    finite(name, v.x, ".x");
    finite(name, v.y, ".y");
    finite(name, v.z, ".z");
    return v;
}
inline void at_least(const char* name, long long v, long long minimum) {
    if (v < minimum)
        refuse(std::string(name) + " must be at least " + std::to_string(minimum) + ", got " +
               std::to_string(v));
}
inline std::string outside(long long index, std::size_t n) {
    return std::to_string(index) + ", outside 0.." + std::to_string(static_cast<long long>(n) - 1) +
           " for " + std::to_string(n) + " particles";
}
// `what` follows the name: " joins particle", ".node is".
inline void check_node(const Name& name, const char* what, long long index, std::size_t n) {
    if (index < 0 || static_cast<unsigned long long>(index) >= n)
        refuse(name.str() + what + " " + outside(index, n));
}
inline int count(const char* name, std::size_t size, std::size_t most) {
    if (size > most)
        refuse(std::string(name) + " holds " + std::to_string(size) + " entries, more than " +
               std::to_string(most));
    return static_cast<int>(size);
}
inline void per_particle(const char* name, std::size_t size, std::size_t n, const char* empty) {
    if (size != 0 && size != n)
        refuse(std::string(name) + " has " + std::to_string(size) + " entries for " +
               std::to_string(n) + " particles (give one per particle, or none for " + empty +
               ")");
}

// A spring's length as the library computes it: dx*dx + dy*dy + dz*dz, in
// that order, so the default rest length is the bits of the initial length.
inline double distance(const Vec3& a, const Vec3& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

inline const char* integrator_name(Integrator integrator) {
    switch (integrator) {
        case Integrator::euler: return "euler";
        case Integrator::implicit_euler: return "implicit_euler";
        case Integrator::midpoint: return "midpoint";
        case Integrator::leapfrog: return "leapfrog";
        case Integrator::leapfrog_no_half_kick: return "leapfrog_no_half_kick";
    }
    return nullptr;
}

// The settings after their checks, as the C call takes them.
struct RunArguments {
    int frames = 0;
    int recorded = 0;
    double gravity[3] = {0.0, 0.0, 0.0};
    double damping[3] = {0.0, 0.0, 0.0};
    double box = 0.0;
};

inline RunArguments check_settings(const Settings& s) {
    RunArguments a;
    positive("dt", s.dt);
    at_least("steps", s.steps, 0);
    at_least("warmup", s.warmup, 0);
    if (s.save_every == 0)
        refuse("save_every must not be 0 (a negative value counts as its magnitude)");
    if (s.save_every == std::numeric_limits<int>::min())
        refuse("save_every must have a magnitude that fits in a 32-bit int");
    if (s.max_frames) at_least("max_frames", *s.max_frames, 0);
    at_least("threads", s.threads, 0);
    if (s.threads > VELMARA_RUN_MAX_THREADS)
        refuse("threads must be at most " + std::to_string(VELMARA_RUN_MAX_THREADS) + ", got " +
               std::to_string(s.threads));
    if (!integrator_name(s.integrator))
        refuse("integrator must be one of euler, implicit_euler, midpoint, leapfrog, "
               "leapfrog_no_half_kick, got " +
               std::to_string(static_cast<int>(s.integrator)));
    if (s.gravity) {
        const Gravity& g = *s.gravity;
        a.gravity[0] = finite("gravity", g.x, ".x");
        a.gravity[1] = finite("gravity", g.y, ".y");
        a.gravity[2] = finite("gravity", g.z, ".z");
    }
    if (s.damping) {
        const Damping& c = *s.damping;
        a.damping[0] = nonnegative("damping", c.x, ".x");
        a.damping[1] = nonnegative("damping", c.y, ".y");
        a.damping[2] = nonnegative("damping", c.z, ".z");
    }
    a.box = std::numeric_limits<double>::infinity();
    if (s.box) {
        a.box = s.box->half_width;
        if (std::isnan(a.box)) refuse("box must be a number, got nan");
        if (!(a.box > 0)) refuse("box must be positive, got " + number(a.box));
    }
    a.recorded = s.steps - s.warmup > 0 ? s.steps - s.warmup : 0;
    const int magnitude = s.save_every < 0 ? -s.save_every : s.save_every;
    a.frames = a.recorded / magnitude + (a.recorded % magnitude != 0 ? 1 : 0);
    if (s.max_frames && *s.max_frames < a.frames) a.frames = *s.max_frames;
    return a;
}

// The system after its checks, in the arrays the C call reads.
struct SystemArrays {
    int n = 0, n_springs = 0, n_drivers = 0;
    std::vector<double> pos0, vel0, mass;
    std::vector<int> fixed;
    std::vector<int> springs;
    std::vector<double> stiffness, rest_length;
    std::vector<int> node, finite;
    std::vector<double> amplitude, frequency, phase, offset, cycles;
    std::vector<double> loads;  // 3 n, or empty
};

inline void put(std::vector<double>& out, std::size_t k, const Vec3& v) {
    out[3 * k] = v.x;
    out[3 * k + 1] = v.y;
    out[3 * k + 2] = v.z;
}

inline SystemArrays check_system(const System& system) {
    SystemArrays a;
    const std::size_t n = system.positions.size();
    a.n = count("positions", n, static_cast<std::size_t>(kIntMax));
    per_particle("velocities", system.velocities.size(), n, "all at rest");
    per_particle("masses", system.masses.size(), n, "every mass 1");
    per_particle("pinned", system.pinned.size(), n, "nothing pinned");

    a.pos0.resize(3 * n);
    a.vel0.assign(3 * n, 0.0);
    a.mass.assign(n, 1.0);
    a.fixed.assign(3 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        put(a.pos0, i, finite({"positions", i}, system.positions[i]));
        if (!system.velocities.empty())
            put(a.vel0, i, finite({"velocities", i}, system.velocities[i]));
        if (!system.masses.empty()) a.mass[i] = positive({"masses", i}, system.masses[i]);
        if (!system.pinned.empty()) {
            const Pins& p = system.pinned[i];
            a.fixed[3 * i] = p.x;
            a.fixed[3 * i + 1] = p.y;
            a.fixed[3 * i + 2] = p.z;
        }
    }

    const std::size_t m = system.springs.size();
    a.n_springs = count("springs", m, static_cast<std::size_t>(kIntMax));
    a.springs.resize(2 * m);
    a.stiffness.resize(m);
    a.rest_length.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        const Spring& s = system.springs[k];
        check_node({"springs", k}, " joins particle", s.first, n);
        check_node({"springs", k}, " joins particle", s.second, n);
        if (s.first == s.second)
            refuse(item("springs", k) + " joins particle " + std::to_string(s.first) +
                   " to itself");
        a.springs[2 * k] = s.first;
        a.springs[2 * k + 1] = s.second;
        a.stiffness[k] = finite({"springs", k, ".stiffness"}, s.stiffness);
        a.rest_length[k] =
            s.rest_length
                ? nonnegative({"springs", k, ".rest_length"}, *s.rest_length)
                : distance(system.positions[static_cast<std::size_t>(s.first)],
                           system.positions[static_cast<std::size_t>(s.second)]);
    }

    const std::size_t d = system.drivers.size();
    a.n_drivers = count("drivers", d, static_cast<std::size_t>(kIntMax / 3));
    a.node.resize(d);
    a.finite.resize(d);
    a.cycles.resize(d);
    for (auto* v : {&a.amplitude, &a.frequency, &a.phase, &a.offset}) v->resize(3 * d);
    for (std::size_t k = 0; k < d; ++k) {
        const Driver& driver = system.drivers[k];
        check_node({"drivers", k}, ".node is", driver.node, n);
        a.node[k] = driver.node;
        put(a.amplitude, k, finite({"drivers", k, ".amplitude"}, driver.amplitude));
        put(a.frequency, k, finite({"drivers", k, ".frequency"}, driver.frequency));
        put(a.phase, k, finite({"drivers", k, ".phase"}, driver.phase));
        put(a.offset, k,
            driver.offset ? finite({"drivers", k, ".offset"}, *driver.offset)
                          : system.positions[static_cast<std::size_t>(driver.node)]);
        a.cycles[k] = driver.cycles ? nonnegative({"drivers", k, ".cycles"}, *driver.cycles) : 0.0;
        a.finite[k] = driver.cycles ? 1 : 0;
    }

    per_particle("loads", system.loads.size(), n, "no loads");
    if (!system.loads.empty()) {
        a.loads.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) put(a.loads, i, finite({"loads", i}, system.loads[i]));
    }
    return a;
}

// The progress callable of the call running on this thread. The C callback
// carries no user pointer, and the library calls it synchronously on the
// thread that called run_dynamics, so a thread-local pointer, set for the
// length of the call, finds the right callable; calls on other threads have
// their own, and a nested call saves and restores the outer one.
struct ProgressSlot {
    void* callable = nullptr;
    void (*invoke)(void*, int, int) = nullptr;
    std::exception_ptr error;
    int last = 0;
};

inline thread_local ProgressSlot* current_progress = nullptr;

// No exception may unwind through the C library: the first one is kept and
// every later report of that call is dropped.
inline void report_progress(int step, int total) noexcept {
    ProgressSlot* slot = current_progress;
    if (!slot || slot->error) return;
    try {
        slot->last = step;
        slot->invoke(slot->callable, step, total);
    } catch (...) {
        slot->error = std::current_exception();
    }
}

class ProgressScope {
public:
    explicit ProgressScope(ProgressSlot* slot) noexcept : previous_(current_progress) {
        current_progress = slot;
    }
    ~ProgressScope() { current_progress = previous_; }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    ProgressSlot* previous_;
};

template <class T>
const T* data_or_null(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

inline void throw_status(int status) {
    if (status == VELMARA_NO_STORAGE || status == VELMARA_NO_HOLD_STORAGE)
        throw StorageError(status);
    if (status == VELMARA_RUN_NO_THREADS)
        throw Error(status, "velmara_run returned -4: its threads could not be started");
    throw Error(status, "run_dynamics returned " + std::to_string(status) +
                            (status == VELMARA_INVALID_ARGUMENT
                                 ? ": the library refused an argument the checks passed"
                                 : ": unknown status"));
}

// Memory a run may take: the least of the machine's available memory
// (MemAvailable) and the room under the address-space limit, where one is
// set; unknown (known = false) where neither can be read.
struct MemoryRoom {
    double bytes = 0.0;
    const char* what = "";
    bool known = false;
};

inline unsigned long long proc_kib(const char* file, const char* key) noexcept {
    unsigned long long kib = 0;
    std::FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    char line[256];
    const std::size_t length = std::char_traits<char>::length(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::char_traits<char>::compare(line, key, length) == 0) {
            std::sscanf(line + length, "%llu", &kib);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

inline MemoryRoom memory_room() noexcept {
    MemoryRoom room;
#if defined(__linux__)
    if (const unsigned long long kib = proc_kib("/proc/meminfo", "MemAvailable:")) {
        room.bytes = 1024.0 * static_cast<double>(kib);
        room.what = "available memory";
        room.known = true;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const double mapped = 1024.0 * static_cast<double>(proc_kib("/proc/self/status", "VmSize:"));
        const double left = static_cast<double>(limit.rlim_cur) - mapped;
        const double bytes = left > 0.0 ? left : 0.0;
        if (!room.known || bytes < room.bytes) {
            room.bytes = bytes;
            room.what = "room under this process's address-space limit";
            room.known = true;
        }
    }
#endif
    return room;
}

inline std::string size_text(double bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 5) bytes /= 1024.0, ++u;
    char text[64];
    std::snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return text;
}

// Refuses, before anything is allocated, frames that cannot fit: 48 bytes
// per particle per frame, the times, and the library's working state (a few
// frames' worth).
inline void check_memory(int frames, int n, const MemoryRoom& room) {
    const double need = (static_cast<double>(frames) + 8.0) * static_cast<double>(n) * 48.0 +
                        8.0 * static_cast<double>(frames);
    if (!room.known || need <= room.bytes) return;
    throw StorageError(
        VELMARA_NO_STORAGE,
        "velmara: the run needs " + size_text(need) + " (" + std::to_string(frames) +
            " frames of " + std::to_string(n) +
            " particles at 48 bytes per particle, plus the state) but the " + room.what + " is " +
            size_text(room.bytes) +
            "; record fewer frames (a larger save_every, or max_frames), or run it as several "
            "shorter calls, each going on from the last frame of the one before");
}

// The second call's report: the callable through its slot; nonzero (stop)
// once it has thrown.
inline int second_call_report(const VelmaraRunReport* r, void* user) noexcept {
    auto* slot = static_cast<ProgressSlot*>(user);
    if (slot->error) return 1;
    try {
        slot->last = r->step;
        slot->invoke(slot->callable, r->step, r->total);
    } catch (...) {
        slot->error = std::current_exception();
        return 1;
    }
    return 0;
}

// The force callable of one run; its first exception is kept, and the
// run told to stop.
struct ForceSlot {
    const Force* force = nullptr;
    std::exception_ptr error;
};

inline int second_call_force(const VelmaraForceEvaluation* e, void* user) noexcept {
    auto* slot = static_cast<ForceSlot*>(user);
    const std::size_t n = static_cast<std::size_t>(e->n);
    const ForceEvaluation f{e->time,  {e->x, n},  {e->y, n},  {e->z, n},  {e->vx, n}, {e->vy, n},
                            {e->vz, n}, {e->mass, n}, {e->ax, n}, {e->ay, n}, {e->az, n}};
    try {
        (*slot->force)(f);
    } catch (...) {
        slot->error = std::current_exception();
        return 1;
    }
    return 0;
}

// The run through velmara_run, with the arguments run_dynamics would get;
// `state` the six output arrays of `block` doubles each, or null; `energies`
// room for each frame's, or null; `force` null without a force callable.
inline int run_second_call(const SystemArrays& a, const RunArguments& run,
                           const Settings& settings, double* state, std::size_t block,
                           ProgressSlot* slot, ForceSlot* force, double* energies) {
    const bool springs = a.n_springs > 0;
    const bool drivers = a.n_drivers > 0;
    const VelmaraParticles particles{sizeof(VelmaraParticles), a.n, data_or_null(a.pos0),
                                     data_or_null(a.vel0), data_or_null(a.mass),
                                     data_or_null(a.fixed)};
    const VelmaraSprings spring_list{sizeof(VelmaraSprings), springs ? 1 : 0, a.n_springs,
                                     springs ? a.springs.data() : nullptr,
                                     springs ? a.stiffness.data() : nullptr,
                                     springs ? a.rest_length.data() : nullptr};
    const VelmaraLoads loads{sizeof(VelmaraLoads), data_or_null(a.loads),
                             force ? &second_call_force : nullptr, force};
    const bool loaded = !a.loads.empty() || force;
    const VelmaraForces forces{sizeof(VelmaraForces),
                               settings.gravity.has_value() ? 1 : 0,
                               settings.damping.has_value() ? 1 : 0,
                               {run.gravity[0], run.gravity[1], run.gravity[2]},
                               {run.damping[0], run.damping[1], run.damping[2]},
                               loaded ? &loads : nullptr};
    const VelmaraDrivers driver_list{sizeof(VelmaraDrivers), a.n_drivers,
                                     drivers ? a.node.data() : nullptr,
                                     drivers ? a.amplitude.data() : nullptr,
                                     drivers ? a.frequency.data() : nullptr,
                                     drivers ? a.phase.data() : nullptr,
                                     drivers ? a.offset.data() : nullptr,
                                     drivers ? a.cycles.data() : nullptr,
                                     drivers ? a.finite.data() : nullptr};
    VelmaraRunSettings s{};
    s.size = sizeof s;
    s.dt = settings.dt;
    s.box = run.box;
    s.n_steps = settings.steps;
    s.warmup_steps = settings.warmup;
    s.save_every = settings.save_every;
    s.integrator = static_cast<int>(settings.integrator);
    s.max_frames = run.frames;
    s.threads = settings.threads;
    s.progress = slot ? &second_call_report : nullptr;
    s.user = slot;
    const VelmaraRunOutput output{sizeof(VelmaraRunOutput), state,
                                  state ? state + block : nullptr,
                                  state ? state + 2 * block : nullptr,
                                  state ? state + 3 * block : nullptr,
                                  state ? state + 4 * block : nullptr,
                                  state ? state + 5 * block : nullptr, energies};
#if VELMARA_SECOND_CALL
    return velmara_run(&particles, &spring_list, &forces, &driver_list, &s, &output, nullptr,
                       nullptr);
#else
    (void)particles, (void)spring_list, (void)forces, (void)driver_list, (void)output;
    return VELMARA_RUN_NO_THREADS;  // not reached: the host did not link the second call
#endif
}

// The run itself; `progress` null for none.
template <class P>
Trajectory simulate_with(const System& system, const Settings& settings, P* progress) {
    const detail::RunArguments run = detail::check_settings(settings);
    const detail::SystemArrays a = detail::check_system(system);

    if (!VELMARA_SECOND_CALL && (!a.loads.empty() || settings.force || settings.energies))
        refuse(std::string(!a.loads.empty() ? "loads" : settings.force ? "force" : "energies") +
               " need the second call: link velmara::velmara_run (or define "
               "VELMARA_SECOND_CALL=1 where it is linked)");

    Trajectory t;
    t.n_ = a.n;
    t.frames_ = run.frames;
    const std::size_t block = t.block_size();
    detail::check_memory(run.frames, a.n, detail::memory_room());
    if (block > t.state_.max_size() / 6) throw std::bad_alloc();
    t.state_.resize(6 * block);
    t.times_.resize(static_cast<std::size_t>(run.frames));
    if (settings.energies)
        t.energies_.resize(static_cast<std::size_t>(run.frames) * VELMARA_RUN_ENERGY_TERMS);
    t.has_energies_ = settings.energies;
    const long long magnitude = settings.save_every < 0 ? -static_cast<long long>(settings.save_every)
                                                        : settings.save_every;
    for (int f = 0; f < run.frames; ++f)
        t.times_[static_cast<std::size_t>(f)] =
            static_cast<double>(f * magnitude + settings.warmup) * settings.dt;

    detail::ProgressSlot slot;
    if (progress) {
        slot.callable = const_cast<void*>(static_cast<const void*>(progress));
        slot.invoke = [](void* callable, int step, int total) {
            (*static_cast<P*>(callable))(step, total);
        };
    }
    const bool springs = a.n_springs > 0;
    const bool drivers = a.n_drivers > 0;
    const bool out = block > 0;
    double* state = t.state_.data();
    int status;
    if (VELMARA_SECOND_CALL) {
        detail::ForceSlot force{&settings.force, nullptr};
        status = run_second_call(a, run, settings, out ? state : nullptr, block,
                                 progress ? &slot : nullptr, settings.force ? &force : nullptr,
                                 out && settings.energies ? t.energies_.data() : nullptr);
        if (status == VELMARA_RUN_FORCE_FAILED && force.error)
            std::rethrow_exception(force.error);
        // Stopped only when the callable threw: its exception follows.
        if (status == VELMARA_RUN_STOPPED && slot.error) status = VELMARA_OK;
    } else {
        detail::ProgressScope scope(&slot);
        status = run_dynamics(
            a.n, detail::data_or_null(a.pos0), detail::data_or_null(a.vel0),
            detail::data_or_null(a.mass), detail::data_or_null(a.fixed), a.n_springs,
            springs ? a.springs.data() : nullptr, springs ? a.stiffness.data() : nullptr,
            springs ? a.rest_length.data() : nullptr, run.box, settings.dt, settings.steps,
            settings.save_every, settings.warmup, static_cast<int>(settings.integrator),
            run.gravity[0], run.gravity[1], run.gravity[2], run.damping[0], run.damping[1],
            run.damping[2], settings.gravity.has_value(), springs, settings.damping.has_value(),
            /*reserved=*/0, a.n_drivers, drivers ? a.node.data() : nullptr,
            drivers ? a.amplitude.data() : nullptr, drivers ? a.frequency.data() : nullptr,
            drivers ? a.phase.data() : nullptr, drivers ? a.offset.data() : nullptr,
            drivers ? a.cycles.data() : nullptr, drivers ? a.finite.data() : nullptr, run.frames,
            out ? state : nullptr, out ? state + block : nullptr,
            out ? state + 2 * block : nullptr, out ? state + 3 * block : nullptr,
            out ? state + 4 * block : nullptr, out ? state + 5 * block : nullptr,
            progress ? &detail::report_progress : nullptr);
    }
    if (status != VELMARA_OK) detail::throw_status(status);
    if (slot.error) std::rethrow_exception(slot.error);
    // The library reports between steps, never the end: finish here so the
    // callable sees the run reach its total.
    if (progress && run.recorded > 0 && slot.last != run.recorded)
        (*progress)(run.recorded, run.recorded);
    return t;
}

}  // namespace detail

inline Trajectory simulate(const System& system, const Settings& settings) {
    return detail::simulate_with<void (*)(int, int)>(system, settings, nullptr);
}

template <class Progress>
Trajectory simulate(const System& system, const Settings& settings, Progress&& progress) {
    using P = std::remove_reference_t<Progress>;
    if constexpr (std::is_same_v<std::decay_t<Progress>, std::nullptr_t>) {
        return simulate(system, settings);
    } else {
        static_assert(std::is_invocable_v<P&, int, int>,
                      "progress must be callable as progress(int done, int total)");
        if constexpr (std::is_function_v<P>) {
            P* pointer = progress;  // a function named as the callable
            return detail::simulate_with(system, settings, &pointer);
        } else {
            if constexpr (std::is_pointer_v<P>) {
                if (progress == nullptr) return simulate(system, settings);
            }
            return detail::simulate_with<P>(system, settings, std::addressof(progress));
        }
    }
}

inline int frame_count(const Settings& settings) {
    return detail::check_settings(settings).frames;
}

// ---------------------------------------------------------------------------
// System and builders

inline int System::add_particle(const Vec3& position, const Vec3& velocity, double mass,
                                Pins pins) {
    const std::size_t i = positions.size();
    detail::count("positions", i + 1, static_cast<std::size_t>(detail::kIntMax));
    // Defaults that were left empty become explicit for the particles so far.
    if (velocities.size() < i) velocities.resize(i);
    if (masses.size() < i) masses.resize(i, 1.0);
    if (pinned.size() < i) pinned.resize(i);
    positions.push_back(position);
    velocities.push_back(velocity);
    masses.push_back(mass);
    pinned.push_back(pins);
    return static_cast<int>(i);
}

inline System& System::pin(int node, Pins axes) {
    detail::check_node("pin:", " node", node, positions.size());
    if (pinned.size() < positions.size()) pinned.resize(positions.size());
    Pins& p = pinned[static_cast<std::size_t>(node)];
    p = {p.x || axes.x, p.y || axes.y, p.z || axes.z};
    return *this;
}

inline int System::add_spring(int first, int second, double stiffness,
                              std::optional<double> rest_length) {
    detail::count("springs", springs.size() + 1, static_cast<std::size_t>(detail::kIntMax));
    springs.push_back({first, second, stiffness, rest_length});
    return static_cast<int>(springs.size() - 1);
}

inline System System::from_arrays(const Arrays& arrays) {
    using detail::refuse;
    const std::size_t values = arrays.positions.size();
    if (values % 3 != 0)
        refuse("positions has " + std::to_string(values) + " values, not three per particle");
    const std::size_t n = values / 3;
    auto sized = [&](const char* name, std::size_t size, std::size_t per, const char* of,
                     std::size_t count) {
        if (size != 0 && size != per * count)
            refuse(std::string(name) + " has " + std::to_string(size) + " values, expected " +
                   std::to_string(per * count) + " for " + std::to_string(count) + " " + of +
                   " (or none)");
    };
    sized("velocities", arrays.velocities.size(), 3, "particles", n);
    sized("masses", arrays.masses.size(), 1, "particles", n);
    sized("pinned", arrays.pinned.size(), 3, "particles", n);
    if (arrays.springs.size() % 2 != 0)
        refuse("springs has " + std::to_string(arrays.springs.size()) +
               " values, not two per spring");
    const std::size_t m = arrays.springs.size() / 2;
    sized("stiffness", arrays.stiffness.size(), 1, "springs", m);
    sized("rest_length", arrays.rest_length.size(), 1, "springs", m);

    auto vec = [](const Span<const double>& v, std::size_t i) {
        return Vec3{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    };
    System s;
    s.positions.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.positions[i] = vec(arrays.positions, i);
    if (!arrays.velocities.empty()) {
        s.velocities.resize(n);
        for (std::size_t i = 0; i < n; ++i) s.velocities[i] = vec(arrays.velocities, i);
    }
    s.masses.assign(arrays.masses.begin(), arrays.masses.end());
    if (!arrays.pinned.empty()) {
        s.pinned.resize(n);
        // Flags are 0 or 1, as booleans are: another value is more likely a
        // mistake (a count, an index) than a pin.
        for (std::size_t k = 0; k < 3 * n; ++k)
            if (arrays.pinned[k] != 0 && arrays.pinned[k] != 1)
                refuse(detail::item("pinned", k) + " must be 0 or 1, got " +
                       std::to_string(arrays.pinned[k]));
        for (std::size_t i = 0; i < n; ++i) {
            const int* p = arrays.pinned.data() + 3 * i;
            s.pinned[i] = {p[0] == 1, p[1] == 1, p[2] == 1};
        }
    }
    s.springs.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        Spring& spring = s.springs[k];
        spring.first = arrays.springs[2 * k];
        spring.second = arrays.springs[2 * k + 1];
        if (!arrays.stiffness.empty()) spring.stiffness = arrays.stiffness[k];
        if (!arrays.rest_length.empty()) spring.rest_length = arrays.rest_length[k];
    }
    return s;
}

namespace detail {

inline System uniform_system(std::vector<Vec3> positions, double mass, double stiffness,
                             const std::optional<double>& rest_length) {
    positive("mass", mass);
    finite("stiffness", stiffness);
    if (rest_length) nonnegative("rest_length", *rest_length);
    System s;
    s.masses.assign(positions.size(), mass);
    s.positions = std::move(positions);
    return s;
}

inline void pin_nodes(System& s, const std::vector<int>& nodes) {
    for (const int node : nodes) check_node("pin_nodes", " holds index", node, s.particles());
    for (const int node : nodes) s.pin(node);
}

inline std::vector<int> lattice_shape(const std::vector<int>& shape) {
    if (shape.size() != 2 && shape.size() != 3)
        refuse("shape must be {nx, ny} or {nx, ny, nz}, got " + std::to_string(shape.size()) +
               " entries");
    for (std::size_t k = 0; k < shape.size(); ++k) at_least(item("shape", k).c_str(), shape[k], 1);
    long long sites = 1;
    for (const int s : shape) {
        sites *= s;
        if (sites > kIntMax) refuse("shape has more than " + std::to_string(kIntMax) + " sites");
    }
    return shape;
}

}  // namespace detail

inline System chain(const Chain& c) {
    detail::at_least("n", c.n, 0);
    detail::positive("spacing", c.spacing);
    const Vec3 d = detail::finite("direction", c.direction);
    const Vec3 origin = detail::finite("origin", c.origin);
    const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (length == 0) detail::refuse("direction must not be the zero vector");
    const Vec3 unit{d.x / length, d.y / length, d.z / length};
    std::vector<Vec3> positions(static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
        const double along = static_cast<double>(i) * c.spacing;
        positions[static_cast<std::size_t>(i)] = {origin.x + along * unit.x,
                                                  origin.y + along * unit.y,
                                                  origin.z + along * unit.z};
    }
    System s = detail::uniform_system(std::move(positions), c.mass, c.stiffness, c.rest_length);
    for (int i = 0; i + 1 < c.n; ++i) s.springs.push_back({i, i + 1, c.stiffness, c.rest_length});
    if (c.n > 0) {
        if (c.pin == ChainPin::first || c.pin == ChainPin::ends) s.pin(0);
        if (c.pin == ChainPin::last || c.pin == ChainPin::ends) s.pin(c.n - 1);
    }
    detail::pin_nodes(s, c.pin_nodes);
    return s;
}

inline System lattice(const Lattice& l) {
    const std::vector<int> shape = detail::lattice_shape(l.shape);
    detail::positive("spacing", l.spacing);
    const Vec3 center = detail::finite("center", l.center);
    const int dims = static_cast<int>(shape.size());
    const int nx = shape[0], ny = shape[1], nz = dims == 3 ? shape[2] : 1;
    const std::size_t n = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) *
                          static_cast<std::size_t>(nz);
    auto at = [&](int i, int j, int k) { return (i * ny + j) * nz + k; };

    const double mid[3] = {(nx - 1) / 2.0, (ny - 1) / 2.0, (nz - 1) / 2.0};
    std::vector<Vec3> positions(n);
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const double z = dims == 3 ? (k - mid[2]) * l.spacing : 0.0;
                positions[static_cast<std::size_t>(at(i, j, k))] = {
                    (i - mid[0]) * l.spacing + center.x, (j - mid[1]) * l.spacing + center.y,
                    z + center.z};
            }
    System s = detail::uniform_system(std::move(positions), l.mass, l.stiffness, l.rest_length);

    // Along each axis in turn, every site that has a neighbour further on.
    const int step[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int axis = 0; axis < dims; ++axis)
        for (int i = 0; i + step[axis][0] < nx; ++i)
            for (int j = 0; j + step[axis][1] < ny; ++j)
                for (int k = 0; k + step[axis][2] < nz; ++k)
                    s.springs.push_back({at(i, j, k),
                                         at(i + step[axis][0], j + step[axis][1], k + step[axis][2]),
                                         l.stiffness, l.rest_length});

    if (l.pin != LatticePin::none) {
        auto boundary = [](int v, int size) { return v == 0 || v == size - 1; };
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j)
                for (int k = 0; k < nz; ++k) {
                    const bool bi = boundary(i, nx), bj = boundary(j, ny);
                    const bool bk = dims == 3 ? boundary(k, nz) : false;
                    const bool on = l.pin == LatticePin::edges
                                        ? (bi || bj || bk)
                                        : (bi && bj && (dims == 2 || bk));
                    if (on) s.pin(at(i, j, k));
                }
    }
    detail::pin_nodes(s, l.pin_nodes);
    return s;
}

inline int lattice_node(const std::vector<int>& shape, const std::vector<int>& site) {
    detail::lattice_shape(shape);
    if (site.size() != shape.size())
        detail::refuse("a " + std::to_string(shape.size()) + "D lattice site needs " +
                       std::to_string(shape.size()) + " indices, got " +
                       std::to_string(site.size()));
    int index = 0;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        if (site[axis] < 0 || site[axis] >= shape[axis])
            detail::refuse("site index " + std::to_string(site[axis]) + " on axis " +
                           std::to_string(axis) + " is outside 0.." +
                           std::to_string(shape[axis] - 1));
        index = index * shape[axis] + site[axis];
    }
    return index;
}

}  // namespace velmara

#endif  // VELMARA_VELMARA_HPP
