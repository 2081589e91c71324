/*
 * Runs an engine operation on each runnable vector path, with and without the spring pass's
 * scratch room, and requires the same bits from every run. step and walls hand their operation to
 * on_every_path, which works on copies of the state, and then store the first run's arrays back in
 * the System. evaluate has its own loop, with guarded output buffers, and leaves the System as it
 * was. A mismatch is reported without stopping, so the first run's result comes back either way.
 */
#include "engine_fixture.h"

#include "vector_paths.h"


#include <cstddef>
#include <functional>

namespace velmara_unit {

using namespace velmara;

// The comparison by number relies on the VectorPath values rising with width. The order is that of
// kVectorPaths, and the first entry becomes the reference the other paths are compared with.
std::vector<const Kernels*> runnable_paths() {
    std::vector<const Kernels*> paths;
    for (const velmara_test::NamedPath& p : velmara_test::kVectorPaths)
        if (static_cast<int>(p.path) <= static_cast<int>(widest_vector_path()))
            paths.push_back(&kernels_for(p.path));
    return paths;
}

const char* path_name(VectorPath path) {
    for (const velmara_test::NamedPath& p : velmara_test::kVectorPaths)
        if (p.path == path) return p.name;
    return "unknown";
}

// x must grow before the return, because n() is its size: the first particle gets index 0. The
// pins take three flags per particle, in axis order.
int System::add(double px, double py, double pz, double ux, double uy, double uz, double m,
                int fx, int fy, int fz) {
    x.push_back(px), y.push_back(py), z.push_back(pz);
    vx.push_back(ux), vy.push_back(uy), vz.push_back(uz);
    mass.push_back(m);
    fixed.insert(fixed.end(), {fx, fy, fz});
    pos0.insert(pos0.end(), {px, py, pz});
    return n() - 1;
}

// Endpoints are stored flat, so spring s joins springs[2s] and springs[2s + 1].
void System::spring(int a, int b, double k, double r) {
    springs.insert(springs.end(), {a, b});
    stiffness.push_back(k);
    rest.push_back(r);
    use_springs = 1;
}

// The pointer table is local but points at members, so the returned reference outlives the call.
// The index is not checked and must be 0 to 5.
const std::vector<double>& System::axis(int a) const {
    const std::vector<double>* all[6] = {&x, &y, &z, &vx, &vy, &vz};
    return *all[a];
}

// The result holds raw pointers into this System's vectors and into room, so use it before
// anything is added. A null room means running without the spring room.
StepInputs System::inputs(const Kernels& kernels, double* room) const {
    StepInputs in;
    in.particles = {n(), mass.data(), fixed.data(), pos0.data()};
    // A set n_springs replaces the number of springs added, so a test can pass a different count.
    in.springs = {n_springs.value_or(static_cast<int>(rest.size())), springs.data(),
                  stiffness.data(), rest.data()};
    in.forces = {gx, gy, gz, cx, cy, cz, use_gravity != 0, use_springs != 0, use_damping != 0};
    in.dt = dt;
    in.walls = boundary();
    in.kernels = &kernels;
    in.packed_rows = room;
    return in;
}

namespace {

using Arrays = std::array<std::vector<double>, 6>;

// Runs `operation` on a copy of the state once per path, and once more with
// the spring room where that path has a use for it; every run must leave
// the same bits. Returns the first run's state and result.
template <class Operation>
std::pair<Arrays, bool> on_every_path(const System& s, Operation&& operation) {
    std::optional<std::pair<Arrays, bool>> first;
    for (const Kernels* k : runnable_paths()) {
        // The size depends on the path and the counts. Zero means the path has no use for the
        // room, and the second run is skipped.
        const std::size_t room_size = spring_pass_room(*k, s.n(), s.n_springs.value_or(
                                                                      static_cast<int>(s.rest.size())));
        for (bool with_room : {false, true}) {
            if (with_room && room_size == 0) continue;
            // Filled with NaNs, so a value read before it is written can show up in the results.
            std::vector<double> room(room_size, garbage());
            Arrays a;
            // The operation changes the arrays in place, so each run needs a fresh copy; otherwise
            // the second would start where the first ended.
            for (int k2 = 0; k2 < 6; ++k2) a[k2] = s.axis(k2);
            State st{{a[0].data(), a[1].data(), a[2].data()}, {a[3].data(), a[4].data(), a[5].data()}};
            const StepInputs in = s.inputs(*k, with_room ? room.data() : nullptr);
            const bool ok = operation(st, in);
            if (!first) {
                first.emplace(std::move(a), ok);
                continue;
            }
            SCOPED_TRACE(testing::Message() << "path " << path_name(k->path)
                                            << (with_room ? " with the spring room" : ""));
            EXPECT_EQ(first->second, ok);
            for (int k2 = 0; k2 < 6; ++k2)
                for (int i = 0; i < s.n(); ++i)
                    EXPECT_EQ(bits(first->first[k2][i]), bits(a[k2][i]))
                        << "array " << k2 << ", particle " << i << " differs from the "
                        << path_name(runnable_paths().front()->path) << " path";
        }
    }
    return *first;
}

}  // namespace

// Only the six state arrays are replaced. pos0 keeps the starting positions, so pinned axes stay
// anchored there over repeated steps.
bool System::step(StepFunction f) {
    auto [arrays, ok] = on_every_path(*this, [f](State st, const StepInputs& in) { return f(st, in); });
    x = arrays[0], y = arrays[1], z = arrays[2], vx = arrays[3], vy = arrays[4], vz = arrays[5];
    return ok;
}

void System::walls() {
    auto [arrays, ok] = on_every_path(*this, [](State st, const StepInputs& in) {
        apply_boundary_and_constraints(st, in);
        // on_every_path expects a bool from the operation, and this pass has none to give.
        return true;
    });
    (void)ok;
    x = arrays[0], y = arrays[1], z = arrays[2], vx = arrays[3], vy = arrays[4], vz = arrays[5];
}

System::Accel System::evaluate() const {
    std::optional<Accel> first;
    for (const Kernels* k : runnable_paths()) {
        const int count = n_springs.value_or(static_cast<int>(rest.size()));
        const std::size_t room_size = spring_pass_room(*k, n(), count);
        for (bool with_room : {false, true}) {
            if (with_room && room_size == 0) continue;
            SCOPED_TRACE(testing::Message() << "path " << path_name(k->path)
                                            << (with_room ? " with the spring room" : ""));
            std::vector<double> room(room_size, garbage());
            std::vector<double> buf[3];
            // For n = 3 each buffer has 5 elements: the engine gets a pointer to element 1, and
            // elements 0 and 4 are the guards.
            for (auto& b : buf) b.assign(static_cast<std::size_t>(n()) + 2, garbage());
            accel_conservative(inputs(*k, with_room ? room.data() : nullptr), {x.data(), y.data(), z.data()},
                               {buf[0].data() + 1, buf[1].data() + 1, buf[2].data() + 1});
            Accel out;
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(bits(buf[a].front()), kGarbageBits) << "wrote before element 0";
                EXPECT_EQ(bits(buf[a].back()), kGarbageBits) << "wrote past element n-1";
                // Drops the guards, so that index i in the result is particle i again.
                out.a[a].assign(buf[a].begin() + 1, buf[a].end() - 1);
            }
            if (!first) {
                first = out;
                continue;
            }
            for (int a = 0; a < 3; ++a)
                for (int i = 0; i < n(); ++i)
                    EXPECT_EQ(bits(first->a[a][i]), bits(out.a[a][i]))
                        << "axis " << a << ", particle " << i << " differs";
        }
    }
    return *first;
}

void System::expect_state(int i, std::array<double, 6> s) const {
    SCOPED_TRACE(testing::Message() << "particle " << i);
    // Compares bits, so an expected 0.0 does not match -0.0.
    for (int a = 0; a < 6; ++a) EXPECT_SAME_BITS(s[a], axis(a)[i]);
}

}  // namespace velmara_unit
