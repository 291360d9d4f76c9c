#pragma once

// A fixed set of threads that run queued jobs in the order they were queued.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirrowlane {

// Jobs wait in a queue for one of at most `workers` threads. A thread starts only when a job
// finds every running thread busy, so an idle pool costs nothing; started threads stay until
// the pool ends. The end runs every job still queued, then joins the threads.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Queues the job; it must not throw. A job may queue further jobs, also while the pool ends.
    void post(std::function<void()> job);

    // The threads started so far: never more than `workers`.
    std::size_t threads() const;

private:
    void serve();

    const std::size_t workers_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace mirrowlane
