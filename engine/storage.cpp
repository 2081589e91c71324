#include "storage.h"

#if VELMARA_PLAIN_STORAGE
#include <cstdlib>
#else
#include <memory>
#include <new>
#include <vector>
#endif

#if VELMARA_STORAGE_SEAM
#include "storage_seam.h"

#include <atomic>
#endif

namespace velmara {

namespace {

#if VELMARA_STORAGE_SEAM

std::atomic<long> fail_at{0};
std::atomic<long> obtained{0};
std::atomic<long> held{0};
StorageObserver observer = nullptr;
void* observer_context = nullptr;

// True when the block about to be allocated is the one to fail.
bool seam_refuses(std::size_t count) {
    const long block = obtained.fetch_add(1, std::memory_order_relaxed) + 1;
    if (observer) observer(block, count, observer_context);
    return block == fail_at.load(std::memory_order_relaxed);
}

void seam_obtained() { held.fetch_add(1, std::memory_order_relaxed); }
void seam_released() { held.fetch_sub(1, std::memory_order_relaxed); }

#else

constexpr bool seam_refuses(std::size_t) { return false; }
inline void seam_obtained() {}
inline void seam_released() {}

#endif

}  // namespace

#if VELMARA_STORAGE_SEAM

void arm_storage_failure(long k) {
    obtained.store(0, std::memory_order_relaxed);
    fail_at.store(k, std::memory_order_relaxed);
}

long storage_blocks_obtained() { return obtained.load(std::memory_order_relaxed); }
long storage_blocks_held() { return held.load(std::memory_order_relaxed); }

void observe_storage(StorageObserver f, void* context) {
    observer = f;
    observer_context = context;
}

#endif

#if VELMARA_PLAIN_STORAGE

bool obtain(DoubleBlock& block, std::size_t count) {
    block.data = nullptr;
    if (count == 0) return true;  // malloc(0) may legitimately return null
    if (count > static_cast<std::size_t>(-1) / sizeof(double)) return false;
    if (seam_refuses(count)) return false;
    block.data = static_cast<double*>(std::malloc(count * sizeof(double)));
    if (!block.data) return false;
    seam_obtained();
    return true;
}

void release(DoubleBlock& block) {
    if (block.data) seam_released();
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
    // A refused block fails where a real one would: in the allocation.
    T* allocate(std::size_t count) {
        if (seam_refuses(count)) throw std::bad_alloc();
        return std::allocator<T>::allocate(count);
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
    if (block.data) seam_obtained();
    return true;
}

void release(DoubleBlock& block) {
    if (block.data) seam_released();
    vector_of(block).~Vector();
    block.data = nullptr;
}

#endif

}  // namespace velmara
