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
    // Empty: no radii; each finite and not negative. Particles touch (with
    // Settings::contacts) where their centres are closer than the sum of
    // their radii.
    std::vector<double> radii;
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

// The integrators, each as its name and the C code it stands for, listed
// once: the enum, integrator_name and the refusal of any other value are
// made from this list (undefined again at the end of velmara.hpp).
//   implicit_euler         Euler with implicit damping
//   leapfrog               with the start-up half-kick: velocities half a step behind
//   leapfrog_no_half_kick  velocities given as already staggered
#define VELMARA_HPP_INTEGRATORS(X)            \
    X(euler, VELMARA_EULER)                   \
    X(implicit_euler, VELMARA_IMPLICIT_EULER) \
    X(midpoint, VELMARA_MIDPOINT)             \
    X(leapfrog, VELMARA_LEAPFROG)             \
    X(leapfrog_no_half_kick, VELMARA_LEAPFROG_NO_HALF_KICK)

#define VELMARA_HPP_ENUMERATOR(name, code) name = code,
enum class Integrator : int { VELMARA_HPP_INTEGRATORS(VELMARA_HPP_ENUMERATOR) };
#undef VELMARA_HPP_ENUMERATOR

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

// Contact between particles, the second call's: two particles closer than
// the sum of their radii (System::radii) repel along the line of centres
// with stiffness * overlap, less damping * their relative velocity along it
// (0: elastic); with exclude_springs, particles joined by a spring do not
// touch. The exact rules are velmara_run.h's (VelmaraContacts).
struct Contacts {
    double stiffness = 0.0;  // force per unit overlap; finite, not negative
    double damping = 0.0;    // force per unit normal velocity; finite, not negative
    bool exclude_springs = false;
};

// The axes on which the box is periodic (the second call's): a particle
// leaving at +half_width enters at -half_width, springs and contacts take
// the nearest image, and Trajectory::images counts the crossings. The box
// must be set and finite; the other axes keep their walls.
struct Periodic {
    bool x = false, y = false, z = false;
    constexpr bool any() const { return x || y || z; }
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
    std::optional<Contacts> contacts;  // none: particles pass through each other
    Periodic periodic;                 // none: walls on every axis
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

    // Each particle's image counts at `frame` on x, y, z: the unwrapped
    // coordinate is x + 2 * half_width * ix. Empty views when no axis is
    // periodic.
    struct Images {
        Span<const int> x, y, z;
    };
    Images images(int frame) const {
        const std::size_t at = index(frame) * frame_size();
        if (images_.empty()) return {};
        const int* i = images_.data() + at;
        return {{i, frame_size()}, {i + block_size(), frame_size()},
                {i + 2 * block_size(), frame_size()}};
    }

    // A frame's energies, with Settings::energies, at the frame's time, as
    // velmara_run.h defines them (a leapfrog's kinetic energy with its
    // velocities brought to the frame's time); the force callable's work is
    // in none of them.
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
    std::vector<int> images_;  // 3 blocks when an axis is periodic
    std::vector<double> energies_;  // frames_ * VELMARA_RUN_ENERGY_TERMS, or empty
    bool has_energies_ = false;
};

// Runs `system` with `settings` and returns its frames. `progress` is any
// callable as progress(int done, int total), or none.
Trajectory simulate(const System& system, const Settings& settings);
template <class Progress>
Trajectory simulate(const System& system, const Settings& settings, Progress&& progress);

// ===========================================================================
// Implementation, in three installed parts (include/velmara/cpp/), in this
// order:
//   checks.hpp    every check with its message; the settings and the system
//                 into the arrays the C call reads
//   simulate.hpp  progress, memory, statuses, simulate through either call
//   builders.hpp  System's members, from_arrays, chain, lattice, lattice_node

}  // namespace velmara

#include <velmara/cpp/checks.hpp>
#include <velmara/cpp/simulate.hpp>
#include <velmara/cpp/builders.hpp>

#undef VELMARA_HPP_INTEGRATORS

#endif  // VELMARA_VELMARA_HPP
