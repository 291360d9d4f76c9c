/*
 * Opens MCP client sessions and lists their tools. A server's transport decides whether a child
 * process is spawned or an HTTP transport is built, and the handshake then runs the same way over
 * either. A slot keeps the resulting session under its lock, so later callers reuse it while it is
 * live and replace it once it is not. Listing follows cursors page by page under one deadline, and
 * the last function joins both steps into a record that carries either the tools or the error.
 */
#include "app/mcp/connections.hpp"

#include "app/mcp/registry.hpp"
#include "core/base/environment.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "platform/http/mcp_http.hpp"
#include "platform/process/mcp_child.hpp"

namespace mirrowlane::app::mcp_servers {

namespace {

constexpr std::string_view kListFailed = "Не удалось получить инструменты MCP";
constexpr std::string_view kListLate = "MCP-сервер не вернул список инструментов вовремя";
// Bounds the work for a server that keeps handing out another cursor.
constexpr std::size_t kMaxToolPages = 20;

// Replaces any earlier entry, so a name occurs once. The "=" in the prefix matters: setting PATH
// must not remove PATHEXT.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
    environment.push_back(prefix + std::string(value));
}

}  // namespace

// A variable that is not set is left out, not passed on as empty. A transport may name one that
// the allowlist already added; it then replaces that entry.
std::vector<std::string> child_environment(const StdioTransport& transport) {
    std::vector<std::string> out;
    for (const char* name : kChildEnvAllowlist)
        if (auto value = env_value(name)) out.push_back(std::string(name) + "=" + *value);
    for (const auto& name : transport.environment)
        if (auto value = env_value(name.c_str())) set_variable(out, name, *value);
    return out;
}

Result<std::unique_ptr<mcp::Client>> connect_mcp_server(const Server& server, const McpServers& registry,
                                                        const std::vector<std::string>& resolve) {
    std::unique_ptr<mcp::Transport> transport;
    if (const auto* stdio = std::get_if<StdioTransport>(&server.transport)) {
        platform::ChildCommand command;
        command.program = stdio->command;
        command.args = stdio->args;
        if (stdio->cwd) command.cwd = *stdio->cwd;
        command.environment = child_environment(*stdio);
        command.discard_stderr = true;
        // The key comes from the server's own token and is set after the environment is built, so
        // it overrides a variable of the same name taken from ours. A missing token is reported
        // before any process starts.
        if (is_figma_install(server, registry.registry.parent_path())) {
            if (!server.token || server.token->empty()) return Error(std::string(kEnterFigmaToken));
            set_variable(*command.environment, "FIGMA_API_KEY", *server.token);
        }
        auto started = platform::spawn_mcp_child(command);
        if (!started) return std::move(started).error().context("Не удалось запустить " + stdio->command);
        transport = std::move(*started);
    } else {
        const auto& http = std::get<HttpTransport>(server.transport);
        platform::http::McpHttpOptions options;
        options.url = http.url;
        options.resolve = resolve;
        // The server holds only the variable's name; the token is read anew for each connection.
        // An unset variable, invalid UTF-8 or a value of nothing but white space ends the attempt
        // before a request is made.
        if (http.token_environment) {
            const std::string& name = *http.token_environment;
            auto value = env_value(name.c_str());
            if (!value || !is_valid_utf8(*value))
                return Error("environment variable not found").context("Переменная " + name + " не найдена");
            const std::string_view token = trim_white_space(*value);
            if (token.empty()) return Error("Переменная " + name + " пуста");
            options.bearer_token = std::string(token);
        }
        transport = platform::http::mcp_http_transport(registry.http, std::move(options));
    }
    mcp::ClientOptions options;
    options.handshake_timeout = registry.limits.connect;
    auto client = mcp::Client::connect(std::move(transport), options);
    // Only a timeout is reworded; other handshake errors reach the caller as they are.
    if (!client && client.error().kind() == ErrorKind::timed_out) return Error("MCP-сервер не ответил при подключении");
    return client;
}

Result<std::shared_ptr<McpSession>> get_mcp_client(const Server& server, McpClientSlot& slot,
                                                   const McpServers& registry,
                                                   const std::vector<std::string>& resolve) {
    std::lock_guard lock(slot.mutex);
    // Checked before reuse, so a removed server is refused even while its old session is still
    // live.
    if (slot.removed.load()) return Error("MCP-сервер удалён");
    if (slot.session && slot.session->live()) return slot.session;
    // Validation runs only when a new session is needed. If it or the connection fails, the slot's
    // session is left as it was and the next call tries again.
    TRY(validate_transport(server.transport));
    auto client = TRY(connect_mcp_server(server, registry, resolve));
    slot.session = std::make_shared<McpSession>(std::move(client));
    return slot.session;
}

Result<std::vector<mcp::Tool>> list_mcp_tools(McpSession& session, const McpLimits& limits) {
    // One deadline covers all pages together: with a limit of 30 seconds and a first page that
    // took 12, the second gets at most 18.
    const auto deadline = std::chrono::steady_clock::now() + limits.list_tools;
    std::vector<mcp::Tool> tools;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
        // Reached only if the twentieth page still had a cursor; exactly 20 pages are accepted.
        // The tools gathered so far are dropped with the error.
        if (page == kMaxToolPages)
            return Error("The MCP server lists more than 20 pages of tools").context(std::string(kListFailed));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as late.
        if (left.count() <= 0) return Error(std::string(kListLate));
        mcp::RequestOptions options;
        options.timeout = left;
        auto got = session.client().list_tools_page(cursor, options);
        if (!got) {
            if (got.error().kind() == ErrorKind::timed_out) return Error(std::string(kListLate));
            return std::move(got).error().context(std::string(kListFailed));
        }
        for (auto& tool : got->tools) tools.push_back(std::move(tool));
        if (!got->next_cursor) return tools;
        cursor = std::move(got->next_cursor);
    }
}

// A failure goes into the record and is not returned as an error, so the name and position stay
// with it. The server, tools and session are filled in only when both steps succeed.
ConnectedServer connect_and_list_tools(const Server& server, McpClientSlot& slot, const McpServers& registry,
                                       std::size_t position) {
    ConnectedServer out;
    out.name = server.name;
    out.position = position;
    auto session = get_mcp_client(server, slot, registry);
    if (!session) {
        out.error = std::move(session).error();
        return out;
    }
    auto tools = list_mcp_tools(**session, registry.limits);
    if (!tools) {
        out.error = std::move(tools).error();
        return out;
    }
    out.server = server;
    out.tools = std::move(*tools);
    out.session = std::move(*session);
    return out;
}

}  // namespace mirrowlane::app::mcp_servers
