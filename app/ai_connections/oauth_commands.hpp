#pragma once

// Connecting OpenRouter or Gemini through the user's browser: the flow from the browser step to
// a credential whose models have been listed, and the commands that run it one at a time
// (`ai_connect_oauth`) and stop it (`ai_cancel_oauth`).

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/ai_connections/google_oauth.hpp"
#include "app/commands/dispatch.hpp"
#include "app/commands/language.hpp"
#include "app/commands/shell.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/credentials.hpp"
#include "core/ai/reasoning/reasoning.hpp"

namespace mirrowlane::app {

// What a browser connection obtained: the credential and the models it lists (never empty).
struct OAuthConnection {
    ai::ProviderCredential credential;
    std::vector<ai::ApiModel> models;
};

// The Google client of a Gemini sign-in, first match wins: the argument (checked), the client
// file (read and checked), the client of the Google session the table holds, the environment's
// client; otherwise "Настройте OAuth-клиент Google Cloud типа Desktop app".
Result<GoogleClient> resolve_google_client(AppState& state, const std::optional<GoogleClient>& argument,
                                           const std::optional<std::filesystem::path>& file);

// Runs the provider's sign-in from the browser step to the listed models. Stores nothing.
// Answers none when `stop` was asked during the browser step; a stop later shows as the failure
// of whatever it interrupted, which the caller tells apart by asking `stop` first.
Result<std::optional<OAuthConnection>> oauth_connect_flow(
    AppState& state, const AppHandle& app, ai::ApiProvider provider, const std::optional<GoogleClient>& google_client,
    const std::optional<std::filesystem::path>& google_client_file, Language language, std::stop_token stop);

// Stops the running browser connection, if any; a later one is not affected.
void cancel_oauth(AppState& state);

// ai_connect_oauth and ai_cancel_oauth.
void register_oauth_commands(CommandTable& table);

}  // namespace mirrowlane::app
