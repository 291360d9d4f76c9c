#include "platform/shell/main_loop.hpp"

namespace mirrowlane::platform {

// Both notify under the lock: once `run` has seen the change it may return and the loop be
// destroyed, so the notifying thread must be done with the condition variable by then.
void MainLoop::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (quitting_) return;
    queue_.push_back(std::move(work));
    ready_.notify_one();
}

void MainLoop::run() {
    run_until([] { return false; });
}

void MainLoop::run_until(const std::function<bool()>& done) {
    while (!done()) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
            if (quitting_) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void MainLoop::quit() {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    queue_.clear();
    ready_.notify_all();
}

}  // namespace mirrowlane::platform
