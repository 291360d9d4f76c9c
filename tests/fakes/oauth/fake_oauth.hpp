#pragma once

// Loopback stand-ins for the browser sign-ins of Google and OpenRouter, written from their wire
// formats, and a scripted browser that walks through them.
//
// One server answers, on its own origin:
//   GET  /o/oauth2/v2/auth   Google's authorization page: 302 to the "redirect_uri" with "state" and "code"
//   POST /token              Google's token endpoint (form bodies): the code exchange and the refresh
//   GET  /auth               OpenRouter's sign-in page: 302 to the "callback_url" with "code" and "state"
//   POST /api/v1/auth/keys   OpenRouter's key exchange (JSON body)
//   GET  /api/v1/models/user, GET /v1beta/models   the model lists, as scripted
// The code exchanges check the PKCE verifier against the challenge the authorization page saw
// (S256), and Google's exchange also the redirect address and the client id.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/ai/fake_provider.hpp"

namespace httplib {
class Server;
}

namespace mirrowlane::fakes {

struct FakeReply {
    int status = 200;
    std::string body;  // JSON unless it says otherwise
    std::string content_type = "application/json";
};

struct FakeOAuthScript {
    // What the authorization pages send the browser back with.
    enum class Browser { approve, deny, wrong_state, never } browser = Browser::approve;
    std::string code = "fake-authorization-code";
    // Google's code exchange: a good grant when none.
    std::optional<FakeReply> token;
    // Google's refresh replies, one per request; a good grant without rotation when they run out.
    std::vector<FakeReply> refreshes;
    // OpenRouter's key exchange: {"key": kOpenRouterKey} when none.
    std::optional<FakeReply> key;
    // The model lists; a list of two usable models of the provider's family when none.
    std::optional<FakeReply> openrouter_models;
    std::optional<FakeReply> gemini_models;
};

inline constexpr std::string_view kOpenRouterKey = "sk-or-v1-fake0123456789abcdef";
inline constexpr std::string_view kGoogleAccessToken = "ya29.fake-access-token";
inline constexpr std::string_view kGoogleRefreshToken = "1//fake-refresh-token";

class FakeOAuth {
public:
    FakeOAuth();
    ~FakeOAuth();
    FakeOAuth(const FakeOAuth&) = delete;
    FakeOAuth& operator=(const FakeOAuth&) = delete;

    // "http://127.0.0.1:PORT"
    std::string origin() const;
    void script(FakeOAuthScript script);
    std::vector<RecordedRequest> requests() const;
    // The requests to one path (without the query).
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // While held, a refresh request is recorded and then left unanswered until the release.
    void hold_refreshes();
    void release_refreshes();
    // Waits (up to ten seconds) until a refresh request is being held; false when none came.
    bool wait_for_held_refresh();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// The browser: loads `url` (a page of a fake), and when the page redirects, loads the address it
// names. Answers the status and body of the last page, or none when a page could not be loaded.
struct BrowserVisit {
    int status = 0;
    std::string body;
    std::string location;  // of the first page's redirect, if any
};
std::optional<BrowserVisit> follow_in_browser(const std::string& url);

// The value of `name` in a form-encoded query or body, decoded; none when absent.
std::optional<std::string> form_value(std::string_view query, std::string_view name);
// The names of a form-encoded query or body, in order.
std::vector<std::string> form_names(std::string_view query);

}  // namespace mirrowlane::fakes
