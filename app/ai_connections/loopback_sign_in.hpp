#pragma once

// The browser half of an OAuth sign-in for a desktop program (authorization code, loopback
// redirect, PKCE S256): a listener on 127.0.0.1, the authorization address opened in the
// browser, and a small HTTP responder that waits for the provider to send the browser back to
// http://127.0.0.1:PORT/auth/callback with the code. Every sign-in binds a listener of its own,
// with its own state and verifier, so a redirect meant for an earlier one never counts.
//
// `serve_loopback_callback`, `parse_callback_query` and `new_oauth_state` serve any sign-in
// that builds its own authorization address; `run_loopback_sign_in` does the whole of it for
// one described by an `AuthorizeRequest`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/language.hpp"
#include "core/base/error.hpp"
#include "platform/net/loopback.hpp"

namespace mirrowlane::app {

// The path the provider sends the browser back to.
inline constexpr std::string_view kCallbackPath = "/auth/callback";
// A browser step that took longer than its limit.
inline constexpr std::string_view kSignInTimedOut = "Время входа истекло. Откройте вход ещё раз.";
// How long the browser step may take.
inline constexpr std::chrono::seconds kSignInLimit{180};

// 64 lower-case hex digits from two random version-4 UUIDs (244 random bits): a state, a
// nonce or a PKCE verifier. Cannot fail.
std::string new_oauth_state();
// The S256 challenge of a verifier: its SHA-256 digest in base64url without padding (43 characters).
std::string pkce_challenge(std::string_view verifier);

// The code of an accepted callback, and its "client_id" parameter when it had one.
struct CallbackResult {
    std::string code;
    std::optional<std::string> client_id;
    friend bool operator==(const CallbackResult&, const CallbackResult&) = default;
};

// What one request that reached the listener means.
struct CallbackQuery {
    enum class Kind : unsigned char { code, denied, not_matching };
    Kind kind = Kind::not_matching;
    CallbackResult callback;  // for `code`
};

// Classifies a request's first line (a line break left at its end is white space): a GET of
// /auth/callback?… whose decoded "state" equals `expected_state` byte for byte, with no name
// given twice, is `denied` when it carries "error" and `code` when it carries a non-empty "code";
// anything else does not match.
CallbackQuery parse_callback_query(std::string_view request_line, std::string_view expected_state);

// A TCP listener on 127.0.0.1 at a port the system chose; closed when destroyed.
class LoopbackListener {
public:
    // Fails with "Не удалось открыть локальный адрес для входа" and the system's reason.
    static Result<LoopbackListener> open();
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/auth/callback"
    std::string redirect_uri() const;
    const platform::net::LoopbackListener& socket() const { return socket_; }

private:
    platform::net::LoopbackListener socket_;
    std::uint16_t port_ = 0;
};

// How the responder ended when it did not fail.
struct CallbackOutcome {
    enum class Kind : unsigned char { callback, timed_out, stopped };
    Kind kind = Kind::callback;
    CallbackResult callback;  // for `callback`
};

struct CallbackSettings {
    std::string expected_state;
    // The pages the browser sees: English when set, Russian otherwise.
    bool english = false;
    // The error of a sign-in the browser reports as refused (a callback with "error").
    std::string not_confirmed_message;
    // None: wait indefinitely.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Limit of one connection from its acceptance (tests shorten it).
    std::chrono::milliseconds connection_limit{3000};
};

// Serves the listener's connections one after another until one carries the expected callback
// (answered with the "accepted" page), the browser reports a refusal (the "not confirmed" page,
// then the error `not_confirmed_message`), the deadline passes (`timed_out`) or `stop` is asked
// (`stopped`). Requests that do not match get a 400 page and the wait goes on; malformed,
// oversized (8,192 bytes without a line end), non-UTF-8 or slow connections are dropped without
// an answer. A failure to accept is the system's error.
Result<CallbackOutcome> serve_loopback_callback(LoopbackListener& listener, const CallbackSettings& settings,
                                                std::stop_token stop = {});

// One provider's authorization step.
struct AuthorizeRequest {
    std::string authorize_url;   // absolute
    std::string redirect_param;  // "redirect_uri", "callback_url"
    // The provider's own query pairs, which open the query.
    std::vector<std::pair<std::string, std::string>> extra_params;
    // Opens an address in the user's browser.
    std::function<Result<void>(const std::string& url)> open_url;
    Language language = Language::ru;
};

// The code of a finished browser step and what the provider's code exchange must repeat.
struct AuthorizationCode {
    std::string code;
    std::string code_verifier;
    std::string redirect_uri;
};

// The authorization address: `authorize_url` with the extra pairs, the redirect, "state",
// "code_challenge" and "code_challenge_method"=S256 appended as a form-encoded query.
Result<std::string> authorization_address(const AuthorizeRequest& request, std::string_view redirect_uri,
                                          std::string_view state, std::string_view challenge);

// The time the browser step may take: 180 seconds, or less when MIRROWLANE_TEST_SIGN_IN_LIMIT_MS
// (a test setting) asks for less.
std::chrono::milliseconds sign_in_limit();

// The whole browser step. Fails with "Не удалось открыть браузер для входа" when the browser
// cannot be opened, "Подключение не подтверждено в браузере" when the provider reports a refusal
// and "Время входа истекло. Откройте вход ещё раз." when no callback came within the limit.
// Answers none when `stop` was asked (the listener is closed and nothing is reported).
Result<std::optional<AuthorizationCode>> run_loopback_sign_in(const AuthorizeRequest& request,
                                                              std::stop_token stop = {});

}  // namespace mirrowlane::app
