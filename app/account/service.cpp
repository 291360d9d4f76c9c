/*
 * Sets up the account state at start and gives the account exchanges their common steps: building
 * a URL, attaching the token, sending, and turning a reply into a value or an error text. A
 * request is built from a copy of the token, and its reply goes through a status check before its
 * body is read as a success. The session in memory is shared between threads and guarded by its
 * own mutex, which the functions here lock for themselves, so a caller must not already hold it.
 * The request lock is not taken here; operations that change the session take it around these
 * calls.
 */
#include "app/account/service.hpp"

#include <cerrno>

#include "app/account/sync_url.hpp"
#include "app/commands/shell.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/environment.hpp"
#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/json/reader.hpp"
#include "core/model/digests.hpp"
#include "platform/http/url.hpp"
#include "platform/secrets/store.hpp"

namespace mirrowlane::app {

namespace http = platform::http;

namespace {

// A variable counts only when its value is valid UTF-8; otherwise the next one is tried.
std::string first_usable(std::initializer_list<const char*> names, std::string_view fallback) {
    // The order of the names is their precedence; the first usable value ends the search.
    for (const char* name : names)
        if (auto value = env_value(name); value && is_valid_utf8(*value)) return *value;
    return std::string(fallback);
}

}  // namespace

Result<std::unique_ptr<AccountService>> init_account_service(const std::filesystem::path& data_directory) {
    auto api_text = first_usable({"MIRROWLANE_API_URL", "PLUMTAB_API_URL", "SLATECUE_API_URL"}, kDefaultAccountApiUrl);
    auto web_text = first_usable({"MIRROWLANE_WEB_URL", "PLUMTAB_WEB_URL", "SLATECUE_WEB_URL"}, kDefaultAccountWebUrl);
    auto service = std::make_unique<AccountService>();
    // The check comes after the choice: a variable that is valid UTF-8 but no acceptable address
    // makes the start fail, and neither the next variable nor the built-in address is tried.
    service->api_url = TRY(validate_sync_url(api_text));
    service->web_url = TRY(validate_sync_url(web_text));
    // Each pair of API address and data directory keeps its own sign-in.
    service->account_key =
        model::content_digest(std::vector<std::string>{service->api_url, decode_utf8_lossy(data_directory.native())});
    // The completion of a sign-in may run in a new process and looks for the file under this same
    // path, so the key must come out the same from one run to the next.
    service->pending_sign_in = data_directory / (".browser-sign-in-" + service->account_key + ".json");
    service->secret_file = data_directory / (".account-" + service->account_key + ".secret");
    // A stored token starts the session (without a profile until one is fetched). Any failure of
    // the credential store, a missing entry included, starts signed out and is not reported; a
    // value that is not text cannot be a token and counts as such a failure.
    if (auto stored = platform::secrets::read(kAccountCredentialService, service->account_key);
        stored && *stored && is_valid_utf8(**stored))
        service->session.value.token = std::move(**stored);
    return service;
}

// This is plain joining of text, not relative URL resolution: a base path of "/api" without its
// final slash plus "session" would give "/apisession". The result is the parser's own spelling of
// the URL.
Result<std::string> resolve_reference(std::string_view base, std::string_view reference) {
    std::string joined(base);
    joined += reference;
    return http::to_string(TRY(http::parse_url(joined)));
}

Result<std::string> account_api_url(std::string_view api_base, std::string_view path) {
    // Parsed only to look at the path. For "sign-out", a base path of "/" gets
    // "api/account/sign-out" and "/api/" gets "account/sign-out", so both end at
    // "/api/account/sign-out".
    auto base = TRY(http::parse_url(api_base));
    std::string reference = base.path == "/" ? "api/account/" : "account/";
    reference += path;
    return resolve_reference(api_base, reference);
}

// Unlike account_api_url, this adds no "api/" when the base path is "/": "session" then becomes
// "/session".
Result<std::string> api_url(const AccountService& account, std::string_view reference) {
    return resolve_reference(account.api_url, reference);
}

// Returned by value so that the caller can use it after the mutex is released; the session may
// have changed by then.
std::optional<std::string> session_token(AccountService& account) {
    std::lock_guard lock(account.session.mutex);
    return account.session.value.token;
}

// None does not mean signed out: after a start with a stored token there is no profile until one
// is fetched.
std::optional<account::Profile> cached_profile(AccountService& account) {
    std::lock_guard lock(account.session.mutex);
    return account.session.value.profile;
}

// The token goes to whatever address the URL names, so build it with api_url or account_api_url.
Result<http::Request> authorized_request(AccountService& account, http::Method method, std::string url,
                                         std::chrono::milliseconds limit) {
    // One copy serves both the check and the header, so a sign-out in between cannot leave the
    // header without a token.
    auto token = session_token(account);
    if (!token) return Error(std::string(kUnauthenticated));
    http::Request request{.method = method,
                          .url = std::move(url),
                          .timeout = limit,
                          .body_limit = limits::kAccountReply};
    request.headers.add("Authorization", "Bearer " + *token);
    return request;
}

// A caller that needs another limit overwrites the timeout of the returned request before sending
// it.
Result<http::Request> account_request(AccountService& account, http::Method method, std::string_view path) {
    auto url = TRY(account_api_url(account.api_url, path));
    return authorized_request(account, method, std::move(url), limits::kAccountRequest);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

Error account_error(const http::Response& response) {
    return Error(account::error_code(response.body).value_or(std::string(kAccountUnavailable)));
}

Error decoding_error(Error reader) { return std::move(reader).context("error decoding response body"); }

// Takes the whole Result so that the outcome of a send can be passed in directly. The status is
// tested before parsing because a failed reply may carry JSON too, and that must become an error
// and not a value.
Result<json::Value> read_json_reply(Result<http::Response> response) {
    if (!response) return std::move(response).error();
    if (!is_success(response->status)) return account_error(*response);
    // Only 204 No Content answers without a body; any other success must carry its JSON, so an
    // empty one fails as the reader reports it rather than passing for null.
    if (response->status == 204) return json::Value();
    auto value = json::parse_value(response->body);
    if (!value) return decoding_error(std::move(value).error());
    return std::move(*value);
}

Result<account::ChatBackground> read_background_reply(Result<http::Response> response) {
    if (!response) return std::move(response).error();
    if (!is_success(response->status)) return account_error(*response);
    // There is no branch for 204 here: the body of every 2xx reply goes to the record reader.
    auto background = account::chat_background_from_text(response->body);
    if (!background) return decoding_error(std::move(background).error());
    return std::move(*background);
}

Result<http::Response> send_account_request(AppState& state, http::Method method, std::string url,
                                            std::chrono::milliseconds limit, std::optional<std::string> json_body) {
    auto request = TRY(authorized_request(*state.account, method, std::move(url), limit));
    // An empty string still counts as a given body and gets the content type; only a missing one
    // leaves both out.
    if (json_body) {
        request.headers.add("Content-Type", "application/json");
        request.body = std::move(*json_body);
    }
    // A status such as 404 is still a successful Result here; the caller has to test it, as
    // read_json_reply does.
    return state.http.send(request);
}

Result<json::Value> send_account_json(AppState& state, http::Method method, std::string url,
                                      std::chrono::milliseconds limit, std::optional<std::string> json_body) {
    return read_json_reply(send_account_request(state, method, std::move(url), limit, std::move(json_body)));
}

// Touches the credential store only; the caller brings the session in memory into line.
Result<void> write_account_credential(std::string_view account_key, std::optional<std::string_view> token) {
    if (token) return platform::secrets::write(kAccountCredentialService, account_key, *token);
    return platform::secrets::remove(kAccountCredentialService, account_key);
}

Result<account::Profile> store_session(AccountService& account, account::SessionReply reply) {
    if (!account::is_session_token(reply.token)) return Error(std::string(kAccountUnavailable));
    // If the store refuses the token, the function leaves here and the earlier session stays in
    // memory. The mutex is taken only afterwards, so readers do not wait on the store.
    TRY(write_account_credential(account.account_key, reply.token));
    std::lock_guard lock(account.session.mutex);
    // The profile is copied because the next line moves the same user out to the caller.
    account.session.value = {.token = std::move(reply.token), .profile = reply.user};
    return std::move(reply.user);
}

Result<void> save_pending_sign_in(const std::filesystem::path& path, std::string_view bytes) {
    // Both parts are needed below: a bare "x.json" has no folder to open, and "folder/" has no
    // name to write.
    if (!path.has_parent_path() || !path.has_filename()) return Error("Account directory missing");
    auto folder = open_folder(path.parent_path());
    if (!folder) return system_error(folder.error());
    // Six random letters and digits; the name is created exclusively, so a file someone left
    // (or a link) is never written through.
    const std::string temporary = ".tmp" + new_uuid_v4().substr(0, 6);
    return write_new_file_at(folder->get(), temporary, path.filename().native(), bytes);
}

Result<void> remove_file_if_present(const std::filesystem::path& path) {
    std::error_code failed;
    // For a missing file remove returns false and leaves the error clear, so both conditions are
    // needed to tell a real failure from nothing to delete.
    if (!std::filesystem::remove(path, failed) && failed) return system_error(failed.value());
    return {};
}

Result<std::string> web_page_url(const AccountService& account, std::string_view page) {
    return resolve_reference(account.web_url, page);
}

// The session is not consulted, so the page opens when signed out too. Any language other than
// English gets the Russian page.
Result<void> account_web_page_url(AppState& state, const AppHandle& app, Language language) {
    auto url = TRY(web_page_url(*state.account, language == Language::en ? "en/profile/" : "ru/profile/"));
    if (!app.open_url) return Error("no opener for web links");
    return app.open_url(url);
}

}  // namespace mirrowlane::app
