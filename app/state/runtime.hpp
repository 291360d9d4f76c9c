#pragma once

// Where asynchronous commands run, and the lock that serialises changes to projects.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/base/task_lock.hpp"
#include "core/base/worker_pool.hpp"

namespace mirrowlane::app {

// Runs tasks in plain blocking style on two fixed pools: asynchronous commands on the command
// workers, file and store work that outlives its call (saving a file, importing a map) on the
// blocking workers. Tasks beyond the workers wait in the pool's queue, so a burst of calls costs
// queue entries, not threads; a task that waits for a TaskLock, or for a job run beside it
// (Beside), frees its place for the next one.
// Stopping the runner asks every task to stop, runs what is still queued with its stop
// requested, and waits for the end of all of them.
class TaskRunner {
public:
    static constexpr std::size_t kCommandWorkers = 8;
    static constexpr std::size_t kBlockingWorkers = 4;

    TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    ~TaskRunner();

    // An asynchronous command's task.
    void spawn(std::function<void(std::stop_token)> task);
    // Runs `task` once every task given here before it has ended, still off the calling
    // thread: for work whose order matters but which must not hold up its caller.
    void spawn_in_order(std::function<void(std::stop_token)> task);
    // File or store work on the bounded blocking pool.
    void spawn_blocking(std::function<void(std::stop_token)> task);

    // Threads running now: at most kCommandWorkers + kBlockingWorkers besides those waiting
    // for a TaskLock or a job beside them.
    std::size_t threads() const;

private:
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::deque<std::function<void(std::stop_token)>> ordered_;
    bool ordered_running_ = false;
    // Declared last: their ends run the queued tasks, which use the stop source.
    std::unique_ptr<WorkerPool> commands_;
    std::unique_ptr<WorkerPool> blocking_;
};

// The lock that serialises changes to projects and settings; its waiters free their worker.
using OperationLock = TaskLock;

}  // namespace mirrowlane::app
