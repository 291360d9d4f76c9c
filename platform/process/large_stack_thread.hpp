#pragma once

// A thread with a generous stack, whatever the stack limit gives threads.

#include <cstddef>
#include <functional>
#include <memory>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

class LargeStackThread {
public:
    static constexpr std::size_t kStackBytes = 8 * 1024 * 1024;

    // Runs `body` on a new thread; fails, with the system's message, when none can be made.
    static Result<LargeStackThread> start(std::function<void()> body);
    LargeStackThread(LargeStackThread&&) noexcept;
    LargeStackThread& operator=(LargeStackThread&&) = delete;
    // Joins the thread when the owner has not.
    ~LargeStackThread();

    void join();

private:
    struct Running;
    explicit LargeStackThread(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

}  // namespace mirrowlane::platform
