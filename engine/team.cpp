#include "team.h"

#if VELMARA_THREAD_SEAM
#include "thread_seam.h"
#endif

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMARA_PAUSE() _mm_pause()
#else
#define VELMARA_PAUSE() ((void)0)
#endif

namespace velmara {

namespace {

// Spins before the first yield: a few microseconds, about one phase's skew
// between threads on a quiet machine.
constexpr int kSpins = 4000;

// Particles per thread below which a further thread costs more in barriers
// than it saves (measured with bench/run_call_bench: docs/performance.md).
constexpr int kParticlesPerThread = 8192;

// Yields before a waiting thread sleeps in the kernel: on a machine with
// more runnable threads than CPUs, a sleeping thread leaves its CPU to the
// thread it waits for.
constexpr int kYields = 64;

// Waits until `value` differs from `old`: spins, yields, then sleeps.
template <class T>
void wait_while(const std::atomic<T>& value, T old) {
    for (int k = 0; k < kSpins; ++k) {
        if (value.load(std::memory_order_acquire) != old) return;
        VELMARA_PAUSE();
    }
    for (int k = 0; k < kYields; ++k) {
        if (value.load(std::memory_order_acquire) != old) return;
        std::this_thread::yield();
    }
    while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
}

#if VELMARA_THREAD_SEAM
std::atomic<int> fail_thread_at{0};
std::atomic<int> threads_started{0};
bool seam_refuses_thread() {
    return threads_started.fetch_add(1, std::memory_order_relaxed) + 1 ==
           fail_thread_at.load(std::memory_order_relaxed);
}
#else
constexpr bool seam_refuses_thread() { return false; }
#endif

}  // namespace

#if VELMARA_THREAD_SEAM
void arm_thread_failure(int k) {
    threads_started.store(0, std::memory_order_relaxed);
    fail_thread_at.store(k, std::memory_order_relaxed);
}
#endif

bool Team::start(Entry entry, void* body) {
    if (count_ <= 1) return true;
    threads_ = static_cast<std::thread*>(
        ::operator new(sizeof(std::thread) * static_cast<std::size_t>(count_ - 1), std::nothrow));
    if (!threads_) return false;
    gate_.store(0, std::memory_order_relaxed);
    try {
        for (int t = 1; t < count_; ++t) {
            if (seam_refuses_thread())
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ::new (static_cast<void*>(threads_ + started_)) std::thread([this, entry, body, t] {
                wait_while(gate_, 0);
                if (gate_.load(std::memory_order_acquire) == 1) entry(body, t);
            });
            ++started_;
        }
    } catch (...) {  // std::system_error: no exception leaves the call
        gate_.store(2, std::memory_order_release);
        gate_.notify_all();
        join();
        return false;
    }
    gate_.store(1, std::memory_order_release);
    gate_.notify_all();
    return true;
}

void Team::join() {
    for (int k = 0; k < started_; ++k) {
        if (threads_[k].joinable()) threads_[k].join();
        threads_[k].~thread();
    }
    started_ = 0;
    ::operator delete(threads_, std::nothrow);
    threads_ = nullptr;
}

void Team::wait_past(unsigned generation) { wait_while(generation_, generation); }

void Team::barrier() {
    if (count_ == 1) return;
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
        arrived_.store(0, std::memory_order_relaxed);
        generation_.store(generation + 1, std::memory_order_release);
        generation_.notify_all();
        return;
    }
    wait_past(generation);
}

void Team::arrive_and_wait() {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    arrived_.fetch_add(1, std::memory_order_acq_rel);
    arrived_.notify_all();  // thread 0 may sleep in wait_for_others
    wait_past(generation);
}

void Team::wait_for_others() {
    for (int seen = arrived_.load(std::memory_order_acquire); seen != count_ - 1;
         seen = arrived_.load(std::memory_order_acquire))
        wait_while(arrived_, seen);
}

void Team::release() {
    arrived_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();
}

int automatic_threads(int n) {
    cpu_set_t set;
    int cpus = 1;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
    // Tasks running now besides this one, from the kernel's count.
    int busy = 0;
    if (std::FILE* stat = std::fopen("/proc/stat", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, stat))
            if (std::strncmp(line, "procs_running ", 14) == 0) {
                busy = std::atoi(line + 14) - 1;
                break;
            }
        std::fclose(stat);
    }
    int free_cpus = cpus - (busy > 0 ? busy : 0);
    if (free_cpus < 1) free_cpus = 1;
    const int by_size = n / kParticlesPerThread;
    const int threads = by_size < free_cpus ? by_size : free_cpus;
    return threads < 1 ? 1 : threads;
}

}  // namespace velmara
