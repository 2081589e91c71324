// A hanging chain: masses joined by springs, pinned at one end, falling under
// gravity with light damping inside a box. Runs through the public C API and
// prints a short summary of the recorded frames.
#include <velmara/velmara.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

void show_progress(int step, int total) {
    std::fprintf(stderr, "\rchain: %3d%% of %d recorded steps", 100 * step / total, total);
}

}  // namespace

int main() {
    const int n = 20;
    const double spacing = 0.1;
    std::vector<double> pos0(3 * n), vel0(3 * n, 0.0), mass(n, 0.05);
    std::vector<int> fixed(3 * n, 0);
    for (int i = 0; i < n; ++i) pos0[3 * i] = i * spacing;  // a horizontal line
    fixed[0] = fixed[1] = fixed[2] = 1;                     // first mass held in place

    std::vector<int> springs;
    std::vector<double> stiffness, rest;
    for (int i = 0; i + 1 < n; ++i) {
        springs.push_back(i);
        springs.push_back(i + 1);
        stiffness.push_back(200.0);
        rest.push_back(spacing);
    }

    const double dt = 1e-3;
    const int n_steps = 4000, save_every = 100;
    const int max_frames = (n_steps + save_every - 1) / save_every;
    const std::size_t out_size = static_cast<std::size_t>(max_frames) * n;
    std::vector<double> ox(out_size), oy(out_size), oz(out_size), ovx(out_size), ovy(out_size),
        ovz(out_size);

    const int status = run_dynamics(
        n, pos0.data(), vel0.data(), mass.data(), fixed.data(), n - 1, springs.data(),
        stiffness.data(), rest.data(), /*box=*/5.0, dt, n_steps, save_every, /*warmup=*/0,
        VELMARA_LEAPFROG, 0.0, -9.81, 0.0, 0.02, 0.02, 0.02, /*gravity*/ 1, /*springs*/ 1,
        /*damping*/ 1, /*reserved*/ 0, /*drivers*/ 0, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, max_frames, ox.data(), oy.data(), oz.data(), ovx.data(),
        ovy.data(), ovz.data(), show_progress);
    std::fputc('\n', stderr);
    if (status != VELMARA_OK) {
        std::fprintf(stderr, "run_dynamics failed with status %d\n", status);
        return 1;
    }

    std::printf("hanging chain: %d masses, %d springs, %d steps of %g, %d frames\n", n, n - 1,
                n_steps, dt, max_frames);
    std::printf("%8s %12s %12s %12s\n", "time", "tip x", "tip y", "tip speed");
    for (int f = 0; f < max_frames; f += 5) {
        const std::size_t tip = static_cast<std::size_t>(f) * n + (n - 1);
        const double speed = std::sqrt(ovx[tip] * ovx[tip] + ovy[tip] * ovy[tip] + ovz[tip] * ovz[tip]);
        std::printf("%8.3f %12.5f %12.5f %12.5f\n", f * save_every * dt, ox[tip], oy[tip], speed);
    }
    return 0;
}
