#pragma once

// The map assistant's commands: map_assist, control_map_assist and respond_tool_approval.

#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

void register_map_assist_commands(CommandTable& table);

}  // namespace mirrowlane::app
