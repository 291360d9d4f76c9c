#pragma once

// Ending the main loop on SIGINT, SIGTERM and SIGHUP, so that the main thread can still clean up.

#include <memory>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"
#include "platform/shell/event_loop.hpp"

namespace mirrowlane::platform {

// The signals end the loop from a thread of their own. The toolkit's libraries start threads
// before the loop runs, so a mask cannot keep the signals from them: a handler on whichever
// thread takes the signal writes a byte that the watcher reads. One at a time per process.
//
// The watcher is joined when this ends, before the loop goes: a signal that arrives while the
// loop returns must not reach a loop that is being destroyed.
class StopOnSignals {
public:
    // Fails, with the system's message, when the pipe cannot be made.
    static Result<std::unique_ptr<StopOnSignals>> start(EventLoop& loop);
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    StopOnSignals(UniqueFd read_end, UniqueFd write_end, EventLoop& loop);

    UniqueFd read_end_;
    UniqueFd write_end_;
    std::thread watcher_;
};

}  // namespace mirrowlane::platform
