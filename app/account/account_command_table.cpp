/*
 * Runs the account's profile and chat-background commands and enters them in the command table
 * beside the sign-in, sign-out and web page commands. An exchange here takes one path: a request
 * carrying the session token, the shared HTTP client, a status check, then a record reader or, for
 * an image, the raw bytes. The profile refresh also changes the session, so it holds the account's
 * request lock throughout. The background commands only read the token and take no such lock.
 */
#include <mutex>
#include <variant>

#include "app/account/account_commands.hpp"
#include "app/account/service.hpp"
#include "app/account/sign_in.hpp"
#include "core/base/uuid.hpp"

namespace mirrowlane::app {
namespace {

namespace http = platform::http;

// Refreshes the profile from the service: signed out answers null without a request; a reply
// without a user ends the session here too; any failure leaves the session as it was.
Result<Reply> account_profile(AppState& state) {
    AccountService& account = *state.account;
    // Held across the HTTP exchange: sign-out and the completion of a sign-in take the same lock,
    // so neither can swap the session between reading the token and storing the profile that
    // belongs to it.
    std::lock_guard request(account.request_lock);
    if (!session_token(account)) return Reply{};
    // Resolved directly against the API base: with a base path of "/api/" this is "/api/session",
    // where account_request would give "/api/account/session".
    auto url = TRY(api_url(account, "session"));
    auto get = TRY(authorized_request(account, http::Method::get, std::move(url), limits::kSession));
    auto response = TRY(state.http.send(get));
    if (!is_success(response.status)) return account_error(response);
    auto user = account::session_user_from_text(response.body);
    if (!user) return decoding_error(std::move(user).error());
    if (!*user) {
        {
            // The inner block frees the mutex before the credential store is called, so threads
            // asking for the token do not wait on the store.
            std::lock_guard lock(account.session.mutex);
            account.session.value = {};
        }
        TRY(write_account_credential(account.account_key, std::nullopt));
        return Reply{};
    }
    {
        std::lock_guard lock(account.session.mutex);
        account.session.value.profile = **user;
    }
    return Reply::json_text(account::profile_json(**user));
}

Result<Reply> set_chat_background(AppState& state, const std::string& preset) {
    auto post = TRY(account_request(*state.account, http::Method::post, "chat-background"));
    post.timeout = limits::kChatBackgrounds;
    post.body = account::chat_background_body(preset);
    post.headers.add("Content-Type", "application/json");
    auto background = TRY(read_background_reply(state.http.send(post)));
    return Reply::json_text(account::chat_background_json(background));
}

// The image goes to the service as it came; the service judges the picture.
Result<Reply> upload_chat_background(AppState& state, const Payload& payload) {
    const auto* image = std::get_if<RawBytes>(&payload);
    if (!image) return Error(std::string(kBackgroundInvalidImage));
    // The limit itself still passes: 8388608 bytes are sent, one more is refused before a request
    // is built.
    if (image->bytes.size() > kMaxBackgroundImage) return Error(std::string(kBackgroundTooLarge));
    auto put = TRY(account_request(*state.account, http::Method::put, "chat-background/image"));
    put.timeout = limits::kChatBackgrounds;
    put.body = image->bytes;
    auto background = TRY(read_background_reply(state.http.send(put)));
    return Reply::json_text(account::chat_background_json(background));
}

Result<Reply> load_chat_background(AppState& state, const std::string& image_id) {
    // The id becomes part of the URL path, so only a UUID gets there; a slash or question mark
    // would name another endpoint.
    auto id = TRY(parse_uuid(image_id).context(std::string(kBackgroundInvalidImage)));
    auto get = TRY(account_request(*state.account, http::Method::get, "chat-background/image/" + id));
    get.timeout = limits::kChatBackgrounds;
    auto response = TRY(state.http.send(get));
    // The service's code is not passed on for an image.
    if (!is_success(response.status)) return Error(std::string(kAccountUnavailable));
    return Reply::raw_bytes(std::move(response.body));
}

}  // namespace

void register_account_commands(CommandTable& table) {
    // The boolean "profile" is accepted but changes nothing; the page depends on the language
    // alone.
    table.add(
        "account_open_web", CommandMode::sync,
        [](AppState& state, const AppHandle& app, Language language, std::optional<bool>) {
            return account_web_page_url(state, app, language);
        },
        param::state, param::app, param::language(), param::optional_boolean("profile"));
    // The lambda lets the clock parameter of start_browser_login take its default, which a plain
    // function pointer would not carry.
    table.add(
        "account_start_browser_login", CommandMode::async,
        [](AppState& state, const AppHandle& app, Language language) {
            return start_browser_login(state, app, language);
        },
        param::state, param::app, param::language());
    table.add("account_logout", CommandMode::async, account_logout, param::state);
    table.add("account_profile", CommandMode::async, account_profile, param::state);
    table.add("set_chat_background", CommandMode::async, set_chat_background, param::state, param::text("preset"));
    table.add("upload_chat_background", CommandMode::async, upload_chat_background, param::state, param::payload);
    table.add("load_chat_background", CommandMode::async, load_chat_background, param::state, param::text("imageId"));
}

}  // namespace mirrowlane::app
