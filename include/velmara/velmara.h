/**
 * @file
 * velmara: point masses in 3D with gravity, linear springs, per-axis damping,
 * pinned axes, reflecting box walls, sinusoidal kinematic drivers and four
 * fixed-step integrators.
 *
 * The whole problem goes in through one call, run_dynamics(), which runs the
 * simulation to its end and writes sampled frames into caller-owned arrays.
 * The library keeps no state between calls; concurrent calls on separate
 * arrays are independent. Usable from C and C++.
 *
 * Results are exact: every value is identical to the bit in both libraries,
 * in every build and on every CPU, whichever vector path it takes, NaN signs
 * and payloads included (where two NaNs meet, the formula's first operand's
 * comes out). Drivers use the C library's cos and sin, so driven runs match
 * where libm does.
 */
#ifndef VELMARA_VELMARA_H
#define VELMARA_VELMARA_H

/* VELMARA_VERSION_MAJOR, _MINOR, _PATCH, _STRING and VELMARA_VERSION. */
#include <velmara/velmara_version.h>

#if defined(VELMARA_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define VELMARA_API __attribute__((visibility("default"))) /**< exports run_dynamics from the library */
#else
#define VELMARA_API /**< marks run_dynamics, the one function the library exports */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by run_dynamics(). */
#define VELMARA_OK 0                /**< the run ended normally (also with nothing to record) */
#define VELMARA_NO_STORAGE (-1)     /**< n negative, or working storage or a step's scratch unavailable */
#define VELMARA_NO_HOLD_STORAGE (-2) /**< the drivers' hold storage unavailable */
#define VELMARA_INVALID_ARGUMENT (-3) /**< refused before anything was obtained, written or called */

/* Integrator codes. Any code other than 0, 1, 2 and 3 runs the leapfrog step
 * without its start-up half-kick. */
#define VELMARA_EULER 0                 /**< explicit (forward) Euler */
#define VELMARA_IMPLICIT_EULER 1        /**< Euler with implicit damping */
#define VELMARA_MIDPOINT 2              /**< explicit midpoint */
#define VELMARA_LEAPFROG 3              /**< leapfrog with the start-up half-kick */
#define VELMARA_LEAPFROG_NO_HALF_KICK 4 /**< leapfrog, velocities given as already staggered (so is any code but 0 to 3) */

/** Called on the caller's thread between recorded steps with the number of
 * recorded steps completed and the number of recorded steps in all. It takes
 * no user pointer: a host that needs state finds it through a thread-local
 * variable (the call runs on one thread), as velmara.hpp does. The run cannot
 * be stopped from the callback; a host that must stop a run runs it in a
 * child process. */
typedef void (*VelmaraProgressCallback)(int step, int total);
/** The earlier name, kept for existing hosts. */
typedef VelmaraProgressCallback ProgressCallback;

/**
 * Runs one whole simulation: a warm-up phase of `warmup_steps` steps that is
 * not recorded, then n_steps - warmup_steps recorded steps. Frame f holds the
 * state at the start of recorded step f * |save_every| and occupies elements
 * f*n .. f*n + n - 1 of each output array. The number of frames written is
 * min(max_frames, ceil((n_steps - warmup_steps) / |save_every|)), none when
 * either is 0 or less; elements beyond the last frame are left untouched.
 *
 * "Triples" are interleaved x, y, z per element. All arrays are owned by the
 * caller and read in place for the whole call (pos0 and vel0 are copied once,
 * and pos0 is read again at every step as the anchor of pinned axes).
 *
 * Returns VELMARA_OK, VELMARA_NO_STORAGE, VELMARA_NO_HOLD_STORAGE or
 * VELMARA_INVALID_ARGUMENT (save_every 0; a required array null; a spring or
 * driver index outside 0..n-1).
 */
VELMARA_API int run_dynamics(
    int n,                        /**< number of particles; negative gives VELMARA_NO_STORAGE */
    const double* pos0,           /**< 3n triples: initial positions, and the anchor of pinned axes; null only when n is 0 */
    const double* vel0,           /**< 3n triples: initial velocities; null only when n is 0 */
    const double* mass,           /**< n masses; null only when n is 0 */
    const int* fixed,             /**< 3n triples of pin flags, nonzero pins that axis; null only when n is 0 */
    int n_springs,                /**< number of springs */
    const int* springs,           /**< 2*n_springs particle indices (first, second endpoint); null when springs are off or none */
    const double* stiffness,      /**< n_springs spring constants; null when springs are off or none */
    const double* rest_length,    /**< n_springs rest lengths; null when springs are off or none */
    double box,                   /**< half-width of the box: walls at -box and +box on every axis; INFINITY (or HUGE_VAL) for none */
    double dt,                    /**< time step */
    int n_steps,                  /**< total number of steps, warm-up included */
    int save_every,               /**< recording interval in recorded steps; negative works as its magnitude, 0 is refused */
    int warmup_steps,             /**< steps run before recording begins; 0 or negative for none */
    int integrator,               /**< integrator code, VELMARA_EULER .. VELMARA_LEAPFROG_NO_HALF_KICK */
    double gx, double gy, double gz, /**< uniform acceleration */
    double cx, double cy, double cz, /**< damping coefficient of each axis (mass per time) */
    int use_gravity,              /**< nonzero: apply (gx, gy, gz) */
    int use_springs,              /**< nonzero: apply spring forces */
    int use_damping,              /**< nonzero: apply damping */
    int reserved,                 /**< accepted and ignored */
    int n_drivers,                /**< number of drivers; drivers are active only when greater than 0 */
    const int* driver_node,       /**< n_drivers particle indices; the seven driver arrays may be null when n_drivers <= 0 */
    const double* driver_amplitude, /**< 3*n_drivers triples: amplitude per axis */
    const double* driver_frequency, /**< 3*n_drivers triples: frequency per axis, cycles per unit time */
    const double* driver_phase,   /**< 3*n_drivers triples: phase per axis, radians */
    const double* driver_offset,  /**< 3*n_drivers triples: centre of the motion per axis */
    const double* driver_cycles,  /**< n_drivers: periods of the fastest axis after which a finite driver holds */
    const int* driver_finite,     /**< n_drivers switches: nonzero makes the driver finite */
    int max_frames,               /**< capacity of each output array, in frames */
    double* out_x,                /**< max_frames*n recorded x; written by the call; null when max_frames <= 0 or n is 0 */
    double* out_y,                /**< max_frames*n recorded y; likewise */
    double* out_z,                /**< max_frames*n recorded z; likewise */
    double* out_vx,               /**< max_frames*n recorded vx; likewise */
    double* out_vy,               /**< max_frames*n recorded vy; likewise */
    double* out_vz,               /**< max_frames*n recorded vz; likewise */
    VelmaraProgressCallback progress); /**< may be null */

#ifdef __cplusplus
}
#endif

#endif /* VELMARA_VELMARA_H */
