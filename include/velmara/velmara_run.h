/**
 * @file
 * velmara_run: the engine's second call, in a library of its own beside
 * libvelmara and libvelmara_plain. It runs the same problem as run_dynamics()
 * with the same kernels, so its frames, final state, statuses and progress
 * reports are run_dynamics()'s to the bit (NaN payloads included), at every
 * thread count, and it adds what a host needs around one long run:
 *   - threads on one system (VelmaraRunSettings.threads);
 *   - its working storage obtained once per call, not per step;
 *   - frames streamed to a sink as they are recorded (VelmaraFrameSink);
 *   - a stop asked for by the progress callback or the sink, reported at
 *     least every N steps or T seconds;
 *   - exact continuation: the call can start from a point a run reached
 *     (VelmaraRunPoint) and returns the point it ends at;
 *   - contact between particles (VelmaraContacts) and periodic boundaries
 *     (VelmaraRunSettings.periodic);
 *   - constant external loads and a force of one's own (VelmaraLoads);
 *   - energies per recorded frame (VELMARA_RUN_ENERGY_*).
 *
 * Every struct begins with its size in bytes: a host sets it to sizeof the
 * struct it was built with (VELMARA_RUN_INIT does), so that later versions
 * can add fields at the end without breaking hosts built before them. The
 * library accepts each struct at its size here and at each earlier size,
 * which ends where a later field begins: VelmaraParticles before radius;
 * VelmaraForces before contacts or before loads; VelmaraRunSettings before
 * periodic or before sink_energies; VelmaraRunOutput before ix or before
 * energies; VelmaraRunPoint before images. The fields such a struct does not
 * reach are absent (null, 0) and their feature off.
 */
#ifndef VELMARA_VELMARA_RUN_H
#define VELMARA_VELMARA_RUN_H

#include <stddef.h>

#include <velmara/velmara.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Statuses: those of run_dynamics() (VELMARA_OK, VELMARA_NO_STORAGE,
 * VELMARA_NO_HOLD_STORAGE, VELMARA_INVALID_ARGUMENT, in the same cases) and
 * these. */
#define VELMARA_RUN_STOPPED 1          /**< the progress callback or the sink asked to stop */
#define VELMARA_RUN_NO_THREADS (-4)    /**< threads negative or above VELMARA_RUN_MAX_THREADS, or a thread could not be started */
#define VELMARA_RUN_BAD_STRUCT (-5)    /**< a struct's size is not one this library knows, or a required struct is null */
#define VELMARA_RUN_BAD_START (-6)     /**< the start point does not fit the problem */
#define VELMARA_RUN_CALLBACK_THREW (-7) /**< the progress callback, the sink or the force callback threw a C++ exception */
#define VELMARA_RUN_FORCE_FAILED (-8)   /**< the force callback (VelmaraLoads.callback) returned nonzero */

#define VELMARA_RUN_MAX_THREADS 1024  /**< the most threads a call takes */

/** Sets a struct's size field: VelmaraRunSettings s = {VELMARA_RUN_INIT(s)}; */
#define VELMARA_RUN_INIT(s) sizeof(s)

/** Particles: n, and 3n interleaved triples unless noted. */
typedef struct VelmaraParticles {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int n;  /**< the number of particles */
    const double* pos0;  /**< initial positions; also the anchor of pinned axes */
    const double* vel0;  /**< initial velocities */
    const double* mass;  /**< n masses */
    const int* fixed;    /**< pin flags, nonzero pins that axis */
    /** Added with contacts (a host built before passes the size without it:
     * no radii). n radii, each finite and >= 0; null: no particle touches.
     * Read in place; they must not change during the call (the cells that
     * find touching pairs are sized from them at its start). */
    const double* radius;
} VelmaraParticles;

/** The springs, as run_dynamics takes them: count pairs of endpoints with a stiffness and a rest length each. */
typedef struct VelmaraSprings {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int enabled;  /**< run_dynamics' use_springs */
    int count;  /**< the number of springs */
    const int* pairs;  /**< 2*count particle indices: first, second endpoint */
    const double* stiffness;  /**< count spring constants */
    const double* rest_length;  /**< count rest lengths */
} VelmaraSprings;

/** Contact between particles. Two particles i, j touch when the distance d
 * between their centres (the nearest image on periodic axes) is below
 * ri + rj, and repel along the line of centres with the force
 *     f = stiffness * (ri + rj - d) - damping * vn
 * where vn is their relative velocity along the line of centres (positive
 * when they separate), the velocities the integrator's damping term uses at
 * that force evaluation (below). Each particle's acceleration gains f / m
 * along the direction from j to i for each particle it touches, in
 * ascending index of j, after the springs and before the damping term; the
 * pair potential is 0.5 * stiffness * (ri + rj - d)^2. Particles at the same
 * point (d < 1e-12, the springs' limit) or with a non-finite coordinate do
 * not touch. With exclude_springs, the endpoints of an enabled spring do not
 * touch each other.
 * The velocities the damping term uses: the start-of-step velocities
 * (explicit and implicit Euler, the midpoint's first stage), the midpoint
 * velocities (its second stage), the velocities held at the evaluation
 * (leapfrog: the half-step ones; its start-up half-kick: vel0).
 * Refused with VELMARA_INVALID_ARGUMENT when enabled: stiffness or damping
 * not finite or negative, a radius not finite or negative. */
typedef struct VelmaraContacts {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int enabled;          /**< 0: no contacts, the rest is not read */
    double stiffness;     /**< force per unit overlap */
    double damping;       /**< force per unit normal velocity; 0: elastic */
    int exclude_springs;  /**< nonzero: particles joined by a spring do not touch */
} VelmaraContacts;

/** A force of one's own, called once per force evaluation (each step's one,
 * the midpoint's two, the leapfrog's start-up half-kick's), on the calling
 * thread, once whatever the thread count, after every thread has written the
 * engine's own terms: so it is deterministic when the function is. It ADDS
 * its accelerations (force / mass) into ax, ay, az; the damping term comes
 * after it (see VelmaraForces). Arrays hold n doubles each, are valid only
 * while it runs, and only ax, ay, az may be written. Pinned axes ignore what
 * it adds, as they ignore every force.
 *   time: the evaluation's simulated time, one int-to-double conversion times
 *     dt: k dt at the start of the run's k-th step (warm-up steps counted,
 *     k = warmup_steps + s in recorded step s; the half-kick at +0.0), and
 *     (k + 0.5) dt for the midpoint's second evaluation;
 *   x, y, z: the positions the evaluation is at;
 *   vx, vy, vz: the velocities the damping term uses where it uses explicit
 *     ones: explicit Euler's start-of-step velocities, the midpoint's
 *     start-of-step then midpoint velocities. Euler with implicit damping and
 *     the leapfrogs fold damping into the new velocity; they pass the
 *     velocities the step starts from (the leapfrogs': half a step behind).
 * It returns 0 to go on; any other value stops the run with
 * VELMARA_RUN_FORCE_FAILED: the step it was called in is completed (without
 * calling it again) and the run ends after it, with the frames recorded so
 * far in place and the point after that step in `end`. A C++ exception
 * thrown from it does the same with VELMARA_RUN_CALLBACK_THREW. It has no
 * potential: the energies leave it out. */
typedef struct VelmaraForceEvaluation {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    double time;  /**< the evaluation's simulated time */
    int n;  /**< the number of particles: the length of each array */
    /** @{ The positions the evaluation is at. */
    const double *x, *y, *z;
    /** @} */
    /** @{ The velocities the damping term uses (see above). */
    const double *vx, *vy, *vz;
    /** @} */
    const double* mass;  /**< the masses */
    /** @{ The accelerations, into which the callback adds force / mass. */
    double *ax, *ay, *az;
    /** @} */
} VelmaraForceEvaluation;
/** The force callback: 0 goes on, any other value stops the run (VELMARA_RUN_FORCE_FAILED); `user` is VelmaraLoads.user. */
typedef int (*VelmaraForceCallback)(const VelmaraForceEvaluation* evaluation, void* user);

/** External loads. `force`: 3n triples, a constant force on each particle,
 * added as F / m on each axis after the springs; read in place at every
 * evaluation, like the masses. Values are not checked: a NaN or an infinity
 * reaches that particle's motion as a NaN mass would (hosts check them). Its
 * potential is -F . x. Either member may be null. */
typedef struct VelmaraLoads {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    const double* force;  /**< 3n triples: the constant force on each particle; may be null */
    VelmaraForceCallback callback;  /**< the force callback; may be null */
    void* user;  /**< passed to callback */
} VelmaraLoads;

/** One force evaluation adds, for each particle on each axis and in this
 * order: the base fill (gravity, or +0.0), the springs (in spring order),
 * contacts, the constant loads, the force callback; the damping term is then
 * taken at the velocities the integrator names. */
typedef struct VelmaraForces {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int use_gravity;  /**< nonzero: apply gravity */
    int use_damping;  /**< nonzero: apply damping */
    double gravity[3];  /**< uniform acceleration gx, gy, gz */
    double damping[3];  /**< per-axis coefficients cx, cy, cz */
    /** Added with contacts: null (or a host built before) means none. */
    const VelmaraContacts* contacts;
    const VelmaraLoads* loads;  /**< may be null: none */
} VelmaraForces;

/** run_dynamics' driver arrays, read in place. */
typedef struct VelmaraDrivers {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int count;  /**< the number of drivers; none when 0 or less */
    const int* node;  /**< count particle indices */
    const double* amplitude;  /**< 3*count triples */
    const double* frequency;  /**< 3*count triples, cycles per unit time */
    const double* phase;      /**< 3*count triples, radians */
    const double* offset;     /**< 3*count triples */
    const double* cycles;     /**< count */
    const int* finite;        /**< count switches */
} VelmaraDrivers;

/** Phases of a run point. */
#define VELMARA_RUN_WARMUP 1
#define VELMARA_RUN_RECORDED 2  /**< in the recorded steps */

/** Reported to the progress callback, which returns 0 to go on and any other
 * value to stop the run before the step `step`. */
typedef struct VelmaraRunReport {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int phase;   /**< VELMARA_RUN_WARMUP or VELMARA_RUN_RECORDED */
    int step;    /**< steps of that phase completed */
    int total;   /**< steps of that phase in all */
    int frames;  /**< frames recorded so far */
} VelmaraRunReport;
/** The progress callback: 0 goes on, any other value stops the run; `user` is VelmaraRunSettings.user. */
typedef int (*VelmaraRunProgress)(const VelmaraRunReport* report, void* user);

/** Energies of a recorded frame: VELMARA_RUN_ENERGY_TERMS doubles, at these
 * indices, each at the frame's time and summed over particles (springs) in
 * ascending index, so the same bits at every thread count:
 *   kinetic   0.5 * sum m (vx*vx + vy*vy + vz*vz), with the velocities at the
 *             frame's time: the leapfrogs record theirs half a step behind,
 *             so the kinetic term first gives them the second half of their
 *             kick, ((1 - k) v + (dt/2) a) / (1 + k), k = (c (dt/2)) / (2 m),
 *             c = 0 without damping, from the engine's own accelerations at
 *             the frame (the force callback's left out); pinned axes 0,
 *             driven and fully pinned particles as recorded;
 *   spring    0.5 * sum over springs of (k (L - L0)) (L - L0), L through
 *             the nearest image on periodic axes;
 *   gravity   -sum m (x gx + y gy + z gz), 0 without gravity; on a periodic
 *             axis each coordinate is unwrapped, x + ix * 2 box, here and in
 *             the external term;
 *   contact   0.5 * stiffness * overlap^2 over the touching pairs (as the
 *             contact force decides them), each pair i < j once, i
 *             ascending, then j ascending;
 *   external  -sum (Fx x + Fy y + Fz z) of the constant loads. */
#define VELMARA_RUN_ENERGY_KINETIC 0
#define VELMARA_RUN_ENERGY_SPRING 1  /**< the springs' energy */
#define VELMARA_RUN_ENERGY_GRAVITY 2  /**< gravity's potential energy */
#define VELMARA_RUN_ENERGY_CONTACT 3  /**< the contacts' energy */
#define VELMARA_RUN_ENERGY_EXTERNAL 4  /**< the constant loads' potential energy */
#define VELMARA_RUN_ENERGY_TERMS 5  /**< the number of energy terms */

/** One recorded frame: the working arrays themselves, n doubles each, valid
 * only while the sink runs and not to be written. The sink returns 0 to go
 * on and any other value to stop the run (the frame counts as recorded). */
typedef struct VelmaraRunFrame {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int index;  /**< frame number, from 0 for the run's first frame */
    int step;   /**< the recorded step it is taken at */
    int n;  /**< the number of particles: the length of each array */
    /** @{ The frame's positions and velocities, one array per component. */
    const double *x, *y, *z, *vx, *vy, *vz;
    /** @} */
    /** @{ */
    /** Added with periodic boundaries: each particle's image counts on x, y,
     * z (its unwrapped coordinate is x + 2 * box * ix); null when no axis
     * is periodic (and absent for a host built before). */
    const int *ix, *iy, *iz;
    /** @} */
    /** VELMARA_RUN_ENERGY_TERMS energies when settings.sink_energies asks for
     * them, else null */
    const double* energies;
} VelmaraRunFrame;
/** The frame sink: called with each recorded frame; 0 goes on, any other value stops the run. */
typedef int (*VelmaraFrameSink)(const VelmaraRunFrame* frame, void* user);

/** The run: its time step and steps, the box, the integrator, the threads, and the callbacks with their intervals. */
typedef struct VelmaraRunSettings {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    double dt;  /**< the time step */
    double box;          /**< walls at -box and +box on every axis */
    int n_steps;         /**< total steps, warm-up included */
    int warmup_steps;  /**< steps run before recording begins */
    int save_every;      /**< negative works as its magnitude; 0 is refused */
    int integrator;      /**< VELMARA_EULER .. VELMARA_LEAPFROG_NO_HALF_KICK, as run_dynamics */
    int max_frames;      /**< frames the run records at most (run_dynamics' max_frames) */
    int threads;         /**< 0: chosen by the library; otherwise that many */
    /** Progress: in the recorded phase at every step s >= 1 that is a multiple
     * of progress_every (0: run_dynamics' interval, so its reports exactly);
     * in the warm-up likewise, only when progress_every is set. Besides, at
     * the first step after progress_seconds have passed since the last report
     * (0: never). A call started from a point makes no report at that point:
 * the call that ended there made it. */
    int progress_every;
    double progress_seconds;  /**< the longest time between reports, in seconds (0: no limit) */
    /** Nonzero: the progress callback may change the spring endpoints, which
     * are then read again after each report. Otherwise they must not change
     * during the call. Everything else (masses, pins, pos0, stiffness, rest
     * lengths, drivers) is read in place at every use, as run_dynamics does. */
    int springs_may_change;
    VelmaraRunProgress progress;  /**< may be null */
    VelmaraFrameSink sink;        /**< may be null */
    void* user;                   /**< passed to progress and sink */
    /** Added with periodic boundaries (absent for a host built before: none).
     * Bit 0 x, bit 1 y, bit 2 z: those axes are periodic with period
     * 2 * box. At the end of each step, where the walls would act, an
     * unpinned coordinate at or above box moves down by 2 * box and its image
     * count goes up by one; one below -box moves up by 2 * box and its count
     * goes down (once per step: a particle should not cross a whole box in
     * one step). The other axes keep their walls. Springs and contacts take
     * the nearest image of each displacement dx on a periodic axis:
     * dx - 2 * box where dx > box, dx + 2 * box where dx < -box. Positions
     * given (pos0, a start point) should lie in [-box, box) on those axes.
     * Refused with VELMARA_INVALID_ARGUMENT: a bit other than these three,
     * or any bit with box not finite or not above 0. */
    int periodic;
    int sink_energies;            /**< nonzero: the sink's frames carry their energies */
} VelmaraRunSettings;

/** Output arrays of max_frames * n doubles, frame f at elements f*n .. f*n+n-1
 * as in run_dynamics; each may be null (then only the sink sees frames). A
 * continued run writes its frames at their numbers in the whole run. */
typedef struct VelmaraRunOutput {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    /** @{ The frames' positions and velocities, one array per component. */
    double *x, *y, *z, *vx, *vy, *vz;
    /** @} */
    /** @{ */
    /** Added with periodic boundaries: max_frames * n image counts each, laid
     * out as the positions; each may be null. Written only when an axis is
     * periodic. */
    int *ix, *iy, *iz;
    /** @} */
    /** max_frames * VELMARA_RUN_ENERGY_TERMS doubles, frame f's at
     * f * VELMARA_RUN_ENERGY_TERMS; may be null: no energies computed */
    double* energies;
} VelmaraRunOutput;

/** A point of a run: the state at the start of step `step` of `phase`, before
 * that step's drive, and each driver's held position. As a start point it is
 * read; as the end point the call writes it (positions, velocities, hold and
 * stopped must then have room). A warm-up point at step warmup_steps is the
 * recorded phase's step 0. A finished run ends at (VELMARA_RUN_RECORDED,
 * n_steps - warmup_steps), from which a longer run can go on. */
typedef struct VelmaraRunPoint {
    size_t size;  /**< sizeof the struct as the host was built with it (VELMARA_RUN_INIT) */
    int phase;  /**< VELMARA_RUN_WARMUP or VELMARA_RUN_RECORDED */
    int step;  /**< the step of that phase the point is at the start of */
    double* positions;   /**< 3n triples */
    double* velocities;  /**< 3n triples */
    double* hold;        /**< 3 * driver count triples: each finite driver's held position */
    int* stopped;        /**< driver count: 1 where the finite driver held at the last drive
                            (written in the end point, not read) */
    /** Added with periodic boundaries: 3n image counts (ix, iy, iz per
     * particle). Read at a start (null: all 0), written at an end when not
     * null; the positions alone continue the run exactly, the counts keep
     * the unwrapped coordinates. */
    int* images;
} VelmaraRunPoint;

/**
 * Runs the problem from its start (start null: the half-kick of code 3, the
 * initial drive, the warm-up, the recorded phase, as run_dynamics), or from
 * `start`. Writes the end point into `end` when it is not null. springs,
 * forces, drivers and output may be null (none). Returns a status above.
 * No exception leaves the call; every thread it starts is joined and every
 * block released before it returns.
 */
VELMARA_API int velmara_run(const VelmaraParticles* particles, const VelmaraSprings* springs,
                            const VelmaraForces* forces, const VelmaraDrivers* drivers,
                            const VelmaraRunSettings* settings, const VelmaraRunOutput* output,
                            const VelmaraRunPoint* start, VelmaraRunPoint* end);

#ifdef __cplusplus
}
#endif

#endif /* VELMARA_VELMARA_RUN_H */
