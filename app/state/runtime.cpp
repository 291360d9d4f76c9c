#include "app/state/runtime.hpp"

namespace mirrowlane::app {

TaskRunner::~TaskRunner() {
    stop_.request_stop();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
}

void TaskRunner::spawn(std::function<void(std::stop_token)> task) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    std::thread([this, task = std::move(task), token = stop_.get_token()]() mutable {
        task(token);
        // What the task holds goes before its end is counted: the runner's owner may destroy
        // the state those captures point into as soon as the count reaches zero.
        task = nullptr;
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }).detach();
}

void TaskRunner::spawn_in_order(std::function<void(std::stop_token)> task) {
    {
        std::lock_guard lock(mutex_);
        ordered_.push_back(std::move(task));
        if (ordered_running_) return;
        ordered_running_ = true;
    }
    // One task drains the queue; the next call starts another once it has found it empty.
    spawn([this](std::stop_token stop) {
        for (;;) {
            std::function<void(std::stop_token)> next;
            {
                std::lock_guard lock(mutex_);
                if (ordered_.empty()) {
                    ordered_running_ = false;
                    return;
                }
                next = std::move(ordered_.front());
                ordered_.pop_front();
            }
            next(stop);
        }
    });
}

int TaskRunner::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void OperationLock::lock() {
    std::unique_lock lock(mutex_);
    auto ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void OperationLock::unlock() {
    std::lock_guard lock(mutex_);
    ++serving_;
    turn_.notify_all();
}

}  // namespace mirrowlane::app
