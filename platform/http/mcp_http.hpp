#pragma once

// Streamable HTTP as an MCP transport: every message goes out as one POST, and the server
// answers with one JSON message or with an event stream that carries several. The session id
// the server hands out, and the protocol version the handshake settled on, go with every later
// request; closing the transport ends the server's session with a DELETE.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mcp/transport.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::platform::http {

struct McpHttpOptions {
    std::string url;
    // Sent as "Authorization: Bearer TOKEN" with every request.
    std::optional<std::string> bearer_token;
    // "host:port:address" entries that every request of the session connects by (Request::resolve).
    std::vector<std::string> resolve;
    // The largest response body, and the largest single event of a stream.
    std::size_t max_body = std::size_t{4} << 20;
};

// The client is copied; copies share its connections.
std::unique_ptr<mcp::Transport> mcp_http_transport(const Client& client, McpHttpOptions options);

}  // namespace mirrowlane::platform::http
