#pragma once

// The settings view as the get_settings command answers it; the AI connections gather it.

#include "app/ai_connections/connection_settings.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// The stored preferences, the tool access level and the state of the AI connections. Reads only.
Result<SettingsView> get_settings(AppState& state);

// get_settings.
class CommandTable;
void register_settings_commands(CommandTable& table);

}  // namespace mirrowlane::app
