#pragma once

// The main thread's loop: synchronous commands and everything the window owns run here, one
// closure at a time, in the order they were posted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace mirrowlane::platform {

class MainLoop {
public:
    // Safe from any thread.
    void post(std::function<void()> work);
    // Runs posted work on the calling thread until `quit`.
    void run();
    // Safe from any thread; work already posted is dropped.
    void quit();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool quitting_ = false;
};

}  // namespace mirrowlane::platform
