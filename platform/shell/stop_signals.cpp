/*
 * Carries a stop signal to the loop through a pipe: the handler writes one byte, and a watcher
 * thread blocked on the read end wakes and calls `quit`. The destructor sends a different byte
 * down the same pipe, which ends the watcher without a `quit`.
 */
#include "platform/shell/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/system_error.hpp"

namespace mirrowlane::platform {

namespace {

constexpr char kStopSignal = 1;
constexpr char kWatcherDone = 0;

// The write end of the pipe the handler writes to; a signal handler can reach only a global.
std::atomic<int> stop_pipe_write{-1};

extern "C" void on_stop_signal(int) {
    const char byte = kStopSignal;
    // `write` is allowed inside a signal handler; `quit` may take a mutex, as MainLoop's does, so
    // it is left to the watcher.
    [[maybe_unused]] auto written = ::write(stop_pipe_write.load(std::memory_order_relaxed), &byte, 1);
}

}  // namespace

Result<std::unique_ptr<StopOnSignals>> StopOnSignals::start(EventLoop& loop) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return system_error(errno);
    return std::unique_ptr<StopOnSignals>(new StopOnSignals(UniqueFd(ends[0]), UniqueFd(ends[1]), loop));
}

StopOnSignals::StopOnSignals(UniqueFd read_end, UniqueFd write_end, EventLoop& loop)
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {
    // Stored before the handlers are installed, so the first signal they take already finds the
    // pipe.
    stop_pipe_write.store(write_end_.get(), std::memory_order_relaxed);
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    watcher_ = std::thread([fd = read_end_.get(), &loop] {
        char byte = kWatcherDone;
        ssize_t n = 0;
        while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
        }
        // One byte is read and the thread ends, so a second signal causes no second `quit`.
        if (n == 1 && byte == kStopSignal) loop.quit();
    });
}

StopOnSignals::~StopOnSignals() {
    // A signal from here on finds no pipe, and does nothing.
    stop_pipe_write.store(-1, std::memory_order_relaxed);
    const char byte = kWatcherDone;
    while (::write(write_end_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // The members close the pipe after this body, so the watcher must have finished with its
    // descriptor by then.
    watcher_.join();
}

}  // namespace mirrowlane::platform
