// velmara_run: the second call's entry point. It reads the problem from its
// structs into the Arguments run_dynamics builds, refuses what run_dynamics
// refuses in the same order, obtains all its storage once, starts its team
// and runs the session (run_session.h) on every thread.
#include "velmara/velmara_run.h"

#include "contacts.h"
#include "cpu_features.h"
#include "kernel_table.h"
#include "partition.h"
#include "run_control.h"
#include "run_point.h"
#include "run_session.h"
#include "serial_stages.h"
#include "storage.h"
#include "struct_versions.h"
#include "team.h"
#include "team_stages.h"

#include <cfloat>
#include <cstddef>
#include <new>

namespace velmara {

namespace {

// What the second call adds to run_dynamics' problem for contacts and
// periodic axes (the structs widened to this version's size).
struct Additions {
    const double* radius = nullptr;
    const VelmaraContacts* contacts = nullptr;  // null unless enabled
    int periodic = 0;
    int* image_out[3] = {nullptr, nullptr, nullptr};
};

// Contacts with enabled == 0 become null here, so their stiffness and damping are neither checked
// nor used later.
Additions additions_of(const VelmaraParticles& p, const VelmaraForces* f,
                       const VelmaraRunSettings& s, const VelmaraRunOutput* out) {
    Additions x;
    x.radius = p.radius;
    if (f && f->contacts && f->contacts->enabled != 0) x.contacts = f->contacts;
    x.periodic = s.periodic;
    if (out) x.image_out[0] = out->ix, x.image_out[1] = out->iy, x.image_out[2] = out->iz;
    return x;
}

// NaN fails the first comparison and infinity the second.
bool finite_at_least_zero(double v) { return v >= 0.0 && v <= DBL_MAX; }

// The additions' checks, after run_dynamics' own (velmara_run.h has them).
int check_additions(const Additions& x, const Arguments& a) {
    // Three bits, one per axis, so 0 to 7 are accepted; negative values have higher bits set and
    // are refused as well.
    if ((x.periodic & ~7) != 0) return VELMARA_INVALID_ARGUMENT;
    // Written as a negated conjunction so that a NaN box is refused too. Without periodic axes the
    // box is not checked here.
    if (x.periodic != 0 && !(a.inputs.walls.box > 0.0 && a.inputs.walls.box <= DBL_MAX))
        return VELMARA_INVALID_ARGUMENT;
    if (!x.contacts) return VELMARA_OK;
    if (!finite_at_least_zero(x.contacts->stiffness) || !finite_at_least_zero(x.contacts->damping))
        return VELMARA_INVALID_ARGUMENT;
    // Reached only with contacts enabled; radii given without them are not read.
    if (x.radius)
        for (int i = 0; i < a.n; ++i)
            if (!finite_at_least_zero(x.radius[i])) return VELMARA_INVALID_ARGUMENT;
    return VELMARA_OK;
}

// The problem as run_dynamics' arguments.
Arguments arguments_of(const VelmaraParticles& p, const VelmaraSprings* sp,
                       const VelmaraForces* f, const VelmaraDrivers* d,
                       const VelmaraRunSettings& s, const VelmaraRunOutput* out) {
    // Absent structs leave the defaults of StepInputs in place. Spring forces are switched by the
    // springs struct alone, so they can be on even when no forces struct is given.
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
    inputs.walls = {p.pos0, s.box};
    Drivers drivers;
    // The trailing null is the hold array, which run supplies once it has storage for it.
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

// The image counts of a start point, when it has them.
const int* start_images(const VelmaraRunPoint* start) {
    return start && VELMARA_HAS_FIELD(start, VelmaraRunPoint, images) ? start->images : nullptr;
}

// Expects arguments that have passed the checks in velmara_run. All of the start point's arrays
// are copied before the first step, and the end point is written only after the last. The blocks
// are locals, so each early return releases whatever was obtained so far.
int run(Arguments& a, const Additions& added, const VelmaraForces* forces,
        const VelmaraRunSettings& settings, const VelmaraRunOutput* output,
        const VelmaraRunPoint* start, VelmaraRunPoint* end) {
    WorkingState working;
    if (!working.obtain(a.n)) return VELMARA_NO_STORAGE;
    working.fill(a.n, start ? start->positions : a.pos0, start ? start->velocities : a.vel0);

    ScopedBlock hold;
    if (a.drivers.count > 0) {
        const std::size_t hold_count = 3 * static_cast<std::size_t>(a.drivers.count);
        if (!hold.obtain(hold_count)) return VELMARA_NO_HOLD_STORAGE;
        // A fresh run begins with zero holds; a resumed one takes over the three values per driver
        // of its start point. check_start has already refused a null hold when there are drivers.
        for (std::size_t k = 0; k < hold_count; ++k) hold.data()[k] = start ? start->hold[k] : 0.0;
        a.drivers.hold = hold.data();
    }

    // Zero asks for the automatic count. A given count may still exceed n, in which case some of
    // the partition's blocks are empty.
    int threads = settings.threads == 0 ? automatic_threads(a.n) : settings.threads;
    if (a.n < 2) threads = 1;  // nothing to share

    const Kernels& kernels = kernels_for(active_vector_path());
    a.inputs.kernels = &kernels;

    // Periodic axes: the image counts, three arrays of n ints.
    ScopedBlock images;
    // Has to come before the contact pass is built, because its evaluator copies
    // a.inputs.periodic.
    if (added.periodic != 0) {
        const double box = a.inputs.walls.box;
        a.inputs.periodic = {added.periodic, box, box + box};
        a.inputs.walls.periodic = added.periodic;
        a.inputs.walls.two_box = box + box;
        const std::size_t m = static_cast<std::size_t>(a.n);
        if (!images.obtain((3 * m * sizeof(int) + sizeof(double) - 1) / sizeof(double) + 1))
            return VELMARA_NO_STORAGE;
        // The extra int keeps the array from being empty when n is 0.
        int* counts = ::new (static_cast<void*>(images.data())) int[3 * m + 1];
        const int* given = start_images(start);
        // The caller's counts are interleaved by particle, the working ones are one array per
        // axis. With m = 4, the y count of particle 2 moves from given[7] to counts[6].
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < 3; ++k) counts[k * m + i] = given ? given[3 * i + k] : 0;
        for (int k = 0; k < 3; ++k) a.inputs.walls.image[k] = counts + static_cast<std::size_t>(k) * m;
    }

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
    // Only a single-threaded run passes its room through the inputs; a team gets its rows as a
    // separate argument to TeamStages.
    a.inputs.packed_rows = threads == 1 && room_count > 0 ? room.data() : nullptr;

    // With one thread neither prepare nor assign runs, so the bounds stay null and the partition
    // must not be queried; the session gets a null pointer in that case.
    Partition partition(a.n, threads);
    if (threads > 1) {
        if (!partition.prepare()) return VELMARA_NO_STORAGE;
        if (springs && !partition.assign(a.inputs.springs)) return VELMARA_NO_STORAGE;
    }
    double* rows = threads > 1 && springs ? rows_in(room.data()) : nullptr;
    if (rows) write_stand_in(a.n, rows);

    ContactPass contacts;
    // Contacts enabled without radii build no pass, and the run goes on without them.
    // a.inputs.contacts is set only after obtain has succeeded.
    if (added.contacts && added.radius && a.n > 0) {
        const VelmaraContacts& c = *added.contacts;
        ContactEvaluator evaluator;
        evaluator.stiffness = c.stiffness;
        evaluator.damping = c.damping;
        evaluator.damped = c.damping != 0.0;
        evaluator.periodic = a.inputs.periodic;
        // Springs that are switched off or empty exclude no pairs, even when exclude_springs is
        // set.
        if (!contacts.obtain(a.n, threads, added.radius, a.inputs.particles.mass, evaluator,
                             c.exclude_springs != 0 && springs, springs ? a.inputs.springs.count : 0))
            return VELMARA_NO_STORAGE;
        contacts.exclude(a.inputs.springs);
        a.inputs.contacts = &contacts;
    }

    // Declared after the storage blocks, the partition and the contact pass, so it is destroyed
    // before the memory its threads work on.
    Team team(threads);
    const State& state = working.state;
    // The schedule copies the State, which is only pointers, so it moves the same working arrays
    // the steps use. It takes the address of a.drivers, whose hold must be set by now.
    const DriveSchedule drive{a.drivers.count > 0 ? &a.drivers : nullptr, a.n, state,
                              a.inputs.dt, a.warmup_steps};
    Session c{a, settings, state, drive, team, threads > 1 && springs ? &partition : nullptr,
              start == nullptr, start ? start->phase : VELMARA_RUN_WARMUP,
              start ? start->step : 0};
    // A start point at the end of the warm-up is the same moment as recorded step 0. With
    // warmup_steps = 100, warm-up step 100 becomes recorded step 0, and the start phase and step
    // kept below are the converted ones.
    if (c.phase == VELMARA_RUN_WARMUP && c.step >= a.warmup_steps && start)
        c.phase = VELMARA_RUN_RECORDED, c.step = 0;
    if (start) c.start_phase = c.phase, c.start_step = c.step;
    // Counts the frames due before the resume step: with save_every = 10 and step 25, steps 0, 10
    // and 20 give 3, provided max_frames allows them.
    c.frames = c.phase == VELMARA_RUN_RECORDED ? frames_before(a, c.step) : 0;
    c.last_report = std::chrono::steady_clock::now();
    // Counts and their outputs are set together, because write_images reads images[k] wherever
    // out[k] is not null.
    if (added.periodic != 0)
        for (int k = 0; k < 3; ++k) c.images[k] = a.inputs.walls.image[k], c.image_out[k] = added.image_out[k];

    const VelmaraLoads* loads = forces ? forces->loads : nullptr;
    // Lives on this stack frame, which outlasts all the stepping. A loads struct without a
    // callback leaves c.hook null, though its force array is already in a.inputs.loads.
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
        // Each thread builds its own stages over the same session, scratch and rows; only t
        // differs between them.
        auto body = [&](int t) {
            TeamStages x{a.inputs, team, partition, t, scratch.data(), rows, c.hook};
            run_thread(c, x, t);
        };
        // Returns before the end point is touched, so the caller's struct keeps its earlier
        // contents.
        if (!team.run(body)) return VELMARA_RUN_NO_THREADS;
    }
    // Written whatever c.status holds, with the phase and step the session reached.
    if (end) write_end(*end, a, state, c.phase, c.step);
    // The size test comes first: a struct of the earlier size has no images field to read. Counts
    // go back to interleaved order, and are zero if the run had no periodic axes.
    if (end && VELMARA_HAS_FIELD(end, VelmaraRunPoint, images) && end->images) {
        const std::size_t m = static_cast<std::size_t>(a.n);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < 3; ++k)
                end->images[3 * i + k] = c.images[k] ? c.images[k][i] : 0;
    }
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
    // Hosts built before contacts, loads and energies pass the earlier
    // sizes: their structs are read with the fields they lack absent.
    VelmaraParticles particles_now;
    VelmaraForces forces_now;
    VelmaraRunSettings settings_now;
    VelmaraRunOutput output_now;
    // The order of these tests matters. The null test guards the widening, and forces->contacts is
    // read only after forces points to its widened copy, since an older caller's struct may end
    // before that field. The widened copies are locals of this function and so outlive the run
    // that uses them.
    if (!particles || !settings ||
        !widen(particles, {offsetof(VelmaraParticles, radius)}, particles_now, particles) ||
        !known_size(springs) ||
        !widen(forces, {offsetof(VelmaraForces, contacts), offsetof(VelmaraForces, loads)},
               forces_now, forces) ||
        !known_size(drivers) ||
        !widen(settings,
               {offsetof(VelmaraRunSettings, periodic), offsetof(VelmaraRunSettings, sink_energies)},
               settings_now, settings) ||
        !widen(output, {offsetof(VelmaraRunOutput, ix), offsetof(VelmaraRunOutput, energies)},
               output_now, output) ||
        (forces && forces->contacts && !known_size(forces->contacts)))
        return VELMARA_RUN_BAD_STRUCT;
    // Loads must match the current size exactly. As with contacts, the field may be read only once
    // forces is widened.
    if (forces && forces->loads && forces->loads->size != sizeof(VelmaraLoads))
        return VELMARA_RUN_BAD_STRUCT;
    // Zero passes here and is resolved to an automatic count inside run.
    if (settings->threads < 0 || settings->threads > VELMARA_RUN_MAX_THREADS)
        return VELMARA_RUN_NO_THREADS;
    Arguments a = arguments_of(*particles, springs, forces, drivers, *settings, output);
    // Output arrays are all given or none: with the struct, as run_dynamics.
    if (const int refused = check_arguments(a, output == nullptr); refused != VELMARA_OK)
        return refused;
    // The shared checks have passed by now, so a.n is not negative and can bound the loop over the
    // radii.
    const Additions added = additions_of(*particles, forces, *settings, output);
    if (const int refused = check_additions(added, a); refused != VELMARA_OK) return refused;
    // Start and end points come last because their limits depend on checked arguments: the driver
    // count decides whether hold is required, and the step counts bound the start step.
    if (start && check_start(*start, a) != VELMARA_OK) return VELMARA_RUN_BAD_START;
    if (end && check_end(*end, a) != VELMARA_OK) return VELMARA_RUN_BAD_START;
    try {
        return run(a, added, forces, *settings, output, start, end);
    } catch (...) {  // nothing in the run throws; this keeps the promise regardless
        return VELMARA_NO_STORAGE;
    }
}
