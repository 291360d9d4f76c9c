#include "app/ai_connections/ai_commands.hpp"

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/connection_settings.hpp"
#include "app/ai_connections/credentials.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/commands/command_support.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/connection.hpp"
#include "core/ai/model_list.hpp"
#include "core/ai/usage.hpp"
#include "core/base/text.hpp"

namespace mirrowlane::app {

namespace {

constexpr std::string_view kProviderNames[] = {"openai", "claude", "kimi", "grok", "gemini", "openrouter"};

auto provider_param() { return param::enumeration<ai::ApiProvider>("provider", "ApiProvider", kProviderNames); }

Result<Reply> settings_reply(Result<SettingsView> view) {
    return Reply::json_text(settings_view_to_json(TRY(std::move(view))));
}

Result<SettingsView> ai_connect(AppState& state, ai::ApiProvider provider, std::string_view typed,
                                std::stop_token stop) {
    std::string key = TRY(ai::check_api_key(typed));
    // The listing is the key's only test; it runs before the operation lock so a slow provider
    // holds up nothing else.
    const ai::HttpTransport transport = ai_http_transport(state.http);
    auto models = TRY(ai::list_provider_models(transport, stop, provider, ai::RequestCredential{key, std::nullopt}));
    return commit_provider_connection(state, provider, ai::ApiKeyCredential{std::move(key)}, models, std::nullopt);
}

Result<SettingsView> ai_disconnect(AppState& state, ai::ApiProvider provider) {
    OperationScope scope(state.operation_lock);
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
    const bool valid = api_provider ? ai::is_valid_model_name(*api_provider, model) : ai::is_plain_model_name(model);
    if (!valid) return Error("Некорректное название модели");
    const std::vector<std::string> connected = connected_providers(state);
    if (std::ranges::find(connected, provider) == connected.end()) return Error("Подключите AI в настройках");
    preferences.provider = provider;
    preferences.model = std::string(model);
    TRY(store::write_preferences(state.store, preferences));
    return load_settings(state);
}

Result<SettingsView> set_effort(AppState& state, ai::ReasoningEffort effort) {
    OperationScope scope(state.operation_lock);
    store::Preferences preferences = TRY(store::read_preferences(state.store));
    const ai::ReasoningProfile profile = model_profile_lookup(state, preferences.provider, preferences.model);
    // An effort the model does not offer is ignored: the answer is the unchanged view.
    if (std::ranges::find(profile.levels, effort) != profile.levels.end()) {
        preferences.effort = static_cast<store::ReasoningEffort>(effort);
        TRY(store::write_preferences(state.store, preferences));
    }
    return load_settings(state);
}

std::string provider_limits(AppState& state, ai::ApiProvider provider) {
    auto secret = usable_credential_text(state.ai, provider);
    if (!secret) return "null";
    return ai::provider_usage_text(ai::provider_usage_for(state.ai_usage, provider, ai::credential_key(*secret)));
}

}  // namespace

void register_ai_commands(CommandTable& table) {
    table.add(
        "provider_account_usage", CommandMode::async,
        [](AppState& state, ai::ApiProvider provider) -> Result<Reply> {
            AiAccess access = ai_access(state);
            auto usage = TRY(ai::provider_account_usage(access.context(), provider));
            return Reply::json_text(ai::account_usage_text(usage));
        },
        param::state, provider_param());
    table.add(
        "ai_connect", CommandMode::async,
        [](AppState& state, ai::ApiProvider provider, const std::string& key, std::stop_token stop) {
            return settings_reply(ai_connect(state, provider, key, stop));
        },
        param::state, provider_param(), param::text("key"), param::stop);
    table.add(
        "ai_disconnect", CommandMode::async,
        [](AppState& state, ai::ApiProvider provider) { return settings_reply(ai_disconnect(state, provider)); },
        param::state, provider_param());
    table.add(
        "ai_models", CommandMode::async,
        [](AppState& state, const std::string& provider, std::stop_token stop) -> Result<Reply> {
            return Reply::json_text(ai::api_models_text(TRY(fetch_model_catalog(state, provider, stop))));
        },
        param::state, param::text("provider"), param::stop);
    table.add(
        "provider_limits", CommandMode::async,
        [](AppState& state, ai::ApiProvider provider) { return Reply::json_text(provider_limits(state, provider)); },
        param::state, provider_param());
    table.add(
        "set_model", CommandMode::async,
        [](AppState& state, const std::string& provider, const std::string& model) {
            return settings_reply(set_model(state, provider, model));
        },
        param::state, param::text("provider"), param::text("model"));
    table.add(
        "set_effort", CommandMode::async,
        [](AppState& state, ai::ReasoningEffort effort) { return settings_reply(set_effort(state, effort)); },
        param::state, param::enumeration<ai::ReasoningEffort>("effort", "ReasoningEffort", ai::kEffortNames));
}

}  // namespace mirrowlane::app
