// The second call's run control: the order of run_dynamics (half-kick,
// initial drive, warm-up, recorded phase with reports, drives and frames),
// from a start point when one is given, with a stop the host can ask for.
// Every thread of the team runs the same loop over its own particles; what
// touches the whole state or calls the host (reports, drives, the sink) runs
// on thread 0 alone while the others wait.
#pragma once

#include "velmara/velmara_run.h"

#include "force_hook.h"
#include "integrator_table.h"
#include "partition.h"
#include "run_control.h"
#include "step_stages.h"
#include "team.h"

#include <chrono>

namespace velmara {

struct Session {
    const Arguments& a;
    const VelmaraRunSettings& settings;
    State state;
    DriveSchedule drive;
    Team& team;
    Partition* partition;  // null for one thread
    bool fresh;            // from pos0 and vel0: the half-kick and initial drive run
    int phase;             // where the run is: VELMARA_RUN_WARMUP or VELMARA_RUN_RECORDED
    int step;              // next step of that phase
    // The point a continued call starts at makes no report: the call that
    // ended there made it, so the pieces of a run report as the whole does.
    int start_phase = 0, start_step = -1;

    // Written by thread 0 in serial parts, read by every thread after them.
    bool stop = false;
    int status = VELMARA_OK;
    int frame_now = -1;  // the frame this step records, or -1
    int frames = 0;      // frames recorded so far

    std::chrono::steady_clock::time_point last_report{};

    // Periodic axes: the image counts (n ints each), the frames' and the
    // output's; null otherwise.
    const int* images[3] = {nullptr, nullptr, nullptr};
    int* image_out[3] = {nullptr, nullptr, nullptr};
    ForceHook* hook = nullptr;  // null without a force callback
    // Energies per frame: into these max_frames * VELMARA_RUN_ENERGY_TERMS
    // doubles (or null), and to the sink when it asks for them.
    double* energies = nullptr;
    bool sink_energies = false;
    double* scratch = nullptr;  // most_scratch(n) doubles, free between steps

    int remaining() const { return a.n_steps - a.warmup_steps; }

    // The serial parts before warm-up step j and recorded step s. They set
    // `stop` when the host asks for it (or fails), and then change nothing.
    void before_warmup(int j);
    void before_recorded(int s);
    // The serial part after the last step.
    void after_last(int steps);

private:
    bool report(int phase, int step, int total, bool due);
    bool force_failed();
    bool time_due();
    void record(int s);
};

// Runs the loop on thread t with executor x; select_step's choice of stages.
template <class X>
void run_thread(Session& c, X& x, int t) {
    const StepInputs& in = c.a.inputs;
    const IntegratorFacts integrator = integrator_facts(c.a.integrator);
    auto step = [&] {
        switch (integrator.scheme) {
            case Scheme::euler: return euler_stages(x, c.state, in);
            case Scheme::implicit_euler: return implicit_euler_stages(x, c.state, in);
            case Scheme::midpoint: return midpoint_stages(x, c.state, in);
            case Scheme::leapfrog: return leapfrog_stages(x, c.state, in);
        }
        return false;  // not reached: every scheme has its case
    };
    if (c.fresh) {
        // The half-kick staggers the velocities before any driver has moved a
        // particle, so it sees pos0 and vel0 as given.
        if (integrator.half_kick) (void)half_kick_stages(x, c.state, in);
        c.team.serial(t, [&] { c.drive.initial(); });
        x.synced();
    }
    // Lent scratch never fails, so the steps' results need no check.
    if (c.phase == VELMARA_RUN_WARMUP) {
        for (int j = c.step; j < c.a.warmup_steps; ++j) {
            c.team.serial(t, [&] { c.before_warmup(j); });
            x.synced();
            if (c.stop) return;
            (void)step();
        }
        c.team.serial(t, [&] { c.phase = VELMARA_RUN_RECORDED, c.step = 0; });
    }
    const int remaining = c.remaining();
    for (int s = c.step; s < remaining; ++s) {
        c.team.serial(t, [&] { c.before_recorded(s); });
        x.synced();
        if (c.frame_now >= 0) {
            const Span r = x.mine();
            write_frame(c.a.out, c.a.n, c.state, c.frame_now, r.lo, r.count);
            if (c.images[0]) write_images(c.image_out, c.images, c.a.n, c.frame_now, r.lo, r.count);
        }
        if (c.stop) return;
        (void)step();
    }
    c.team.serial(t, [&] { c.after_last(remaining > 0 ? remaining : 0); });
}

}  // namespace velmara
