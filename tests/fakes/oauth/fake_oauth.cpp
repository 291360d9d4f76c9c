/*
 * Plays the server side of two PKCE sign-ins on one loopback port, and the browser that walks
 * through them. An authorization page stores the challenge, redirect address and client id it was
 * given, and the later code exchange is checked against those, so the page has to be loaded before
 * the exchange can succeed. Handlers run on the server's threads and share one State with the
 * test's calls, guarded by its mutex. Each handler records its request before answering from the
 * script, or with a built-in good answer where the script has none.
 */
#include "tests/fakes/oauth/fake_oauth.hpp"

#include <httplib.h>

#include <algorithm>
#include <map>

#include "core/base/sha256.hpp"

namespace mirrowlane::fakes {

namespace {

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Gives -1 for a character that is no hex digit, which decode relies on to recognise a malformed
// escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') out += ' ';
        else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else out += text[i];
    }
    return out;
}

std::string encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The unsigned copy keeps bytes above 127 from being negative, which isalnum does not
        // accept and which would spoil the index into kHex.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') out += c;
        else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. Order and
// duplicates are kept, and empty pieces are dropped: "a=1&&b" gives a with "1" and b with an empty
// value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        out.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
    }
    return out;
}

// The S256 challenge of a verifier (RFC 7636 section 4.2).
std::string s256(std::string_view verifier) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto digest = sha256_digest(verifier);
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (std::uint8_t b : digest) {
        // Digits already written are shifted upwards and masked off by the 63, so bits needs no
        // clearing; only its low count bits are still pending.
        bits = (bits << 8) | b;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 63];
        }
    }
    // A digest of 32 bytes is 256 bits: 42 digits take 252, and the 4 left over are padded with
    // two zero bits to make the 43rd. No "=" follows, as PKCE requires.
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
}

// Only the code exchange asks for the refresh token; a refresh answers without one, so the client
// has to keep the token it holds.
std::string good_grant(bool with_refresh) {
    std::string body = R"({"access_token":")" + std::string(kGoogleAccessToken) + R"(","expires_in":3599,)";
    if (with_refresh) body += R"("refresh_token":")" + std::string(kGoogleRefreshToken) + R"(",)";
    return body + R"("scope":"https://www.googleapis.com/auth/cloud-platform","token_type":"Bearer"})";
}

void answer(httplib::Response& res, const FakeReply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
}

FakeReply oauth_error(std::string_view error) { return {400, R"({"error":")" + std::string(error) + "\"}"}; }

}  // namespace

// The handlers hold this through a shared_ptr of their own. Everything below the mutex is read and
// written with it locked.
struct FakeOAuth::State {
    mutable std::mutex mutex;
    FakeOAuthScript script;
    std::vector<RecordedRequest> requests;
    // What the last authorization page saw.
    std::string challenge;
    std::string redirect;
    std::string client_id;
    // Refresh requests wait while it is set; `held` counts those waiting.
    bool hold = false;
    // Drops back only as each waiting handler wakes, so it can stay above zero briefly after a
    // release.
    int held = 0;
    std::condition_variable changed;
};

// The first of several equal names wins. A name sent without a value gives an empty string, which
// callers can tell from an absent one.
std::optional<std::string> form_value(std::string_view query, std::string_view name) {
    for (auto& [k, v] : form_pairs(query))
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> form_names(std::string_view query) {
    std::vector<std::string> out;
    for (auto& [k, v] : form_pairs(query)) out.push_back(k);
    return out;
}

FakeOAuth::FakeOAuth() : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
    auto state = state_;
    // Takes no lock itself: the calling handler must already hold the mutex.
    auto record = [state](const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.target.empty() ? req.path : req.target;
        for (const auto& [k, v] : req.headers) {
            std::string name = lower(k);
            // cpp-httplib adds these four entries to the request's headers itself; they were not
            // sent by the client.
            if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port")
                continue;
            r.headers.emplace_back(name, v);
        }
        r.body = req.body;
        state->requests.push_back(std::move(r));
    };
    // Both authorization pages: remember the challenge, send the browser back.
    auto authorize = [state, record](const httplib::Request& req, httplib::Response& res,
                                     std::string_view redirect_param) {
        std::lock_guard lock(state->mutex);
        record(req);
        // For "/auth?a=1" this takes "a=1". Without a "?", find gives npos and adding 1 wraps to
        // 0, so the whole target is parsed as one name, no redirect address is found and the page
        // answers 400.
        const std::string query = req.target.substr(std::min(req.target.size(), req.target.find('?') + 1));
        // Stored before the request is checked, so even a refused page replaces what the next code
        // exchange is compared with.
        state->challenge = form_value(query, "code_challenge").value_or("");
        state->redirect = form_value(query, redirect_param).value_or("");
        state->client_id = form_value(query, "client_id").value_or("");
        const std::string sent_state = form_value(query, "state").value_or("");
        if (state->redirect.empty() || form_value(query, "code_challenge_method") != "S256") {
            res.status = 400;
            res.set_content("bad authorization request", "text/plain");
            return;
        }
        // The redirect address must not carry a query of its own, because the "?" is added
        // unconditionally.
        std::string back = state->redirect + "?";
        switch (state->script.browser) {
        case FakeOAuthScript::Browser::approve:
            back += "state=" + encode(sent_state) + "&code=" + encode(state->script.code);
            break;
        case FakeOAuthScript::Browser::deny: back += "state=" + encode(sent_state) + "&error=access_denied"; break;
        case FakeOAuthScript::Browser::wrong_state:
            back += "state=" + encode(sent_state + "x") + "&code=" + encode(state->script.code);
            break;
        // Answers without a Location, so follow_in_browser ends on this page and the client's
        // callback address is not visited.
        case FakeOAuthScript::Browser::never:
            res.status = 200;
            res.set_content("waiting for the user", "text/plain");
            return;
        }
        res.status = 302;
        res.set_header("Location", back);
    };
    server_->Get("/o/oauth2/v2/auth", [authorize](const httplib::Request& req, httplib::Response& res) {
        authorize(req, res, "redirect_uri");
    });
    server_->Get("/auth", [authorize](const httplib::Request& req, httplib::Response& res) {
        authorize(req, res, "callback_url");
    });

    server_->Post("/token", [state, record](const httplib::Request& req, httplib::Response& res) {
        // A unique_lock rather than a lock_guard, because a held refresh has to give the mutex up
        // while it waits.
        std::unique_lock lock(state->mutex);
        record(req);
        const std::string grant_type = form_value(req.body, "grant_type").value_or("");
        if (grant_type == "authorization_code") {
            // Compares optionals with strings, so a field that is absent does not match even a
            // stored empty string.
            const bool matches = form_value(req.body, "code") == state->script.code &&
                                 form_value(req.body, "redirect_uri") == state->redirect &&
                                 form_value(req.body, "client_id") == state->client_id &&
                                 s256(form_value(req.body, "code_verifier").value_or("")) == state->challenge;
            if (!matches) return answer(res, oauth_error("invalid_grant"));
            return answer(res, state->script.token.value_or(FakeReply{200, good_grant(true)}));
        }
        if (grant_type == "refresh_token") {
            if (state->hold) {
                // Counted and announced under the lock, which wakes wait_for_held_refresh. The
                // wait then frees the mutex, so other requests and release_refreshes can get
                // through.
                ++state->held;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return !state->hold; });
                --state->held;
            }
            // Looked up after the wait, so a script set while the refresh was held decides its
            // answer. Each scripted reply is used once, from the front.
            if (state->script.refreshes.empty()) return answer(res, {200, good_grant(false)});
            FakeReply reply = state->script.refreshes.front();
            state->script.refreshes.erase(state->script.refreshes.begin());
            return answer(res, reply);
        }
        answer(res, oauth_error("unsupported_grant_type"));
    });

    server_->Post("/api/v1/auth/keys", [state, record](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state->mutex);
        record(req);
        // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
        // object and so ends in the 403.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        const bool matches = body.is_object() && body.value("code", "") == state->script.code &&
                             body.value("code_challenge_method", "") == "S256" &&
                             s256(body.value("code_verifier", "")) == state->challenge;
        if (!matches) return answer(res, {403, R"({"error":{"message":"Invalid code"}})"});
        answer(res, state->script.key.value_or(
                        FakeReply{200, R"({"key":")" + std::string(kOpenRouterKey) + R"(","user_id":"user_fake"})"}));
    });

    server_->Get("/api/v1/models/user", [state, record](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state->mutex);
        record(req);
        answer(res,
               state->script.openrouter_models.value_or(
                   FakeReply{200, R"({"data":[{"id":"openai/gpt-5","name":"GPT-5","supported_parameters":["tools"],)"
                                  R"("architecture":{"output_modalities":["text"]}},{"id":"google/gemini-2.5-pro",)"
                                  R"("name":"Gemini 2.5 Pro","supported_parameters":["tools"],)"
                                  R"("architecture":{"output_modalities":["text"]}}]})"}));
    });
    server_->Get("/v1beta/models", [state, record](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state->mutex);
        record(req);
        answer(res,
               state->script.gemini_models.value_or(FakeReply{
                   200, R"({"models":[{"name":"models/gemini-2.5-pro","displayName":"Gemini 2.5 Pro",)"
                        R"("supportedGenerationMethods":["generateContent"]},{"name":"models/gemini-2.5-flash",)"
                        R"("displayName":"Gemini 2.5 Flash","supportedGenerationMethods":["generateContent"]}]})"}));
    });

    // Binding comes before the thread starts, so port_ is settled before anything can call
    // origin().
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server reports that it is running, so a test can
    // connect straight away.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOAuth::~FakeOAuth() {
    // Has to come first: a handler still waiting in a held refresh would keep the server from
    // finishing, and the join would hang.
    release_refreshes();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeOAuth::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces the whole script, including refresh replies not yet used; recorded requests and the
// stored challenge stay.
void FakeOAuth::script(FakeOAuthScript script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
}

std::vector<RecordedRequest> FakeOAuth::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void FakeOAuth::hold_refreshes() {
    std::lock_guard lock(state_->mutex);
    state_->hold = true;
}

void FakeOAuth::release_refreshes() {
    std::lock_guard lock(state_->mutex);
    state_->hold = false;
    state_->changed.notify_all();
}

bool FakeOAuth::wait_for_held_refresh() {
    std::unique_lock lock(state_->mutex);
    // Returns at once when a refresh is already waiting, so it does not matter whether the request
    // or this call comes first.
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held > 0; });
}

std::vector<RecordedRequest> FakeOAuth::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    // Works on the copy requests() returns, so the mutex is not held while filtering. A path
    // without a query is compared whole.
    for (auto& r : requests())
        if (std::string_view(r.path).substr(0, r.path.find('?')) == path) out.push_back(r);
    return out;
}

std::optional<BrowserVisit> follow_in_browser(const std::string& url) {
    auto load = [](const std::string& address) -> std::optional<httplib::Result> {
        // "http://HOST:PORT/PATH?QUERY"
        const std::size_t slash = address.find('/', address.find("//") + 2);
        if (address.rfind("http://", 0) != 0 || slash == std::string::npos) return std::nullopt;
        httplib::Client client(address.substr(0, slash));
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        // The client does not follow redirects by default, which leaves the 302 and its Location
        // for the code below to read.
        auto res = client.Get(address.substr(slash));
        if (!res) return std::nullopt;
        return res;
    };
    auto first = load(url);
    if (!first) return std::nullopt;
    BrowserVisit visit{(*first)->status, (*first)->body, {}};
    if ((*first)->status / 100 != 3) return visit;
    visit.location = (*first)->get_header_value("Location");
    // Follows one redirect only. A missing Location is an empty address, which load turns down, so
    // the visit ends with none.
    auto second = load(visit.location);
    if (!second) return std::nullopt;
    visit.status = (*second)->status;
    visit.body = (*second)->body;
    return visit;
}

}  // namespace mirrowlane::fakes
