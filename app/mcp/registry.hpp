#pragma once

// The MCP part of the application state and the operations on the server list. There is no
// copy of the list in memory: each operation takes the "MCP registry" lock and reads the file
// again, so a change made to the file by hand is seen by the next operation.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/mcp/connections.hpp"
#include "app/mcp/server_list.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// Fills the MCP part of the state: the list file's place, the HTTP client and the limits. The
// file is not read here. `ca_file` is the test authority when the endpoints point at this machine.
Result<void> load_server_registry(McpServers& into, const std::filesystem::path& data_directory,
                                  const std::optional<std::filesystem::path>& ca_file = std::nullopt);

namespace mcp_servers {

// ".tmp" and six random ASCII letters and digits: the name of a file or folder being made.
std::string temporary_name();
// Whether `name` has the form that `temporary_name` gives.
bool is_temporary_name(std::string_view name);

// Removes the temporaries that writes of the list stopped half-way left beside its file, under
// the lock that orders those writes. Other writers of that folder use the same kind of name, so
// only a regular file that begins as the list's text does counts as the list's.
void remove_list_temporaries(McpServers& registry);

// A missing file is an empty list.
Result<std::vector<Server>> read_server_file(const std::filesystem::path& path);
Result<void> save_server_file(const McpServers& registry, std::span<const Server> servers);

// The views as compact JSON text.
Result<std::string> list_servers(McpServers& registry);
Result<std::string> add_server(McpServers& registry, ServerInput input);
// The views after the removal, and the withdrawn slot (marked removed) if there was one.
Result<std::pair<std::string, std::shared_ptr<McpClientSlot>>> remove_server(McpServers& registry, std::string_view id);

// Stores a server that a catalog install or a directory connect made (its id chosen by the
// caller): replaces the entry with that id in place, or appends it. A token goes to the
// credential store first and is put back if the file cannot be saved. `slot` holds the live
// session and is filed under the id; the slot it replaces comes back marked removed.
Result<std::pair<std::string, std::shared_ptr<McpClientSlot>>> add_catalog_server(McpServers& registry, Server server,
                                                                                  std::shared_ptr<McpClientSlot> slot);

// Connects a candidate in a slot of its own, requires a tool, then stores it: the answer is
// {"serverId","servers","tools"}. On any failure nothing is stored and the trial session ends.
// An http candidate connects by the "host:port:address" entries of `resolve` when given.
Result<std::string> verify_and_add_server(McpServers& registry, Server candidate,
                                          const std::vector<std::string>& resolve = {});

// The first stored http server with exactly this URL, or the first with this catalog id.
Result<std::optional<Server>> find_server_by_url(McpServers& registry, std::string_view url);
Result<std::optional<Server>> find_server_by_catalog_id(McpServers& registry, std::string_view catalog_id);

struct ServerConnection {
    Server server;
    std::shared_ptr<McpClientSlot> slot;
};
// The servers of `ids` in file order with their slots; an unknown or repeated id fails.
Result<std::vector<ServerConnection>> select_servers(McpServers& registry, std::span<const std::string> ids);

// The Figma token is given only to the entry that the catalog install made: a stdio server
// that runs the installed package with the installed runtime.
bool is_figma_install(const Server& server, const std::filesystem::path& config_directory);

// The catalog token entry of the credential store (one per data directory).
std::optional<std::string> load_figma_token(const std::filesystem::path& config_directory);
Result<void> store_figma_token(const std::filesystem::path& config_directory, const std::optional<std::string>& token);

}  // namespace mcp_servers
}  // namespace mirrowlane::app
