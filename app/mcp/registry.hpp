#pragma once

// The MCP part of the application state.

#include <filesystem>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// Locates "mcp-servers.json" in the data directory; the servers themselves are read when used.
Result<McpServers> load_server_registry(const std::filesystem::path& data_directory);

}  // namespace mirrowlane::app
