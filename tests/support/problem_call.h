// A harness Problem as the second call's structs, for the tests that call
// velmara_run directly (its own surface, the loads). With
// CallExtras::loads_and_energies the forces carry a VelmaraLoads (empty until
// a test fills it) and the output has room for every frame's energies.
#pragma once

#include "harness.h"

#include <velmara/velmara_run.h>

#include <cstddef>
#include <vector>

namespace velmara_test {

// The second value switches on two pointers together, the loads going in and the energies coming
// out; with `none` both stay null.
enum class CallExtras { none, loads_and_energies };

// Owns the output buffers, while its structs point into those buffers, into the Problem and at its
// own `loads`. The Problem must therefore outlive it, and a copy would still write through the
// original's pointers, so build it in place and pass it by reference.
struct ProblemCall {
    const Problem& p;
    VelmaraParticles particles{};
    VelmaraSprings springs{};
    // `forces` takes the address of this member, so arrays a test sets here after construction
    // reach the next call.
    VelmaraLoads loads{sizeof(VelmaraLoads), nullptr, nullptr, nullptr};
    VelmaraForces forces{};
    VelmaraDrivers drivers{};
    VelmaraRunSettings settings{};
    VelmaraRunOutput output{};
    std::vector<double> out[6], energies;

    ProblemCall(const Problem& problem, int threads, CallExtras extras = CallExtras::none)
        : p(problem) {
        const bool more = extras == CallExtras::loads_and_energies;
        particles = {sizeof particles, p.n, p.pos0.data(), p.vel0.data(), p.mass.data(),
                     p.fixed.data(), nullptr};
        springs = {sizeof springs, p.use_springs, static_cast<int>(p.stiffness.size()),
                   p.springs.data(), p.stiffness.data(), p.rest_length.data()};
        forces = {sizeof forces, p.use_gravity,      p.use_damping, {p.gx, p.gy, p.gz},
                  {p.cx, p.cy, p.cz}, nullptr,       more ? &loads : nullptr};
        drivers = {sizeof drivers, static_cast<int>(p.driver_node.size()), p.driver_node.data(),
                   p.driver_amplitude.data(), p.driver_frequency.data(), p.driver_phase.data(),
                   p.driver_offset.data(), p.driver_cycles.data(), p.driver_finite.data()};
        settings.size = sizeof settings;
        settings.dt = p.dt;
        settings.box = p.box;
        settings.n_steps = p.n_steps;
        settings.warmup_steps = p.warmup_steps;
        settings.save_every = p.save_every;
        settings.integrator = p.integrator;
        settings.max_frames = p.capacity();
        settings.threads = threads;
        // A negative capacity or n would become a huge count in these casts, so both must be at
        // least zero. With 10 frames and 4 particles, each of the six arrays holds 40 doubles.
        const std::size_t frames = static_cast<std::size_t>(p.capacity());
        // Entries the run does not write keep the sentinel, which lets a test tell them from
        // results.
        for (auto& a : out) a.assign(frames * static_cast<std::size_t>(p.n), sentinel());
        if (more) energies.assign(frames * VELMARA_RUN_ENERGY_TERMS, sentinel());
        output = {sizeof output,  out[0].data(), out[1].data(), out[2].data(),
                  out[3].data(),  out[4].data(), out[5].data(), nullptr,
                  nullptr,        nullptr,       more ? energies.data() : nullptr};
    }

    // Reads the structs as they stand now, so a test can change a field between construction and
    // the call. Calling again reuses the buffers without restoring the sentinels.
    int operator()(const VelmaraRunPoint* start = nullptr, VelmaraRunPoint* end = nullptr) {
        return velmara_run(&particles, &springs, &forces, &drivers, &settings, &output, start, end);
    }
};

// Room for a run point of the problem.
struct Point {
    std::vector<double> positions, velocities, hold;
    std::vector<int> stopped;
    VelmaraRunPoint point{};

    explicit Point(const Problem& p)
        : positions(3 * p.n), velocities(3 * p.n), hold(3 * p.driver_node.size()),
          stopped(p.driver_node.size()) {
        // These pointers aim into the vectors above: resizing one, or copying the Point, leaves
        // `point` on the wrong storage.
        point = {sizeof point, 0, 0, positions.data(), velocities.data(), hold.data(),
                 stopped.data(), nullptr};
    }
};

}  // namespace velmara_test
