// A hanging chain: 20 masses joined by springs, the first pinned, falling
// under gravity with light damping inside a box. Prints the tip's path.
// chain.c runs the same problem through the plain C call.
#include <velmara/velmara.hpp>

#include <cmath>
#include <cstdio>
#include <exception>

int main() try {
    velmara::Chain chain;
    chain.n = 20;
    chain.spacing = 0.1;
    chain.mass = 0.05;
    chain.stiffness = 200.0;
    chain.rest_length = 0.1;
    chain.pin = velmara::ChainPin::first;
    const velmara::System system = velmara::chain(chain);

    velmara::Settings run;
    run.dt = 1e-3;
    run.steps = 4000;
    run.save_every = 100;
    run.gravity = velmara::Gravity{0.0, -9.81, 0.0};
    run.damping = velmara::Damping{0.02};
    run.box = velmara::Box{5.0};

    const velmara::Trajectory t = velmara::simulate(system, run, [](int done, int total) {
        std::fprintf(stderr, "\rchain: %3d%%", 100 * done / total);
    });
    std::fputc('\n', stderr);

    const int tip = chain.n - 1;
    std::printf("hanging chain: %d masses, %zu springs, %d steps of %g, %d frames\n", chain.n,
                system.springs.size(), run.steps, run.dt, t.frames());
    std::printf("%8s %12s %12s %12s\n", "time", "tip x", "tip y", "tip speed");
    for (int f = 0; f < t.frames(); f += 5) {
        const velmara::Vec3 p = t.position(f, tip), v = t.velocity(f, tip);
        const double speed = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        std::printf("%8.3f %12.5f %12.5f %12.5f\n", t.time(f), p.x, p.y, speed);
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "chain: %s\n", e.what());
    return 1;
}
