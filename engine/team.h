// The threads of one call: started once, they live for the whole call and
// meet at a barrier that spins a while, yields, then sleeps, so that a step's
// phases cost microseconds to join on a quiet machine and give way to other
// processes on a busy one. Thread 0 is the caller's own thread; it runs the
// serial parts (callbacks, drivers) while the others wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace velmara {

class Team {
public:
    explicit Team(int count) : count_(count) {}
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team() { join(); }

    int size() const { return count_; }

    // Starts threads 1 .. size() - 1, each running body(t), and runs body(0)
    // on the calling thread; returns when every thread has returned. False,
    // having run no body at all, when a thread could not be started.
    template <class Body>
    bool run(Body& body) {
        if (!start(&invoke<Body>, &body)) return false;
        body(0);
        join();
        return true;
    }

    // Every thread waits here until all have arrived.
    void barrier();

    // Thread 0 waits for the others to arrive, runs f alone, then lets them
    // go on; the others wait as at a barrier.
    template <class F>
    void serial(int t, F&& f) {
        if (count_ == 1) {
            f();
            return;
        }
        if (t != 0) {
            arrive_and_wait();
            return;
        }
        wait_for_others();
        f();
        release();
    }

private:
    using Entry = void (*)(void* body, int t);
    template <class Body>
    static void invoke(void* body, int t) {
        (*static_cast<Body*>(body))(t);
    }

    bool start(Entry entry, void* body);
    void join();
    void arrive_and_wait();
    void wait_for_others();
    void release();
    void wait_past(unsigned generation);

    int count_;
    alignas(64) std::atomic<int> arrived_{0};
    alignas(64) std::atomic<unsigned> generation_{0};
    // 0 while threads start, 1 go, 2 abandon (a thread failed to start).
    alignas(64) std::atomic<int> gate_{0};
    std::thread* threads_ = nullptr;
    int started_ = 0;
};

// The thread count of `threads` = 0: one thread per kParticlesPerThread
// particles, at most the CPUs this process may run on less those busy with
// other runnable tasks (so that many processes each running one call do not
// oversubscribe the machine), at least one.
int automatic_threads(int n);

}  // namespace velmara
