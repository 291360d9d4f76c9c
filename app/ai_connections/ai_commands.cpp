#include "app/ai_connections/ai_commands.hpp"

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/connection_commands.hpp"
#include "app/ai_connections/connection_settings.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/commands/command_support.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/connection.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

namespace {

auto provider_param() { return param::enumeration<ai::ApiProvider>("provider", "ApiProvider", ai::kProviderIds); }

Result<Reply> settings_reply(Result<SettingsView> view) {
    return Reply::json_text(settings_view_to_json(TRY(std::move(view))));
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
            return Reply::json_text(TRY(fetch_model_catalog_text(state, provider, std::move(stop))));
        },
        param::state, param::text("provider"), param::stop);
    table.add(
        "provider_limits", CommandMode::async,
        [](AppState& state, ai::ApiProvider provider) {
            return Reply::json_text(provider_limits_text(state, provider));
        },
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
    table.hold_for_whole_run("ai_disconnect", operation_lock_of);
    table.hold_for_whole_run("set_model", operation_lock_of);
    table.hold_for_whole_run("set_effort", operation_lock_of);
}

}  // namespace mirrowlane::app
