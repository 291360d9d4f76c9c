#pragma once

// Commands of the provider protocols.

#include "app/lib/dispatch.hpp"

namespace mirrowlane::app {

void register_ai_commands(CommandTable& table);

}  // namespace mirrowlane::app
