#pragma once

// The map tools as an MCP server, and the in-process link through which a map request's own
// client reaches that server over the in-memory pipe.

#include <chrono>
#include <memory>

#include "app/map_assistant/map_draft.hpp"
#include "core/base/error.hpp"
#include "core/mcp/client.hpp"
#include "core/mcp/server.hpp"
#include "core/mcp/transport.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kCouldNotStartMapMcp = "Could not start map MCP";
inline constexpr std::string_view kCouldNotConnectMapMcp = "Could not connect to map MCP";

// The handler that answers tools/list from the catalog filtered by the request's scope and
// tools/call through the executor; a failed tool is an error result, never a protocol error.
mcp::ServerHandler map_tool_handler(MapToolServer server);

// Serves the map tools over the transport; the session runs until the link closes.
std::unique_ptr<mcp::ServerSession> serve_map_mcp(MapToolServer server, std::unique_ptr<mcp::Transport> transport);

// The server side of the link through its handshake, or "Could not start map MCP: …".
Result<void> await_map_mcp(mcp::ServerSession& session, std::chrono::milliseconds timeout, std::stop_token stop = {});

// The client side of the link through its handshake, or "Could not connect to map MCP: …".
Result<std::unique_ptr<mcp::Client>> connect_map_mcp(std::unique_ptr<mcp::Transport> transport,
                                                     std::chrono::milliseconds timeout);

struct MapToolLink {
    std::unique_ptr<mcp::ServerSession> server;
    std::unique_ptr<mcp::Client> client;
};

// The pipe, the server on one end and a client on the other, both through their handshake.
Result<MapToolLink> start_map_mcp(MapToolServer server,
                                  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30));

}  // namespace mirrowlane::app
