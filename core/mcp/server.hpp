#pragma once

// The server role: the handshake with its revision negotiation, ping, tools/list and
// tools/call through the program's handler, and the method-not-found answer to the rest.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/mcp/peer.hpp"
#include "core/mcp/protocol.hpp"
#include "core/mcp/transport.hpp"

namespace mirrowlane::mcp {

struct ServerHandler {
    // The declaration sent in the initialize answer.
    json::Value capabilities = {{"tools", json::Value::object()}};
    std::optional<std::string> instructions;
    // Both run on worker threads, several at once. `list_tools` answers {"tools":[...]} and, for
    // a further page, "nextCursor".
    std::function<Answer(const std::optional<std::string>& cursor)> list_tools;
    std::function<Answer(const std::string& name, const std::optional<json::Value>& arguments, const RequestContext&)>
        call_tool;
};

class ServerSession {
public:
    // Serves `handler` over the transport until the peer closes it or the session ends.
    ServerSession(std::unique_ptr<Transport> transport, ServerHandler handler);
    ~ServerSession();

    // Waits until the client has sent initialize and then initialized; fails when the link
    // ends first, the time passes (zero: no limit) or `stop` fires.
    Result<void> wait_initialized(std::chrono::milliseconds timeout = {}, std::stop_token stop = {});
    // The revision the handshake settled on, once it has.
    std::optional<std::string> protocol_version() const;

    void close();
    void wait_closed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<Peer> peer_;
};

// The revision a server answers to a client that asks for `requested`.
std::string negotiate_protocol_version(std::string_view requested);

}  // namespace mirrowlane::mcp
