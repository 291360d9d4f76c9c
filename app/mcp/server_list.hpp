#pragma once

// The user's MCP servers as "mcp-servers.json" keeps them: the records, their reading and
// writing rules, the view the page shows, the checks of a transport and the built-in catalog.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app::mcp_servers {

inline constexpr std::size_t kMaxServers = 32;
inline constexpr std::size_t kMaxNameChars = 80;

struct StdioTransport {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    // Names of variables of our environment that the child receives.
    std::vector<std::string> environment;
    friend bool operator==(const StdioTransport&, const StdioTransport&) = default;
};

struct HttpTransport {
    std::string url;
    // The variable that holds the bearer token.
    std::optional<std::string> token_environment;
    friend bool operator==(const HttpTransport&, const HttpTransport&) = default;
};

using Transport = std::variant<StdioTransport, HttpTransport>;

struct Server {
    std::string id;
    std::string name;
    Transport transport;
    std::optional<std::string> catalog_id;
    // Memory only: the catalog's access token for the Figma install. Never written.
    std::optional<std::string> token;
};

struct ServerInput {
    std::string name;
    Transport transport;
};

// The list file's text: one array of servers.
Result<std::vector<Server>> parse_server_list(std::string_view text);
// Two-space indent, one key or element a line, no line feed after the last bracket.
std::string server_list_text(std::span<const Server> servers);

// `mcp_add`'s argument from its parsed value, under the list file's reading rules.
Result<ServerInput> read_server_input(const json::Value& value);

// Checks a transport before it is stored or started; the first failing rule decides the text.
Result<void> validate_transport(const Transport& transport);

struct CatalogEntry {
    std::string_view id;
    std::string_view name;
    std::string_view source;
    std::string_view source_url;
    std::optional<std::string_view> endpoint;
    bool requires_token = false;
};

// "figma", "context7", "deepwiki", in this order.
std::span<const CatalogEntry> builtin_catalog();
// The catalog as `mcp_catalog` answers it, compact, keys in the view's order.
std::string catalog_text();

// {"id","name","transport","address","catalogId","endpoint"} of one server, in this order.
void write_server_view(json::Writer& w, const Server& server);
// The views of a list as one compact JSON array.
std::string server_views_text(std::span<const Server> servers);

}  // namespace mirrowlane::app::mcp_servers
