/* The second call from C: a hanging chain streamed frame by frame through a
 * sink, stopped half-way by the progress callback, and continued from the
 * point it stopped at; the tip's height in each frame is printed, and the
 * two pieces must give the bits of one uninterrupted call. Exits 1 if not. */
#include <velmara/velmara_run.h>

#include <stdio.h>
#include <string.h>

#define N 20
#define STEPS 4000
#define EVERY 400

typedef struct {
    double tip_y[STEPS / EVERY];
    int frames;
    int stop_at; /* stop at this report, or -1 */
} Stream;

static int sink(const VelmaraRunFrame* f, void* user) {
    Stream* s = (Stream*)user;
    s->tip_y[f->index] = f->y[N - 1];
    s->frames = f->index + 1;
    return 0;
}

static int progress(const VelmaraRunReport* r, void* user) {
    Stream* s = (Stream*)user;
    return r->step == s->stop_at;
}

static double pos0[3 * N], vel0[3 * N], mass[N], stiffness[N - 1], rest[N - 1];
static int fixed[3 * N], pairs[2 * (N - 1)];

static int run(Stream* s, const VelmaraRunPoint* start, VelmaraRunPoint* end) {
    VelmaraParticles p = {VELMARA_RUN_INIT(p), N, pos0, vel0, mass, fixed, NULL};
    VelmaraSprings sp = {VELMARA_RUN_INIT(sp), 1, N - 1, pairs, stiffness, rest};
    VelmaraForces f = {VELMARA_RUN_INIT(f), 1, 1, {0.0, -9.81, 0.0}, {0.02, 0.02, 0.02}, NULL, NULL};
    VelmaraRunSettings r;
    memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.dt = 1e-3;
    r.box = 1e9;
    r.n_steps = STEPS;
    r.save_every = EVERY;
    r.integrator = VELMARA_LEAPFROG;
    r.max_frames = STEPS / EVERY;
    r.threads = 2;
    r.progress_every = 100;
    r.progress = progress;
    r.sink = sink;
    r.user = s;
    return velmara_run(&p, &sp, &f, NULL, &r, NULL, start, end);
}

int main(void) {
    int i;
    for (i = 0; i < N; ++i) {
        pos0[3 * i] = 0.1 * i;
        mass[i] = 0.05;
    }
    fixed[0] = fixed[1] = fixed[2] = 1;
    for (i = 0; i + 1 < N; ++i) {
        pairs[2 * i] = i;
        pairs[2 * i + 1] = i + 1;
        stiffness[i] = 200.0;
        rest[i] = 0.1;
    }
    Stream whole = {{0}, 0, -1}, pieces = {{0}, 0, 1700};
    double positions[3 * N], velocities[3 * N];
    VelmaraRunPoint mid = {VELMARA_RUN_INIT(mid), 0, 0, positions, velocities, NULL, NULL, NULL};
    if (run(&whole, NULL, NULL) != VELMARA_OK) return 1;
    if (run(&pieces, NULL, &mid) != VELMARA_RUN_STOPPED) return 1;
    printf("stopped at recorded step %d after %d frames\n", mid.step, pieces.frames);
    pieces.stop_at = -1;
    if (run(&pieces, &mid, NULL) != VELMARA_OK) return 1;
    for (i = 0; i < pieces.frames; ++i) printf("frame %d: tip y = %.6f\n", i, pieces.tip_y[i]);
    if (pieces.frames != whole.frames ||
        memcmp(pieces.tip_y, whole.tip_y, sizeof whole.tip_y) != 0) {
        printf("the continued run differs from the uninterrupted one\n");
        return 1;
    }
    printf("continued run equals the uninterrupted one\n");
    return 0;
}
