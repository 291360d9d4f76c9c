#pragma once

// Commands of the provider protocols.

#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

void register_ai_commands(CommandTable& table);

}  // namespace mirrowlane::app
