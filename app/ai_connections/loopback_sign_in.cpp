#include "app/ai_connections/loopback_sign_in.hpp"

#include <map>

#include "core/base/environment.hpp"
#include "core/base/sha256.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/base/web_host.hpp"
#include "platform/http/client.hpp"
#include "platform/http/url.hpp"
#include "platform/net/loopback.hpp"

namespace mirrowlane::app {

namespace {

namespace http = platform::http;
namespace net = platform::net;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotConfirmed = "Подключение не подтверждено в браузере";
constexpr std::string_view kTimedOut = kSignInTimedOut;
constexpr std::string_view kNoBrowser = "Не удалось открыть браузер для входа";

// Bounds what one connection may make the reader hold. It counts whatever arrives together with
// the request line, headers included.
constexpr std::size_t kRequestLimit = 8'192;
constexpr std::size_t kReadBlock = 1'024;

// Writes three bytes as four characters, without "=" padding, as PKCE asks. A 32-byte digest gives
// ten full groups and two bytes over: 40 + 3 = 43 characters.
std::string base64url(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // The missing bytes count as zero bits, and just the characters that hold real bits are
        // written: two for one byte, three for two. A lone 0xFF gives 63 and 48, so "_w".
        const unsigned n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        if (rest == 2) out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words are views into `line` and must not outlive it. A run of spaces separates once and
// gives no empty word.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_http_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_http_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The page the browser sees for a request.
std::string callback_page(CallbackQuery::Kind kind, bool english) {
    std::string_view status = "200 OK";
    std::string_view body;
    switch (kind) {
    case CallbackQuery::Kind::code:
        // Claims no success: at this point the code has merely arrived and has not been exchanged.
        body = english ? "Request received. Return to Mirrowlane to check the result."
                       : "Запрос получен. Вернитесь в Mirrowlane, чтобы проверить результат.";
        break;
    case CallbackQuery::Kind::denied:
        body = english ? "Sign-in was not confirmed. Return to Mirrowlane."
                       : "Вход не подтверждён. Вернитесь в Mirrowlane.";
        break;
    case CallbackQuery::Kind::not_matching:
        status = "400 Bad Request";
        body = english ? "This request does not match the current Mirrowlane sign-in."
                       : "Этот запрос не относится к текущему входу в Mirrowlane.";
        break;
    }
    // Content-Length counts bytes, which body.size() gives even for the Russian text. The no-store
    // and no-referrer headers keep the callback address, which may hold the code, out of caches
    // and Referer headers.
    std::string out = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// timed_out and stopped end the whole run; connection_expired gives up one connection and lets the
// listener go on.
enum class Wait : unsigned char { ready, timed_out, stopped, connection_expired };

// Waits until `fd` is ready in `direction`, the overall deadline or the connection's passes, or
// a stop is asked.
Wait wait_for(int fd, net::Direction direction, const CallbackSettings& settings,
              std::optional<Clock::time_point> connection, const net::StopWakeup& wakeup) {
    // The earlier limit wins: with 60 seconds left overall and 5 for the connection, the wait
    // lasts 5. With neither set, it has no end time.
    std::optional<Clock::time_point> until = settings.deadline;
    if (connection && (!until || *connection < *until)) until = connection;
    switch (net::wait_ready(fd, direction, until, wakeup)) {
    case net::WaitEnd::ready: return Wait::ready;
    case net::WaitEnd::stopped: return Wait::stopped;
    case net::WaitEnd::passed: break;
    }
    // The wait does not say which limit passed, so the clock is read again. The overall deadline
    // is tested first and wins if both are over.
    if (settings.deadline && Clock::now() >= *settings.deadline) return Wait::timed_out;
    return Wait::connection_expired;
}

// Reads a connection's request up to its first line end. None: the connection is dropped
// without an answer; `wait` tells whether the whole run must end instead.
std::optional<std::string> read_request(const net::LoopbackConnection& connection, const CallbackSettings& settings,
                                        Clock::time_point limit, const net::StopWakeup& wakeup, Wait& wait) {
    std::string buffer;
    char block[kReadBlock];
    for (;;) {
        wait = wait_for(connection.fd(), net::Direction::read, settings, limit, wakeup);
        if (wait != Wait::ready) return std::nullopt;
        const std::optional<std::size_t> n = connection.receive_some(block);
        if (!n) return std::nullopt;
        // Zero bytes means nothing to read yet, so it waits again; the empty result above is what
        // ends the connection.
        if (*n == 0) continue;
        // Tested before appending, so the buffer stays within the limit.
        if (buffer.size() + *n > kRequestLimit) return std::nullopt;
        buffer.append(block, *n);
        // Searches the whole buffer, since "\r" and "\n" may arrive in different blocks. What
        // follows the first line is returned too, and the caller cuts it off.
        if (buffer.find("\r\n") != std::string::npos) return buffer;
    }
}

// Writes the whole answer unless the peer stops taking it; failures do not matter.
void write_answer(const net::LoopbackConnection& connection, std::string_view answer, const CallbackSettings& settings,
                  Clock::time_point limit, const net::StopWakeup& wakeup, Wait& wait) {
    // Sends first and waits just when nothing was taken, so a short answer usually needs no wait
    // and leaves `wait` at the value the read gave it.
    while (!answer.empty()) {
        const std::optional<std::size_t> n = connection.send_some(answer);
        if (!n) return;
        if (*n > 0) {
            answer.remove_prefix(*n);
            continue;
        }
        wait = wait_for(connection.fd(), net::Direction::write, settings, limit, wakeup);
        if (wait != Wait::ready) return;
    }
}

}  // namespace

// Two version 4 UUIDs without hyphens give 64 hex characters. That also fits a PKCE verifier,
// which must have 43 to 128 unreserved characters, so the sign-in uses this for both.
std::string new_oauth_state() {
    std::string out;
    for (int i = 0; i < 2; ++i)
        for (char c : new_uuid_v4())
            if (c != '-') out += c;
    return out;
}

std::string pkce_challenge(std::string_view verifier) { return base64url(sha256_digest(verifier)); }

// Returns a default CallbackQuery for a request that is malformed or belongs to another sign-in,
// and tells a refusal from a code just after the state has matched.
CallbackQuery parse_callback_query(std::string_view request_line, std::string_view expected_state) {
    const auto words = split_words(request_line);
    if (words.size() < 2 || words[0] != "GET") return {};
    const std::string_view target = words[1];
    // The length test must guarantee a character after the path, because the next tests index it;
    // it has to change together with kCallbackPath. Asking for "?" right there refuses a longer
    // path with the same beginning.
    if (target.size() < 15 || !target.starts_with(kCallbackPath) || target[kCallbackPath.size()] != '?') return {};
    if (!http::parse_url("http://127.0.0.1" + std::string(target))) return {};
    std::string_view query = target.substr(kCallbackPath.size() + 1);
    query = query.substr(0, query.find('#'));
    std::map<std::string, std::string, std::less<>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Without the npos case, npos + 1 would wrap to 0, the query would not shrink and the loop
        // would not end.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        std::string name = decode_utf8_lossy(form_decode(piece.substr(0, eq)));
        std::string value =
            eq == std::string_view::npos ? std::string() : decode_utf8_lossy(form_decode(piece.substr(eq + 1)));
        // A repeated name refuses the whole request, so there is no question of which state or
        // code counts. Names are compared after decoding, so an escaped spelling is a repeat too.
        if (!pairs.emplace(std::move(name), std::move(value)).second) return {};
    }
    auto state = pairs.find("state");
    // Comes before the error and the code, so a stray request with an error cannot end the
    // sign-in.
    if (state == pairs.end() || state->second != expected_state) return {};
    if (pairs.contains("error")) return {CallbackQuery::Kind::denied, {}};
    auto code = pairs.find("code");
    if (code == pairs.end() || code->second.empty()) return {};
    CallbackQuery out{CallbackQuery::Kind::code, {code->second, std::nullopt}};
    if (auto client = pairs.find("client_id"); client != pairs.end()) out.callback.client_id = client->second;
    return out;
}

Result<LoopbackListener> LoopbackListener::open() {
    constexpr std::string_view failed = "Не удалось открыть локальный адрес для входа";
    LoopbackListener listener;
    listener.socket_ = TRY(net::LoopbackListener::open().context(std::string(failed)));
    listener.port_ = TRY(listener.socket_.port());
    return listener;
}

// Valid after open(), which fills in the port the system gave the socket.
std::string LoopbackListener::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(kCallbackPath);
}

Result<CallbackOutcome> serve_loopback_callback(LoopbackListener& listener, const CallbackSettings& settings,
                                                std::stop_token stop) {
    const net::StopWakeup wakeup(std::move(stop));
    auto ended = [](Wait wait) {
        return wait == Wait::stopped ? CallbackOutcome{CallbackOutcome::Kind::stopped, {}}
                                     : CallbackOutcome{CallbackOutcome::Kind::timed_out, {}};
    };
    const net::LoopbackListener& socket = listener.socket();
    for (;;) {
        // No connection exists yet, so just the overall deadline and a stop can end this wait.
        Wait wait = wait_for(socket.fd(), net::Direction::read, settings, std::nullopt, wakeup);
        if (wait != Wait::ready) return ended(wait);
        std::optional<net::LoopbackConnection> connection = TRY(socket.accept());
        if (!connection) continue;
        // Set once and shared by reading and answering, so a peer cannot gain time by sending
        // slowly.
        const auto limit = Clock::now() + settings.connection_limit;
        auto request = read_request(*connection, settings, limit, wakeup, wait);
        // Tested before the request, because an empty request alone does not tell a dropped
        // connection from the end of the run. An expired connection falls through to the next line
        // and is skipped.
        if (wait == Wait::timed_out || wait == Wait::stopped) return ended(wait);
        if (!request || !is_valid_utf8(*request)) continue;
        std::string_view line = *request;
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        const CallbackQuery query = parse_callback_query(line, settings.expected_state);
        write_answer(*connection, callback_page(query.kind, settings.english), settings, limit, wakeup, wait);
        connection.reset();
        // A matching request counts even if the deadline or a stop came while its answer was being
        // written; `wait` is looked at just for a request that did not match.
        switch (query.kind) {
        case CallbackQuery::Kind::not_matching:
            if (wait == Wait::timed_out || wait == Wait::stopped) return ended(wait);
            continue;
        case CallbackQuery::Kind::denied: return Error(settings.not_confirmed_message);
        case CallbackQuery::Kind::code: return CallbackOutcome{CallbackOutcome::Kind::callback, query.callback};
        }
    }
}

Result<std::string> authorization_address(const AuthorizeRequest& request, std::string_view redirect_uri,
                                          std::string_view state, std::string_view challenge) {
    auto url = TRY(http::parse_url(request.authorize_url));
    std::vector<std::pair<std::string, std::string>> pairs = request.extra_params;
    pairs.emplace_back(request.redirect_param, redirect_uri);
    pairs.emplace_back("state", state);
    pairs.emplace_back("code_challenge", challenge);
    pairs.emplace_back("code_challenge_method", "S256");
    // The form body's encoding is the query's.
    const std::string query = http::form_request(http::Method::get, {}, pairs).body;
    // Drops the fragment, since parameters added after "#" would not reach the server.
    std::string out = request.authorize_url.substr(0, request.authorize_url.find('#'));
    // "/auth" gets "?", "/auth?" gets nothing more, and "/auth?a=1" gets "&".
    if (!url.query) out += '?';
    else if (!url.query->empty()) out += '&';
    return out + query;
}

std::chrono::milliseconds sign_in_limit() { return shortened_limit(kSignInLimit, "MIRROWLANE_TEST_SIGN_IN_LIMIT_MS"); }

// An empty optional means the caller asked to stop; a timeout, a refusal or a browser that did not
// open is an error.
Result<std::optional<AuthorizationCode>> run_loopback_sign_in(const AuthorizeRequest& request, std::stop_token stop) {
    LoopbackListener listener = TRY(LoopbackListener::open());
    const std::string redirect = listener.redirect_uri();
    std::string state = new_oauth_state();
    // Drawn separately from the state: the state travels in the address, while of the verifier
    // just the hash does.
    std::string verifier = new_oauth_state();
    const std::string address = TRY(authorization_address(request, redirect, state, pkce_challenge(verifier)));
    // Last chance to stop before a browser window appears.
    if (stop.stop_requested()) return std::optional<AuthorizationCode>();
    if (!request.open_url || !request.open_url(address)) return Error(std::string(kNoBrowser));
    // The state can be moved now that the address holds its own copy. The deadline starts after
    // open_url returns, so a slow browser launch does not use up the user's time.
    CallbackSettings settings{.expected_state = std::move(state),
                              .english = request.language == Language::en,
                              .not_confirmed_message = std::string(kNotConfirmed),
                              .deadline = Clock::now() + sign_in_limit()};
    const CallbackOutcome outcome = TRY(serve_loopback_callback(listener, settings, stop));
    switch (outcome.kind) {
    case CallbackOutcome::Kind::stopped: return std::optional<AuthorizationCode>();
    case CallbackOutcome::Kind::timed_out: return Error(std::string(kTimedOut));
    case CallbackOutcome::Kind::callback: break;
    }
    // The verifier and redirect address go back with the code because the token exchange has to
    // present the same values.
    return std::optional<AuthorizationCode>(AuthorizationCode{outcome.callback.code, std::move(verifier), redirect});
}

}  // namespace mirrowlane::app
