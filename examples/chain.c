/* A hanging chain through the plain C call: 20 masses joined by springs, the
 * first pinned, falling under gravity with light damping inside a box. The
 * same problem as chain.cpp, and the same output. */
#include <velmara/velmara.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum { N = 20, STEPS = 4000, SAVE_EVERY = 100 };

static void show_progress(int step, int total) {
    fprintf(stderr, "\rchain: %3d%%", 100 * step / total);
}

int main(void) {
    const double spacing = 0.1, dt = 1e-3;
    /* Frames the run records: ceil(recorded steps / save_every). */
    const int frames = (STEPS + SAVE_EVERY - 1) / SAVE_EVERY;
    double pos0[3 * N] = {0}, vel0[3 * N] = {0}, mass[N];
    int fixed[3 * N] = {0}, springs[2 * (N - 1)];
    double stiffness[N - 1], rest[N - 1];
    double* out[6];
    int i, k, f, status;

    for (i = 0; i < N; ++i) {
        pos0[3 * i] = i * spacing; /* a horizontal line */
        mass[i] = 0.05;
    }
    fixed[0] = fixed[1] = fixed[2] = 1; /* the first mass held in place */
    for (i = 0; i + 1 < N; ++i) {
        springs[2 * i] = i;
        springs[2 * i + 1] = i + 1;
        stiffness[i] = 200.0;
        rest[i] = spacing;
    }
    for (k = 0; k < 6; ++k) {
        out[k] = malloc(sizeof(double) * frames * N);
        if (!out[k]) {
            fprintf(stderr, "chain: out of memory\n");
            return 1;
        }
    }

    status = run_dynamics(N, pos0, vel0, mass, fixed, N - 1, springs, stiffness, rest,
                          /* box */ 5.0, dt, STEPS, SAVE_EVERY, /* warmup */ 0, VELMARA_LEAPFROG,
                          /* gravity */ 0.0, -9.81, 0.0, /* damping */ 0.02, 0.02, 0.02,
                          /* use_gravity, use_springs, use_damping, reserved */ 1, 1, 1, 0,
                          /* no drivers */ 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, frames,
                          out[0], out[1], out[2], out[3], out[4], out[5], show_progress);
    fputc('\n', stderr);
    if (status != VELMARA_OK) {
        fprintf(stderr, "chain: run_dynamics returned %d\n", status);
        return 1;
    }

    printf("hanging chain: %d masses, %d springs, %d steps of %g, %d frames\n", N, N - 1, STEPS,
           dt, frames);
    printf("%8s %12s %12s %12s\n", "time", "tip x", "tip y", "tip speed");
    for (f = 0; f < frames; f += 5) {
        const size_t tip = (size_t)f * N + (N - 1);
        const double vx = out[3][tip], vy = out[4][tip], vz = out[5][tip];
        printf("%8.3f %12.5f %12.5f %12.5f\n", (double)(f * SAVE_EVERY) * dt, out[0][tip],
               out[1][tip], sqrt(vx * vx + vy * vy + vz * vz));
    }
    for (k = 0; k < 6; ++k) free(out[k]);
    return 0;
}
