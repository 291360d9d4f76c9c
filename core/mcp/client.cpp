/*
 * Speaks the client side of MCP over a Peer and turns its JSON answers into typed records.
 * connect() must succeed before there is a Client at all, so the other methods can rely on peer_
 * being set. Each of them builds its params, sends one request through the peer and checks the
 * shape of the answer before reading it; list_tools() repeats this page by page.
 */
#include "core/mcp/client.hpp"

namespace mirrowlane::mcp {

Result<Tool> read_tool(const json::Value& value) {
    // The order of the tests matters: on a const Value, operator[] may only be used for a key that
    // is present.
    if (!value.is_object() || !value.contains("name") || !value["name"].is_string())
        return Error("An MCP tool record has no name");
    Tool tool;
    tool.name = value["name"].get<std::string>();
    if (auto d = value.find("description"); d != value.end() && d->is_string())
        tool.description = d->get<std::string>();
    // The schema is copied whatever its type and judged once afterwards, so "inputSchema": true
    // ends in the error below. A description of the wrong type, in contrast, is just left out.
    if (auto s = value.find("inputSchema"); s != value.end()) tool.input_schema = *s;
    if (!tool.input_schema.is_object()) return Error("The MCP tool " + tool.name + " has no input schema");
    tool.raw = value;
    return tool;
}

Result<ToolResult> read_tool_result(const json::Value& value) {
    if (!value.is_object()) return Error("An MCP tool result is not an object");
    ToolResult result;
    if (auto c = value.find("content"); c != value.end()) {
        if (!c->is_array()) return Error("An MCP tool result's content is not a list");
        result.content = *c;
    }
    // An explicit null counts as no structured content. Likewise an isError that is not a boolean,
    // such as "true", leaves the default in place.
    if (auto s = value.find("structuredContent"); s != value.end() && !s->is_null()) result.structured_content = *s;
    if (auto e = value.find("isError"); e != value.end() && e->is_boolean()) result.is_error = e->get<bool>();
    result.raw = value;
    return result;
}

Result<std::unique_ptr<Client>> Client::connect(std::unique_ptr<Transport> transport, ClientOptions options) {
    // The constructor is private, so std::make_unique cannot reach it. Holding the client in a
    // unique_ptr from the start also means that each early return below destroys it together with
    // its peer.
    std::unique_ptr<Client> client(new Client());
    PeerHandlers handlers;
    // A server may ping its client; whatever else it asks of us (sampling, roots, elicitation)
    // this client does not offer.
    handlers.request = [](const std::string& method, const json::Value&, const RequestContext&) -> Answer {
        if (method == "ping") return json::Value::object();
        return std::unexpected(RpcError{kMethodNotFound, method, {}});
    };
    handlers.notification = options.on_notification;
    client->peer_ = std::make_unique<Peer>(std::move(transport), std::move(handlers), 2);

    RequestOptions limit;
    limit.timeout = options.handshake_timeout;
    json::Value params = {{"protocolVersion", options.protocol_version},
                          {"capabilities", options.capabilities},
                          {"clientInfo", implementation_info()}};
    json::Value result = TRY(client->peer_->request("initialize", std::move(params), limit));
    if (!result.is_object() || !result.contains("protocolVersion") || !result["protocolVersion"].is_string())
        return Error("The MCP server's initialize answer names no protocol version");
    // Stored before the check so that the message can name the version; on failure the client is
    // dropped anyway. The server may answer with another version than the one offered, as long as
    // it is a known one.
    client->version_ = result["protocolVersion"].get<std::string>();
    if (!is_known_protocol_version(client->version_))
        return Error("The MCP server speaks protocol version " + client->version_ +
                     ", which this client does not know");
    client->server_info_ = result.value("serverInfo", json::Value::object());
    client->capabilities_ = result.value("capabilities", json::Value::object());
    if (auto i = result.find("instructions"); i != result.end() && i->is_string())
        client->instructions_ = i->get<std::string>();
    // The protocol wants this notification after the initialize answer and before normal requests,
    // so the client is handed out only once it has been sent.
    TRY(client->peer_->notify("notifications/initialized", nullptr));
    return client;
}

Client::~Client() = default;

Result<void> Client::ping(const RequestOptions& options) {
    TRY(peer_->request("ping", nullptr, options));
    return {};
}

Result<ToolPage> Client::list_tools_page(const std::optional<std::string>& cursor, const RequestOptions& options) {
    json::Value params = json::Value::object();
    if (cursor) params["cursor"] = *cursor;
    json::Value result = TRY(peer_->request("tools/list", std::move(params), options));
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
        return Error("The MCP server's tool list is not a list");
    ToolPage page;
    // One unreadable tool fails the whole page, and through list_tools() the whole listing, rather
    // than going missing unnoticed.
    for (const auto& item : result["tools"]) page.tools.push_back(TRY(read_tool(item)));
    if (auto next = result.find("nextCursor"); next != result.end() && next->is_string())
        page.next_cursor = next->get<std::string>();
    return page;
}

Result<std::vector<Tool>> Client::list_tools(const RequestOptions& options) {
    std::vector<Tool> tools;
    std::optional<std::string> cursor;
    for (;;) {
        ToolPage page = TRY(list_tools_page(cursor, options));
        // The page's tools are taken over before the cursor is looked at, so those of the last
        // page are kept too. On the first round cursor is empty, so a cursor from the server
        // always leads to a second request.
        for (auto& tool : page.tools) tools.push_back(std::move(tool));
        // A server that hands the same cursor back would otherwise be asked forever.
        if (!page.next_cursor || page.next_cursor == cursor) return tools;
        cursor = std::move(page.next_cursor);
    }
}

Result<ToolResult> Client::call_tool(std::string_view name, std::optional<json::Value> arguments,
                                     const RequestOptions& options) {
    json::Value params = {{"name", name}};
    if (arguments) params["arguments"] = std::move(*arguments);
    // A tool that reports its own failure still gives a successful Result; the caller has to look
    // at is_error.
    return read_tool_result(TRY(peer_->request("tools/call", std::move(params), options)));
}

Result<json::Value> Client::request(std::string_view method, json::Value params, const RequestOptions& options) {
    return peer_->request(method, std::move(params), options);
}

void Client::close() { peer_->close(); }

bool Client::closed() const { return peer_->closed(); }

}  // namespace mirrowlane::mcp
