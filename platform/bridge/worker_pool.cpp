/*
 * Runs jobs on threads that are started on demand and leave after idling. run queues a job and may
 * add a thread, and work is the loop each thread stays in. The mutex guards the queue, the thread
 * list and the counters.
 */
#include "platform/bridge/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace mirrowlane::platform {

// With a ceiling of 0 no job would ever run, so it is at least 1.
WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retirement)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_retirement_(idle_retirement) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        join_retired();
        jobs_.push_back(std::move(job));
        // Counts waiting jobs against idle threads: two queued with one idle calls for another
        // thread.
        if (jobs_.size() > idle_ && threads_.size() - retired_.size() < max_threads_)
            threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
}

void WorkerPool::shutdown() {
    std::list<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        threads.swap(threads_);
        retired_.clear();
    }
    ready_.notify_all();
    // Joined without the lock, which the workers need in order to see stopping_.
    for (auto& thread : threads) thread.join();
    // A dropped job may hold what answers a call; it goes here, outside the lock.
    dropped.clear();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - retired_.size();
}

// The caller must hold the mutex.
void WorkerPool::join_retired() {
    for (auto id : retired_) {
        auto it =
            std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        // It has left its loop; joining waits only for it to return.
        it->join();
        threads_.erase(it);
    }
    retired_.clear();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = ready_.wait_for(lock, idle_retirement_, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        if (!woken) {
            retired_.push_back(std::this_thread::get_id());
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroys what the job captured before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace mirrowlane::platform
