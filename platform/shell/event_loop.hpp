#pragma once

// The main thread's loop as start-up sees it: the headless loop and the window's GTK loop both
// run posted work on the main thread, one closure at a time, in the order it was posted.

#include <functional>

namespace mirrowlane::platform {

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Safe from any thread, also before `run`; the work runs later, never inside this call.
    virtual void post(std::function<void()> work) = 0;
    // Runs posted work (and, for the window, everything else the main thread owns) until `quit`.
    virtual void run() = 0;
    // The same, until `done` holds (read on this thread between turns: whoever makes it true
    // posts something after, to wake the loop) or until `quit`.
    virtual void run_until(const std::function<bool()>& done) = 0;
    // Safe from any thread, also before `run` (which then returns at once).
    virtual void quit() = 0;
};

}  // namespace mirrowlane::platform
