/*
 * Keeps one in-memory table of provider credentials in step with the desktop's credential store.
 * At start load_ai_connections derives the scope, then fills the table, taking a usable
 * environment key ahead of the stored entry. Later changes go through set_provider_credential,
 * which writes the store before the table. Requests get their key or token from provider_access,
 * which may refresh a Google session and store its new refresh token. The table's mutex guards
 * these steps, and it stays held during store access and the refresh request.
 */
#include "app/ai_connections/credentials.hpp"

#include <chrono>

#include "core/base/environment.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"
#include "platform/secrets/store.hpp"

namespace mirrowlane::app {

namespace {

// Joins scope and provider id into the store's user name, so scope "ab12" with openai gives
// "ab12-openai". Reads, writes and removals all build the name here; a changed format would leave
// existing entries unfound.
std::string entry_user(std::string_view scope, ai::ApiProvider provider) {
    std::string user(scope);
    user += '-';
    user += ai::provider_id(provider);
    return user;
}

// The environment's key for the provider, when it is one that may reach a request header.
std::optional<std::string> environment_key(ai::ApiProvider provider) {
    // The variable name is copied into a std::string to get a terminated C string; the temporary
    // lives until env_value has returned.
    auto value = env_value(std::string(ai::api_key_variable(provider)).c_str());
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    auto key = ai::check_api_key(*value);
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace

// Hashes the path text as it is given, without resolving it. Two spellings of one directory, such
// as a relative and an absolute path, therefore give different scopes and do not see each other's
// entries.
std::string credential_scope_of(const std::filesystem::path& data_directory) {
    return model::content_digest(decode_utf8_lossy(data_directory.native()));
}

std::optional<std::string> read_provider_secret(std::string_view scope, ai::ApiProvider provider) {
    auto secret = platform::secrets::read(kProviderCredentialService, entry_user(scope, provider));
    // A failed read, a missing entry and text that is not UTF-8 all end as "none", so callers
    // cannot tell a store failure from a provider that was never connected.
    if (!secret || !*secret || !is_valid_utf8(**secret)) return std::nullopt;
    std::string_view trimmed = trim_white_space(**secret);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into the local secret, so the text is copied before that goes out of
    // scope.
    return std::string(trimmed);
}

Result<void> write_provider_secret(std::string_view scope, ai::ApiProvider provider,
                                   const std::optional<std::string>& secret) {
    const std::string user = entry_user(scope, provider);
    // The text is written exactly as passed; trimming happens on the way back, in
    // read_provider_secret.
    if (secret) return platform::secrets::write(kProviderCredentialService, user, *secret);
    return platform::secrets::remove(kProviderCredentialService, user);
}

Result<void> store_provider_credential(const ai::ProviderCredential& credential, std::string_view scope,
                                       ai::ApiProvider provider) {
    return write_provider_secret(scope, provider, ai::stored_secret_text(credential));
}

std::optional<ai::ProviderCredential> load_provider_credential(std::string_view scope, ai::ApiProvider provider) {
    // A usable environment key wins; the stored entry is then left alone, unread.
    if (auto key = environment_key(provider)) return ai::ApiKeyCredential{std::move(*key)};
    auto stored = read_provider_secret(scope, provider);
    if (!stored) return std::nullopt;
    return ai::credential_from_stored_secret(provider, *stored);
}

void load_ai_connections(AiConnections& connections, const std::filesystem::path& data_directory) {
    connections.credential_scope = credential_scope_of(data_directory);
    std::lock_guard lock(connections.credentials.mutex);
    // Cleared first because emplace below keeps an entry that already exists; on a second load old
    // credentials would otherwise win over the ones just read.
    connections.credentials.value.clear();
    for (ai::ApiProvider provider : ai::kProviders)
        if (auto credential = load_provider_credential(connections.credential_scope, provider))
            connections.credentials.value.emplace(provider, std::move(*credential));
    connections.google_env_client = google_client_from_env();
}

Result<void> set_provider_credential(AiConnections& connections, ai::ApiProvider provider,
                                     std::optional<ai::ProviderCredential> credential) {
    // Held across the store write as well, so store and table change in the same order when
    // callers compete. It also keeps a disconnect from falling between a refresh in
    // provider_access and the write of its rotated token, which would bring the deleted entry
    // back.
    std::lock_guard lock(connections.credentials.mutex);
    if (!credential) {
        TRY(write_provider_secret(connections.credential_scope, provider, std::nullopt));
        connections.credentials.value.erase(provider);
        return {};
    }
    TRY(store_provider_credential(*credential, connections.credential_scope, provider));
    // Replaces the credential of a provider that is already connected, which emplace would not do.
    // The value is moved only here, after the store step has finished reading it.
    connections.credentials.value.insert_or_assign(provider, std::move(*credential));
    return {};
}

std::vector<std::string> credentialed_providers(AiConnections& connections) {
    std::lock_guard lock(connections.credentials.mutex);
    std::vector<std::string> ids;
    ids.reserve(connections.credentials.value.size());
    for (const auto& [provider, credential] : connections.credentials.value)
        ids.emplace_back(ai::provider_id(provider));
    return ids;
}

std::vector<std::string> oauth_providers(AiConnections& connections) {
    std::lock_guard lock(connections.credentials.mutex);
    std::vector<std::string> ids;
    for (const auto& [provider, credential] : connections.credentials.value)
        if (ai::is_oauth_credential(credential)) ids.emplace_back(ai::provider_id(provider));
    return ids;
}

bool holds_gemini_session(AiConnections& connections) {
    std::lock_guard lock(connections.credentials.mutex);
    auto it = connections.credentials.value.find(ai::ApiProvider::gemini);
    // Finding an entry is not enough: Gemini may also be connected with a plain API key, for
    // example from the environment, and that answers false.
    return it != connections.credentials.value.end() && std::holds_alternative<ai::GeminiSession>(it->second);
}

Result<ai::ProviderAccess> provider_access(AiConnections& connections, const platform::http::Client& http,
                                           ai::ApiProvider provider) {
    // Held through a refresh: callers that wait find the fresh token and ask Google nothing.
    std::lock_guard lock(connections.credentials.mutex);
    auto it = connections.credentials.value.find(provider);
    if (it == connections.credentials.value.end()) return Error(std::string(ai::kConnectProvider));
    if (const auto* api_key = std::get_if<ai::ApiKeyCredential>(&it->second))
        return ai::ProviderAccess{api_key->key, std::nullopt};
    if (const auto* openrouter = std::get_if<ai::OpenRouterCredential>(&it->second))
        return ai::ProviderAccess{openrouter->key, std::nullopt};
    // The two key kinds have returned above, so the session is the one kind expected here. A
    // further credential kind needs its own branch before this line, or std::get throws;
    // usable_credential_text ends the same way.
    auto& session = std::get<ai::GeminiSession>(it->second);
    // The cached token while it is still valid, else none.
    const auto usable = [&session]() -> const std::string* {
        const auto& cached = session.cached_access;
        if (!cached || cached->expires_at <= std::chrono::steady_clock::now()) return nullptr;
        return &cached->token;
    };
    if (const std::string* token = usable()) return ai::ProviderAccess{*token, session.client.project_id};
    const bool rotated = TRY(refresh_google_session(http, session));
    // A new access token alone needs no store write, as it is kept in memory only. A changed
    // refresh token does, since the next start reads it from the store.
    if (rotated) {
        auto stored = store_provider_credential(it->second, connections.credential_scope, provider);
        // The session keeps its new tokens for this run; only the next start loses them.
        if (!stored)
            return std::move(stored).error().context(
                "Не удалось сохранить обновлённый вход Google; при следующем запуске потребуется снова войти через "
                "Google");
    }
    // Checked again because a successful refresh can still leave no usable token. With a granted
    // lifetime of 60 seconds or less the margin uses up all of it, the token counts as expired at
    // once, and the caller gets the expired sign-in error.
    const std::string* token = usable();
    if (!token) return Error(std::string(kGoogleSignInExpired));
    return ai::ProviderAccess{*token, session.client.project_id};
}

std::optional<std::string> usable_credential_text(AiConnections& connections, ai::ApiProvider provider) {
    std::lock_guard lock(connections.credentials.mutex);
    auto it = connections.credentials.value.find(provider);
    if (it == connections.credentials.value.end()) return std::nullopt;
    if (const auto* api_key = std::get_if<ai::ApiKeyCredential>(&it->second)) return api_key->key;
    if (const auto* openrouter = std::get_if<ai::OpenRouterCredential>(&it->second)) return openrouter->key;
    const auto& session = std::get<ai::GeminiSession>(it->second);
    // Expiry is tested as in provider_access, where a token is already stale at the very instant
    // of expires_at, but here a stale one gives none and no refresh is started.
    if (!session.cached_access || session.cached_access->expires_at <= std::chrono::steady_clock::now())
        return std::nullopt;
    return session.cached_access->token;
}

}  // namespace mirrowlane::app
