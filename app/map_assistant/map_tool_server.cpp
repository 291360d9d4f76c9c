/*
 * Exposes the map tools over MCP and links a client to them inside one process. The handler
 * captures its own copy of the server value, which still refers to the shared draft. start_map_mcp
 * puts a server session and a client on the two ends of one pipe, runs both handshakes at once and
 * returns the pair only when both succeed.
 */
#include "app/map_assistant/map_tool_server.hpp"

#include <exception>

#include "app/map_assistant/executor.hpp"
#include "app/map_assistant/tool_catalog.hpp"
#include "core/base/worker_pool.hpp"

namespace mirrowlane::app {

mcp::ServerHandler map_tool_handler(MapToolServer server) {
    mcp::ServerHandler handler;
    handler.list_tools = [server](const std::optional<std::string>&) -> mcp::Answer {
        bool has_folders;
        {
            // The mutex is held just for this look at the folders, not while the catalog is
            // filtered.
            std::lock_guard lock(server.draft->mutex);
            has_folders = !server.draft->draft.folders.empty();
        }
        json::Value tools = json::Value::array();
        for (const MapTool& tool : map_tool_catalog())
            if (tool_in_scope(server, tool.name, has_folders)) tools.push_back(tool_record(tool));
        return json::Value{{"tools", std::move(tools)}};
    };
    handler.call_tool = [server](const std::string& name, const std::optional<json::Value>& arguments,
                                 const mcp::RequestContext&) -> mcp::Answer {
        Result<json::Value> outcome = Error(std::string(kToolFailed));
        try {
            outcome = call_map_tool(server, name, arguments);
        } catch (const std::exception& e) {
            // An exception from a tool stops here and becomes an error result, with its own text
            // kept as the cause under kToolFailed.
            outcome = Error(e.what()).context(std::string(kToolFailed));
        } catch (...) {
            outcome = Error(std::string(kToolFailed));
        }
        return mcp::tool_result_value(map_tool_result(std::move(outcome)));
    };
    return handler;
}

std::unique_ptr<mcp::ServerSession> serve_map_mcp(MapToolServer server, std::unique_ptr<mcp::Transport> transport) {
    return std::make_unique<mcp::ServerSession>(std::move(transport), map_tool_handler(std::move(server)));
}

Result<void> await_map_mcp(mcp::ServerSession& session, std::chrono::milliseconds timeout, std::stop_token stop) {
    return session.wait_initialized(timeout, std::move(stop)).context(std::string(kCouldNotStartMapMcp));
}

Result<std::unique_ptr<mcp::Client>> connect_map_mcp(std::unique_ptr<mcp::Transport> transport,
                                                     std::chrono::milliseconds timeout) {
    mcp::ClientOptions options;
    options.handshake_timeout = timeout;
    return mcp::Client::connect(std::move(transport), options).context(std::string(kCouldNotConnectMapMcp));
}

Result<MapToolLink> start_map_mcp(MapToolServer server, std::chrono::milliseconds handshake_timeout) {
    auto [server_end, client_end] = mcp::duplex_pipe(mcp::kPipeCapacity);
    MapToolLink link;
    link.server = serve_map_mcp(std::move(server), mcp::line_transport(std::move(server_end)));

    // Neither side can finish its handshake without the other, so they run side by side.
    std::stop_source abandon;
    // The lambda refers to locals of this function, so both paths below collect its result with
    // get() before returning.
    auto server_started = run_beside([&link, &abandon, handshake_timeout] {
        return await_map_mcp(*link.server, handshake_timeout, abandon.get_token());
    });
    auto client = connect_map_mcp(mcp::line_transport(std::move(client_end)), handshake_timeout);
    if (!client) {
        // The server's own failure, when it came first, is the one to tell.
        abandon.request_stop();
        // The stop request comes before get(), so this need not sit out the rest of the server's
        // handshake timeout.
        auto served = std::move(server_started.get());
        // A cancelled error only reflects the stop requested above, so the client's error is
        // returned; any other server error takes precedence.
        if (!served && served.error().kind() != ErrorKind::cancelled) return std::move(served).error();
        return std::move(client).error();
    }
    // A connected client is not enough: the server's handshake must succeed too, or its error is
    // returned instead of the link.
    TRY(std::move(server_started.get()));
    link.client = std::move(*client);
    return link;
}

}  // namespace mirrowlane::app
