#include "app/ai_connections/ai_commands.hpp"

#include "app/ai_connections/ai_http.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/connection.hpp"

namespace mirrowlane::app {

namespace {

constexpr std::string_view kProviderNames[] = {"openai", "claude", "kimi", "grok", "gemini", "openrouter"};

}  // namespace

void register_ai_commands(CommandTable& table) {
    table.add(
        "provider_account_usage", CommandMode::async,
        [](AppState& state, ai::ApiProvider provider) -> Result<Reply> {
            AiAccess access = ai_access(state);
            auto usage = TRY(ai::provider_account_usage(access.context(), provider));
            return Reply::json_text(ai::account_usage_text(usage));
        },
        param::state, param::enumeration<ai::ApiProvider>("provider", "ApiProvider", kProviderNames));
}

}  // namespace mirrowlane::app
