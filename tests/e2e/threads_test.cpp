// Concurrent calls on separate arrays do not interact: twice as many threads
// as the machine has run different problems at once, round after round, on
// both deliverables side by side, and every result must equal the same
// problem run alone, bit for bit. Built with VELMARA_SANITIZE_THREAD, the
// same test runs under ThreadSanitizer.
#include "harness.h"

#include <algorithm>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

using namespace velmara_test;

namespace {

// A sheet of rows x cols particles joined to their neighbours, with gravity,
// walls close enough to be hit and, varying with k, damping, pinned corners,
// a driver, a warm-up and every integrator code. At least 12 particles and
// 17 springs, so that the vector spring pass takes part where the CPU has it.
Problem problem_for(int k) {
    Problem p;
    const int rows = 3 + k % 4;
    const int cols = 4 + k % 3;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const bool corner = (r == 0 || r == rows - 1) && (c == 0 || c == cols - 1);
            const int pin = corner && k % 2 == 0 ? 1 : 0;
            p.add_particle(0.1 * c, 0.1 * r, 0.01 * (k % 5), 0.0, 0.0, 0.02 * (r - c),
                           0.01 + 0.001 * ((r + c + k) % 7), pin, pin, pin);
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int i = r * cols + c;
            if (c + 1 < cols) p.add_spring(i, i + 1, 40.0 + k, 0.1);
            if (r + 1 < rows) p.add_spring(i, i + cols, 40.0 + k, 0.1);
        }
    p.use_springs = 1;
    p.use_gravity = 1;
    p.gz = -9.81 - 0.01 * k;
    p.use_damping = k % 3 != 0;
    p.cx = p.cy = 0.002 * (1 + k % 4);
    p.cz = 0.003;
    p.box = 0.3 + 0.01 * (k % 10);
    if (k % 2 == 1)
        p.add_driver(rows * cols - 1, {0.02, 0.0, 0.01}, {2.0 + k % 3, 0.0, 1.5}, {0.0, 0.0, 0.5},
                     {0.1 * (cols - 1), 0.1 * (rows - 1), 0.0}, 3.0, k % 4 == 1);
    p.dt = 1e-3 * (1 + k % 3);
    p.integrator = k % 5;  // 0 to 3, and 4: leapfrog without its half-kick
    p.warmup_steps = 10 * (k % 3);
    p.n_steps = p.warmup_steps + 1500 + 37 * k;
    p.save_every = 5 + k % 4;
    return p;
}

bool same_bits(const Outcome& a, const Outcome& b) {
    if (a.status != b.status || a.progress_calls != b.progress_calls) return false;
    for (int k = 0; k < 6; ++k)
        if (a.out[k].size() != b.out[k].size() ||
            std::memcmp(a.out[k].data(), b.out[k].data(), a.out[k].size() * sizeof(double)) != 0)
            return false;
    return true;
}

TEST(Threads, ConcurrentRunsEqualTheirSerialResults) {
    const int count = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<Problem> problems;
    std::vector<Outcome> alone;  // each problem run alone (both deliverables agree on it)
    for (int k = 0; k < count; ++k) {
        problems.push_back(problem_for(k));
        alone.push_back(run_deliverables(problems.back()));
        ASSERT_EQ(alone.back().status, VELMARA_OK) << "problem " << k;
        ASSERT_GT(alone.back().frames_written(), 0) << "problem " << k;
    }
    // Different problems must give different results, or a mix-up between
    // threads could go unseen.
    for (int k = 1; k < count; ++k) ASSERT_FALSE(same_bits(alone[k - 1], alone[k])) << k;

    const auto libraries = both_libraries();
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Outcome> together(count);
        std::latch start(count);  // all threads enter the library at once
        std::vector<std::thread> threads;
        for (int k = 0; k < count; ++k)
            threads.emplace_back([&, k] {
                // Half the threads on each deliverable, swapped every round.
                const Library& lib = *libraries[(k + round) % 2];
                start.arrive_and_wait();
                together[k] = run(lib, problems[k]);
            });
        for (std::thread& t : threads) t.join();
        for (int k = 0; k < count; ++k)
            EXPECT_TRUE(same_bits(together[k], alone[k]))
                << "round " << round << ", problem " << k << " on "
                << libraries[(k + round) % 2]->name << " differs from its run alone";
    }
}

}  // namespace
