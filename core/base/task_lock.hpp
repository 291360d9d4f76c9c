#pragma once

// The lock that tasks hold across long waits (network calls, credential-store calls, a whole
// project change).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mirrowlane {

// A fair lock with one permit: waiters take it in the order they asked. A caller may wait
// without a thread: `lock_then` queues a continuation that is called once the permit is its
// own. A thread that blocks in `lock` instead waits inside a WorkerPool::Waiting scope, so a
// pool's other jobs are not held up behind it. The thread that holds the permit may take it
// again (each `lock` matched by an `unlock`). Works with std::lock_guard.
class TaskLock {
public:
    void lock();
    void unlock();
    // Calls `granted` with the permit taken: at once on this thread when it is free, else from
    // the `unlock` that hands it over. `granted` must not block; it hands the work on, and the
    // thread that does the work calls `adopt` first and `unlock` at its end.
    void lock_then(std::function<void()> granted);
    // Makes the calling thread the holder of a permit granted through `lock_then`.
    void adopt();

private:
    struct Waiter {
        std::function<void()> granted;  // a parked caller
        bool* turn = nullptr;           // or a blocked thread's flag
    };

    std::mutex mutex_;
    std::condition_variable turn_;
    bool held_ = false;
    std::thread::id owner_;
    std::size_t depth_ = 0;
    std::deque<Waiter> waiters_;
};

}  // namespace mirrowlane
