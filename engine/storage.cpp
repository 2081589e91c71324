#include "storage.h"

#if VELMARA_PLAIN_STORAGE
#include <cstdlib>
#else
#include <memory>
#include <new>
#include <vector>
#endif

namespace velmara {

#if VELMARA_PLAIN_STORAGE

bool obtain(DoubleBlock& block, std::size_t count) {
    block.data = nullptr;
    if (count == 0) return true;  // malloc(0) may legitimately return null
    if (count > static_cast<std::size_t>(-1) / sizeof(double)) return false;
    block.data = static_cast<double*>(std::malloc(count * sizeof(double)));
    return block.data != nullptr;
}

void release(DoubleBlock& block) {
    std::free(block.data);
    block.data = nullptr;
}

#else

namespace {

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
};

using Vector = std::vector<double, UninitializedAllocator<double>>;
static_assert(sizeof(Vector) <= sizeof(DoubleBlock::owner));

Vector& vector_of(DoubleBlock& block) { return *std::launder(reinterpret_cast<Vector*>(block.owner)); }

}  // namespace

bool obtain(DoubleBlock& block, std::size_t count) {
    Vector* v = ::new (static_cast<void*>(block.owner)) Vector();
    try {
        v->resize(count);
    } catch (...) {  // std::bad_alloc or std::length_error: no exception leaves the engine
        v->~Vector();
        block.data = nullptr;
        return false;
    }
    block.data = v->data();
    return true;
}

void release(DoubleBlock& block) {
    vector_of(block).~Vector();
    block.data = nullptr;
}

#endif

}  // namespace velmara
