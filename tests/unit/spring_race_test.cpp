// A host that changes `springs` while a force evaluation reads it races with
// the engine; the engine must still never touch memory outside its arrays.
// Each spring index is read once per use, checked, and that checked copy is
// the one used: a host thread here flips endpoints between valid particles
// and indices just outside 0..n-1 during evaluations, and the accelerations'
// guard elements on both sides must survive every one of them.
//
// The flipping is a data race by design (on the host's side): this test is
// not meant for a ThreadSanitizer build.
#include "bit_exact.h"
#include "vector_paths.h"

#include <forces.h>
#include <kernel_table.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <thread>
#include <vector>

using namespace velmara;
using velmara_test::kVectorPaths;
using velmara_test::NamedPath;

namespace {

constexpr int kN = 32;
constexpr int kSprings = 64;  // whole stages of the spring pass on every path
constexpr int kGuard = 8;     // doubles on each side of every output array
// Bounded in time: long enough that an unchecked re-read is hit many times
// over on two cores, short enough for CI.
constexpr auto kBudget = std::chrono::milliseconds(300);

struct RaceCase {
    NamedPath path;
    bool room;  // with the packed copy the spring pass gathers from
};

void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.path.name << (c.room ? " with room" : "");
}

class SpringIndexRace : public testing::TestWithParam<RaceCase> {};

TEST_P(SpringIndexRace, GuardsSurviveIndicesChangedDuringTheCall) {
    const RaceCase& c = GetParam();
    VELMARA_FORCE_PATH_OR_SKIP(c.path);

    std::vector<double> x(kN), y(kN), z(kN), mass(kN);
    for (int i = 0; i < kN; ++i) {
        x[i] = i, y[i] = 0.5 * i, z[i] = -0.25 * i;
        mass[i] = 1.0 + i;
    }
    // A chain and its second neighbours; every spring is stretched.
    std::vector<int> springs(2 * kSprings);
    std::vector<double> stiffness(kSprings, 2.0), rest(kSprings, 0.5);
    for (int s = 0; s < kSprings; ++s) {
        springs[2 * s] = s % kN;
        springs[2 * s + 1] = (s % kN + 1 + s / kN) % kN;
    }
    const std::vector<int> valid = springs;
    // Sized for any path; a path that takes no room ignores it.
    std::vector<double> room(4 * (kN + 2));

    // A finite guard value: a stray contribution added to a NaN would leave
    // its bits as they were.
    constexpr double kGuardValue = -7.0;
    std::vector<double> out[3];
    for (auto& o : out) o.assign(kN + 2 * kGuard, kGuardValue);

    // Each flip sends an endpoint to a particle just outside the run, on
    // either side, or back to its valid value.
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (unsigned round = 0; !stop.load(std::memory_order_relaxed); ++round)
            for (int k = 0; k < 2 * kSprings; ++k) {
                const int bad = (k + round) % 2 ? kN + (k % kGuard) : -1 - (k % kGuard);
                std::atomic_ref<int>(springs[k]).store(round % 2 ? bad : valid[k],
                                                       std::memory_order_relaxed);
            }
    });

    StepInputs inputs;
    inputs.particles = {kN, mass.data(), nullptr, nullptr};
    inputs.springs = {kSprings, springs.data(), stiffness.data(), rest.data()};
    inputs.forces.gz = -1;
    inputs.forces.gravity = inputs.forces.springs = true;
    inputs.kernels = &kernels_for(active_vector_path());
    inputs.packed_rows = c.room ? room.data() : nullptr;

    const auto end = std::chrono::steady_clock::now() + kBudget;
    long calls = 0;
    bool intact = true;
    while (intact && std::chrono::steady_clock::now() < end) {
        for (int repeat = 0; repeat < 64; ++repeat, ++calls)
            accel_conservative(inputs, {x.data(), y.data(), z.data()},
                               {out[0].data() + kGuard, out[1].data() + kGuard,
                                out[2].data() + kGuard});
        for (const auto& o : out)
            for (int g = 0; g < kGuard; ++g)
                intact = intact && velmara_unit::bits(o[g]) == velmara_unit::bits(kGuardValue) &&
                         velmara_unit::bits(o[kN + kGuard + g]) == velmara_unit::bits(kGuardValue);
    }
    stop = true;
    host.join();
    EXPECT_TRUE(intact) << "an acceleration outside 0..n-1 was written, within " << calls
                        << " evaluations";
}

std::vector<RaceCase> race_cases() {
    std::vector<RaceCase> cases;
    for (const NamedPath& p : kVectorPaths)
        for (bool room : {false, true}) cases.push_back({p, room});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, SpringIndexRace, testing::ValuesIn(race_cases()),
                         [](const testing::TestParamInfo<RaceCase>& info) {
                             return std::string(info.param.path.name) +
                                    (info.param.room ? "_room" : "");
                         });

}  // namespace
