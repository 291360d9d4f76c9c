#pragma once

// The headless main loop: synchronous commands run here, one closure at a time, in the order
// they were posted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/shell/event_loop.hpp"

namespace mirrowlane::platform {

class MainLoop final : public EventLoop {
public:
    void post(std::function<void()> work) override;
    // Runs posted work on the calling thread until `quit`.
    void run() override;
    void run_until(const std::function<bool()>& done) override;
    // Work already posted is dropped.
    void quit() override;

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool quitting_ = false;
};

}  // namespace mirrowlane::platform
