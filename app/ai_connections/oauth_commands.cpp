/*
 * Connects an AI provider through a browser sign-in and lets another command cancel it. The
 * connect command takes a gate, publishes a stop source in the shared state, and runs the flow
 * that the provider's table row selects. A flow gets a code from the browser, exchanges it for a
 * credential and lists the models with it; the command commits the connection after all of that
 * succeeded. An empty result means the sign-in was stopped, and the command then answers with an
 * empty reply instead of an error.
 */
#include "app/ai_connections/oauth_commands.hpp"

#include <algorithm>
#include <mutex>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/connection_settings.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/ai_connections/openrouter_sign_in.hpp"
#include "core/ai/model_list.hpp"

namespace mirrowlane::app {

namespace {

// Lists the provider's models with the new credential, as a typed key would be listed.
Result<std::vector<ai::ApiModel>> list_with(AppState& state, ai::ApiProvider provider,
                                            const ai::RequestCredential& credential, std::stop_token stop) {
    const ai::HttpTransport transport = ai_http_transport(state.http);
    return ai::list_provider_models(transport, std::move(stop), provider, credential);
}

Result<std::optional<OAuthConnection>> openrouter_flow(AppState& state, const AppHandle& app, Language language,
                                                       std::stop_token stop) {
    auto code = TRY(run_loopback_sign_in(openrouter_authorize_request(app.open_url, language), stop));
    // No code and no error means the step was stopped, which is passed up as an empty optional.
    if (!code) return std::optional<OAuthConnection>();
    const std::string received = TRY(exchange_openrouter_code(state.http, *code, stop));
    std::string key = TRY(ai::check_api_key(received));
    // Listing with the new key comes before anything is committed, so a key the provider rejects
    // ends in an error here. The key is copied for this call because it is moved into the result
    // below.
    auto models = TRY(list_with(state, ai::ApiProvider::openrouter, {key, std::nullopt}, stop));
    return std::optional<OAuthConnection>(OAuthConnection{ai::OpenRouterCredential{std::move(key)}, std::move(models)});
}

Result<std::optional<OAuthConnection>> gemini_flow(AppState& state, const AppHandle& app,
                                                   const std::optional<GoogleClient>& argument,
                                                   const std::optional<std::filesystem::path>& file, Language language,
                                                   std::stop_token stop) {
    // Resolved before the browser opens, so a missing or unusable client fails without sending the
    // user to a sign-in page.
    const GoogleClient client = TRY(resolve_google_client(state, argument, file));
    auto code = TRY(run_loopback_sign_in(google_authorize_request(client, app.open_url, language), stop));
    if (!code) return std::optional<OAuthConnection>();
    GeminiSession session = TRY(exchange_google_code(state.http, client, *code, stop));
    // Google granted a minute or less: the token would be stale before the first model call.
    if (!session.cached_access || std::chrono::steady_clock::now() >= session.cached_access->expires_at)
        return Error(std::string(kGoogleSignInExpired));
    // The project id goes along as the credential's quota project. The session is still needed
    // whole below, so it is moved only after this call.
    auto models =
        TRY(list_with(state, ai::ApiProvider::gemini, {session.cached_access->token, session.client.project_id}, stop));
    return std::optional<OAuthConnection>(OAuthConnection{std::move(session), std::move(models)});
}

// Frees the one-at-a-time gate when the command ends, whichever way.
struct GateRelease {
    // The gate must already be locked by the same thread when this object is made, since a
    // std::mutex may be unlocked only by the thread that holds it.
    std::mutex& gate;
    ~GateRelease() { gate.unlock(); }
};

Result<Reply> settings_reply(Result<SettingsView> view) {
    return Reply::json_text(settings_view_to_json(TRY(std::move(view))));
}

Result<Reply> ai_connect_oauth(AppState& state, const AppHandle& app, ai::ApiProvider provider,
                               const std::optional<GoogleClient>& google_client,
                               const std::optional<std::string>& google_client_file,
                               std::optional<bool> select_gemini_argument, Language language,
                               std::stop_token task_stop) {
    const bool select_gemini = select_gemini_argument.value_or(false);
    // Does not wait for a running sign-in: a second command fails at once.
    if (!state.ai.oauth_gate.try_lock()) return Error("Вход через OAuth уже выполняется");
    // Stands directly after the lock so that all the returns below, the early errors included,
    // free the gate.
    GateRelease release{state.ai.oauth_gate};
    if (select_gemini && provider != ai::ApiProvider::openrouter)
        return Error("Выберите OpenRouter для подключения Gemini");
    // Carries the language only when the Gemini selection was asked for.
    const std::optional<Language> gemini_for = select_gemini ? std::optional(language) : std::nullopt;
    const std::vector<std::string> connected = connected_providers(state);
    if (select_gemini && std::ranges::find(connected, "openrouter") != connected.end()) {
        // The account is already connected: only the selection moves to one of its Gemini models.
        auto models = TRY(fetch_model_catalog(state, "openrouter", task_stop));
        // No credential is passed, as this path has not obtained a new one.
        return settings_reply(commit_provider_connection(state, provider, std::nullopt, models, gemini_for));
    }

    // If the task was already stopped, the callback below runs during its own construction, so the
    // flow starts with a token that is already stopped. The callback is declared later and so
    // destroyed first, while the source it refers to still exists.
    std::stop_source cancellation;
    // Ending the program stops the browser step as a cancellation would.
    std::stop_callback forward(task_stop, [&cancellation] { cancellation.request_stop(); });
    {
        std::lock_guard lock(state.ai.oauth_cancellation.mutex);
        // Copies of a stop source share one state, so a request made through this copy by
        // cancel_oauth reaches the token given to the flow.
        state.ai.oauth_cancellation.value = cancellation;
    }
    std::optional<std::filesystem::path> file;
    if (google_client_file) file = std::filesystem::path(*google_client_file);
    // The result is kept without TRY: an early return here would leave the stop source published
    // and skip the cancellation check.
    auto flow = oauth_connect_flow(state, app, provider, google_client, file, language, cancellation.get_token());
    {
        std::lock_guard lock(state.ai.oauth_cancellation.mutex);
        // From here on cancel_oauth finds nothing to stop, so a late cancellation has no effect on
        // the commit.
        state.ai.oauth_cancellation.value.reset();
    }
    // A cancellation wins over whatever the interrupted flow reports.
    if (cancellation.stop_requested()) return Reply{};
    auto connection = TRY(std::move(flow));
    if (!connection) return Reply{};
    return settings_reply(
        commit_provider_connection(state, provider, std::move(connection->credential), connection->models, gemini_for));
}

}  // namespace

// Takes the first source present: the argument, the file, the client of the connected Gemini
// session, then the one from the environment. An argument or file that fails its check ends the
// search with that error instead of falling through to the next source.
Result<GoogleClient> resolve_google_client(AppState& state, const std::optional<GoogleClient>& argument,
                                           const std::optional<std::filesystem::path>& file) {
    if (argument) return check_google_client(*argument);
    if (file) return read_google_client_file(*file);
    {
        // The client is copied into the result before the lock is released, so the session may
        // change afterwards.
        std::lock_guard lock(state.ai.credentials.mutex);
        auto it = state.ai.credentials.value.find(ai::ApiProvider::gemini);
        if (it != state.ai.credentials.value.end())
            if (const auto* session = std::get_if<ai::GeminiSession>(&it->second)) return session->client;
    }
    if (state.ai.google_env_client) return *state.ai.google_env_client;
    return Error("Настройте OAuth-клиент Google Cloud типа Desktop app");
}

Result<std::optional<OAuthConnection>> oauth_connect_flow(
    AppState& state, const AppHandle& app, ai::ApiProvider provider, const std::optional<GoogleClient>& google_client,
    const std::optional<std::filesystem::path>& google_client_file, Language language, std::stop_token stop) {
    // The choice follows the sign-in kind in the provider's row, so the client arguments are
    // ignored for OpenRouter, and a provider without a sign-in reaches the error below.
    switch (ai::provider_row(provider).sign_in) {
    case ai::SignIn::openrouter_key_exchange: return openrouter_flow(state, app, language, std::move(stop));
    case ai::SignIn::google_oauth:
        return gemini_flow(state, app, google_client, google_client_file, language, std::move(stop));
    case ai::SignIn::none: break;
    }
    return Error("Этот провайдер не поддерживает подключение через OAuth в Mirrowlane");
}

// Only asks for the stop and does not wait for the flow to end; without a running sign-in it does
// nothing. The lock keeps ai_connect_oauth from clearing the source between the check and the
// request.
void cancel_oauth(AppState& state) {
    std::lock_guard lock(state.ai.oauth_cancellation.mutex);
    if (state.ai.oauth_cancellation.value) state.ai.oauth_cancellation.value->request_stop();
}

void register_oauth_commands(CommandTable& table) {
    // The parameter descriptions stand in the order of the parameters of ai_connect_oauth. The
    // command is asynchronous because it waits for the user in the browser.
    table.add("ai_connect_oauth", CommandMode::async, ai_connect_oauth, param::state, param::app,
              param::enumeration<ai::ApiProvider>("provider", "ApiProvider", ai::kProviderIds),
              param::optional_record<GoogleClient>("googleClient", "GoogleClient", google_client_from_value),
              param::Optional<std::string>{"googleClientFile", "path",
                                           [](const json::Value& value) { return json::string_from_value(value); }},
              param::optional_boolean("selectGemini"), param::language(), param::stop);
    // Synchronous, as it just sets the stop request and returns.
    table.add(
        "ai_cancel_oauth", CommandMode::sync,
        [](AppState& state) -> Result<void> {
            cancel_oauth(state);
            return {};
        },
        param::state);
}

}  // namespace mirrowlane::app
