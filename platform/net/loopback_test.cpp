/*
 * Drives the listener, its connections and wait_ready() over real loopback sockets, with a
 * blocking client in the same process. Most cases open a listener, connect to the port it reports
 * and accept through accept_waiting(), then look at one end after acting on the other. Limits of 5
 * s are only ceilings for a slow machine, while those of 20 ms are expected to run out.
 */
#include "platform/net/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace mirrowlane::platform::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain blocking client socket connected to the listener's port.
UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The failure is not fatal: the socket is returned either way and the calling test goes on.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "connect";
    return fd;
}

// The connection the listener has waiting, after waiting for it.
LoopbackConnection accept_waiting(const LoopbackListener& listener, const StopWakeup& wakeup) {
    EXPECT_EQ(wait_ready(listener.fd(), Direction::read, Clock::now() + 5s, wakeup), WaitEnd::ready);
    auto accepted = listener.accept();
    // Two layers are checked: the outer one is empty when accepting failed, the inner one when
    // nobody was waiting. A connection without a descriptor is then returned, so later checks fail
    // instead of reading an empty optional.
    if (!accepted || !*accepted) {
        ADD_FAILURE() << "no connection";
        return LoopbackConnection(UniqueFd());
    }
    return std::move(**accepted);
}

TEST(LoopbackListener, AcceptsOnlyWaitingConnectionsAndMovesBytesBothWays) {
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener) << listener.error().joined();
    auto port = listener->port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    // A default stop token has no source, so this wake-up never rings.
    const StopWakeup wakeup{std::stop_token()};

    // Nobody has connected: neither the accept nor a short wait blocks.
    auto none = listener->accept();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(wait_ready(listener->fd(), Direction::read, Clock::now() + 20ms, wakeup), WaitEnd::passed);

    UniqueFd client = connect_to(*port);
    const LoopbackConnection connection = accept_waiting(*listener, wakeup);
    char buffer[64];
    // Connected but silent: a count of 0, which must stay distinct from the none of a closed peer.
    EXPECT_EQ(connection.receive_some(buffer), std::optional<std::size_t>(0));

    ASSERT_EQ(::write(client.get(), "GET /", 5), 5);
    EXPECT_EQ(wait_ready(connection.fd(), Direction::read, Clock::now() + 5s, wakeup), WaitEnd::ready);
    ASSERT_EQ(connection.receive_some(buffer), std::optional<std::size_t>(5));
    EXPECT_EQ(std::string(buffer, 5), "GET /");

    EXPECT_EQ(connection.send_some("answer"), std::optional<std::size_t>(6));
    char answer[6];
    // The client blocks, so this read waits for the answer to arrive.
    ASSERT_EQ(::read(client.get(), answer, sizeof answer), 6);
    EXPECT_EQ(std::string(answer, 6), "answer");

    // The peer's end is an end, not "nothing yet"; writing to a gone peer fails without a signal.
    client.reset();
    // A close makes the socket readable, so the wait ends as ready and the read then finds the
    // end.
    EXPECT_EQ(wait_ready(connection.fd(), Direction::read, Clock::now() + 5s, wakeup), WaitEnd::ready);
    EXPECT_EQ(connection.receive_some(buffer), std::nullopt);
    std::optional<std::size_t> sent;
    // The first sends may still succeed, because the system takes bytes until the peer's reset
    // comes back. The loop ends at the first none; a count of 0 does not end it, since an optional
    // holding 0 is still true.
    for (int i = 0; i < 100 && (sent = connection.send_some(std::string(4096, 'x'))); ++i) {
    }
    EXPECT_EQ(sent, std::nullopt);
}

TEST(LoopbackListener, EachListenerHasAPortOfItsOwn) {
    auto first = LoopbackListener::open();
    auto second = LoopbackListener::open();
    ASSERT_TRUE(first && second);
    // Both listeners are open at the same time, so the system cannot hand out one port twice.
    EXPECT_NE(*first->port(), *second->port());
}

TEST(WaitReady, StopFromAnotherThreadEndsAWaitWithoutLimit) {
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener);
    std::stop_source stop;
    const StopWakeup wakeup(stop.get_token());
    // Declared after `stop` and `wakeup`, so it is joined before either is destroyed.
    std::jthread asker([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto started = Clock::now();
    // Without a limit the poll has no time-out, so only the ring from the other thread can end it.
    EXPECT_EQ(wait_ready(listener->fd(), Direction::read, std::nullopt, wakeup), WaitEnd::stopped);
    EXPECT_LT(Clock::now() - started, 5s);
    // A stop asked before the wait is seen before a limit that has passed too.
    EXPECT_EQ(wait_ready(listener->fd(), Direction::read, Clock::now() - 1s, wakeup), WaitEnd::stopped);
}

TEST(WaitReady, AConnectionThatTakesBytesIsReadyForWriting) {
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener);
    const StopWakeup wakeup{std::stop_token()};
    UniqueFd client = connect_to(*listener->port());
    const LoopbackConnection connection = accept_waiting(*listener, wakeup);
    // A new connection has an empty send buffer and can be written at once. The client has sent
    // nothing, so the same socket is not ready for reading.
    EXPECT_EQ(wait_ready(connection.fd(), Direction::write, Clock::now() + 5s, wakeup), WaitEnd::ready);
    EXPECT_EQ(wait_ready(connection.fd(), Direction::read, Clock::now() + 20ms, wakeup), WaitEnd::passed);
}

}  // namespace
}  // namespace mirrowlane::platform::net
