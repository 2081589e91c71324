// velmara/cpp/checks.hpp: part of velmara.hpp, which includes it after its
// declarations; include velmara.hpp, not this file.
//
// The checks: every value a host gives is checked here, before anything is
// allocated or called, with the Python package's rules and messages, and
// the settings and the system come out as the arrays the C call reads.
#ifndef VELMARA_CPP_CHECKS_HPP
#define VELMARA_CPP_CHECKS_HPP

#ifndef VELMARA_VELMARA_HPP
#error "include <velmara/velmara.hpp>, not its parts"
#endif

namespace velmara {

namespace detail {

// Turns a host's Settings and System into RunArguments and SystemArrays, throwing on the first
// value that breaks a rule. The helpers for floating-point values hand back what they checked, so
// check_settings and check_system can test and store in one expression, and refusals end in
// refuse. The two checks do not depend on each other: simulate_with runs the settings first, then
// the system, then tests what needs both, such as contacts without radii. frame_count needs
// check_settings alone. Within check_system the order matters, since sizes and indices are checked
// before they are used to read positions.
constexpr int kIntMax = std::numeric_limits<int>::max();

inline std::string number(double v) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    // to_chars writes no terminating null, so the string is cut at result.ptr. Its shortest
    // round-trip form of a double fits in 24 characters.
    return std::string(buffer, result.ptr);
#else
    char buffer[32];
    // Seventeen significant digits are enough to tell any two doubles apart, but the text can be
    // longer than to_chars gives: 0.1 prints as 0.10000000000000001 here and as 0.1 above.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
#endif
}

// The exception carries the same status the C call returns for a refused argument, so a host can
// handle both alike.
[[noreturn]] inline void refuse(const std::string& message) {
    throw Error(VELMARA_INVALID_ARGUMENT, message);
}

inline std::string item(const char* name, std::size_t k) {
    return std::string(name) + "[" + std::to_string(k) + "]";
}

// The name of a checked value, e.g. springs[12].stiffness, spelled out only
// when the value is refused: checking a million particles builds no string.
struct Name {
    // The largest size_t marks a plain name without an index, such as dt.
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    // Both pointers are kept, not copied, so the text must outlive the Name; the callers here pass
    // string literals.
    const char* base;
    std::size_t index = none;
    const char* member = "";

    Name(const char* base_) : base(base_) {}  // NOLINT: a plain name converts
    Name(const char* base_, std::size_t index_, const char* member_ = "")
        : base(base_), index(index_), member(member_) {}
    // The parts are joined as base, index, member, axis: {"drivers", 2, ".phase"} with axis ".y"
    // gives drivers[2].phase.y.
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
    // finite runs first, so a NaN or an infinity is refused as not finite and only zero and
    // negative values reach this message.
    if (!(finite(name, v) > 0)) refuse_value(name.str(), " must be positive, got ", v);
    return v;
}
inline double nonnegative(const Name& name, double v, const char* axis = "") {
    // Zero passes, and so does -0.0, which compares equal to it.
    if (!(finite(name, v, axis) >= 0))
        refuse_value(name.str(axis), " must not be negative, got ", v);
    return v;
}
// Checks x, y and z in that order and names the first bad one, so a vector with several bad
// components is refused for one axis.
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
    // The count is made signed before 1 is taken off, so an empty system reads 0..-1 instead of
    // wrapping to a huge number.
    return std::to_string(index) + ", outside 0.." + std::to_string(static_cast<long long>(n) - 1) +
           " for " + std::to_string(n) + " particles";
}
// `what` follows the name: " joins particle", ".node is".
inline void check_node(const Name& name, const char* what, long long index, std::size_t n) {
    // The sign is tested first because a negative index turned unsigned would become a large
    // value; with n = 0 no index passes.
    if (index < 0 || static_cast<unsigned long long>(index) >= n)
        refuse(name.str() + what + " " + outside(index, n));
}
inline int count(const char* name, std::size_t size, std::size_t most) {
    if (size > most)
        refuse(std::string(name) + " holds " + std::to_string(size) + " entries, more than " +
               std::to_string(most));
    // The narrowing keeps the value because callers pass a limit no larger than kIntMax.
    return static_cast<int>(size);
}
// An empty list asks for the default that the text in empty describes; any other length must match
// the particle count exactly, so a list is never padded or cut.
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

#define VELMARA_HPP_NAME_CASE(name, code) \
    case Integrator::name: return #name;
// Doubles as the membership test: a value cast from an integer outside the list matches no case
// and gives null, which check_settings refuses.
inline const char* integrator_name(Integrator integrator) {
    switch (integrator) { VELMARA_HPP_INTEGRATORS(VELMARA_HPP_NAME_CASE) }
    return nullptr;
}
#undef VELMARA_HPP_NAME_CASE

// "euler, implicit_euler, ...": every name, for the refusal of another value.
#define VELMARA_HPP_LISTED(name, code) ", " #name
inline std::string integrator_names() {
    // The macro expands to adjacent literals that join into one, each entry led by a comma and a
    // space; substr(2) drops the leading pair.
    return std::string(VELMARA_HPP_INTEGRATORS(VELMARA_HPP_LISTED)).substr(2);
}
#undef VELMARA_HPP_LISTED

// The settings after their checks, as the C call takes them.
struct RunArguments {
    int frames = 0;
    // Steps left after the warm-up; simulate_with uses it as the total for the closing progress
    // report.
    int recorded = 0;
    double gravity[3] = {0.0, 0.0, 0.0};
    double damping[3] = {0.0, 0.0, 0.0};
    double box = 0.0;
    int periodic = 0;  // velmara_run.h's bits
};

inline RunArguments check_settings(const Settings& s) {
    RunArguments a;
    positive("dt", s.dt);
    at_least("steps", s.steps, 0);
    at_least("warmup", s.warmup, 0);
    if (s.save_every == 0)
        refuse("save_every must not be 0 (a negative value counts as its magnitude)");
    // The lowest int has no positive counterpart, so negating it further down would overflow.
    if (s.save_every == std::numeric_limits<int>::min())
        refuse("save_every must have a magnitude that fits in a 32-bit int");
    if (s.max_frames) at_least("max_frames", *s.max_frames, 0);
    at_least("threads", s.threads, 0);
    if (s.threads > VELMARA_RUN_MAX_THREADS)
        refuse("threads must be at most " + std::to_string(VELMARA_RUN_MAX_THREADS) + ", got " +
               std::to_string(s.threads));
    if (!integrator_name(s.integrator))
        refuse("integrator must be one of " + integrator_names() + ", got " +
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
    // Infinity stands for no walls, which is how run_dynamics takes it, so a box given as infinite
    // is accepted too unless an axis is periodic.
    a.box = std::numeric_limits<double>::infinity();
    if (s.box) {
        a.box = s.box->half_width;
        if (std::isnan(a.box)) refuse("box must be a number, got nan");
        if (!(a.box > 0)) refuse("box must be positive, got " + number(a.box));
    }
    // Only checked here, not copied: run_second_call reads the contact values from the settings
    // again.
    if (s.contacts) {
        nonnegative("contacts.stiffness", s.contacts->stiffness);
        nonnegative("contacts.damping", s.contacts->damping);
    }
    if (s.periodic.any()) {
        if (!s.box) refuse("periodic axes need a box: set box to the half width of their period");
        if (!std::isfinite(a.box))
            refuse("box must be finite with periodic axes, got " + number(a.box));
        // One bit per axis, so periodic x and z give 1 + 4 = 5.
        a.periodic = (s.periodic.x ? 1 : 0) | (s.periodic.y ? 2 : 0) | (s.periodic.z ? 4 : 0);
    }
    if (!VELMARA_SECOND_CALL && (s.contacts || s.periodic.any()))
        refuse(std::string(s.contacts ? "contacts" : "periodic axes") +
               " need the second call: link velmara::velmara_run");
    // Both counts are already known to be nonnegative, so the subtraction cannot overflow; a
    // warm-up as long as the run or longer leaves nothing to record.
    a.recorded = s.steps - s.warmup > 0 ? s.steps - s.warmup : 0;
    const int magnitude = s.save_every < 0 ? -s.save_every : s.save_every;
    // Rounds up, because a frame is taken at the start of each interval: 10 steps with 3 of
    // warm-up leave 7, and save_every 3 gives 7 / 3 = 2 plus 1, so 3 frames at recorded steps 0, 3
    // and 6.
    a.frames = a.recorded / magnitude + (a.recorded % magnitude != 0 ? 1 : 0);
    // max_frames can only lower the count, and 0 records nothing.
    if (s.max_frames && *s.max_frames < a.frames) a.frames = *s.max_frames;
    return a;
}

// The system after its checks, in the arrays the C call reads.
struct SystemArrays {
    // The counts are int because the C call takes int; check_system fills them through count,
    // which refuses sizes that do not fit.
    int n = 0, n_springs = 0, n_drivers = 0;
    std::vector<double> pos0, vel0, mass;
    std::vector<int> fixed;
    std::vector<int> springs;
    std::vector<double> stiffness, rest_length;
    std::vector<int> node, finite;
    std::vector<double> amplitude, frequency, phase, offset, cycles;
    std::vector<double> radius;
    std::vector<double> loads;  // 3 n, or empty
};

// Writes the interleaved layout the C call reads: element 2 lands in slots 6, 7 and 8. The vector
// must already hold at least 3k + 3 values.
inline void put(std::vector<double>& out, std::size_t k, const Vec3& v) {
    out[3 * k] = v.x;
    out[3 * k + 1] = v.y;
    out[3 * k + 2] = v.z;
}

inline SystemArrays check_system(const System& system) {
    SystemArrays a;
    const std::size_t n = system.positions.size();
    a.n = count("positions", n, static_cast<std::size_t>(kIntMax));
    // These lengths must be settled before the loop below, which indexes the optional lists by
    // particle after testing only whether they are empty.
    per_particle("velocities", system.velocities.size(), n, "all at rest");
    per_particle("masses", system.masses.size(), n, "every mass 1");
    per_particle("pinned", system.pinned.size(), n, "nothing pinned");

    a.pos0.resize(3 * n);
    // The fill values are the defaults for lists left empty: at rest, mass 1 and, below, no axis
    // pinned.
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
        // Both ends are checked before the default rest length uses them to index positions.
        check_node({"springs", k}, " joins particle", s.first, n);
        check_node({"springs", k}, " joins particle", s.second, n);
        if (s.first == s.second)
            refuse(item("springs", k) + " joins particle " + std::to_string(s.first) +
                   " to itself");
        a.springs[2 * k] = s.first;
        a.springs[2 * k + 1] = s.second;
        // Stiffness only has to be finite; zero and negative values pass, unlike a given rest
        // length, which must not be negative.
        a.stiffness[k] = finite({"springs", k, ".stiffness"}, s.stiffness);
        a.rest_length[k] =
            s.rest_length
                ? nonnegative({"springs", k, ".rest_length"}, *s.rest_length)
                : distance(system.positions[static_cast<std::size_t>(s.first)],
                           system.positions[static_cast<std::size_t>(s.second)]);
    }

    const std::size_t d = system.drivers.size();
    // A third of the int range, so that the three values per driver can still be counted in an
    // int.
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
        // Without an offset the driver's motion is centred on its particle's initial position;
        // check_node has already shown the index to be in range.
        put(a.offset, k,
            driver.offset ? finite({"drivers", k, ".offset"}, *driver.offset)
                          : system.positions[static_cast<std::size_t>(driver.node)]);
        a.cycles[k] = driver.cycles ? nonnegative({"drivers", k, ".cycles"}, *driver.cycles) : 0.0;
        // The flag separates no limit from a limit of 0: both store 0.0 in cycles, but only a
        // given value makes the driver finite.
        a.finite[k] = driver.cycles ? 1 : 0;
    }

    per_particle("radii", system.radii.size(), n, "no radii");
    // Stays empty when no radii are given, which is what simulate_with tests before allowing
    // contacts.
    a.radius.resize(system.radii.size());
    for (std::size_t i = 0; i < system.radii.size(); ++i)
        a.radius[i] = nonnegative({"radii", i}, system.radii[i]);
    per_particle("loads", system.loads.size(), n, "no loads");
    // Left empty without loads, so that data_or_null later passes null rather than an array of
    // zeros.
    if (!system.loads.empty()) {
        a.loads.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) put(a.loads, i, finite({"loads", i}, system.loads[i]));
    }
    return a;
}
}  // namespace detail

}  // namespace velmara

#endif  // VELMARA_CPP_CHECKS_HPP
