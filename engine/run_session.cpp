#include "run_session.h"

#include "contacts.h"
#include "energies.h"

#include <cstddef>

namespace velmara {

bool Session::time_due() {
    if (!(settings.progress_seconds > 0.0)) return false;
    const auto now = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(now - last_report).count() >= settings.progress_seconds;
}

// Calls the host's progress callback when a report is due; true when the run
// goes on. A C++ exception from the host ends the run with its own status.
bool Session::report(int report_phase, int report_step, int total, bool due) {
    if (!settings.progress || !(due || time_due())) return true;
    if (report_phase == start_phase && report_step == start_step) return true;
    last_report = std::chrono::steady_clock::now();
    const VelmaraRunReport r{sizeof(VelmaraRunReport), report_phase, report_step, total, frames};
    int answer = 0;
    try {
        answer = settings.progress(&r, settings.user);
    } catch (...) {
        status = VELMARA_RUN_CALLBACK_THREW;
        stop = true;
        return false;
    }
    if (answer != 0) {
        status = VELMARA_RUN_STOPPED;
        stop = true;
        return false;
    }
    // The host may have changed the springs' endpoints: the threads'
    // share of the springs is worked out again from them.
    if (settings.springs_may_change && partition && !partition->assign(a.inputs.springs)) {
        status = VELMARA_NO_STORAGE;
        stop = true;
        return false;
    }
    if (settings.springs_may_change && a.inputs.contacts) a.inputs.contacts->exclude(a.inputs.springs);
    return true;
}

// The force callback failed in the step before: the run stops here, after
// that step, with the callback's status.
bool Session::force_failed() {
    if (!hook || !hook->failed()) return false;
    status = hook->status;
    stop = true;
    return true;
}

void Session::after_last(int steps) {
    step = steps;
    (void)force_failed();
}

void Session::before_warmup(int j) {
    phase = VELMARA_RUN_WARMUP, step = j;
    if (force_failed()) return;
    if (hook) hook->step = j;
    const int every = settings.progress_every;
    if (!report(VELMARA_RUN_WARMUP, j, a.warmup_steps, every > 0 && j >= 1 && j % every == 0))
        return;
    drive.warmup(j);
}

void Session::before_recorded(int s) {
    phase = VELMARA_RUN_RECORDED, step = s;
    frame_now = -1;
    if (force_failed()) return;
    if (hook) hook->step = a.warmup_steps + s;
    const int every =
        settings.progress_every > 0 ? settings.progress_every : progress_interval(remaining());
    if (!report(VELMARA_RUN_RECORDED, s, remaining(), s >= 1 && s % every == 0)) return;
    drive.recorded(s);
    if (s % a.save_every == 0 && frames < a.max_frames) record(s);
}

// Frame `frames` is taken now: the sink sees the working arrays, then every
// thread copies its particles into the output arrays.
void Session::record(int s) {
    frame_now = frames++;
    // The energies only when asked for: otherwise a frame costs what it did.
    double e[VELMARA_RUN_ENERGY_TERMS];
    if (energies || sink_energies) {
        frame_energies({a.inputs, a.drivers, a.integrator, scratch}, state, e);
        if (energies)
            for (int k = 0; k < VELMARA_RUN_ENERGY_TERMS; ++k)
                energies[static_cast<std::size_t>(frame_now) * VELMARA_RUN_ENERGY_TERMS +
                         static_cast<std::size_t>(k)] = e[k];
    }
    if (!settings.sink) return;
    const State& w = state;
    const VelmaraRunFrame f{sizeof(VelmaraRunFrame), frame_now, s, a.n, w.position.x, w.position.y,
                            w.position.z, w.velocity.x, w.velocity.y, w.velocity.z,
                            images[0], images[1], images[2], sink_energies ? e : nullptr};
    int answer = 0;
    try {
        answer = settings.sink(&f, settings.user);
    } catch (...) {
        status = VELMARA_RUN_CALLBACK_THREW;
        stop = true;
        return;
    }
    if (answer != 0) {
        // The frame counts as recorded; the run stops before its step.
        status = VELMARA_RUN_STOPPED;
        stop = true;
    }
}

}  // namespace velmara
