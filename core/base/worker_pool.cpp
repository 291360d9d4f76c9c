#include "core/base/worker_pool.hpp"

#include <algorithm>
#include <utility>

#include "core/base/error.hpp"

namespace mirrowlane {

namespace {

// The pool whose job the calling thread runs, if any.
thread_local WorkerPool* current_pool = nullptr;

void join_all(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

WorkerPool::Waiting::Waiting() : pool_(current_pool) {
    if (!pool_) return;
    std::lock_guard lock(pool_->mutex_);
    ++pool_->waiting_;
    pool_->start_if_needed();
}

WorkerPool::Waiting::~Waiting() {
    if (!pool_) return;
    std::lock_guard lock(pool_->mutex_);
    --pool_->waiting_;
    // An idle thread beyond the workers now leaves.
    if (pool_->surplus() && pool_->idle_ > 0) pool_->work_.notify_all();
}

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
    join_all(threads);
    std::lock_guard lock(mutex_);
    join_all(retired_);
}

void WorkerPool::post(std::function<void()> job) {
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        // A job posted from the last running job while the pool ends still runs: that thread
        // looks at the queue again before it leaves.
        start_if_needed();
        retired.swap(retired_);
    }
    // They have left their loop and give up the mutex for good.
    join_all(retired);
}

void WorkerPool::start_if_needed() {
    // An idle thread counts as taken once a queued job is meant for it: two jobs posted before
    // the one idle thread woke would otherwise share it, the second waiting behind the first.
    if (queue_.size() > idle_ && threads_.size() < workers_ + waiting_ && !stopping_)
        threads_.emplace_back([this] { serve(); });
    else if (!queue_.empty()) work_.notify_one();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::serve() {
    current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_.wait(lock, [&] { return stopping_ || !queue_.empty() || surplus(); });
        --idle_;
        // A thread started for a wait that has ended leaves before taking another job; the end
        // of the pool joins every thread itself, so none leaves on its own then.
        if (!stopping_ && surplus()) {
            auto self = std::ranges::find(threads_, std::this_thread::get_id(), &std::thread::get_id);
            retired_.push_back(std::move(*self));
            threads_.erase(self);
            // A post may have woken this thread rather than one that stays.
            if (!queue_.empty()) work_.notify_one();
            return;
        }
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
