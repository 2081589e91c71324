// How the engine obtains and releases its working arrays and scratch.
//
// This header is the one place where the two deliverables differ: the
// default build keeps every block in a std::vector, the plain build in a bare
// malloc'd pointer. Engine code only ever calls obtain() and release(), and
// calls release() explicitly on every path, so the plain build never leaks
// and the vector build never lets an exception escape.
#pragma once

#include <cstddef>

#if VELMARA_PLAIN_STORAGE
#include <cstdlib>
#else
#include <memory>
#include <new>
#include <vector>
#endif

namespace velmara {

#if VELMARA_PLAIN_STORAGE

struct DoubleBlock {
    double* data = nullptr;
};

// Returns false when the block cannot be obtained. An empty block is no
// failure (malloc(0) may legitimately return null).
inline bool obtain(DoubleBlock& block, std::size_t count) {
    if (count == 0) {
        block.data = nullptr;
        return true;
    }
    if (count > static_cast<std::size_t>(-1) / sizeof(double)) return false;
    block.data = static_cast<double*>(std::malloc(count * sizeof(double)));
    return block.data != nullptr;
}

inline void release(DoubleBlock& block) {
    std::free(block.data);
    block.data = nullptr;
}

#else

// Every element is written before it is read, so the vector need not
// zero-fill: value-initialisation would cost a pass over each step's scratch.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }
};

struct DoubleBlock {
    std::vector<double, UninitializedAllocator<double>> storage;
    double* data = nullptr;
};

inline bool obtain(DoubleBlock& block, std::size_t count) {
    try {
        block.storage.resize(count);
    } catch (...) {  // std::bad_alloc or std::length_error
        block.data = nullptr;
        return false;
    }
    block.data = block.storage.data();
    return true;
}

inline void release(DoubleBlock& block) {
    decltype(block.storage)().swap(block.storage);
    block.data = nullptr;
}

#endif

}  // namespace velmara
