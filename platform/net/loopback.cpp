#include "platform/net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/base/system_error.hpp"

namespace mirrowlane::platform::net {

namespace {

using Clock = std::chrono::steady_clock;

// How many connections may wait to be accepted.
constexpr int kBacklog = 16;
// A wait wakes at least this often, so that a clock that jumped is read again.
constexpr long long kLongestPollMs = 60'000;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

std::optional<std::size_t> LoopbackConnection::receive_some(std::span<char> buffer) const {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        // An empty buffer gives 0 as well and would read as a closed peer, so `buffer` must have
        // room for at least one byte.
        if (n == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (would_block(errno)) return 0;
        return std::nullopt;
    }
}

std::optional<std::size_t> LoopbackConnection::send_some(std::string_view bytes) const {
    for (;;) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) return static_cast<std::size_t>(n);
        // Empty `bytes` can end here too, so callers need something to send.
        if (n == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (would_block(errno)) return 0;
        return std::nullopt;
    }
}

Result<LoopbackListener> LoopbackListener::open() {
    LoopbackListener listener;
    listener.fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.fd_) return system_error(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; port() asks the socket for the result.
    address.sin_port = 0;
    if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd_.get(), kBacklog) != 0)
        return system_error(errno);
    return listener;
}

Result<std::uint16_t> LoopbackListener::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return system_error(errno);
    return ntohs(address.sin_port);
}

Result<std::optional<LoopbackConnection>> LoopbackListener::accept() const {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is set
    // again here.
    UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) return std::optional<LoopbackConnection>(LoopbackConnection(std::move(connection)));
    if (would_block(errno) || errno == EINTR || errno == ECONNABORTED) return std::optional<LoopbackConnection>();
    return system_error(errno);
}

// The callback must be the last member: a stop already requested runs ring() inside this
// constructor, which needs fd_. On destruction it is unregistered first, before the descriptor
// closes.
StopWakeup::StopWakeup(std::stop_token stop)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stop_(std::move(stop)), callback_(stop_, [this] { ring(); }) {}

void StopWakeup::ring() const {
    // The counter is never read back: once rung, every later wait returns at once and sees the stop.
    const std::uint64_t one = 1;
    if (fd_) [[maybe_unused]]
        auto written = ::write(fd_.get(), &one, sizeof one);
}

WaitEnd wait_ready(int fd, Direction direction, std::optional<Clock::time_point> until, const StopWakeup& wakeup) {
    const short events = direction == Direction::read ? POLLIN : POLLOUT;
    for (;;) {
        if (wakeup.stop().stop_requested()) return WaitEnd::stopped;
        const auto now = Clock::now();
        if (until && now >= *until) return WaitEnd::passed;
        int timeout = -1;
        if (until) {
            // Rounded up and at least 1, so that 0.3 ms left polls for 1 ms instead of spinning on
            // 0. With 90 s left it polls for 60000 ms and goes round again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 1, kLongestPollMs));
        }
        pollfd fds[2] = {{fd, events, 0}, {wakeup.fd(), POLLIN, 0}};
        const int n = ::poll(fds, wakeup.fd() >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) return WaitEnd::ready;
        // Errors and hang-ups count as ready too. If only the eventfd woke the poll, the loop goes
        // round and finds the stop at its top.
        if (n > 0 && fds[0].revents != 0) return WaitEnd::ready;
    }
}

}  // namespace mirrowlane::platform::net
