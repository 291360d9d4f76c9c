#pragma once

// The commands of the AI settings that act on the provider connections and the selection.

#include <stop_token>
#include <string>
#include <string_view>

#include "app/ai_connections/connection_settings.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/providers/catalog.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// Checks the key, lists the provider's models with it (its only test, before the operation lock)
// and commits the connection. Nothing is stored when the check or the listing fails.
Result<SettingsView> ai_connect(AppState& state, ai::ApiProvider provider, std::string_view typed,
                                std::stop_token stop = {});

// Forgets the provider's credential (a missing one included) and keeps the selection usable.
Result<SettingsView> ai_disconnect(AppState& state, ai::ApiProvider provider);

// Selects a connected provider and a well-formed model name; the effort stays as it is.
Result<SettingsView> set_model(AppState& state, const std::string& provider, std::string_view model_text);

// Selects the effort when the selected model offers it; otherwise changes nothing.
Result<SettingsView> set_effort(AppState& state, ai::ReasoningEffort effort);

// The provider's last rate-limit observation made with the credential it holds now, or "null".
// Never refreshes a Google token.
std::string provider_limits_text(AppState& state, ai::ApiProvider provider);

}  // namespace mirrowlane::app
