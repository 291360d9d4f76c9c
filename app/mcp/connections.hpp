#pragma once

// Client sessions with the user's MCP servers: starting one over a child's standard streams or
// over streamable HTTP, the per-server slot that keeps one live session for reuse, and the
// tool listing under its time limit.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/server_list.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/mcp/client.hpp"

namespace mirrowlane::app {

// One running client session; shared by the slot and by everyone using it. The session ends
// when it is cancelled, when its transport ends, or when the last holder lets it go.
class McpSession {
public:
    explicit McpSession(std::unique_ptr<mcp::Client> client) : client_(std::move(client)) {}
    ~McpSession() { cancel(); }
    mcp::Client& client() { return *client_; }
    void cancel() {
        cancelled_.store(true);
        client_->close();
    }
    bool live() const { return !cancelled_.load() && !client_->closed(); }

private:
    std::unique_ptr<mcp::Client> client_;
    std::atomic<bool> cancelled_{false};
};

struct McpClientSlot {
    // Held across a connection attempt, so that one server is started once at a time.
    TaskLock mutex;
    std::shared_ptr<McpSession> session;
    // Set once the server has left the list; a removed slot never connects again.
    std::atomic<bool> removed{false};
};

namespace mcp_servers {

// Asked for by the Figma install and by its server when the token is missing or unusable.
inline constexpr std::string_view kEnterFigmaToken = "Введите личный токен Figma";

// The variables every child receives when our environment holds them.
inline constexpr std::array<const char*, 15> kChildEnvAllowlist = {"PATH",        "PATHEXT",  "SYSTEMROOT",
                                                                   "WINDIR",      "COMSPEC",  "HOME",
                                                                   "USERPROFILE", "APPDATA",  "LOCALAPPDATA",
                                                                   "HOMEDRIVE",   "HOMEPATH", "TEMP",
                                                                   "TMP",         "TMPDIR",   "LANG"};

// The child's whole environment: the allowlist, then the variables the transport names.
std::vector<std::string> child_environment(const StdioTransport& transport);

// Starts a new session, handshake included, within `limit`. An http server connects by the
// "host:port:address" entries of `resolve` when there are any, with no lookup of its name.
Result<std::unique_ptr<mcp::Client>> connect_mcp_server(const Server& server, const McpServers& registry,
                                                        const std::vector<std::string>& resolve = {});

// The slot's live session, or a new one started in it (by `resolve`, as above).
Result<std::shared_ptr<McpSession>> get_mcp_client(const Server& server, McpClientSlot& slot,
                                                   const McpServers& registry,
                                                   const std::vector<std::string>& resolve = {});

// Every tool across at most 20 pages, within the listing limit.
Result<std::vector<mcp::Tool>> list_mcp_tools(McpSession& session, const McpLimits& limits);

struct ConnectedServer {
    std::string name;
    std::size_t position = 0;
    // Set on success.
    std::optional<Server> server;
    std::vector<mcp::Tool> tools;
    std::shared_ptr<McpSession> session;
    std::optional<Error> error;
};
ConnectedServer connect_and_list_tools(const Server& server, McpClientSlot& slot, const McpServers& registry,
                                       std::size_t position);

}  // namespace mcp_servers
}  // namespace mirrowlane::app
