#pragma once

// The account part of the application state and what every account, sync and sharing exchange
// shares: where the account service lives, the session (the token kept in the credential store
// and the profile the service last reported), authorized requests with their time limits, and
// the rule that turns a failed reply into the service's error code.
//
// An exchange elsewhere (sync, shared projects, project chats) is built the same way:
//
//   auto url = TRY(api_url(*state.account, "v1/sync"));
//   json::Value reply = TRY(send_account_json(state, http::Method::post, url, limits::kSync, push_json));
//
// or, for a reply read by a record reader of its own, authorized_request, the shared client's
// send, then account_error for a failed status and decoding_error for a body that does not read.
//
// The session token never appears in a log, an error text or a file of ours.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/language.hpp"
#include "app/state/app_state.hpp"
#include "core/account/records.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

struct AppHandle;

inline constexpr std::string_view kDefaultAccountApiUrl = "https://mirrowlane.app/api/";
inline constexpr std::string_view kDefaultAccountWebUrl = "https://mirrowlane.app/";
// The credential-store service of the session token; the user name is the account key.
inline constexpr std::string_view kAccountCredentialService = "app.fernhold.reader.account";

// The codes this side gives (each the whole error text); the service's own pass through as sent.
inline constexpr std::string_view kUnauthenticated = "UNAUTHENTICATED";
inline constexpr std::string_view kAccountUnavailable = "ACCOUNT_UNAVAILABLE";

// Each exchange's limit covers it whole, from connecting until the reply body is in.
namespace limits {
inline constexpr std::chrono::milliseconds kSignInExchange{12'000};
inline constexpr std::chrono::milliseconds kSignOut{5'000};
inline constexpr std::chrono::milliseconds kSession{8'000};
inline constexpr std::chrono::milliseconds kChatBackgrounds{30'000};
inline constexpr std::chrono::milliseconds kSync{28'000};
inline constexpr std::chrono::milliseconds kSyncRevision{8'000};
inline constexpr std::chrono::milliseconds kProjectLinks{30'000};
inline constexpr std::chrono::milliseconds kProjectChats{15'000};
// What account_request sets when its caller names none.
inline constexpr std::chrono::milliseconds kAccountRequest{30'000};
// The most body an account reply may bring (a profile, a background image, a list of chats);
// the sync reply has a limit of its own.
inline constexpr std::size_t kAccountReply = std::size_t{16} << 20;
}  // namespace limits

// Reads the addresses from the environment (else the built-in ones), checks both and derives
// the account key and the pending sign-in file, and starts the session with the token stored
// for the account key, if one can be read. Fails with the address check's message only.
Result<std::unique_ptr<AccountService>> init_account_service(const std::filesystem::path& data_directory);

// `reference` resolved against `base` (whose path ends in "/"): appended to its path, then
// checked by the URL parser, whose refusal is the error.
Result<std::string> resolve_reference(std::string_view base, std::string_view reference);
// An endpoint below the account API: "api/account/PATH" when the base path is "/", else
// "account/PATH", resolved against the API base.
Result<std::string> account_api_url(std::string_view api_base, std::string_view path);
// A reference resolved directly against the API base ("session", "v1/sync", ...).
Result<std::string> api_url(const AccountService& account, std::string_view reference);

// A copy of the session token; none when signed out.
std::optional<std::string> session_token(AccountService& account);
// A copy of the cached profile.
std::optional<account::Profile> cached_profile(AccountService& account);

// A request to `url` carrying "Authorization: Bearer" and the token current now, with `limit`
// for the whole exchange and the account reply's body limit; "UNAUTHENTICATED" without a token
// (nothing is sent then).
Result<platform::http::Request> authorized_request(AccountService& account, platform::http::Method method,
                                                   std::string url, std::chrono::milliseconds limit);
// The same for an endpoint below the account API (account_api_url), with 30 seconds.
Result<platform::http::Request> account_request(AccountService& account, platform::http::Method method,
                                                std::string_view path);

bool is_success(int status);
// The error of a failed reply: its body's string member "error" as the whole text, else
// "ACCOUNT_UNAVAILABLE" (no body, not JSON, not an object, no such member, not a string).
Error account_error(const platform::http::Response& response);
// How a successful reply whose body does not read is reported; the reader's message is the cause.
Error decoding_error(Error reader);
// A reply read by the rule above: 204 as null, any other 2xx body as one JSON value with nothing
// after it (an empty body is a decoding error), any other status as its error code. A transport
// failure passes through.
Result<json::Value> read_json_reply(Result<platform::http::Response> response);
// The same with the body read as one ChatBackground.
Result<account::ChatBackground> read_background_reply(Result<platform::http::Response> response);

// An authorized exchange through the application's shared client: the token current now,
// `limit` for the whole of it, a JSON body with its content type when one is given; the reply
// as it came. "UNAUTHENTICATED" without a token, and nothing is sent then.
Result<platform::http::Response> send_account_request(AppState& state, platform::http::Method method, std::string url,
                                                      std::chrono::milliseconds limit,
                                                      std::optional<std::string> json_body = {});
// The same with the reply read by read_json_reply.
Result<json::Value> send_account_json(AppState& state, platform::http::Method method, std::string url,
                                      std::chrono::milliseconds limit, std::optional<std::string> json_body = {});

// Sets (a token) or deletes (none) the credential-store entry of the account key; deleting an
// entry that does not exist succeeds.
Result<void> write_account_credential(std::string_view account_key, std::optional<std::string_view> token);
// Takes over the session of an exchange reply: the token must be 64 hexadecimal digits (else
// "ACCOUNT_UNAVAILABLE"), is stored first, and only then replaces token and profile in memory.
Result<account::Profile> store_session(AccountService& account, account::SessionReply reply);

// Writes the pending sign-in file through a new ".tmpXXXXXX" file in its folder (0600, never
// through a link) renamed over it; on failure the earlier file stays as it was.
Result<void> save_pending_sign_in(const std::filesystem::path& path, std::string_view bytes);
// Deletes a file; one that does not exist counts as deleted.
Result<void> remove_file_if_present(const std::filesystem::path& path);

// The web page `page` ("en/profile/", ...) below the web base address.
Result<std::string> web_page_url(const AccountService& account, std::string_view page);
// Opens the account's profile page ("ru/profile/" or "en/profile/") in the user's browser.
Result<void> account_web_page_url(AppState& state, const AppHandle& app, Language language);

}  // namespace mirrowlane::app
