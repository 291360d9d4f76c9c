#include "core/base/worker_pool.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "core/base/error.hpp"

namespace mirrowlane {

namespace {

// The pool whose job the calling thread runs, if any.
thread_local WorkerPool* current_pool = nullptr;

void join_all(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) thread.join();
}

// Jobs beside a caller mostly wait (for a peer, a handshake, a transaction's end): enough threads
// that they seldom queue behind each other; idle ones leave after a while.
constexpr std::size_t kSideWorkers = 32;
constexpr std::chrono::milliseconds kSideIdleLimit{10'000};

std::atomic<WorkerPool*> shared_side_pool{nullptr};
// The parent's pool as a forked child found it: its mutex may have been copied mid-use and its
// threads were not, so the child leaves it untouched (and reachable) and starts its own.
std::atomic<WorkerPool*> parents_side_pool{nullptr};
[[maybe_unused]] const int side_pool_fork_watch =
    pthread_atfork(nullptr, nullptr, [] { parents_side_pool.store(shared_side_pool.exchange(nullptr)); });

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

WorkerPool::WorkerPool(std::size_t workers, AtEnd at_end, std::chrono::milliseconds idle_limit)
    : workers_(workers), at_end_(at_end), idle_limit_(idle_limit) {
    if (workers_ == 0) invariant_failed("worker pool: no workers");
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
        threads_.clear();
        if (at_end_ == AtEnd::drop_queued) dropped.swap(queue_);
    }
    work_.notify_all();
    join_all(threads);
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
        ended_ = true;
    }
    join_all(retired);
    // A dropped job may hold what answers a caller; it goes here, outside the lock.
    dropped.clear();
}

void WorkerPool::post(std::function<void()> job) {
    std::vector<std::thread> retired;
    {
        std::unique_lock lock(mutex_);
        if (stopping_ && at_end_ == AtEnd::drop_queued) {
            lock.unlock();
            job = nullptr;
            return;
        }
        // No thread is left to run it: the caller does.
        if (ended_) {
            lock.unlock();
            job();
            return;
        }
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

void WorkerPool::retire_self() {
    auto self = std::ranges::find(threads_, std::this_thread::get_id(), &std::thread::get_id);
    retired_.push_back(std::move(*self));
    threads_.erase(self);
}

void WorkerPool::serve() {
    current_pool = this;
    const bool drops = at_end_ == AtEnd::drop_queued;
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        auto ready = [&] { return stopping_ || !queue_.empty() || surplus(); };
        bool woken = true;
        if (idle_limit_ == kNoIdleLimit) work_.wait(lock, ready);
        else woken = work_.wait_for(lock, idle_limit_, ready);
        --idle_;
        // The end of the pool joins every thread itself, so none leaves on its own then.
        if (stopping_) {
            if (drops || queue_.empty()) return;
        } else if (!woken || surplus()) {
            // Idle too long, or started for a wait that has ended: it leaves before taking
            // another job.
            retire_self();
            // A post may have woken this thread rather than one that stays.
            if (!queue_.empty()) work_.notify_one();
            return;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

WorkerPool& side_pool() {
    WorkerPool* pool = shared_side_pool.load(std::memory_order_acquire);
    if (pool) return *pool;
    // The pool's threads are joined at exit, threads that left after a while idle as well. That
    // runs before OpenSSL's own exit handler, set up first, frees the keys of its per-thread
    // state, which the threads' hashing may hold.
    static const bool joined_at_exit = [] {
        OPENSSL_init_crypto(0, nullptr);
        return std::atexit([] {
                   if (WorkerPool* ending = shared_side_pool.load(std::memory_order_acquire)) ending->shutdown();
               }) == 0;
    }();
    (void)joined_at_exit;
    auto made = std::make_unique<WorkerPool>(kSideWorkers, WorkerPool::AtEnd::finish_queued, kSideIdleLimit);
    // Kept for the process's life: only its threads end at exit.
    if (shared_side_pool.compare_exchange_strong(pool, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *pool;
}

}  // namespace mirrowlane
