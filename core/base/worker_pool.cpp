#include "core/base/worker_pool.hpp"

#include <utility>

#include "core/base/error.hpp"

namespace mirrowlane {

WorkerPool::WorkerPool(std::size_t workers) : workers_(workers) {
    if (workers_ == 0) invariant_failed("worker pool: no workers");
}

WorkerPool::~WorkerPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
    }
    work_.notify_all();
    for (std::thread& thread : threads) thread.join();
}

void WorkerPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // A job posted from the last running job while the pool ends still runs: that thread
    // looks at the queue again before it leaves.
    // An idle thread counts as taken once a queued job is meant for it: two jobs posted before
    // the one idle thread woke would otherwise share it, the second waiting behind the first.
    if (queue_.size() > idle_ && threads_.size() < workers_ && !stopping_) threads_.emplace_back([this] { serve(); });
    else work_.notify_one();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace mirrowlane
