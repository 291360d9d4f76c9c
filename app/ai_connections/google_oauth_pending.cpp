// Placeholders until the Google sign-in's own definitions are linked in: no refresh is possible
// and the environment holds no client.

#include "app/ai_connections/credentials.hpp"

namespace mirrowlane::app {

[[gnu::weak]] Result<bool> refresh_google_session(const platform::http::Client&, ai::GeminiSession&) {
    return Error("Разрешение Google истекло. Войдите через Google ещё раз.");
}

[[gnu::weak]] std::optional<ai::GoogleClient> google_client_from_env() { return std::nullopt; }

}  // namespace mirrowlane::app
