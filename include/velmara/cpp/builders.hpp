// velmara/cpp/builders.hpp: part of velmara.hpp, which includes it after its
// declarations; include velmara.hpp, not this file.
//
// The builders: System's members, System::from_arrays, and chain, lattice
// and lattice_node, as vm.chain and vm.lattice build them.
#ifndef VELMARA_CPP_BUILDERS_HPP
#define VELMARA_CPP_BUILDERS_HPP

#ifndef VELMARA_VELMARA_HPP
#error "include <velmara/velmara.hpp>, not its parts"
#endif

namespace velmara {

// ---------------------------------------------------------------------------
// System and builders

inline int System::add_particle(const Vec3& position, const Vec3& velocity, double mass,
                                Pins pins) {
    // The new particle's index is the old count. It is returned as an int, so the new count is
    // held against kIntMax before any array grows.
    const std::size_t i = positions.size();
    detail::count("positions", i + 1, static_cast<std::size_t>(detail::kIntMax));
    // Defaults that were left empty become explicit for the particles so far.
    if (velocities.size() < i) velocities.resize(i);
    // The fill value matters: a bare resize would give the earlier particles mass 0. With three
    // positions and no masses yet, this makes {1, 1, 1}, and the push_back below lands at index 3,
    // in step with positions.
    if (masses.size() < i) masses.resize(i, 1.0);
    if (pinned.size() < i) pinned.resize(i);
    positions.push_back(position);
    velocities.push_back(velocity);
    masses.push_back(mass);
    pinned.push_back(pins);
    return static_cast<int>(i);
}

// Adds to the pins a node already has, axis by axis, and never releases one: a node held in y and
// pinned here in x ends up held in both. Returning the system lets calls be chained.
inline System& System::pin(int node, Pins axes) {
    detail::check_node("pin:", " node", node, positions.size());
    // pinned may be empty or shorter than positions, so it is grown before p refers into it.
    if (pinned.size() < positions.size()) pinned.resize(positions.size());
    Pins& p = pinned[static_cast<std::size_t>(node)];
    p = {p.x || axes.x, p.y || axes.y, p.z || axes.z};
    return *this;
}

inline int System::add_spring(int first, int second, double stiffness,
                              std::optional<double> rest_length) {
    detail::count("springs", springs.size() + 1, static_cast<std::size_t>(detail::kIntMax));
    springs.push_back({first, second, stiffness, rest_length});
    return static_cast<int>(springs.size() - 1);
}

// Builds a system from flat arrays, three values per particle and two indices per spring. The
// sizes are checked first, because the copying loops below index without bounds checks of their
// own. Only positions sets the particle count.
inline System System::from_arrays(const Arrays& arrays) {
    using detail::refuse;
    const std::size_t values = arrays.positions.size();
    if (values % 3 != 0)
        refuse("positions has " + std::to_string(values) + " values, not three per particle");
    const std::size_t n = values / 3;
    // Size 0 means the array was not given. Otherwise the size must match exactly: for 4
    // particles, velocities holds 0 or 12 values.
    auto sized = [&](const char* name, std::size_t size, std::size_t per, const char* of,
                     std::size_t count) {
        if (size != 0 && size != per * count)
            refuse(std::string(name) + " has " + std::to_string(size) + " values, expected " +
                   std::to_string(per * count) + " for " + std::to_string(count) + " " + of +
                   " (or none)");
    };
    sized("velocities", arrays.velocities.size(), 3, "particles", n);
    sized("masses", arrays.masses.size(), 1, "particles", n);
    sized("pinned", arrays.pinned.size(), 3, "particles", n);
    if (arrays.springs.size() % 2 != 0)
        refuse("springs has " + std::to_string(arrays.springs.size()) +
               " values, not two per spring");
    const std::size_t m = arrays.springs.size() / 2;
    sized("stiffness", arrays.stiffness.size(), 1, "springs", m);
    sized("rest_length", arrays.rest_length.size(), 1, "springs", m);

    auto vec = [](const Span<const double>& v, std::size_t i) {
        return Vec3{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    };
    System s;
    s.positions.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.positions[i] = vec(arrays.positions, i);
    if (!arrays.velocities.empty()) {
        s.velocities.resize(n);
        for (std::size_t i = 0; i < n; ++i) s.velocities[i] = vec(arrays.velocities, i);
    }
    // Without masses this leaves the member empty, a state add_particle later fills in with 1.0.
    s.masses.assign(arrays.masses.begin(), arrays.masses.end());
    if (!arrays.pinned.empty()) {
        s.pinned.resize(n);
        // Flags are 0 or 1, as booleans are: another value is more likely a
        // mistake (a count, an index) than a pin.
        for (std::size_t k = 0; k < 3 * n; ++k)
            if (arrays.pinned[k] != 0 && arrays.pinned[k] != 1)
                refuse(detail::item("pinned", k) + " must be 0 or 1, got " +
                       std::to_string(arrays.pinned[k]));
        for (std::size_t i = 0; i < n; ++i) {
            const int* p = arrays.pinned.data() + 3 * i;
            s.pinned[i] = {p[0] == 1, p[1] == 1, p[2] == 1};
        }
    }
    s.springs.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        Spring& spring = s.springs[k];
        spring.first = arrays.springs[2 * k];
        spring.second = arrays.springs[2 * k + 1];
        // An array that was not given leaves the spring with the value it was constructed with.
        if (!arrays.stiffness.empty()) spring.stiffness = arrays.stiffness[k];
        if (!arrays.rest_length.empty()) spring.rest_length = arrays.rest_length[k];
    }
    return s;
}

namespace detail {

// Checks the values shared by a whole chain or lattice and fills in positions and masses.
// Stiffness and rest length are checked but not stored: the caller adds the springs itself, after
// this call.
inline System uniform_system(std::vector<Vec3> positions, double mass, double stiffness,
                             const std::optional<double>& rest_length) {
    positive("mass", mass);
    finite("stiffness", stiffness);
    if (rest_length) nonnegative("rest_length", *rest_length);
    System s;
    // Must come before the move below, after which positions no longer has a dependable size.
    s.masses.assign(positions.size(), mass);
    s.positions = std::move(positions);
    return s;
}

// Checks the whole list before pinning, so a bad index is met while the system is still untouched.
// Repeated nodes do no harm, since pin only adds.
inline void pin_nodes(System& s, const std::vector<int>& nodes) {
    for (const int node : nodes) check_node("pin_nodes", " holds index", node, s.particles());
    for (const int node : nodes) s.pin(node);
}

inline std::vector<int> lattice_shape(const std::vector<int>& shape) {
    if (shape.size() != 2 && shape.size() != 3)
        refuse("shape must be {nx, ny} or {nx, ny, nz}, got " + std::to_string(shape.size()) +
               " entries");
    for (std::size_t k = 0; k < shape.size(); ++k) at_least(item("shape", k).c_str(), shape[k], 1);
    // The product is tested after every factor, so it is at most kIntMax before the next
    // multiplication and cannot overflow long long. This bound is what lets site indices be plain
    // ints.
    long long sites = 1;
    for (const int s : shape) {
        sites *= s;
        if (sites > kIntMax) refuse("shape has more than " + std::to_string(kIntMax) + " sites");
    }
    return shape;
}

}  // namespace detail

inline System chain(const Chain& c) {
    detail::at_least("n", c.n, 0);
    detail::positive("spacing", c.spacing);
    const Vec3 d = detail::finite("direction", c.direction);
    const Vec3 origin = detail::finite("origin", c.origin);
    // The direction need not have unit length. For (0, 3, 4) the length is 5 and unit is (0, 0.6,
    // 0.8); with spacing 2, node 3 lies 6 along it, at origin + (0, 3.6, 4.8).
    const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (length == 0) detail::refuse("direction must not be the zero vector");
    const Vec3 unit{d.x / length, d.y / length, d.z / length};
    std::vector<Vec3> positions(static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
        // Worked out from the index rather than summed step by step, so rounding does not build up
        // along the chain.
        const double along = static_cast<double>(i) * c.spacing;
        positions[static_cast<std::size_t>(i)] = {origin.x + along * unit.x,
                                                  origin.y + along * unit.y,
                                                  origin.z + along * unit.z};
    }
    System s = detail::uniform_system(std::move(positions), c.mass, c.stiffness, c.rest_length);
    // Writing the bound as i + 1 < n gives n - 1 springs, and none for a chain of 0 or 1 nodes.
    for (int i = 0; i + 1 < c.n; ++i) s.springs.push_back({i, i + 1, c.stiffness, c.rest_length});
    // An empty chain has no node 0, and n - 1 would be -1. With one node, ends pins the same node
    // twice, which changes nothing.
    if (c.n > 0) {
        if (c.pin == ChainPin::first || c.pin == ChainPin::ends) s.pin(0);
        if (c.pin == ChainPin::last || c.pin == ChainPin::ends) s.pin(c.n - 1);
    }
    detail::pin_nodes(s, c.pin_nodes);
    return s;
}

inline System lattice(const Lattice& l) {
    const std::vector<int> shape = detail::lattice_shape(l.shape);
    detail::positive("spacing", l.spacing);
    const Vec3 center = detail::finite("center", l.center);
    const int dims = static_cast<int>(shape.size());
    // A 2D lattice is treated as 3D with one layer, so the loops and the index formula serve both.
    const int nx = shape[0], ny = shape[1], nz = dims == 3 ? shape[2] : 1;
    const std::size_t n = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) *
                          static_cast<std::size_t>(nz);
    // The last axis varies fastest. In shape {2, 3, 4}, site (1, 2, 3) is (1 * 3 + 2) * 4 + 3 =
    // 23, the last of 24. lattice_node must keep the same order.
    auto at = [&](int i, int j, int k) { return (i * ny + j) * nz + k; };

    // The middle index on each axis, a half when the size is even: 4 sites have middle 1.5 and lie
    // at -1.5, -0.5, 0.5 and 1.5 spacings from center.
    const double mid[3] = {(nx - 1) / 2.0, (ny - 1) / 2.0, (nz - 1) / 2.0};
    std::vector<Vec3> positions(n);
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const double z = dims == 3 ? (k - mid[2]) * l.spacing : 0.0;
                positions[static_cast<std::size_t>(at(i, j, k))] = {
                    (i - mid[0]) * l.spacing + center.x, (j - mid[1]) * l.spacing + center.y,
                    z + center.z};
            }
    System s = detail::uniform_system(std::move(positions), l.mass, l.stiffness, l.rest_length);

    // Along each axis in turn, every site that has a neighbour further on.
    const int step[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Only the current axis has its bound shortened, so each neighbouring pair is joined once,
    // from lower to higher index. Shape {2, 3} gets 3 springs along the first axis, then 4 along
    // the second.
    for (int axis = 0; axis < dims; ++axis)
        for (int i = 0; i + step[axis][0] < nx; ++i)
            for (int j = 0; j + step[axis][1] < ny; ++j)
                for (int k = 0; k + step[axis][2] < nz; ++k)
                    s.springs.push_back({at(i, j, k),
                                         at(i + step[axis][0], j + step[axis][1], k + step[axis][2]),
                                         l.stiffness, l.rest_length});

    if (l.pin != LatticePin::none) {
        auto boundary = [](int v, int size) { return v == 0 || v == size - 1; };
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j)
                for (int k = 0; k < nz; ++k) {
                    const bool bi = boundary(i, nx), bj = boundary(j, ny);
                    // In 2D, k is 0 and nz is 1, so boundary would be true everywhere and edges
                    // would pin every site.
                    const bool bk = dims == 3 ? boundary(k, nz) : false;
                    // Edges needs one axis at its end, the other choice all of them: in a 3 by 3
                    // lattice that is 8 sites against 4. In 3D, edges therefore covers whole
                    // faces.
                    const bool on = l.pin == LatticePin::edges
                                        ? (bi || bj || bk)
                                        : (bi && bj && (dims == 2 || bk));
                    if (on) s.pin(at(i, j, k));
                }
    }
    detail::pin_nodes(s, l.pin_nodes);
    return s;
}

inline int lattice_node(const std::vector<int>& shape, const std::vector<int>& site) {
    // Called for its checks alone; they keep the index below within int.
    detail::lattice_shape(shape);
    if (site.size() != shape.size())
        detail::refuse("a " + std::to_string(shape.size()) + "D lattice site needs " +
                       std::to_string(shape.size()) + " indices, got " +
                       std::to_string(site.size()));
    int index = 0;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        if (site[axis] < 0 || site[axis] >= shape[axis])
            detail::refuse("site index " + std::to_string(site[axis]) + " on axis " +
                           std::to_string(axis) + " is outside 0.." +
                           std::to_string(shape[axis] - 1));
        // Folds in one axis at a time, giving the same number as lattice's own formula: shape {2,
        // 3, 4} and site (1, 2, 3) go through 1, then 5, then 23.
        index = index * shape[axis] + site[axis];
    }
    return index;
}

}  // namespace velmara

#endif  // VELMARA_CPP_BUILDERS_HPP
