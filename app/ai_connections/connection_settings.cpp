/*
 * Works out which providers can be used now, builds the settings view from that and from the
 * store, and keeps the selected provider and model usable. The connected list joins the ChatGPT
 * subscription with the providers that hold a credential, and both the view and the selection
 * rules start from it. A commit picks the selection first, then stores the credential, the
 * preferences and the model list, and answers with a freshly loaded view. It takes the operation
 * lock itself, while repairing a lost selection relies on the caller's lock.
 */
#include "app/ai_connections/connection_settings.hpp"

#include "app/ai_connections/chatgpt_access.hpp"

#include <algorithm>

#include "app/ai_connections/credentials.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/commands/command_support.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app {

namespace {

constexpr std::string_view kChatgpt = "chatgpt";
constexpr std::string_view kGeminiOnOpenrouter = "google/gemini-";
// Cut off an OpenRouter name to get Gemini's own: "google/gemini-3-pro" becomes "gemini-3-pro".
constexpr std::string_view kGoogleVendor = "google/";

void write_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        json::append_string(out, items[i]);
    }
    out += ']';
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

// The pointer leads into the given vector, so it is valid only while that vector lives unchanged;
// null means no such model.
const ai::ApiModel* model_with_slug(const std::vector<ai::ApiModel>& models, std::string_view slug) {
    auto it = std::ranges::find(models, slug, &ai::ApiModel::slug);
    return it == models.end() ? nullptr : &*it;
}

// The model to select for the provider being connected, or none to keep the selection.
Result<const ai::ApiModel*> choose_selection(AppState& state, ai::ApiProvider provider,
                                             const std::vector<ai::ApiModel>& models,
                                             const store::Preferences& preferences,
                                             std::optional<Language> gemini_for) {
    // A demand for Gemini comes before every other rule: it moves the selection even from another
    // connected provider, and it is the only path here that can refuse.
    if (gemini_for) {
        auto it = std::ranges::find_if(models, [](const ai::ApiModel& m) {
            return m.slug.size() >= kGeminiOnOpenrouter.size() && m.slug.starts_with(kGeminiOnOpenrouter);
        });
        if (it == models.end())
            return Error(*gemini_for == Language::en ? "This OpenRouter account has no available Gemini models."
                                                     : "В этом аккаунте OpenRouter нет доступных моделей Gemini.");
        return &*it;
    }
    // Someone who used Gemini through OpenRouter keeps the same model when connecting Gemini itself.
    if (provider == ai::ApiProvider::gemini && preferences.provider == "openrouter" &&
        preferences.model.starts_with(kGeminiOnOpenrouter)) {
        const ai::ApiModel* same =
            model_with_slug(models, std::string_view(preferences.model).substr(kGoogleVendor.size()));
        // Taking the first entry needs a non-empty list, which the commit checks before it calls
        // this.
        return same ? same : &models.front();
    }
    // Read before the new credential is stored, so a provider being connected for the first time
    // is not in the list yet.
    const std::vector<std::string> connected = connected_providers(state);
    if (!listed(connected, preferences.provider)) return &models.front();
    if (preferences.provider != ai::provider_id(provider)) return nullptr;
    // Reconnecting the selected provider keeps a model that is still listed; with c0 selected and
    // c2, c1 listed, c2 is taken.
    return model_with_slug(models, preferences.model) ? nullptr : &models.front();
}

}  // namespace

std::string settings_view_to_json(const SettingsView& view) {
    std::string out = "{\"preferences\":";
    out += store::preferences_to_json(view.preferences);
    out += ",\"toolAccess\":";
    out += store::tool_access_to_json(view.toolAccess);
    out += ",\"connectedProviders\":";
    write_list(out, view.connectedProviders);
    out += ",\"oauthProviders\":";
    write_list(out, view.oauthProviders);
    out += ",\"googleOAuthReady\":";
    out += view.googleOAuthReady ? "true" : "false";
    out += ",\"aiConnected\":";
    out += view.aiConnected ? "true" : "false";
    out += ",\"mobile\":";
    out += view.mobile ? "true" : "false";
    out += '}';
    return out;
}

bool chatgpt_subscription_usable(AppState& state) { return chatgpt_usable(state.chatgpt); }

std::vector<std::string> connected_providers(AppState& state) {
    std::vector<std::string> ids;
    if (chatgpt_subscription_usable(state)) ids.emplace_back(kChatgpt);
    for (std::string& id : credentialed_providers(state.ai)) ids.push_back(std::move(id));
    return ids;
}

Result<SettingsView> load_settings(AppState& state) {
    SettingsView view;
    view.preferences = TRY(store::read_preferences(state.store));
    view.connectedProviders = connected_providers(state);
    view.aiConnected = listed(view.connectedProviders, view.preferences.provider);
    view.toolAccess = TRY(store::read_tool_access(state.store));
    view.oauthProviders = oauth_providers(state.ai);
    view.googleOAuthReady = holds_gemini_session(state.ai) || state.ai.google_env_client.has_value();
    view.mobile = false;
    return view;
}

Result<void> ensure_connected_selection(AppState& state) {
    const std::vector<std::string> connected = connected_providers(state);
    store::Preferences preferences = TRY(store::read_preferences(state.store));
    if (listed(connected, preferences.provider)) return {};
    for (const std::string& id : connected) {
        auto models = fetch_model_catalog(state, id);
        if (!models || models->empty()) continue;
        const ai::ApiModel* chosen = model_with_slug(*models, preferences.model);
        // Only the subscription has a preferred default; it is tried after the user's own model
        // and before the first entry.
        if (!chosen && id == kChatgpt) chosen = model_with_slug(*models, store::kDefaultModel);
        if (!chosen) chosen = &models->front();
        preferences.provider = id;
        preferences.model = chosen->slug;
        // The first provider that lists anything ends the search, so later ones are not asked. The
        // effort is written back unchanged.
        return store::write_preferences(state.store, preferences);
    }
    return {};
}

Result<SettingsView> commit_provider_connection(AppState& state, ai::ApiProvider provider,
                                                std::optional<ai::ProviderCredential> credential,
                                                const std::vector<ai::ApiModel>& models,
                                                std::optional<Language> gemini_for) {
    if (models.empty()) invariant_failed("a connection's model list is not empty");
    OperationScope scope(state.operation_lock);
    store::Preferences preferences = TRY(store::read_preferences(state.store));
    // Chosen before anything is stored, so a refusal for want of a Gemini model leaves credential,
    // preferences and catalog as they were.
    const ai::ApiModel* selection = TRY(choose_selection(state, provider, models, preferences, gemini_for));
    if (credential) {
        TRY(set_provider_credential(state.ai, provider, std::move(credential)));
    } else if (!listed(credentialed_providers(state.ai), ai::provider_id(provider))) {
        return Error(std::string(ai::kConnectProvider));
    }
    if (selection) {
        preferences.provider = ai::provider_id(provider);
        preferences.model = selection->slug;
        TRY(store::write_preferences(state.store, preferences));
    }
    // Remembered even when the selection stays elsewhere, but only once the writes above have
    // succeeded.
    remember_models(state, ai::provider_id(provider), models);
    return load_settings(state);
}

}  // namespace mirrowlane::app
