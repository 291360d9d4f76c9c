#pragma once

// Gemini through the user's own Google sign-in: the Google Cloud OAuth client ("Desktop app")
// from a command argument, its client file or the environment; the session a sign-in leaves
// (its refresh token, and an access token kept in memory only); Google's token reply with its
// checks; and the refresh of the access token before model calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_connections/loopback_sign_in.hpp"
#include "core/ai/credentials.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

// The client, the session and their stored forms are the credential table's (core/ai/credentials.hpp).
using ai::GeminiSession;
using ai::GoogleClient;

// A Google access token that is gone or stale, where no refresh can help.
inline constexpr std::string_view kGoogleSignInExpired = "Разрешение Google истекло. Войдите через Google ещё раз.";

// The client as it is: an id of 27 to 256 printable ASCII bytes ending in
// ".apps.googleusercontent.com", a secret of at most 256 such bytes (or none) and a project id
// of 6 to 30 bytes from a-z, 0-9 and "-", beginning with a letter and not ending with "-".
Result<GoogleClient> check_google_client(GoogleClient client);

// A client from a parsed value (the `googleClient` argument of the connection command), read
// as ai::read_google_client reads its text: either spelling of each key, each at most once.
Result<GoogleClient> google_client_from_value(const json::Value& value);

// The client of a Google Cloud client file (its "installed" section), checked. Blocks on the
// file: at most 16,384 bytes are taken.
Result<GoogleClient> read_google_client_file(const std::filesystem::path& path);

// PREFIX + "_GOOGLE_OAUTH_" + SUFFIX, trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> google_oauth_env_var(std::string_view prefix, std::string_view suffix);
// The client of the first of the MIRROWLANE, PLUMTAB and SLATECUE prefixes that sets any of
// CLIENT_ID, CLIENT_SECRET and QUOTA_PROJECT; none when that prefix lacks the id or the
// project, or the client fails its check. Reports nothing.
std::optional<GoogleClient> google_client_from_env();

// The reply of Google's token endpoint.
struct GoogleGrant {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_in = 0;  // seconds
};

// The grant of a token reply body; other members are skipped.
Result<GoogleGrant> google_grant_from_json(std::string_view text);
// An access token of 1 to 4,096 printable ASCII bytes, a lifetime that is not 0 and a refresh
// token, when present, of 1 to 512 such bytes; otherwise "Google вернул некорректные данные входа".
Result<void> check_google_grant(const GoogleGrant& grant);
// Puts a checked grant into the session: its refresh token, when it has one, and its access
// token for the granted lifetime (at most a day) less a minute of margin.
void apply_google_grant(GeminiSession& session, const GoogleGrant& grant,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The address of Google's token endpoint, from the endpoints table ("google_oauth_token").
std::string google_token_url();
// The address of Google's authorization endpoint ("google_oauth_authorize").
std::string google_authorize_url();

// How a token request ended when Google did not answer with a grant: "Не удалось связаться с
// Google OAuth" (with the transport's cause) for no answer within 20 seconds, the
// expired-or-revoked message for "invalid_grant", the refusal naming the status otherwise,
// "Google вернул некорректные данные входа" for a reply that is no valid grant.
// Sends `fields` as a form to the token endpoint and reads the grant out of the reply.
Result<GoogleGrant> request_google_grant(const platform::http::Client& http,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::stop_token stop = {});

// Renews the session's access token unless the one it holds is still good. Answers whether
// Google handed out a new refresh token (one that differs from the session's); on failure the
// session is left as it was. The caller holds the credential table's lock.
Result<bool> refresh_google_session(const platform::http::Client& http, GeminiSession& session,
                                    std::stop_token stop = {},
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Google's authorization step for `client`: its client id, a code response, the Cloud Platform
// scope, offline access and the consent prompt, then "redirect_uri".
AuthorizeRequest google_authorize_request(const GoogleClient& client,
                                          std::function<Result<void>(const std::string& url)> open_url,
                                          Language language);

// Trades the browser step's code for a grant and makes the new session, its access token
// filled. Fails as `request_google_grant` does, and with "Google не выдал разрешение на
// повторный вход" for a grant without a refresh token.
Result<GeminiSession> exchange_google_code(const platform::http::Client& http, const GoogleClient& client,
                                           const AuthorizationCode& code, std::stop_token stop = {},
                                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace mirrowlane::app
