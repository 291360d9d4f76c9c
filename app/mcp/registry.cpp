#include "app/mcp/registry.hpp"

namespace mirrowlane::app {

Result<McpServers> load_server_registry(const std::filesystem::path& data_directory) {
    return McpServers{data_directory / "mcp-servers.json"};
}

}  // namespace mirrowlane::app
