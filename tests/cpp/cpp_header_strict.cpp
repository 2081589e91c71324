// Compiled, not run: velmara.hpp under the strict warnings hosts turn on
// (conversions, shadowing, old-style casts), with -Werror, in C++17 and C++20.
// Instantiates every template the header has.
#include <velmara/velmara.hpp>

#include <functional>

namespace {

void report(int, int) {}

[[maybe_unused]] void use_every_entry_point() {
    velmara::Lattice sheet;
    sheet.shape = {3, 3};
    velmara::System s = velmara::lattice(sheet);
    s.pin(velmara::lattice_node(sheet.shape, {1, 1}));
    velmara::Chain line;
    line.n = 3;
    velmara::chain(line);
    const double xyz[] = {0, 0, 0};
    velmara::Arrays arrays;
    arrays.positions = xyz;
    velmara::System::from_arrays(arrays);
    velmara::Settings run;
    run.dt = 1.0;
    int calls = 0;
    velmara::simulate(s, run);
    velmara::simulate(s, run, nullptr);
    velmara::simulate(s, run, report);
    velmara::simulate(s, run, &report);
    velmara::simulate(s, run, [&calls](int, int) { ++calls; });
    velmara::simulate(s, run, [calls](int, int) mutable { ++calls; });
    const std::function<void(int, int)> function = report;
    const velmara::Trajectory t = velmara::simulate(s, run, function);
    static_cast<void>(t.positions(0).x[0] + t.velocity(0, 0).z + t.time(0) + t.x()[0]);
    static_cast<void>(velmara::frame_count(run));
}

}  // namespace
