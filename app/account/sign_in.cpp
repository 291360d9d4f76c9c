#include "app/account/sign_in.hpp"

#include <mutex>
#include <string>

#include "app/account/service.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/clock.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/base/web_host.hpp"
#include "platform/http/url.hpp"

namespace mirrowlane::app {

namespace http = platform::http;

namespace {

// A pending sign-in file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kPendingFileLimit = 64 * 1024;

// Two random UUIDs as 32 hexadecimal digits each, one after the other.
std::string random_hex64() {
    std::string out;
    for (int i = 0; i < 2; ++i)
        for (char c : new_uuid_v4())
            if (c != '-') out.push_back(c);
    return out;
}

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool is_program_scheme(std::string_view scheme) {
    return scheme == "mirrowlane" || scheme == "plumtab" || scheme == "slatecue";
}

// Every element a text that reads as an absolute URL; anything else makes the delivery void.
std::optional<std::vector<std::string>> links_of(const json::Value& payload) {
    if (!payload.is_array()) return std::nullopt;
    std::vector<std::string> links;
    for (const auto& item : payload) {
        if (!item.is_string()) return std::nullopt;
        auto text = item.get<std::string>();
        if (!http::parse_url(text)) return std::nullopt;
        links.push_back(std::move(text));
    }
    return links;
}

SignInOutcome failed() { return {SignInOutcome::Kind::failed, std::nullopt}; }

}  // namespace

std::uint64_t unix_seconds() { return now_millis() / 1000; }

account::BrowserSignIn new_pending_sign_in(std::uint64_t now) {
    return {.state = random_hex64(), .verifier = random_hex64(), .expires_at = now + kSignInLifetime};
}

Result<std::string> sign_in_page_url(std::string_view web_base, Language language,
                                     const account::BrowserSignIn& pending) {
    // All four values are letters and digits, so form encoding leaves them as they are.
    const std::string page = std::string(language == Language::en ? "en/sign-in/" : "ru/sign-in/") +
                             "?client=app&scheme=mirrowlane&state=" + pending.state +
                             "&challenge=" + sha256_hex(pending.verifier);
    return resolve_reference(web_base, page);
}

std::optional<SignInLink> parse_sign_in_link(std::string_view text) {
    auto url = http::parse_url(text);
    if (!url || !is_program_scheme(url->scheme)) return std::nullopt;
    if (url->host != "account" || url->path != "/complete") return std::nullopt;
    if (!url->user.empty() || !url->password.empty() || url->port || url->fragment || !url->query) return std::nullopt;
    std::optional<std::string> code, state;
    std::string_view query = *url->query;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        std::optional<std::string>* slot = name == "code" ? &code : name == "state" ? &state : nullptr;
        // Another parameter, or one of the two given twice.
        if (!slot || *slot) return std::nullopt;
        *slot = std::move(value);
    }
    if (!code || !state || !is_hex64(*code) || !is_hex64(*state)) return std::nullopt;
    return SignInLink{.state = std::move(*state), .code = std::move(*code)};
}

Result<void> start_browser_login(AppState& state, const AppHandle& app, Language language, const SecondsClock& clock) {
    AccountService& account = *state.account;
    std::lock_guard request(account.request_lock);
    // The page ends on a link of ours: the desktop must hand it to this program.
    if (app.deep_links && !TRY(app.deep_links->registered("mirrowlane"))) TRY(app.deep_links->register_schemes());
    const auto pending = new_pending_sign_in(clock());
    const auto page = TRY(sign_in_page_url(account.web_url, language, pending));
    // Replaces any earlier pending sign-in: only the page opened last can complete.
    TRY(save_pending_sign_in(account.pending_sign_in, account::browser_sign_in_json(pending)));
    Result<void> opened = app.open_url ? app.open_url(page) : Result<void>(Error("no opener for web links"));
    if (!opened) {
        (void)remove_file_if_present(account.pending_sign_in);
        return opened;
    }
    return {};
}

SignInOutcome complete_sign_in_link(AppState& state, const SignInLink& link, const SecondsClock& clock) {
    AccountService& account = *state.account;
    std::lock_guard request(account.request_lock);
    std::error_code ec;
    if (!std::filesystem::exists(account.pending_sign_in, ec) && !ec) return {};
    auto text = read_file(account.pending_sign_in, kPendingFileLimit);
    if (!text) {
        // Gone between the look and the read: no sign-in is under way.
        if (!std::filesystem::exists(account.pending_sign_in, ec) && !ec) return {};
        return failed();
    }
    if (text->size() > kPendingFileLimit) return failed();
    auto pending = account::browser_sign_in_from_text(*text);
    if (!pending) return failed();
    // A link of another (older, or foreign) page changes nothing.
    if (link.state != pending->state) return {};
    if (pending->expires_at <= clock()) {
        (void)remove_file_if_present(account.pending_sign_in);
        return failed();
    }
    auto url = account_api_url(account.api_url, "browser/exchange");
    if (!url) return failed();
    auto exchange = http::json_request(http::Method::post, std::move(*url),
                                       account::exchange_body(link.code, link.state, pending->verifier));
    exchange.timeout = limits::kSignInExchange;
    exchange.body_limit = limits::kAccountReply;
    auto response = state.http.send(exchange);
    // Until the session is stored the pending sign-in stays, so the same link may try again.
    if (!response || !is_success(response->status)) return failed();
    auto reply = account::session_reply_from_text(response->body);
    if (!reply) return failed();
    auto profile = store_session(account, std::move(*reply));
    if (!profile) return failed();
    (void)remove_file_if_present(account.pending_sign_in);
    return {SignInOutcome::Kind::signed_in, std::move(*profile)};
}

void complete_browser_sign_in(AppState& state, const AppHandle& app, const std::vector<std::string>& links,
                              const SecondsClock& clock) {
    for (const auto& text : links) {
        auto link = parse_sign_in_link(text);
        if (!link) continue;
        auto outcome = complete_sign_in_link(state, *link, clock);
        if (outcome.kind == SignInOutcome::Kind::ignored) continue;
        // After the request lock is released: the window first, then the page hears of it.
        if (app.present_window) app.present_window();
        const bool refused = outcome.kind == SignInOutcome::Kind::failed;
        std::string payload = R"({"profile":)" + account::optional_profile_json(outcome.profile) + R"(,"failed":)" +
                              (refused ? "true" : "false") + "}";
        if (app.events && app.events->event) app.events->event(kBrowserSignInEvent, payload);
    }
}

void forget_expired_sign_in(AppState& state, const SecondsClock& clock) {
    AccountService& account = *state.account;
    std::lock_guard request(account.request_lock);
    auto text = read_file(account.pending_sign_in, kPendingFileLimit);
    if (!text || text->size() > kPendingFileLimit) return;
    auto pending = account::browser_sign_in_from_text(*text);
    if (pending && pending->expires_at <= clock()) (void)remove_file_if_present(account.pending_sign_in);
}

Result<void> account_logout(AppState& state) {
    AccountService& account = *state.account;
    std::lock_guard operation(state.operation_lock);
    std::lock_guard request(account.request_lock);
    TRY(remove_file_if_present(account.pending_sign_in));
    if (auto token = session_token(account)) {
        auto url = TRY(account_api_url(account.api_url, "sign-out"));
        auto sign_out = http::json_request(http::Method::post, std::move(url), "{}");
        sign_out.headers.add("Authorization", "Bearer " + *token);
        sign_out.timeout = limits::kSignOut;
        sign_out.body_limit = limits::kAccountReply;
        // Whatever the service answers, or if it cannot be reached, the session ends here.
        (void)state.http.send(sign_out);
    }
    TRY(write_account_credential(account.account_key, std::nullopt));
    std::lock_guard lock(account.session.mutex);
    account.session.value = {};
    return {};
}

void register_sign_in_link_handler(Shell& shell) {
    // Each delivery is one task; deliveries queue on the account request lock.
    if (shell.app.deep_links) {
        shell.app.deep_links->listen([&shell](const json::Value& payload) {
            auto links = links_of(payload);
            if (!links) return;
            shell.runtime.spawn([&shell, links = std::move(*links)](std::stop_token) {
                complete_browser_sign_in(shell.state, shell.app, links);
            });
        });
    }
    shell.runtime.spawn([&shell](std::stop_token) {
        if (shell.app.deep_links) {
            auto links = shell.app.deep_links->current();
            if (!links.empty()) complete_browser_sign_in(shell.state, shell.app, links);
        }
        // An abandoned sign-in's verifier does not outlive its expiry by more than one run.
        forget_expired_sign_in(shell.state);
    });
}

}  // namespace mirrowlane::app
