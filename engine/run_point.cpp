/*
 * Validates the points a run resumes from and reports to, and converts between step numbers, frame
 * counts and stored state. Both checks share has_room, and they must pass before write_end, which
 * tests no pointer. A point is a phase plus a step within it, so the step's limit depends on the
 * phase.
 */
#include "run_point.h"

#include "struct_versions.h"

#include <cstddef>

namespace velmara {

namespace {

bool has_room(const VelmaraRunPoint& p, const Arguments& a) {
    // The size comes first: the fields below are read only from a struct of the current size or of
    // the one that ends before images.
    if (!known_size(&p, {offsetof(VelmaraRunPoint, images)})) return false;
    if (a.n > 0 && (!p.positions || !p.velocities)) return false;
    return true;
}

}  // namespace

int check_start(const VelmaraRunPoint& start, const Arguments& a) {
    if (!has_room(start, a)) return VELMARA_RUN_BAD_START;
    if (a.drivers.count > 0 && !start.hold) return VELMARA_RUN_BAD_START;
    const int warmup = a.warmup_steps > 0 ? a.warmup_steps : 0;
    // With n_steps = 100 and warmup_steps = 20, a warm-up start may be at 0 to 20 and a recorded
    // one at 0 to 80. Both upper ends are allowed, so a finished run's end point is a valid start.
    const int remaining = a.n_steps - a.warmup_steps;
    if (start.phase == VELMARA_RUN_WARMUP)
        return start.step >= 0 && start.step <= warmup ? VELMARA_OK : VELMARA_RUN_BAD_START;
    if (start.phase == VELMARA_RUN_RECORDED)
        return start.step >= 0 && start.step <= (remaining > 0 ? remaining : 0)
                   ? VELMARA_OK
                   : VELMARA_RUN_BAD_START;
    return VELMARA_RUN_BAD_START;
}

// Phase and step are not checked, since write_end overwrites them.
int check_end(const VelmaraRunPoint& end, const Arguments& a) {
    if (!has_room(end, a)) return VELMARA_RUN_BAD_START;
    if (a.drivers.count > 0 && (!end.hold || !end.stopped)) return VELMARA_RUN_BAD_START;
    return VELMARA_OK;
}

int frames_before(const Arguments& a, int s) {
    if (a.max_frames <= 0 || s <= 0) return 0;
    // A negative interval saves at the same steps as its magnitude, since s % m is zero for both.
    // Widening first keeps the negation from overflowing at the smallest int.
    const long long m = a.save_every < 0 ? -static_cast<long long>(a.save_every) : a.save_every;
    // Rounds up because step 0 saves a frame: s = 5 with m = 2 gives 3, for steps 0, 2 and 4.
    const long long taken = (s + m - 1) / m;
    return taken < a.max_frames ? static_cast<int>(taken) : a.max_frames;
}

void write_end(VelmaraRunPoint& end, const Arguments& a, const State& s, int phase, int step) {
    end.phase = phase;
    end.step = step;
    for (int i = 0; i < a.n; ++i) {
        const std::size_t k = 3 * static_cast<std::size_t>(i);
        end.positions[k] = s.position.x[i];
        end.positions[k + 1] = s.position.y[i];
        end.positions[k + 2] = s.position.z[i];
        end.velocities[k] = s.velocity.x[i];
        end.velocities[k + 1] = s.velocity.y[i];
        end.velocities[k + 2] = s.velocity.z[i];
    }
    const Drivers& d = a.drivers;
    for (int i = 0; i < d.count; ++i) {
        const std::size_t k = 3 * static_cast<std::size_t>(i);
        for (int axis = 0; axis < 3; ++axis) end.hold[k + axis] = d.hold[k + axis];
        // Only drivers marked finite can be reported as stopped, and only once step is past their
        // cutoff; at the cutoff step itself the flag is still 0.
        end.stopped[i] = d.finite[i] != 0 && cutoff_step(d, i, a.inputs.dt) < step;
    }
}

}  // namespace velmara
