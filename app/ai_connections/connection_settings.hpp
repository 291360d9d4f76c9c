#pragma once

// Which connections can be used now, the settings view the page draws its AI settings from, and
// the rules that keep the selected provider and model pointing at something usable.

#include <optional>
#include <string>
#include <vector>

#include "app/commands/language.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/credentials.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/base/error.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

// The one reply the settings screen, the provider list and every "is a model connected" check
// are built from.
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

// Whether the ChatGPT subscription can serve requests: an active account signed in with both
// subscription scopes whose token is valid or can be refreshed.
bool chatgpt_subscription_usable(AppState& state);

// "chatgpt" first when the subscription is usable, then the credentialed providers in order.
std::vector<std::string> connected_providers(AppState& state);

// Reads only; takes no operation lock.
Result<SettingsView> load_settings(AppState& state);

// When the selected provider is no longer connected, selects the first connected one that lists
// a model (its listing failures are passed over). Runs under the caller's operation lock.
Result<void> ensure_connected_selection(AppState& state);

// Stores a provider's connection (a new credential, or the one it already holds) with the models
// it just listed (never empty), moves the selection to it when the rules say so, and answers the
// settings view. `gemini_for` asks for a Gemini model of OpenRouter, in that language's message
// when there is none. Takes the operation lock.
Result<SettingsView> commit_provider_connection(AppState& state, ai::ApiProvider provider,
                                                std::optional<ai::ProviderCredential> credential,
                                                const std::vector<ai::ApiModel>& models,
                                                std::optional<Language> gemini_for);

}  // namespace mirrowlane::app
