#pragma once

// A provider's credential as the application keeps it: an API key, an OpenRouter key from
// OpenRouter's sign-in, or a Google sign-in for Gemini; and the text each is stored as.
//
// The application state holds the credential table, so these types live here, below it; the
// Google sign-in works on the same GoogleClient and GeminiSession and reads and writes them with
// the JSON forms below.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ai/providers/catalog.hpp"
#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace mirrowlane::ai {

// A Google Cloud OAuth client of the Desktop-app kind; `project_id` is the quota project.
struct GoogleClient {
    std::string client_id;
    std::string client_secret;  // empty when the client has none
    std::string project_id;
    friend bool operator==(const GoogleClient&, const GoogleClient&) = default;
};

// A Google access token and the monotonic instant after which it is not used.
struct CachedGoogleAccess {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
    friend bool operator==(const CachedGoogleAccess&, const CachedGoogleAccess&) = default;
};

// A Google sign-in kept as the Gemini credential. The cached token lives in memory only.
struct GeminiSession {
    GoogleClient client;
    std::string refresh_token;
    std::optional<CachedGoogleAccess> cached_access;
    friend bool operator==(const GeminiSession&, const GeminiSession&) = default;
};

struct ApiKeyCredential {
    std::string key;
    friend bool operator==(const ApiKeyCredential&, const ApiKeyCredential&) = default;
};

// An OpenRouter key obtained through OpenRouter's own sign-in.
struct OpenRouterCredential {
    std::string key;
    friend bool operator==(const OpenRouterCredential&, const OpenRouterCredential&) = default;
};

using ProviderCredential = std::variant<ApiKeyCredential, OpenRouterCredential, GeminiSession>;

// One credential per provider, iterated in provider order.
using CredentialTable = std::map<ApiProvider, ProviderCredential>;

// True for the credentials of a sign-in (OpenRouter's or Google's), false for an API key.
bool is_oauth_credential(const ProviderCredential& credential);

// The stored form of a sign-in credential starts with this.
inline constexpr std::string_view kOauthSecretPrefix = "slatecue-oauth:";

// A typed or received API key: trimmed, 1 to 2,048 bytes of printable ASCII without the space.
// Fails with "Введите API-ключ" or "Некорректный API-ключ".
inline constexpr std::size_t kMaxApiKeyBytes = 2048;
Result<std::string> check_api_key(std::string_view text);
// The byte rule alone: printable ASCII without the space, 1 to `max_bytes` bytes.
bool is_token_text(std::string_view text, std::size_t max_bytes);

// GoogleClient from JSON: "client_id"/"clientId" and "project_id"/"projectId" required,
// "client_secret"/"clientSecret" empty when missing, unknown keys skipped, a field given twice
// (under either name) refused. Not checked beyond its shape.
Result<GoogleClient> read_google_client(json::TextReader& reader);
// {"client_id":..,"client_secret":..,"project_id":..}, the secret written even when empty.
void append_google_client_json(std::string& out, const GoogleClient& client);

// {"client":{..},"refresh_token":..}; the cached token is never written.
std::string gemini_session_json(const GeminiSession& session);
Result<GeminiSession> read_gemini_session(json::TextReader& reader);

// The credential-store secret: an API key as it is; a sign-in credential as the prefix and
// {"OpenRouter":"key"} or {"Gemini":{..session..}}.
std::string stored_secret_text(const ProviderCredential& credential);
// Reads a stored secret (already trimmed) for `provider`: shorter than the prefix or without it,
// an API key; otherwise the sign-in form, kept only when its kind belongs to the provider
// (OpenRouter for openrouter, Gemini for gemini). None for anything that does not read.
std::optional<ProviderCredential> credential_from_stored_secret(ApiProvider provider, std::string_view text);

}  // namespace mirrowlane::ai
