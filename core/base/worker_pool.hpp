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
//
// A job that waits for a lock marks the wait with a `Waiting` scope: its thread then no longer
// counts against `workers`, so the pool may start one more thread for the queued jobs, and
// waiters never hold up the jobs behind them. Once such waits end, the threads beyond `workers`
// leave as they finish their jobs.
class WorkerPool {
public:
    // While alive on a thread of a pool, that thread counts as waiting, not working; on any
    // other thread it does nothing.
    class Waiting {
    public:
        Waiting();
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        WorkerPool* pool_;
    };

    explicit WorkerPool(std::size_t workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Queues the job; it must not throw. A job may queue further jobs, also while the pool ends.
    void post(std::function<void()> job);

    // The threads running now: `workers` at most, beyond those in a `Waiting` scope and those
    // about to leave after one ended.
    std::size_t threads() const;

private:
    void serve();
    // Under the mutex: starts a thread when a queued job finds no thread for it and there is room.
    void start_if_needed();
    bool surplus() const { return threads_.size() > workers_ + waiting_; }

    const std::size_t workers_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    // Threads that have left, to be joined by the next post or by the end.
    std::vector<std::thread> retired_;
};

}  // namespace mirrowlane
