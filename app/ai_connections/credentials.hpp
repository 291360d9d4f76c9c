#pragma once

// The providers' credentials: the table in the application state, its copies in the desktop's
// credential store (one entry per data directory and provider), the environment keys that win
// over them at start, and the access a provider request authenticates with.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ai_connections/google_oauth.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/connection.hpp"
#include "core/ai/credentials.hpp"
#include "core/base/error.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

// Service name of every provider entry; the user name is "<scope>-<provider id>".
inline constexpr std::string_view kProviderCredentialService = "app.fernhold.reader.provider";

// The content digest of the data directory as UTF-8 text (invalid sequences as U+FFFD).
std::string credential_scope_of(const std::filesystem::path& data_directory);

// The stored secret of the provider, trimmed; none when it is missing, empty or unreadable.
std::optional<std::string> read_provider_secret(std::string_view scope, ai::ApiProvider provider);
// Sets the entry (a text) or deletes it (none; a missing entry counts as deleted).
Result<void> write_provider_secret(std::string_view scope, ai::ApiProvider provider,
                                   const std::optional<std::string>& secret);
Result<void> store_provider_credential(const ai::ProviderCredential& credential, std::string_view scope,
                                       ai::ApiProvider provider);

// Start-up only: the environment key when it is set, not blank and passes check_api_key;
// otherwise the stored credential. An environment key that fails the check is no key at all
// (the provider then uses what is stored). Never fails.
std::optional<ai::ProviderCredential> load_provider_credential(std::string_view scope, ai::ApiProvider provider);

// Fills `connections` at start: the scope, every provider's credential and the Google client of
// the environment. Never fails.
void load_ai_connections(AiConnections& connections, const std::filesystem::path& data_directory);

// Connects (a credential) or disconnects (none) a provider: the credential store first, then the
// table; a store failure is the result and leaves the table as it was.
Result<void> set_provider_credential(AiConnections& connections, ai::ApiProvider provider,
                                     std::optional<ai::ProviderCredential> credential);

// Ids of the providers in the table, in provider order.
std::vector<std::string> credentialed_providers(AiConnections& connections);
// Ids of the providers connected through a sign-in, in provider order.
std::vector<std::string> oauth_providers(AiConnections& connections);
// The table holds a Google sign-in for Gemini.
bool holds_gemini_session(AiConnections& connections);

// What a request to the provider authenticates with. A Google sign-in refreshes its access
// token when needed (under the table's lock, so one refresh serves every waiting caller).
Result<ai::ProviderAccess> provider_access(AiConnections& connections, const platform::http::Client& http,
                                           ai::ApiProvider provider);

// The provider's credential text when one is usable without any request (a key, or a Google
// access token that has not expired); none otherwise. Never refreshes.
std::optional<std::string> usable_credential_text(AiConnections& connections, ai::ApiProvider provider);

}  // namespace mirrowlane::app
