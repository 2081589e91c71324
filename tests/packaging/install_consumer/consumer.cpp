// The C++ interface from the installed tree: the falling particle of
// consumer.c through velmara.hpp, checked to the bit, and the version macros
// against the version the project was configured with.
#include <velmara/velmara.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

// Compares the version strings, then runs one particle for three steps and checks the frame count,
// every position and velocity, and the progress reports. Mismatches add to a counter so that one
// run can show several, but a wrong frame count returns at once, since the loop after it reads
// frames 0 to 2.
int main() {
    int failures = 0;
    if (std::strcmp(VELMARA_VERSION_STRING, EXPECTED_VERSION) != 0) {
        std::fprintf(stderr, "installed header says %s, expected %s\n", VELMARA_VERSION_STRING,
                     EXPECTED_VERSION);
        ++failures;
    }

    velmara::System system;
    system.add_particle({0.0, 0.0, 0.0});
    velmara::Settings run;
    run.dt = 0.5;
    run.steps = 3;
    run.integrator = velmara::Integrator::euler;
    run.gravity = velmara::Gravity{0.0, -2.0, 0.0};
    std::vector<int> reports;
    const velmara::Trajectory t =
        velmara::simulate(system, run, [&reports](int done, int) { reports.push_back(done); });

    // Each step moves y with the velocity from before the step: 0 + 0 * 0.5 = 0, then 0 + -1 * 0.5
    // = -0.5, while vy drops by 2 * 0.5 = 1.
    const double y[3] = {0.0, 0.0, -0.5}, vy[3] = {0.0, -1.0, -2.0};
    if (t.frames() != 3) {
        std::fprintf(stderr, "%d frames, expected 3\n", t.frames());
        return 1;
    }
    for (int f = 0; f < 3; ++f) {
        const velmara::Vec3 p = t.position(f, 0), v = t.velocity(f, 0);
        if (p != velmara::Vec3{0.0, y[f], 0.0} || v != velmara::Vec3{0.0, vy[f], 0.0}) {
            std::fprintf(stderr, "frame %d: y = %g, vy = %g\n", f, p.y, v.y);
            ++failures;
        }
    }
    if (reports != std::vector<int>{1, 2, 3}) {
        std::fprintf(stderr, "%zu progress reports, expected 1, 2, 3\n", reports.size());
        ++failures;
    }
    // A return without an exception counts as a failure, and so does an Error with any other text.
    try {
        run.dt = -1.0;
        velmara::simulate(system, run);
        ++failures;
    } catch (const velmara::Error& e) {
        if (std::strcmp(e.what(), "dt must be positive, got -1") != 0) ++failures;
    }
    if (failures) return 1;
    // For __cplusplus 201703 this gives 2017 % 100 = 17.
    std::printf("velmara C++ consumer (C++%ld, velmara %s): ok\n", __cplusplus / 100 % 100,
                VELMARA_VERSION_STRING);
    return 0;
}
