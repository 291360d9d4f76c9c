#pragma once

// The MCP commands: the server list, the built-in catalog, probing a server and the MCP chat.

#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

void register_mcp_commands(CommandTable& table);

}  // namespace mirrowlane::app
