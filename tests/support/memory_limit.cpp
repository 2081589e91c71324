#include "memory_limit.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Let malloc report an exhausted address space as null, as it does without
// the sanitizer, instead of aborting the child.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace velmara_test {

namespace {

std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// Big blocks are mapped on their own and unmapped when freed in the parent
// too. Otherwise glibc raises its mmap threshold as big blocks come and go,
// the heap keeps their space as free chunks, and a child inherits room where
// an allocation meant to fail fits without growing the address space.
[[maybe_unused]] const int kFixedMmapThreshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024);

// Only the soft limit: the hard one stays, so that the child can lift the
// soft limit again for the leak check after the run.
void limit_growth(std::size_t allowance) {
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    rl.rlim_cur = std::min(static_cast<rlim_t>(mapped_bytes() + allowance), rl.rlim_max);
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
}

// _exit skips LeakSanitizer's check at exit, so the child runs it itself,
// with its address space open again: a failure path that leaks then fails
// the test (exit status 4).
void check_leaks() {
#if defined(__SANITIZE_ADDRESS__)
    rlimit rl{};
    getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_AS, &rl);
    if (__lsan_do_recoverable_leak_check() != 0) _exit(4);
#endif
}

struct SharedLog {
    int count;
    int calls[2048][2];
};

// Child-side state for the progress callback (one run per child).
SharedLog* g_log = nullptr;
int g_at_step = -1;
std::size_t g_later_allowance = 0;

void child_progress(int step, int total) {
    if (g_log->count < 2048) {
        g_log->calls[g_log->count][0] = step;
        g_log->calls[g_log->count][1] = total;
        ++g_log->count;
    }
    if (step == g_at_step) limit_growth(g_later_allowance);
}

void* shared_map(std::size_t bytes) {
    void* p = mmap(nullptr, std::max<std::size_t>(bytes, 1), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return p;
}

}  // namespace

bool memory_limits_testable(const Library& lib) {
#if defined(__SANITIZE_ADDRESS__)
    return lib.name == "velmara_plain";
#else
    (void)lib;
    return true;
#endif
}

Outcome run_under_memory_limit(const Library& lib, const Problem& p, const MemoryLimit& limit) {
    Outcome o;
    o.n = p.n;
    o.capacity = p.capacity();
    o.room = std::max(o.capacity, 0) + 2;
    const std::size_t elements = static_cast<std::size_t>(o.room) * std::max(p.n, 0);

    double* shared_out[6];
    for (auto& a : shared_out) {
        a = static_cast<double*>(shared_map(elements * sizeof(double)));
        std::fill(a, a + elements, sentinel());
    }
    auto* log = static_cast<SharedLog*>(shared_map(sizeof(SharedLog)));
    auto* status = static_cast<int*>(shared_map(sizeof(int)));
    log->count = 0;
    *status = 12345;

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        g_log = log;
        g_at_step = limit.at_step;
        g_later_allowance = limit.later_allowance;
        // Every block above 128 KiB gets its own mapping and is unmapped when
        // freed, so a released scratch block cannot be reused from the heap
        // after the limit drops.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        limit_growth(limit.allowance);
        *status = invoke(lib, p, o.capacity, shared_out, child_progress);
        check_leaks();
        _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        << "the child running " << lib.name << " did not finish cleanly (wait status "
        << wstatus << (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 4 ? ": it leaked" : "")
        << ")";

    o.status = *status;
    for (int k = 0; k < 6; ++k) {
        o.out[k].assign(shared_out[k], shared_out[k] + elements);
        munmap(shared_out[k], std::max<std::size_t>(elements * sizeof(double), 1));
    }
    for (int c = 0; c < log->count; ++c) o.progress_calls.emplace_back(log->calls[c][0], log->calls[c][1]);
    munmap(log, sizeof(SharedLog));
    munmap(status, sizeof(int));
    return o;
}

}  // namespace velmara_test
