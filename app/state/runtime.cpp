#include "app/state/runtime.hpp"

namespace mirrowlane::app {

TaskRunner::TaskRunner()
    // Stopping runs what is still queued, its stop requested.
    : commands_(std::make_unique<WorkerPool>(kCommandWorkers, WorkerPool::AtEnd::finish_queued)),
      blocking_(std::make_unique<WorkerPool>(kBlockingWorkers, WorkerPool::AtEnd::finish_queued)) {}

TaskRunner::~TaskRunner() {
    stop_.request_stop();
    // Command tasks may hand work to the blocking pool, never the other way round.
    commands_.reset();
    blocking_.reset();
}

void TaskRunner::spawn(std::function<void(std::stop_token)> task) {
    commands_->post([task = std::move(task), token = stop_.get_token()] { task(token); });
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

void TaskRunner::spawn_blocking(std::function<void(std::stop_token)> task) {
    blocking_->post([task = std::move(task), token = stop_.get_token()] { task(token); });
}

std::size_t TaskRunner::threads() const { return commands_->threads() + blocking_->threads(); }

}  // namespace mirrowlane::app
