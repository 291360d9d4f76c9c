#pragma once

// The one reply the settings screen, the provider list and every "is a model connected" check
// are built from.

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

struct SettingsView {
    store::Preferences preferences;
    store::ToolAccess toolAccess = store::ToolAccess::ask;
    std::vector<std::string> connectedProviders;
    std::vector<std::string> oauthProviders;
    bool googleOAuthReady = false;
    bool aiConnected = false;
    bool mobile = false;
};

// Compact, keys in the order of the fields.
std::string settings_view_to_json(const SettingsView& view);

// Gathers the stored preferences, the tool access level and the state of the AI connections.
Result<SettingsView> get_settings(AppState& state);

// get_settings.
class CommandTable;
void register_settings_commands(CommandTable& table);

}  // namespace mirrowlane::app
