#pragma once

// Where asynchronous commands run, and the lock that serialises changes to projects.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mirrowlane::app {

// Runs tasks in plain blocking style, each on a thread of its own, started detached: nobody
// waits for a task's end. Stopping the runner asks every running task to stop.
class TaskRunner {
public:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    // Requests a stop and waits for the running tasks to end.
    ~TaskRunner();

    void spawn(std::function<void(std::stop_token)> task);
    // Runs `task` once every task given here before it has ended, still off the calling
    // thread: for work whose order matters but which must not hold up its caller.
    void spawn_in_order(std::function<void(std::stop_token)> task);

    // How many tasks are running now.
    int running() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::stop_source stop_;
    int running_ = 0;
    std::deque<std::function<void(std::stop_token)>> ordered_;
    bool ordered_running_ = false;
};

// A fair lock with one permit: waiters take it in the order they asked.
class OperationLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace mirrowlane::app
