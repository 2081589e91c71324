// The executor of one thread of a team (step_stages.h): it updates its own
// block of particles, and its force evaluation is the spring pass split by
// blocks (block_springs.h), then the contact pass's gather (contacts.h).
// Two barriers per evaluation for the springs: one after every thread has
// packed its rows and left its cross-block shares, and, before the next
// evaluation reads positions, one after every thread has moved its
// particles. The contacts' copy of the particles is written before the
// first of them; a build of their lists adds two serial parts (contacts.h).
#pragma once

#include "contacts.h"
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
        ContactPass* contacts = in.contacts;
        const SpringPassArgs pass{in.particles.n, position, in.particles.mass, in.springs, accel,
                                  nullptr, in.periodic.axes != 0 ? &in.periodic : nullptr};
        // Other threads' particles are read from here on.
        if (moved && (springs || contacts)) team.barrier();
        if (springs) {
            k.pack_rows(r.count, at(position, r.lo), in.particles.mass + r.lo,
                        rows + 4 * static_cast<std::size_t>(r.lo));
            k.cross_shares({pass, partition.outgoing(t), partition.outgoing_count(t),
                            partition.shares()});
        }
        if (contacts) contacts->prepare(t, r.lo, r.count, position, velocity);
        if (springs || contacts) team.barrier();
        if (contacts && contacts->build_due()) {
            contacts->bounds(t, r.lo, r.count);
            team.serial(t, [&] { contacts->grid(); });
            contacts->cells(r.lo, r.count);
            team.serial(t, [&] { contacts->slots(); });
            contacts->lists(t, r.lo, r.count);
        }
        const double g[3] = {base_acceleration(in, 0), base_acceleration(in, 1),
                             base_acceleration(in, 2)};
        k.base_fill(r.count, g[0], g[1], g[2], at(accel, r.lo));
        if (springs)
            k.block_springs({pass, rows, r.lo, r.lo + r.count, partition.runs(t),
                             partition.run_count(t), partition.incoming(t),
                             partition.incoming_count(t)});
        if (contacts) contacts->gather(r.lo, r.count, accel);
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
