/*
 * Carries out the settings commands for AI providers: connecting and disconnecting by API key,
 * choosing the model and effort, and reporting usage limits. Commands that change something do so
 * under the operation lock and answer with a settings view, so the caller sees the state after the
 * change. ai_connect does its network check before that and leaves the saving to
 * commit_provider_connection.
 */
#include "app/ai_connections/connection_commands.hpp"

#include <algorithm>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/credentials.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/commands/command_support.hpp"
#include "core/ai/model_list.hpp"
#include "core/ai/usage.hpp"
#include "core/base/text.hpp"

namespace mirrowlane::app {

Result<SettingsView> ai_connect(AppState& state, ai::ApiProvider provider, std::string_view typed,
                                std::stop_token stop) {
    std::string key = TRY(ai::check_api_key(typed));
    // The listing is the key's only test; it runs before the operation lock so a slow provider
    // holds up nothing else.
    const ai::HttpTransport transport = ai_http_transport(state.http);
    // The request gets a copy of the key, which is still needed below. If the listing fails, the
    // function returns here and nothing has been stored.
    auto models = TRY(ai::list_provider_models(transport, stop, provider, ai::RequestCredential{key, std::nullopt}));
    return commit_provider_connection(state, provider, ai::ApiKeyCredential{std::move(key)}, models, std::nullopt);
}

Result<SettingsView> ai_disconnect(AppState& state, ai::ApiProvider provider) {
    OperationScope scope(state.operation_lock);
    // The credential must go first: the selection is then checked against the providers that are
    // still connected.
    TRY(set_provider_credential(state.ai, provider, std::nullopt));
    TRY(ensure_connected_selection(state));
    return load_settings(state);
}

Result<SettingsView> set_model(AppState& state, const std::string& provider, std::string_view model_text) {
    OperationScope scope(state.operation_lock);
    store::Preferences preferences = TRY(store::read_preferences(state.store));
    const std::string_view model = trim_white_space(model_text);
    if (model.empty()) return Error("Укажите название модели");
    auto api_provider = ai::parse_provider(provider);
    // A name that parse_provider does not know is held to the general model name rule. That does
    // not let an unknown provider through, because the list of connected ones is checked next.
    const bool valid = api_provider ? ai::is_valid_model_name(*api_provider, model) : ai::is_plain_model_name(model);
    if (!valid) return Error(std::string(ai::kInvalidModelName));
    const std::vector<std::string> connected = connected_providers(state);
    if (std::ranges::find(connected, provider) == connected.end()) return Error(std::string(ai::kConnectAi));
    preferences.provider = provider;
    preferences.model = std::string(model);
    // Reached only after every check has passed, so a refused choice leaves the saved preferences
    // as they were.
    TRY(store::write_preferences(state.store, preferences));
    return load_settings(state);
}

// The store keeps the effort in an enumeration of its own, in the same order.
static_assert(static_cast<int>(store::ReasoningEffort::none) == static_cast<int>(ai::ReasoningEffort::none) &&
              static_cast<int>(store::ReasoningEffort::persistent) ==
                  static_cast<int>(ai::ReasoningEffort::persistent));

Result<SettingsView> set_effort(AppState& state, ai::ReasoningEffort effort) {
    OperationScope scope(state.operation_lock);
    store::Preferences preferences = TRY(store::read_preferences(state.store));
    // The levels are those of the saved provider and model, so the same effort can be accepted for
    // one model and ignored for another.
    const ai::ReasoningProfile profile = model_profile_lookup(state, preferences.provider, preferences.model);
    // An effort the model does not offer is ignored: the answer is the unchanged view.
    if (std::ranges::find(profile.levels, effort) != profile.levels.end()) {
        // The cast goes by number and relies on both enumerations sharing one order, so a new
        // effort has to be added at the same position in each.
        preferences.effort = static_cast<store::ReasoningEffort>(effort);
        TRY(store::write_preferences(state.store, preferences));
    }
    return load_settings(state);
}

std::string provider_limits_text(AppState& state, ai::ApiProvider provider) {
    // Usage is looked up by provider and by a key derived from the current credential, not by
    // provider alone. Without a usable credential the answer is the text "null", not an error.
    auto secret = usable_credential_text(state.ai, provider);
    if (!secret) return "null";
    return ai::provider_usage_text(ai::provider_usage_for(state.ai_usage, provider, ai::credential_key(*secret)));
}

}  // namespace mirrowlane::app
