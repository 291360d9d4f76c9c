/*
 * Hands the application state to load_settings and returns its result or error unchanged.
 */
#include "app/settings/settings_view.hpp"

namespace mirrowlane::app {

Result<SettingsView> get_settings(AppState& state) { return load_settings(state); }

}  // namespace mirrowlane::app
