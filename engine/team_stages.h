// The executor of one thread of a team (step_stages.h): it updates its own
// block of particles, and its force evaluation is the spring pass split by
// blocks (block_springs.h). Two barriers per evaluation: one after every
// thread has packed its rows and left its cross-block shares, and, before
// the next evaluation reads positions, one after every thread has moved its
// particles.
#pragma once

#include "force_hook.h"
#include "forces.h"
#include "kernel_table.h"
#include "partition.h"
#include "step_stages.h"
#include "team.h"

#include <cstddef>

namespace velmara {

struct TeamStages {
    const StepInputs& in;
    Team& team;
    const Partition& partition;
    int t;
    double* lent;  // most_scratch(n) doubles
    double* rows;  // every particle's packed row and the stand-in; null without springs
    ForceHook* hook;  // null without a force callback
    bool moved = false;  // this thread's particles changed since the last evaluation

    Span mine() const { return {partition.lo(t), partition.hi(t) - partition.lo(t)}; }

    double* scratch(int k, std::size_t) {
        return k == 0 ? lent : lent + 9 * static_cast<std::size_t>(in.particles.n);
    }

    void forces(ConstAxes position, ConstAxes velocity, Axes accel, Evaluation e) {
        const Kernels& k = *in.kernels;
        const Span r = mine();
        const bool springs = in.forces.springs && in.springs.count > 0;
        const SpringPassArgs pass{in.particles.n, position, in.particles.mass, in.springs, accel,
                                  nullptr};
        if (springs) {
            // Other threads' particles are read from here on.
            if (moved) team.barrier();
            k.pack_rows(r.count, at(position, r.lo), in.particles.mass + r.lo,
                        rows + 4 * static_cast<std::size_t>(r.lo));
            k.cross_shares({pass, partition.outgoing(t), partition.outgoing_count(t),
                            partition.shares()});
            team.barrier();
        }
        const double g[3] = {base_acceleration(in, 0), base_acceleration(in, 1),
                             base_acceleration(in, 2)};
        k.base_fill(r.count, g[0], g[1], g[2], at(accel, r.lo));
        if (springs)
            k.block_springs({pass, rows, r.lo, r.lo + r.count, partition.runs(t),
                             partition.run_count(t), partition.incoming(t),
                             partition.incoming_count(t)});
        if (in.loads)
            k.add_loads(r.count, in.loads + 3 * static_cast<std::size_t>(r.lo),
                        in.particles.mass + r.lo, at(accel, r.lo));
        // The host's force callback sees every particle, so it runs once,
        // on thread 0, when every block's terms are in place (and every
        // thread has finished moving its particles), and each thread's update
        // waits for it.
        if (hook) team.serial(t, [&] { hook->call(position, velocity, accel, e); });
        moved = false;
    }

    template <class F>
    void particles(F&& f) {
        f(mine());
        moved = true;
    }

    // Every thread has just met the others (a serial part): what they moved
    // is in place for all.
    void synced() { moved = false; }
};

}  // namespace velmara
