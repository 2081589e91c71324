/* Runs one small problem through the installed library and checks its
 * frames: a particle at rest at the origin falls under gravity (0, -2, 0)
 * with dt = 0.5. The frames before steps 1, 2 and 3 hold y = 0, 0, -0.5 and
 * vy = 0, -1, -2, exactly. */
#include <velmara/velmara.h>

#include <stdio.h>

static int progress_calls = 0;

static void on_progress(int step, int total) {
    if (step == progress_calls + 1 && total == 3) ++progress_calls;
}

int main(void) {
    const double pos0[3] = {0.0, 0.0, 0.0};
    const double vel0[3] = {0.0, 0.0, 0.0};
    const double mass[1] = {1.0};
    const int fixed[3] = {0, 0, 0};
    const double y[3] = {0.0, 0.0, -0.5};
    const double vy[3] = {0.0, -1.0, -2.0};
    double out[6][3];
    int status, f, failures = 0;

    status = run_dynamics(1, pos0, vel0, mass, fixed, 0, NULL, NULL, NULL, 1e9, 0.5, 3, 1, 0,
                          VELMARA_EULER, 0.0, -2.0, 0.0, 0.0, 0.0, 0.0, 1, 0, 0, 0, 0, NULL,
                          NULL, NULL, NULL, NULL, NULL, NULL, 3, out[0], out[1], out[2],
                          out[3], out[4], out[5], on_progress);
    if (status != VELMARA_OK) {
        fprintf(stderr, "run_dynamics returned %d\n", status);
        return 1;
    }
    for (f = 0; f < 3; ++f) {
        if (out[0][f] != 0.0 || out[1][f] != y[f] || out[2][f] != 0.0 || out[3][f] != 0.0 ||
            out[4][f] != vy[f] || out[5][f] != 0.0) {
            fprintf(stderr, "frame %d: y = %g, vy = %g\n", f, out[1][f], out[4][f]);
            ++failures;
        }
    }
    if (progress_calls != 2) {
        fprintf(stderr, "%d progress calls in order, expected 2\n", progress_calls);
        ++failures;
    }
    if (failures) return 1;
    puts("velmara consumer: ok");
    return 0;
}
