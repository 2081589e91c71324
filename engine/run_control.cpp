/*
 * Checks a run's arguments, holds its particle state as six separate arrays, and copies that state
 * into frames. check_arguments comes first, because obtain and fill take n and the input pointers
 * as valid. obtain must succeed before fill, which writes through the pointers it sets. The frame
 * writers take a particle range, so threads can write disjoint parts of one frame.
 */
#include "run_control.h"

namespace velmara {

namespace {

// True for an empty list, so a count of zero passes.
bool all_particles(const int* indices, std::size_t count, int n) {
    for (std::size_t k = 0; k < count; ++k)
        if (!is_particle(indices[k], n)) return false;
    return true;
}

}  // namespace

int check_arguments(const Arguments& a, bool outputs_optional) {
    const Particles& p = a.inputs.particles;
    const Springs& s = a.inputs.springs;
    // A negative n is reported as a storage failure, ahead of every other check.
    if (a.n < 0) return VELMARA_NO_STORAGE;
    // The run loop takes the step index modulo save_every, so zero would divide by zero; negative
    // values pass.
    if (a.save_every == 0) return VELMARA_INVALID_ARGUMENT;
    // With no particles these pointers may be null, as nothing is read through them.
    if (a.n > 0 && (!a.pos0 || !a.vel0 || !p.mass || !p.fixed)) return VELMARA_INVALID_ARGUMENT;
    if (a.n > 0 && a.max_frames > 0 && !outputs_optional)
        for (double* out : a.out)
            if (!out) return VELMARA_INVALID_ARGUMENT;
    // Springs that are switched off are not examined, so their pointers and indices may be
    // anything.
    if (a.inputs.forces.springs && s.count > 0 &&
        (!s.pairs || !s.stiffness || !s.rest_length ||
         !all_particles(s.pairs, 2 * static_cast<std::size_t>(s.count), a.n)))
        return VELMARA_INVALID_ARGUMENT;
    const Drivers& d = a.drivers;
    if (d.count > 0 && (!d.node || !d.amplitude || !d.frequency || !d.phase || !d.offset ||
                        !d.cycles || !d.finite ||
                        !all_particles(d.node, static_cast<std::size_t>(d.count), a.n)))
        return VELMARA_INVALID_ARGUMENT;
    return VELMARA_OK;
}

// state is set only once all six blocks are held; a failure partway leaves it as it was.
bool WorkingState::obtain(int n) {
    for (ScopedBlock& b : blocks)
        if (!b.obtain(static_cast<std::size_t>(n))) return false;
    state = {{blocks[0].data(), blocks[1].data(), blocks[2].data()},
             {blocks[3].data(), blocks[4].data(), blocks[5].data()}};
    return true;
}

void WorkingState::fill(int n, const double* positions, const double* velocities) {
    for (int i = 0; i < n; ++i) {
        const std::size_t k = 3 * static_cast<std::size_t>(i);
        state.position.x[i] = positions[k];
        state.position.y[i] = positions[k + 1];
        state.position.z[i] = positions[k + 2];
        state.velocity.x[i] = velocities[k];
        state.velocity.y[i] = velocities[k + 1];
        state.velocity.z[i] = velocities[k + 2];
    }
}

// Frames lie one after another, n values each: particle 3 of frame 2 with n = 5 goes to index 13.
// The caller keeps frame below max_frames.
void write_frame(double* const out[6], int n, const State& s, int frame, int lo, int count) {
    const std::size_t base = static_cast<std::size_t>(frame) * static_cast<std::size_t>(n);
    const double* from[6] = {s.position.x, s.position.y, s.position.z,
                             s.velocity.x, s.velocity.y, s.velocity.z};
    for (int k = 0; k < 6; ++k) {
        if (!out[k]) continue;
        for (int i = lo; i < lo + count; ++i) out[k][base + static_cast<std::size_t>(i)] = from[k][i];
    }
}

void write_images(int* const out[3], const int* const images[3], int n, int frame, int lo,
                  int count) {
    const std::size_t base = static_cast<std::size_t>(frame) * static_cast<std::size_t>(n);
    for (int k = 0; k < 3; ++k) {
        if (!out[k]) continue;
        for (int i = lo; i < lo + count; ++i) out[k][base + static_cast<std::size_t>(i)] = images[k][i];
    }
}

}  // namespace velmara
