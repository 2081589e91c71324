// velmara/cpp/simulate.hpp: part of velmara.hpp, which includes it after its
// declarations; include velmara.hpp, not this file.
//
// The run: the progress callable behind the C callback, the memory check,
// the statuses as exceptions, and simulate through run_dynamics or the
// second call.
#ifndef VELMARA_CPP_SIMULATE_HPP
#define VELMARA_CPP_SIMULATE_HPP

#ifndef VELMARA_VELMARA_HPP
#error "include <velmara/velmara.hpp>, not its parts"
#endif

namespace velmara {

namespace detail {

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

// The run through velmara_run, with the arguments run_dynamics would get
// and the second call's own: `state` the six output arrays of `block`
// doubles each, or null; `images` three blocks of ints (periodic axes), or
// null; `energies` room for each frame's, or null; `force` null without a
// force callable.
inline int run_second_call(const SystemArrays& a, const RunArguments& run,
                           const Settings& settings, double* state, int* images,
                           std::size_t block, ProgressSlot* slot, ForceSlot* force,
                           double* energies) {
    const bool springs = a.n_springs > 0;
    const bool drivers = a.n_drivers > 0;
    const Contacts c = settings.contacts.value_or(Contacts{});
    const VelmaraContacts contacts{sizeof(VelmaraContacts), 1, c.stiffness, c.damping,
                                   c.exclude_springs ? 1 : 0};
    const VelmaraParticles particles{sizeof(VelmaraParticles), a.n, data_or_null(a.pos0),
                                     data_or_null(a.vel0), data_or_null(a.mass),
                                     data_or_null(a.fixed), data_or_null(a.radius)};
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
                               settings.contacts ? &contacts : nullptr,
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
    s.periodic = run.periodic;
    const VelmaraRunOutput output{sizeof(VelmaraRunOutput), state,
                                  state ? state + block : nullptr,
                                  state ? state + 2 * block : nullptr,
                                  state ? state + 3 * block : nullptr,
                                  state ? state + 4 * block : nullptr,
                                  state ? state + 5 * block : nullptr,
                                  images, images ? images + block : nullptr,
                                  images ? images + 2 * block : nullptr, energies};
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
    if (settings.contacts && a.radius.empty())
        detail::refuse("contacts need radii: System::radii is empty");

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
        if (run.periodic != 0) t.images_.resize(3 * block);
        detail::ForceSlot force{&settings.force, nullptr};
        status = run_second_call(a, run, settings, out ? state : nullptr,
                                 out && run.periodic != 0 ? t.images_.data() : nullptr, block,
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

}  // namespace velmara

#endif  // VELMARA_CPP_SIMULATE_HPP
