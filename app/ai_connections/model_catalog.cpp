/*
 * Fetches the model list of a connection, keeps the latest one per connection in the shared
 * application state, and uses it to choose a reasoning effort. Both fetching functions go through
 * fetch_models and store the list after it succeeded. Lookups take the same mutex and fall back to
 * the built-in profiles, so they work before any fetch.
 */
#include "app/ai_connections/model_catalog.hpp"

#include <mutex>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/chatgpt_access.hpp"
#include "app/ai_connections/credentials.hpp"
#include "core/ai/model_list.hpp"

namespace mirrowlane::app {

namespace {

constexpr std::string_view kChatgpt = "chatgpt";

// The connection's models, fetched now and not yet remembered.
Result<std::vector<ai::ApiModel>> fetch_models(AppState& state, std::string_view connection_id, std::stop_token stop) {
    // Handled before parse_provider because this connection has a fetch function of its own.
    if (connection_id == kChatgpt) return fetch_chatgpt_catalog(state);
    auto provider = ai::parse_provider(connection_id);
    if (!provider) return Error("Неизвестный провайдер AI");
    ai::ProviderAccess access = TRY(provider_access(state.ai, state.http, *provider));
    const ai::HttpTransport transport = ai_http_transport(state.http);
    return ai::list_provider_models(transport, std::move(stop), *provider,
                                    ai::RequestCredential{std::move(access.token), access.quota_project});
}

}  // namespace

Result<std::vector<ai::ApiModel>> fetch_model_catalog(AppState& state, std::string_view connection_id,
                                                      std::stop_token stop) {
    auto models = TRY(fetch_models(state, connection_id, std::move(stop)));
    // Passes a copy, since the caller gets the list as well.
    remember_models(state, connection_id, models);
    return models;
}

Result<std::string> fetch_model_catalog_text(AppState& state, std::string_view connection_id, std::stop_token stop) {
    auto models = TRY(fetch_models(state, connection_id, std::move(stop)));
    // The text has to be made before the list is moved into the catalog.
    std::string text = ai::api_models_text(models);
    remember_models(state, connection_id, std::move(models));
    return text;
}

void remember_models(AppState& state, std::string_view connection_id, std::vector<ai::ApiModel> models) {
    // The list is already this function's own, so it is moved, not copied, under the lock.
    std::lock_guard lock(state.ai.model_catalog.mutex);
    state.ai.model_catalog.value.insert_or_assign(std::string(connection_id), std::move(models));
}

ai::ReasoningProfile model_profile_lookup(AppState& state, std::string_view connection_id, std::string_view model) {
    {
        // The profile is returned by value, so nothing refers into the catalog once the lock is
        // released. The block ends the lock before the built-in lookup.
        std::lock_guard lock(state.ai.model_catalog.mutex);
        auto it = state.ai.model_catalog.value.find(connection_id);
        if (it != state.ai.model_catalog.value.end())
            for (const ai::ApiModel& listed : it->second)
                if (listed.slug == model) return listed.reasoning;
    }
    return ai::reasoning_profile_for(connection_id, model);
}

std::string effective_effort_name(AppState& state, std::string_view connection_id, std::string_view model,
                                  std::string_view requested) {
    auto effort = ai::resolve_effort(model_profile_lookup(state, connection_id, model), requested);
    return effort ? std::string(ai::effort_text(*effort)) : std::string();
}

}  // namespace mirrowlane::app
