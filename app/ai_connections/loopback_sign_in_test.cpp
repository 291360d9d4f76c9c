// The loopback sign-in: state and PKCE, the callback rule, the responder over real sockets and
// whole browser steps with a scripted browser.

#include "app/ai_connections/loopback_sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/fakes/oauth/fake_oauth.hpp"

namespace mirrowlane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = CallbackQuery::Kind;

// Two values are drawn so that the format checks run on both and the inequality check shows that
// successive calls differ. The character search covers upper-case digits and dashes too, since
// neither is in the allowed set.
TEST(OAuthState, RandomHexAndChallenge) {
    const std::string a = new_oauth_state(), b = new_oauth_state();
    for (const std::string& s : {a, b}) {
        EXPECT_EQ(s.size(), 64u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        // The version digit of each UUID.
        EXPECT_EQ(s[12], '4');
        // Each UUID gives 32 digits with its version at index 12, so the second one's version
        // stands at 32 + 12 = 44.
        EXPECT_EQ(s[44], '4');
    }
    EXPECT_NE(a, b);
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // A SHA-256 digest has 256 bits and base64url carries 6 per character: 42 characters hold 252
    // bits, and a 43rd holds the remaining 4.
    EXPECT_EQ(pkce_challenge(a).size(), 43u);
}

// Every row is judged against the expected state "S", so a row differs from an accepted callback
// only in the part it tests.
TEST(CallbackQueryRule, ClassifiesRequestLines) {
    struct Case {
        std::string_view line;
        Kind kind;
        // The defaults let rows that carry no code leave out the last two fields.
        std::string code = {};
        std::optional<std::string> client_id = {};
    };
    // In the third row a tab and a space together separate the method from the target, a+b%2Fc
    // decodes to "a b/c" and %53 to "S", so the state is compared after decoding. The fifth row
    // has both a code and an error, and the error wins. The lower-case "s" and "get" rows show
    // that state and method are case-sensitive.
    for (const auto& c : std::vector<Case>{
             {"GET /auth/callback?state=S&code=C HTTP/1.1", Kind::code, "C"},
             {"GET /auth/callback?state=S&code=C&client_id=X HTTP/1.1\r\n", Kind::code, "C", "X"},
             {"GET\t /auth/callback?code=a+b%2Fc&state=%53 HTTP/1.1", Kind::code, "a b/c"},
             {"GET /auth/callback?state=S&error=access_denied HTTP/1.1", Kind::denied},
             {"GET /auth/callback?state=S&code=C&error=x HTTP/1.1", Kind::denied},
             {"GET /auth/callback?state=S&code= HTTP/1.1", Kind::not_matching},
             {"GET /auth/callback?state=s&code=C HTTP/1.1", Kind::not_matching},
             {"GET /auth/callback?state=S&state=S&code=C HTTP/1.1", Kind::not_matching},
             {"GET /auth/callback?code=C HTTP/1.1", Kind::not_matching},
             {"POST /auth/callback?state=S&code=C HTTP/1.1", Kind::not_matching},
             {"get /auth/callback?state=S&code=C HTTP/1.1", Kind::not_matching},
             {"GET /auth/callback HTTP/1.1", Kind::not_matching},
             {"GET /auth/callback? HTTP/1.1", Kind::not_matching},
             {"GET /auth/callbackx?state=S&code=C HTTP/1.1", Kind::not_matching},
             {"GET /favicon.ico HTTP/1.1", Kind::not_matching},
             {"GET", Kind::not_matching},
         }) {
        const CallbackQuery q = parse_callback_query(c.line, "S");
        EXPECT_EQ(q.kind, c.kind) << c.line;
        // The callback has a meaning for the code kind alone, so the other rows check nothing but
        // the kind.
        if (c.kind == Kind::code) {
            EXPECT_EQ(q.callback, (CallbackResult{c.code, c.client_id})) << c.line;
        }
    }
}

// The order of the pairs is part of what is checked, so the address is compared as one whole
// string first and by its parameter names after that.
TEST(AuthorizationAddress, ProviderPairsFirstThenOurs) {
    AuthorizeRequest request{.authorize_url = "https://auth.example.com/o/auth",
                             .redirect_param = "redirect_uri",
                             .extra_params = {{"client_id", "a b"}, {"scope", "https://x/y"}}};
    // Form encoding turns the space of "a b" into a plus sign, and the colons and slashes of the
    // scope and of the redirect into %3A and %2F.
    auto plain = authorization_address(request, "http://127.0.0.1:53817/auth/callback", "st", "ch");
    ASSERT_TRUE(plain) << plain.error().joined();
    EXPECT_EQ(
        *plain,
        "https://auth.example.com/o/auth?client_id=a+b&scope=https%3A%2F%2Fx%2Fy&redirect_uri=http%3A%2F%2F127.0.0.1%"
        "3A53817%2Fauth%2Fcallback&state=st&code_challenge=ch&code_challenge_method=S256");
    // Without provider pairs the redirect has to open the query itself, with no empty pair before
    // it.
    request.extra_params.clear();
    auto bare = authorization_address(request, "r", "st", "ch");
    ASSERT_TRUE(bare);
    EXPECT_EQ(fakes::form_names(bare->substr(bare->find('?') + 1)),
              (std::vector<std::string>{"redirect_uri", "state", "code_challenge", "code_challenge_method"}));
    // An address that cannot be parsed comes back as an error instead of a string with a query
    // glued on.
    request.authorize_url = "not a url";
    EXPECT_FALSE(authorization_address(request, "r", "st", "ch"));
}

// A client of the responder: sends `bytes`, then reads until the responder closes.
std::string talk(std::uint16_t port, std::string_view bytes, bool close_after_send = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The marker differs from an empty string, so a refused connection cannot pass for one that
    // the responder accepted and dropped.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The responder may close while bytes are still being sent. MSG_NOSIGNAL turns that into a
        // failed send; without it SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A failed send is not an error here: the answer read below, often an empty one, is what
        // the caller checks.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Shuts down the sending side alone, so the responder sees the end of the input while this
    // client can still read an answer.
    if (close_after_send) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    // Zero (closed) and a negative result (for example a reset) both end the loop, so a connection
    // dropped either way yields the bytes read so far, or an empty string.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// Builds the exact answer expected from the responder, headers and their order included.
// Content-Length counts UTF-8 bytes, not letters, which matters for the Russian pages.
std::string page(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// Runs the responder on a thread of its own while the test body plays the browser through talk.
class Responder : public ::testing::Test {
protected:
    // Opens the listener on the test's thread, so the port is known before the task begins. The
    // task copies the settings, because the parameter is gone once start returns, and reaches the
    // listener and the stop source through the fixture.
    void start(CallbackSettings settings) {
        auto opened = LoopbackListener::open();
        ASSERT_TRUE(opened) << opened.error().joined();
        listener = std::make_unique<LoopbackListener>(std::move(*opened));
        port = listener->port();
        // The explicit async policy matters: a deferred task would not run until get, and talk
        // would wait for an answer nobody sends.
        outcome = std::async(std::launch::async, [this, settings] {
            return serve_loopback_callback(*listener, settings, stop.get_token());
        });
    }
    // The deadline counts from this call, not from start, and keeps a broken test from hanging for
    // more than a minute. The 300 ms connection limit keeps the silent-client case short.
    CallbackSettings settings(bool english = false) {
        return {.expected_state = "S",
                .english = english,
                .not_confirmed_message = "refused",
                .deadline = Clock::now() + 60s,
                .connection_limit = 300ms};
    }

    // The order of the members matters. They are destroyed in reverse, and the future of an async
    // task waits for the task in its destructor, so the listener and the stop source outlive the
    // thread that uses them.
    std::unique_ptr<LoopbackListener> listener;
    std::uint16_t port = 0;
    std::stop_source stop;
    std::future<Result<CallbackOutcome>> outcome;
};

// One listener takes seven useless connections in a row before the real callback, which shows that
// none of them ends or blocks the wait.
TEST_F(Responder, StrayRequestsGetThe400PageUntilTheCallbackComes) {
    start(settings());
    EXPECT_EQ(listener->redirect_uri(), "http://127.0.0.1:" + std::to_string(port) + "/auth/callback");
    const std::string stray = page("400 Bad Request", "Этот запрос не относится к текущему входу в Mirrowlane.");
    for (std::string_view request :
         {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "GET /auth/callback?state=T&code=C HTTP/1.1\r\n\r\n",
          "GET /auth/callback?state=S&state=S&code=C HTTP/1.1\r\n\r\n"})
        EXPECT_EQ(talk(port, request), stray) << request;
    // Dropped without an answer: too long without a line end, not UTF-8, closed early, silent.
    EXPECT_EQ(talk(port, std::string(8193, 'a')), "");
    // The state matches and a code is present, so the invalid byte alone is what gets this request
    // dropped.
    EXPECT_EQ(talk(port, "GET /auth/callback?state=S&code=\xff HTTP/1.1\r\n"), "");
    EXPECT_EQ(talk(port, "GET /auth/call", true), "");
    // Sends nothing and keeps the connection open, so talk returns when the 300 ms connection
    // limit makes the responder close it.
    EXPECT_EQ(talk(port, ""), "");
    // A zero wait just polls: the outcome must still be pending after all the strays.
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    const std::string accepted = "Запрос получен. Вернитесь в Mirrowlane, чтобы проверить результат.";
    // The text has 66 characters, 46 of them Cyrillic letters of two bytes, hence 66 + 46 = 112
    // bytes for Content-Length.
    EXPECT_EQ(accepted.size(), 112u);
    EXPECT_EQ(talk(port, "GET /auth/callback?state=S&code=C&client_id=X HTTP/1.1\r\n\r\n"), page("200 OK", accepted));
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_EQ(result->kind, CallbackOutcome::Kind::callback);
    EXPECT_EQ(result->callback, (CallbackResult{"C", "X"}));
}

TEST_F(Responder, RefusalInEnglish) {
    start(settings(true));
    EXPECT_EQ(talk(port, "GET /x HTTP/1.1\r\n\r\n"),
              page("400 Bad Request", "This request does not match the current Mirrowlane sign-in."));
    // The browser gets a 200 page for a refusal as well; the refusal shows in the responder's
    // result, which is an error and not an outcome kind.
    EXPECT_EQ(talk(port, "GET /auth/callback?state=S&error=access_denied HTTP/1.1\r\n\r\n"),
              page("200 OK", "Sign-in was not confirmed. Return to Mirrowlane."));
    auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), "refused");
    EXPECT_EQ(std::string_view("Request received. Return to Mirrowlane to check the result.").size(), 59u);
}

// The connection limit is raised far above the deadline, so the deadline alone can end the read of
// the unfinished request.
TEST_F(Responder, DeadlineEndsTheWaitEvenWhileAConnectionIsRead) {
    CallbackSettings s = settings();
    s.deadline = Clock::now() + 400ms;
    s.connection_limit = 60s;
    start(s);
    // The socket is handled by hand because talk would block reading, while here the connection
    // has to stay open with half a request line sent as the test waits for the outcome.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nine bytes without a line end leave the responder waiting for the rest of the first line.
    ASSERT_EQ(::send(fd, "GET /auth", 9, MSG_NOSIGNAL), 9);
    auto result = outcome.get();
    ::close(fd);
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_EQ(result->kind, CallbackOutcome::Kind::timed_out);
}

TEST_F(Responder, StopEndsTheWait) {
    CallbackSettings s = settings();
    // With no deadline the stop request is the one thing that can end this wait, as no client
    // connects.
    s.deadline.reset();
    start(s);
    // Still pending after 50 ms, so a missing deadline is not taken for one that has passed.
    EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    auto result = outcome.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, CallbackOutcome::Kind::stopped);
}

// Whole browser steps against the fake's authorization page, the browser following its redirect.
class BrowserStep : public ::testing::Test {
protected:
    // With follow set to false the address is recorded but nobody visits it, which leaves the
    // sign-in waiting for its limit or a stop. The callback captures the fixture, so a request
    // must not outlive it.
    AuthorizeRequest request(bool follow = true) {
        return {.authorize_url = fake.origin() + "/auth",
                .redirect_param = "callback_url",
                .extra_params = {{"key_label", "Mirrowlane"}},
                .open_url = [this, follow](const std::string& url) -> Result<void> {
                    opened.push_back(url);
                    if (follow)
                        browser = std::async(std::launch::async, [url] { return fakes::follow_in_browser(url); });
                    // The visit runs on another thread, so open_url returns at once, and holds its
                    // own copy of the address because the reference may not last that long.
                    return {};
                },
                .language = Language::en};
    }

    // The browser future comes last so that it is destroyed first and waits for its visit while
    // the fake server still exists.
    fakes::FakeOAuth fake;
    std::vector<std::string> opened;
    std::future<std::optional<fakes::BrowserVisit>> browser;
};

// Three sign-ins share one fake. Each visit is collected with browser.get() before the next script
// is set, so a late visit cannot meet the wrong script.
TEST_F(BrowserStep, ApprovedDeniedAndWrongState) {
    auto code = run_loopback_sign_in(request());
    ASSERT_TRUE(code) << code.error().joined();
    ASSERT_TRUE(*code);
    EXPECT_EQ((*code)->code, "fake-authorization-code");
    ASSERT_EQ(opened.size(), 1u);
    const std::string query = opened[0].substr(opened[0].find('?') + 1);
    EXPECT_EQ(fakes::form_names(query), (std::vector<std::string>{"key_label", "callback_url", "state",
                                                                  "code_challenge", "code_challenge_method"}));
    // The code exchange has to repeat the redirect the provider saw, so the returned one is
    // compared with the one in the opened address.
    EXPECT_EQ(fakes::form_value(query, "callback_url"), (*code)->redirect_uri);
    // The verifier itself stays out of the address; what was sent must be the hash of the verifier
    // handed back.
    EXPECT_EQ(fakes::form_value(query, "code_challenge"), pkce_challenge((*code)->code_verifier));
    // The state is visible in the address, so using the same value as verifier would give away
    // what the challenge hides.
    EXPECT_NE(fakes::form_value(query, "state"), (*code)->code_verifier);
    auto visit = browser.get();
    ASSERT_TRUE(visit);
    EXPECT_EQ(visit.value_or(fakes::BrowserVisit{}).body,
              "Request received. Return to Mirrowlane to check the result.");

    fake.script({.browser = fakes::FakeOAuthScript::Browser::deny});
    auto denied = run_loopback_sign_in(request());
    EXPECT_EQ(denied ? std::string("<ok>") : denied.error().joined(), "Подключение не подтверждено в браузере");
    browser.get();

    // A wrong state is refused with the 400 page and the sign-in goes on waiting, until its limit.
    ::setenv("MIRROWLANE_TEST_SIGN_IN_LIMIT_MS", "2500", 1);
    fake.script({.browser = fakes::FakeOAuthScript::Browser::wrong_state});
    auto wrong = run_loopback_sign_in(request());
    ::unsetenv("MIRROWLANE_TEST_SIGN_IN_LIMIT_MS");
    EXPECT_EQ(wrong ? std::string("<ok>") : wrong.error().joined(), "Время входа истекло. Откройте вход ещё раз.");
    // The visit had its answer although the sign-in itself ended by timeout, which shows that the
    // 400 page was served during the wait.
    visit = browser.get();
    ASSERT_TRUE(visit);
    EXPECT_EQ(visit.value_or(fakes::BrowserVisit{}).status, 400);
}

TEST_F(BrowserStep, TimeLimitBrowserFailureAndStop) {
    ::setenv("MIRROWLANE_TEST_SIGN_IN_LIMIT_MS", "200", 1);
    // 200 ms is below the built-in 180 s, so the setting is taken.
    EXPECT_EQ(sign_in_limit(), 200ms);
    auto timed_out = run_loopback_sign_in(request(false));
    EXPECT_EQ(timed_out ? std::string("<ok>") : timed_out.error().joined(),
              "Время входа истекло. Откройте вход ещё раз.");
    // The setting only ever shortens the wait.
    ::setenv("MIRROWLANE_TEST_SIGN_IN_LIMIT_MS", "999999999", 1);
    // 999999999 ms is more than eleven days, so the built-in limit stays.
    EXPECT_EQ(sign_in_limit(), 180s);
    ::unsetenv("MIRROWLANE_TEST_SIGN_IN_LIMIT_MS");
    EXPECT_EQ(sign_in_limit(), 180s);

    // The redirect address of a finished or failed run leads nowhere any more.
    const std::string closed =
        fakes::form_value(opened.back().substr(opened.back().find('?') + 1), "callback_url").value_or("");
    // The replaced open_url does not record its address, so the last entry in opened still belongs
    // to the run that timed out.
    AuthorizeRequest no_browser = request(false);
    no_browser.open_url = [](const std::string&) -> Result<void> { return Error("xdg-open: not found"); };
    auto failed = run_loopback_sign_in(no_browser);
    // The launcher's own text does not appear in the message: the caller sees the general one.
    EXPECT_EQ(failed ? std::string("<ok>") : failed.error().joined(), "Не удалось открыть браузер для входа");
    EXPECT_FALSE(fakes::follow_in_browser(closed + "?state=x&code=y"));

    std::stop_source stop;
    // The limit is back at 180 s here, so within the test's time only the stop can end this run.
    auto run = std::async(std::launch::async, [&] { return run_loopback_sign_in(request(false), stop.get_token()); });
    EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    auto stopped = run.get();
    ASSERT_TRUE(stopped) << stopped.error().joined();
    // A stop gives a success holding an empty optional, unlike a timeout, which is an error.
    EXPECT_FALSE(*stopped);
    // Read after run.get(), which guarantees that the other thread has finished adding to opened.
    const std::string last =
        fakes::form_value(opened.back().substr(opened.back().find('?') + 1), "callback_url").value_or("");
    EXPECT_FALSE(fakes::follow_in_browser(last + "?state=x&code=y"));
}

}  // namespace
}  // namespace mirrowlane::app
