#pragma once

// The shell's own short commands: projects list and view, the tool-access level, the system's
// languages.

#include <string_view>

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kToolAccessFromMainOnly = "Tool access must be configured from the main window";

void register_shell_commands(CommandTable& table);

}  // namespace mirrowlane::app
