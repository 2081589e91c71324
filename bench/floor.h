// The machine's floor for one leapfrog step on the lattice: what no
// implementation of this step can go below on this core, measured in the
// same run as the library so that velmara / floor is a ratio of one moment.
//
// Two parts, each timed on its own; the floor is the larger:
// - the divider: only the step's vector square roots and divisions, as many
//   as the engine must do (per spring one square root and four divisions,
//   since the lattice's equal masses let both endpoints share their three
//   quotients; per particle the damped kick's four), independent of each
//   other, so that nothing but the divider's throughput bounds them;
// - the stream: the step's minimum bytes through memory, read once and
//   written once (positions and velocities read and written, masses, pin
//   flags and the spring list read), with no arithmetic.
#pragma once

#include <cstddef>
#include <vector>

namespace velmara_bench {

struct StepFloor {
    std::size_t read_bytes = 0;   // per step
    std::size_t write_bytes = 0;  // per step
    long square_roots = 0;        // lanes per step
    long divisions = 0;           // lanes per step
};

// What one leapfrog step of n particles and n_springs springs must do.
StepFloor step_floor(int n, int n_springs);

// Seconds of `steps` steps' worth of divider work, and of memory traffic
// (through buffers sized for one step, kept by the caller between calls).
double divider_seconds(const StepFloor& f, int steps);
struct StreamBuffers {
    std::vector<unsigned long long> in;
    std::vector<double> out;
};
double stream_seconds(const StepFloor& f, int steps, StreamBuffers& buffers);

// `groups` rounds of 8 independent operations op(seed). The empty asm makes
// each input opaque, so nothing is hoisted out of the loop, yet no operation
// waits on another: only the unit's throughput counts.
template <class V, class Op>
inline void independent(long groups, V seed, Op op, V* sink) {
    V acc[8];
    for (int j = 0; j < 8; ++j) acc[j] = seed;
    for (long g = 0; g < groups; ++g)
        for (int j = 0; j < 8; ++j) {
            V a = seed;
            asm volatile("" : "+x"(a));
            acc[j] = op(a);
            asm volatile("" : "+x"(acc[j]));
        }
    for (int j = 0; j < 8; ++j) sink[j] = acc[j];
}

// The square roots, then the divisions, with the vector operations of L
// (V, set, sqrt, div); `sink` keeps the results.
template <class L>
inline void divider_loops(long sqrt_groups, long div_groups, typename L::V* sink) {
    using V = typename L::V;
    independent(sqrt_groups, L::set(2.5), [](V a) { return L::sqrt(a); }, sink);
    const V divisor = L::set(1.0000001);
    independent(div_groups, L::set(2.5), [divisor](V a) { return L::div(a, divisor); }, sink);
}

// The square roots then the divisions, 4 and 8 wide (floor_avx2.cpp,
// floor_avx512.cpp, each built for its instruction set and called only where
// the CPU runs it).
void divider_avx2(long sqrt_groups, long div_groups);
void divider_avx512(long sqrt_groups, long div_groups);

}  // namespace velmara_bench
