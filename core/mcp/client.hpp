#pragma once

// The client role: the handshake (offering the newest revision and speaking whichever known
// one the server answers), ping, tools/list across its pages and tools/call. Requests the
// server sends are refused, except ping.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/mcp/peer.hpp"
#include "core/mcp/protocol.hpp"
#include "core/mcp/transport.hpp"

namespace mirrowlane::mcp {

struct ClientOptions {
    std::string protocol_version = std::string(kLatestProtocolVersion);
    json::Value capabilities = json::Value::object();
    // Limit of the initialize request; zero for none.
    std::chrono::milliseconds handshake_timeout{30000};
    // The server's notifications other than progress, on the reading thread.
    std::function<void(const std::string& method, const json::Value& params)> on_notification;
};

struct ToolPage {
    std::vector<Tool> tools;
    std::optional<std::string> next_cursor;
};

class Client {
public:
    // Runs the handshake over the transport; the client is returned only once it is done.
    static Result<std::unique_ptr<Client>> connect(std::unique_ptr<Transport> transport, ClientOptions options = {});
    ~Client();

    const std::string& protocol_version() const { return version_; }
    const json::Value& server_info() const { return server_info_; }
    const json::Value& server_capabilities() const { return capabilities_; }
    const std::optional<std::string>& instructions() const { return instructions_; }

    Result<void> ping(const RequestOptions& options = {});
    Result<ToolPage> list_tools_page(const std::optional<std::string>& cursor, const RequestOptions& options = {});
    // Every page, in the server's order.
    Result<std::vector<Tool>> list_tools(const RequestOptions& options = {});
    // `arguments` must be an object when given.
    Result<ToolResult> call_tool(std::string_view name, std::optional<json::Value> arguments,
                                 const RequestOptions& options = {});
    // Any other request, its result as sent.
    Result<json::Value> request(std::string_view method, json::Value params, const RequestOptions& options = {});

    void close();
    bool closed() const;

private:
    Client() = default;
    std::unique_ptr<Peer> peer_;
    std::string version_;
    json::Value server_info_;
    json::Value capabilities_;
    std::optional<std::string> instructions_;
};

// Reads a tool record as a server lists it.
Result<Tool> read_tool(const json::Value& value);
// Reads a tools/call result.
Result<ToolResult> read_tool_result(const json::Value& value);

}  // namespace mirrowlane::mcp
