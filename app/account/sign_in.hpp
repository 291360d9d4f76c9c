#pragma once

// Signing in through the browser and signing out. The sign-in page sends the browser back to
// "mirrowlane://account/complete?code=…&state=…", which the desktop hands to the running program
// (or starts it with); the link is matched with the pending sign-in kept in a file, so a link
// that starts a new process still completes, and its code is exchanged once for the session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/language.hpp"
#include "app/commands/shell.hpp"
#include "core/account/records.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// The application-wide event that tells the page how a sign-in ended.
inline constexpr std::string_view kBrowserSignInEvent = "mirrowlane-browser-sign-in";
// A pending sign-in is void this many seconds after it was made.
inline constexpr std::uint64_t kSignInLifetime = 900;

// Whole Unix seconds now (0 before the epoch); tests hand their own clock to the functions below.
using SecondsClock = std::function<std::uint64_t()>;
std::uint64_t unix_seconds();

// A new pending sign-in: state and verifier each two random UUIDs as 64 hexadecimal digits.
account::BrowserSignIn new_pending_sign_in(std::uint64_t now);

// The sign-in page with its query: client=app, scheme=mirrowlane, the state, and the challenge
// (the hexadecimal SHA-256 of the verifier).
Result<std::string> sign_in_page_url(std::string_view web_base, Language language,
                                     const account::BrowserSignIn& pending);

struct SignInLink {
    std::string state;
    std::string code;
};
// A link of the program's schemes, host "account", path exactly "/complete", no user, password,
// port or fragment, and a query of exactly `code` and `state` (once each, either order), each 64
// hexadecimal digits. Anything else is not a sign-in link.
std::optional<SignInLink> parse_sign_in_link(std::string_view url);

// The command account_start_browser_login: writes a new pending sign-in and opens the page.
Result<void> start_browser_login(AppState& state, const AppHandle& app, Language language,
                                 const SecondsClock& clock = unix_seconds);

// How one sign-in link ended; "ignored" reports nothing.
struct SignInOutcome {
    enum class Kind : std::uint8_t { ignored, signed_in, failed };
    Kind kind = Kind::ignored;
    std::optional<account::Profile> profile;
};
// Completes one sign-in link against the pending sign-in (under the account request lock).
SignInOutcome complete_sign_in_link(AppState& state, const SignInLink& link, const SecondsClock& clock = unix_seconds);
// Goes through one delivery of links in order: those that are no sign-in link are passed over,
// each sign-in link is completed and its outcome reported (window to the front, then the event).
void complete_browser_sign_in(AppState& state, const AppHandle& app, const std::vector<std::string>& links,
                              const SecondsClock& clock = unix_seconds);

// Removes the pending sign-in file when it has expired (a file that does not read is left to
// the next sign-in to replace). Run once at start, after the start's own links.
void forget_expired_sign_in(AppState& state, const SecondsClock& clock = unix_seconds);

// The command account_logout: forgets the pending sign-in, tells the service (whatever it
// answers, or if it cannot be reached), deletes the stored token, then clears the session.
Result<void> account_logout(AppState& state);

// Subscribes to the links the desktop hands over later and starts one task for the links the
// process was started with. Called once, after the shell manages the state.
void register_sign_in_link_handler(Shell& shell);

}  // namespace mirrowlane::app
