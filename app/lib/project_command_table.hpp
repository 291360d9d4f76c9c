#pragma once

// The project, card, history, folder, source, export and settings commands, and the start-up
// import's hand-over, as the dispatcher serves them.

#include "app/lib/dispatch.hpp"

namespace mirrowlane::app {

void register_project_commands(CommandTable& table);

}  // namespace mirrowlane::app
