// velmara_run: the second call's entry point. It reads the problem from its
// structs into the Arguments run_dynamics builds, refuses what run_dynamics
// refuses in the same order, obtains all its storage once, starts its team
// and runs the session (run_session.h) on every thread.
#include "velmara/velmara_run.h"

#include "cpu_features.h"
#include "kernel_table.h"
#include "partition.h"
#include "run_control.h"
#include "run_point.h"
#include "run_session.h"
#include "serial_stages.h"
#include "storage.h"
#include "team.h"
#include "team_stages.h"

#include <cstddef>
#include <cstring>

namespace velmara {

namespace {

template <class S>
bool known(const S* s) {
    return !s || s->size == sizeof(S);
}

// The sizes a struct has had: this version's, or that of the version before
// the fields from `first_new` on. A struct of the earlier size is read into
// `out` with those fields zero, so they are absent. Null stays null.
template <class S>
bool widen(const S* s, std::size_t first_new, S& out, const S*& read) {
    read = nullptr;
    if (!s) return true;
    if (s->size != sizeof(S) && s->size != first_new) return false;
    out = S{};
    std::memcpy(static_cast<void*>(&out), s, s->size);
    out.size = sizeof(S);
    read = &out;
    return true;
}

// The problem as run_dynamics' arguments.
Arguments arguments_of(const VelmaraParticles& p, const VelmaraSprings* sp,
                       const VelmaraForces* f, const VelmaraDrivers* d,
                       const VelmaraRunSettings& s, const VelmaraRunOutput* out) {
    StepInputs inputs;
    inputs.particles = {p.n, p.mass, p.fixed, p.pos0};
    if (sp) inputs.springs = {sp->count, sp->pairs, sp->stiffness, sp->rest_length};
    if (f)
        inputs.forces = {f->gravity[0], f->gravity[1], f->gravity[2], f->damping[0],
                         f->damping[1], f->damping[2], f->use_gravity != 0, sp && sp->enabled != 0,
                         f->use_damping != 0};
    else
        inputs.forces.springs = sp && sp->enabled != 0;
    if (f && f->loads) inputs.loads = f->loads->force;
    inputs.dt = s.dt;
    inputs.box = s.box;
    Drivers drivers;
    if (d)
        drivers = {d->count, d->node, d->amplitude, d->frequency, d->phase, d->offset, d->cycles,
                   d->finite, nullptr};
    return Arguments{p.n,
                     p.pos0,
                     p.vel0,
                     inputs,
                     s.n_steps,
                     s.save_every,
                     s.warmup_steps,
                     s.integrator,
                     drivers,
                     s.max_frames,
                     {out ? out->x : nullptr, out ? out->y : nullptr, out ? out->z : nullptr,
                      out ? out->vx : nullptr, out ? out->vy : nullptr, out ? out->vz : nullptr},
                     nullptr};
}

int run(Arguments& a, const VelmaraForces* forces, const VelmaraRunSettings& settings,
        const VelmaraRunOutput* output, const VelmaraRunPoint* start, VelmaraRunPoint* end) {
    WorkingState working;
    if (!working.obtain(a.n)) return VELMARA_NO_STORAGE;
    working.fill(a.n, start ? start->positions : a.pos0, start ? start->velocities : a.vel0);

    ScopedBlock hold;
    if (a.drivers.count > 0) {
        const std::size_t hold_count = 3 * static_cast<std::size_t>(a.drivers.count);
        if (!hold.obtain(hold_count)) return VELMARA_NO_HOLD_STORAGE;
        for (std::size_t k = 0; k < hold_count; ++k) hold.data()[k] = start ? start->hold[k] : 0.0;
        a.drivers.hold = hold.data();
    }

    int threads = settings.threads == 0 ? automatic_threads(a.n) : settings.threads;
    if (a.n < 2) threads = 1;  // nothing to share

    const Kernels& kernels = kernels_for(active_vector_path());
    a.inputs.kernels = &kernels;
    const Boundary boundary{a.inputs.particles.pos0, a.inputs.box};
    a.inputs.walls = &boundary;

    // Every step's scratch, for the whole call.
    ScopedBlock scratch;
    if (!scratch.obtain(most_scratch(a.n))) return VELMARA_NO_STORAGE;
    // The spring pass's packed rows: the serial pass's room when it has a use
    // for it; for a team, always (the threads read each other's particles
    // there, never in the arrays being moved).
    const bool springs = a.inputs.forces.springs && a.inputs.springs.count > 0;
    const std::size_t room_count =
        !springs ? 0
        : threads == 1 ? spring_pass_room(kernels, a.n, a.inputs.springs.count)
                       : 4 * (static_cast<std::size_t>(a.n) + 2);
    ScopedBlock room;
    if (!room.obtain(room_count)) return VELMARA_NO_STORAGE;
    a.inputs.spring_room = threads == 1 && room_count > 0 ? room.data() : nullptr;

    Partition partition(a.n, threads);
    if (threads > 1) {
        if (!partition.prepare()) return VELMARA_NO_STORAGE;
        if (springs && !partition.assign(a.inputs.springs)) return VELMARA_NO_STORAGE;
    }
    double* rows = threads > 1 && springs ? rows_in(room.data()) : nullptr;
    if (rows) write_stand_in(a.n, rows);

    Team team(threads);
    const State& state = working.state;
    const DriveSchedule drive{a.drivers.count > 0 ? &a.drivers : nullptr, a.n, state,
                              a.inputs.dt, a.warmup_steps};
    Session c{a, settings, state, drive, team, threads > 1 && springs ? &partition : nullptr,
              start == nullptr, start ? start->phase : VELMARA_RUN_WARMUP,
              start ? start->step : 0};
    if (c.phase == VELMARA_RUN_WARMUP && c.step >= a.warmup_steps && start)
        c.phase = VELMARA_RUN_RECORDED, c.step = 0;
    if (start) c.start_phase = c.phase, c.start_step = c.step;
    c.frames = c.phase == VELMARA_RUN_RECORDED ? frames_before(a, c.step) : 0;
    c.last_report = std::chrono::steady_clock::now();

    const VelmaraLoads* loads = forces ? forces->loads : nullptr;
    ForceHook hook{loads ? loads->callback : nullptr, loads ? loads->user : nullptr, a.n,
                   a.inputs.particles.mass, a.inputs.dt};
    c.hook = hook.callback ? &hook : nullptr;
    c.energies = output ? output->energies : nullptr;
    c.sink_energies = settings.sink && settings.sink_energies != 0;
    c.scratch = scratch.data();

    if (threads == 1) {
        LentScratchStages x{a.inputs, scratch.data(), c.hook};
        run_thread(c, x, 0);
    } else {
        auto body = [&](int t) {
            TeamStages x{a.inputs, team, partition, t, scratch.data(), rows, c.hook};
            run_thread(c, x, t);
        };
        if (!team.run(body)) return VELMARA_RUN_NO_THREADS;
    }
    if (end) write_end(*end, a, state, c.phase, c.step);
    return c.status;
}

}  // namespace

}  // namespace velmara

extern "C" VELMARA_API int velmara_run(const VelmaraParticles* particles,
                                       const VelmaraSprings* springs, const VelmaraForces* forces,
                                       const VelmaraDrivers* drivers,
                                       const VelmaraRunSettings* settings,
                                       const VelmaraRunOutput* output,
                                       const VelmaraRunPoint* start, VelmaraRunPoint* end) {
    using namespace velmara;
    // Hosts built before loads and energies pass the earlier sizes.
    VelmaraForces forces_now;
    VelmaraRunSettings settings_now;
    VelmaraRunOutput output_now;
    if (!particles || !settings || !known(particles) || !known(springs) ||
        !widen(forces, offsetof(VelmaraForces, loads), forces_now, forces) ||
        !known(drivers) ||
        !widen(settings, offsetof(VelmaraRunSettings, sink_energies), settings_now, settings) ||
        !widen(output, offsetof(VelmaraRunOutput, energies), output_now, output))
        return VELMARA_RUN_BAD_STRUCT;
    if (forces && forces->loads && forces->loads->size != sizeof(VelmaraLoads))
        return VELMARA_RUN_BAD_STRUCT;
    if (settings->threads < 0 || settings->threads > VELMARA_RUN_MAX_THREADS)
        return VELMARA_RUN_NO_THREADS;
    Arguments a = arguments_of(*particles, springs, forces, drivers, *settings, output);
    // Output arrays are all given or none: with the struct, as run_dynamics.
    if (const int refused = check_arguments(a, output == nullptr); refused != VELMARA_OK)
        return refused;
    if (start && check_start(*start, a) != VELMARA_OK) return VELMARA_RUN_BAD_START;
    if (end && check_end(*end, a) != VELMARA_OK) return VELMARA_RUN_BAD_START;
    try {
        return run(a, forces, *settings, output, start, end);
    } catch (...) {  // nothing in the run throws; this keeps the promise regardless
        return VELMARA_NO_STORAGE;
    }
}
