#pragma once

// The threads the headless bridge hands its calls to: started when a job finds none idle, up to
// a ceiling (later jobs queue), and retired after sitting idle, so a burst leaves no crowd behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace mirrowlane::platform {

class WorkerPool {
public:
    WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retirement);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Runs `job` on a pool thread; dropped once the pool is shut down.
    void run(std::function<void()> job);
    // Drops the queued jobs and waits for the running ones. Idempotent.
    void shutdown();
    // The threads alive now, busy or idle.
    std::size_t threads() const;

private:
    void work();
    void join_retired();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_retirement_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    // Threads that have left their loop and wait to be joined.
    std::vector<std::thread::id> retired_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace mirrowlane::platform
