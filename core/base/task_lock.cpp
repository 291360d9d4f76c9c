/*
 * Passes one permit along a single first-in, first-out queue that mixes blocked threads with
 * parked continuations. `held_` stays true during a handover, so a newcomer cannot overtake the
 * queue. `mutex_` guards the bookkeeping only and is released before a continuation runs.
 */
#include "core/base/task_lock.hpp"

#include <utility>

#include "core/base/error.hpp"
#include "core/base/worker_pool.hpp"

namespace mirrowlane {

void TaskLock::lock() {
    bool turn = false;
    {
        std::lock_guard lock(mutex_);
        if (held_ && owner_ == std::this_thread::get_id()) {
            // Counts only the extra takes: after two locks it is 1, so the first unlock lowers it
            // and the second gives the permit up.
            ++depth_;
            return;
        }
        if (!held_) {
            held_ = true;
            owner_ = std::this_thread::get_id();
            return;
        }
        waiters_.push_back({nullptr, &turn});
    }
    WorkerPool::Waiting waiting;
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return turn; });
    owner_ = std::this_thread::get_id();
}

void TaskLock::lock_then(std::function<void()> granted) {
    {
        std::lock_guard lock(mutex_);
        if (held_) {
            waiters_.push_back({std::move(granted), nullptr});
            return;
        }
        held_ = true;
        // An empty owner marks a permit granted but not yet adopted, which `adopt` checks for.
        owner_ = {};
    }
    granted();
}

void TaskLock::adopt() {
    std::lock_guard lock(mutex_);
    if (!held_ || owner_ != std::thread::id()) invariant_failed("task lock: adopting a permit not handed over");
    owner_ = std::this_thread::get_id();
}

void TaskLock::unlock() {
    std::function<void()> granted;
    {
        std::lock_guard lock(mutex_);
        if (depth_ > 0) {
            --depth_;
            return;
        }
        owner_ = {};
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // The permit passes to the first waiter without becoming free.
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        if (next.turn) {
            *next.turn = true;
            // Blocked threads share one condition variable, so waking just one could pick a thread
            // whose flag is still false.
            turn_.notify_all();
            return;
        }
        granted = std::move(next.granted);
    }
    granted();
}

}  // namespace mirrowlane
