#pragma once

// A small TCP server's edge on 127.0.0.1: a listener at a port the system chose, its
// connections read and written without waiting, and waits that a stop request cuts short.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"

namespace mirrowlane::platform::net {

// One accepted connection, closed when destroyed. Neither call waits.
class LoopbackConnection {
public:
    explicit LoopbackConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    // Bytes that have arrived, into `buffer`: their count, 0 when none has arrived yet, none once
    // the peer has closed its side or the connection failed.
    std::optional<std::size_t> receive_some(std::span<char> buffer) const;
    // As much of `bytes` as the connection takes now: the count, 0 when it takes nothing yet, none
    // when the peer has gone or the connection failed. A gone peer raises no signal.
    std::optional<std::size_t> send_some(std::string_view bytes) const;

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// A listening TCP socket on 127.0.0.1, closed when destroyed.
class LoopbackListener {
public:
    // Bound at a port the system chose; the system's message on failure.
    static Result<LoopbackListener> open();
    LoopbackListener() = default;

    // The port it listens on; the system's message when the socket cannot tell.
    Result<std::uint16_t> port() const;
    // The next connection that is waiting, without waiting: none when no connection is waiting
    // (or one gave up on the way in), the system's message when accepting fails.
    Result<std::optional<LoopbackConnection>> accept() const;

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// Wakes every wait_ready() given it once `stop` is asked, from whatever thread asks.
class StopWakeup {
public:
    explicit StopWakeup(std::stop_token stop);
    StopWakeup(const StopWakeup&) = delete;
    StopWakeup& operator=(const StopWakeup&) = delete;

    const std::stop_token& stop() const { return stop_; }
    // -1 when the system gave no descriptor: waits then notice a stop only at their next time-out.
    int fd() const { return fd_.get(); }

private:
    void ring() const;
    UniqueFd fd_;
    std::stop_token stop_;
    std::stop_callback<std::function<void()>> callback_;
};

enum class Direction : unsigned char { read, write };
enum class WaitEnd : unsigned char { ready, passed, stopped };

// Waits until `fd` is ready in `direction`, `until` passes (none: no limit) or the wake-up's stop
// is asked, which is seen first when it holds already. A wait the system fails counts as ready:
// the next call on `fd` reports the fault.
WaitEnd wait_ready(int fd, Direction direction, std::optional<std::chrono::steady_clock::time_point> until,
                   const StopWakeup& wakeup);

}  // namespace mirrowlane::platform::net
