// The Google OAuth client, its file and environment, grants and the refresh against a loopback
// token endpoint.

#include "app/ai_connections/google_oauth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/state/test_app.hpp"
#include "core/ai/endpoints.hpp"
#include "tests/fakes/oauth/fake_oauth.hpp"

namespace mirrowlane::app {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using Clock = std::chrono::steady_clock;

// Ends in the suffix the id check asks for and holds just letters, digits, dots and hyphens, so
// the tests below find it unescaped in a form body.
constexpr std::string_view kId = "1234-abc.apps.googleusercontent.com";

// The defaults pass check_google_client, so a case that replaces one argument fails because of
// that argument. The secret is present by default; a test about its absence has to pass "" itself.
GoogleClient client(std::string id = std::string(kId), std::string secret = "GOCSPX-secret",
                    std::string project = "my-project-1") {
    return {std::move(id), std::move(secret), std::move(project)};
}

// Compares the joined error text, so a wrong message fails a case just as a wrong verdict does.
TEST(GoogleClientCheck, IdSecretAndProjectRules) {
    const std::string bad_client = "Некорректный OAuth-клиент Google";
    const std::string bad_project = "Некорректный идентификатор проекта Google Cloud";
    const std::string suffix = ".apps.googleusercontent.com";
    struct Case {
        GoogleClient client;
        std::string error;  // "" passes
    };
    // The suffix is 27 characters, so 229 letters before it make an id of 256, the longest
    // accepted, and 230 make 257. The bare suffix passes too: nothing has to precede it. A secret
    // may be empty or up to 256 characters without a line break. A project takes 6 to 30
    // characters: "a12345" passes and "a1234" does not, 1 + 29 passes and 1 + 30 does not. It
    // starts with a lower-case letter, does not end in a hyphen and has no underscore.
    for (const auto& [c, error] : std::vector<Case>{
             {client(), ""},
             {client(suffix), ""},
             {client(std::string(256 - suffix.size(), 'a') + suffix), ""},
             {client(std::string(257 - suffix.size(), 'a') + suffix), bad_client},
             {client("1234.apps.example.com"), bad_client},
             {client("12 34" + suffix), bad_client},
             {client(std::string(kId), ""), ""},
             {client(std::string(kId), std::string(256, 's')), ""},
             {client(std::string(kId), std::string(257, 's')), bad_client},
             {client(std::string(kId), "sec\nret"), bad_client},
             // The id is judged before the project.
             {client("x", "s", "1bad"), bad_client},
             {client(std::string(kId), "s", "a12345"), ""},
             {client(std::string(kId), "s", std::string("a") + std::string(29, 'b')), ""},
             {client(std::string(kId), "s", "a1234"), bad_project},
             {client(std::string(kId), "s", std::string("a") + std::string(30, 'b')), bad_project},
             {client(std::string(kId), "s", "1abcdef"), bad_project},
             {client(std::string(kId), "s", "Abcdef"), bad_project},
             {client(std::string(kId), "s", "abcdef-"), bad_project},
             {client(std::string(kId), "s", "abc_def"), bad_project},
         }) {
        auto checked = check_google_client(c);
        EXPECT_EQ(checked ? std::string() : checked.error().joined(), error) << c.client_id << " " << c.project_id;
    }
}

// "i" and "p" would fail check_google_client, so reading a value and judging it are separate
// steps: this one looks at names and types. The unknown field "x" is ignored, and a missing secret
// becomes "".
TEST(GoogleClientArgument, BothSpellingsOnceEach) {
    auto camel =
        google_client_from_value(json::Value::parse(R"({"clientId":"i","clientSecret":"s","projectId":"p","x":1})"));
    ASSERT_TRUE(camel) << camel.error().joined();
    EXPECT_EQ(*camel, (GoogleClient{"i", "s", "p"}));
    auto snake = google_client_from_value(json::Value::parse(R"({"client_id":"i","project_id":"p"})"));
    ASSERT_TRUE(snake) << snake.error().joined();
    EXPECT_EQ(*snake, (GoogleClient{"i", "", "p"}));
    // Refused in turn: one field given in both spellings, no project, no id, a number where text
    // is due, and a value that is not an object. The two spellings clash even though neither name
    // is repeated.
    for (std::string_view text : {R"({"client_id":"i","clientId":"j","projectId":"p"})", R"({"clientId":"i"})",
                                  R"({"projectId":"p"})", R"({"clientId":1,"projectId":"p"})", "[]"})
        EXPECT_FALSE(google_client_from_value(json::Value::parse(text))) << text;
}

TEST(GoogleClientFile, SizeShapeAndCheck) {
    testing::TestApp app;
    // Carries fields the client does not need, such as auth_uri, redirect_uris and a second
    // top-level key, to show that they are tolerated.
    const std::string installed =
        R"({"installed":{"client_id":")" + std::string(kId) +
        R"(","project_id":"my-project-1","auth_uri":"https://accounts.google.com/o/oauth2/auth","client_secret":"GOCSPX-x","redirect_uris":["http://localhost"]},"extra":{}})";
    // Trailing spaces are legal JSON whitespace, so the content stays valid and size alone
    // decides. The size must not be below that of the unpadded text, or the unsigned subtraction
    // would wrap.
    auto padded = [&](std::size_t size) { return installed + std::string(size - installed.size(), ' '); };
    const std::string choose = "Выберите JSON OAuth-клиента Google Cloud типа Desktop app";
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    // One byte over 16,384 gets its own message, although the same JSON passes at the limit. A
    // wrong shape asks the user to choose another file, and that covers a second value after the
    // first and a repeated "installed" key. A well-shaped file still goes through the client
    // check, whose error comes out unchanged.
    for (const auto& [name, bytes, error] : std::vector<Case>{
             {"a Desktop app client", installed, ""},
             {"exactly 16,384 bytes", padded(16'384), ""},
             {"16,385 bytes", padded(16'385), "Некорректный файл OAuth-клиента Google"},
             {"a web client", R"({"web":{"client_id":")" + std::string(kId) + R"(","project_id":"my-project-1"}})",
              choose},
             {"not JSON", "client_id=x", choose},
             {"two values", installed + " {}", choose},
             {"installed twice", R"({"installed":{},"installed":{}})", choose},
             {"a client failing its check", R"({"installed":{"client_id":"x","project_id":"my-project-1"}})",
              "Некорректный OAuth-клиент Google"},
         }) {
        auto read = read_google_client_file(app.write("client-" + std::to_string(bytes.size()) + ".json", bytes));
        EXPECT_EQ(read ? std::string() : read.error().joined(), error) << name;
        if (read) {
            EXPECT_EQ(*read, (GoogleClient{std::string(kId), "GOCSPX-x", "my-project-1"})) << name;
        }
    }
    // The outer message is for the user, while the cause keeps the system's own text for ENOENT.
    // They are compared separately because joined() would mix the two.
    auto missing = read_google_client_file(app.root() / "no-such-file.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Не удалось прочитать файл OAuth-клиента Google");
    ASSERT_NE(missing.error().cause(), nullptr);
    EXPECT_EQ(missing.error().cause()->message(), std::system_category().message(ENOENT));
}

// The environment belongs to the whole process, so the nine variables, three prefixes by three
// suffixes, are removed after a test, even one that stopped at a failed ASSERT. Nothing is removed
// beforehand: the first expectation below needs a process started without them.
class GoogleEnvironment : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* prefix : {"MIRROWLANE", "PLUMTAB", "SLATECUE"})
            for (const char* suffix : {"CLIENT_ID", "CLIENT_SECRET", "QUOTA_PROJECT"})
                ::unsetenv((std::string(prefix) + "_GOOGLE_OAUTH_" + suffix).c_str());
    }
    // The last argument makes setenv overwrite, which the test below needs when it blanks or
    // replaces a variable it has set before.
    static void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
};

// The steps build on one another: variables set earlier stay set, so their order matters.
// Precedence runs MIRROWLANE, PLUMTAB, SLATECUE, and the test fills them in from the lowest up.
TEST_F(GoogleEnvironment, TheFirstPrefixThatSaysAnythingDecides) {
    EXPECT_EQ(google_client_from_env(), std::nullopt);
    set("SLATECUE_GOOGLE_OAUTH_CLIENT_ID", std::string(kId));
    set("SLATECUE_GOOGLE_OAUTH_QUOTA_PROJECT", "slate-project");
    EXPECT_EQ(google_client_from_env(), (GoogleClient{std::string(kId), "", "slate-project"}));
    // A PLUMTAB secret alone claims the prefix, and without an id there is no client at all.
    set("PLUMTAB_GOOGLE_OAUTH_CLIENT_SECRET", "s");
    // SLATECUE still describes a complete client here, so an empty result proves that there was no
    // fall back to it.
    EXPECT_EQ(google_client_from_env(), std::nullopt);
    // Blank counts as unset; values are trimmed.
    set("PLUMTAB_GOOGLE_OAUTH_CLIENT_SECRET", "  \n");
    set("MIRROWLANE_GOOGLE_OAUTH_CLIENT_ID", " " + std::string(kId) + "\n");
    set("MIRROWLANE_GOOGLE_OAUTH_QUOTA_PROJECT", "main-project");
    // SLATECUE is still set as well, so the project name tells which prefix was read.
    EXPECT_EQ(google_client_from_env(), (GoogleClient{std::string(kId), "", "main-project"}));
    // A client that fails its check is silently none; the later prefixes are not consulted.
    set("MIRROWLANE_GOOGLE_OAUTH_QUOTA_PROJECT", "Bad");
    // "Bad" breaks the project rules by its capital and its length.
    EXPECT_EQ(google_client_from_env(), std::nullopt);
    // Reads one variable of the prefix it is given, whatever a higher prefix holds.
    EXPECT_EQ(google_oauth_env_var("SLATECUE", "QUOTA_PROJECT"), "slate-project");
}

TEST(GoogleGrants, CheckAndLifetime) {
    const std::string bad = "Google вернул некорректные данные входа";
    struct Case {
        GoogleGrant grant;
        bool ok;
    };
    // The fields are access token, refresh token and lifetime in seconds. An access token has 1 to
    // 4,096 characters and a refresh token 1 to 512. A missing refresh token is fine but an empty
    // one is not, a space or the DEL character spoils a token, and the lifetime must be at least
    // 1.
    for (const auto& [grant, ok] : std::vector<Case>{
             {{"t", std::nullopt, 1}, true},
             {{std::string(4096, 't'), std::string(512, 'r'), 1}, true},
             {{"", std::nullopt, 1}, false},
             {{std::string(4097, 't'), std::nullopt, 1}, false},
             {{"t t", std::nullopt, 1}, false},
             {{"t", std::nullopt, 0}, false},
             {{"t", std::string(""), 1}, false},
             {{"t", std::string(513, 'r'), 1}, false},
             {{"t", std::string("r\x7f"), 1}, false},
         }) {
        auto checked = check_google_grant(grant);
        EXPECT_EQ(checked.has_value(), ok) << grant.access_token.size() << " " << grant.expires_in;
        if (!checked) {
            EXPECT_EQ(checked.error().joined(), bad);
        }
    }
    const auto now = Clock::now();
    // The usable time is the lifetime, capped at 86,400 seconds, less a margin of 60, and not
    // below zero: 3,599 gives 3,539, 1,000,000 is cut to 86,400 and gives 86,340, and 30 gives 0
    // instead of wrapping.
    for (auto [expires_in, usable] : std::vector<std::pair<std::uint64_t, std::chrono::seconds>>{
             {30, 0s}, {60, 0s}, {61, 1s}, {3599, 3539s}, {86'400, 86'340s}, {1'000'000, 86'340s}}) {
        GeminiSession session{client(), "old-refresh", std::nullopt};
        apply_google_grant(session, {"access", std::nullopt, expires_in}, now);
        ASSERT_TRUE(session.cached_access);
        EXPECT_EQ(session.cached_access.value_or(ai::CachedGoogleAccess{}).token, "access");
        EXPECT_EQ(session.cached_access.value_or(ai::CachedGoogleAccess{}).expires_at - now, usable) << expires_in;
        // A grant without a refresh token leaves the stored one in place; otherwise the next
        // refresh would have nothing to send.
        EXPECT_EQ(session.refresh_token, "old-refresh");
    }
    GeminiSession session{client(), "old-refresh", std::nullopt};
    apply_google_grant(session, {"access", "new-refresh", 10}, now);
    EXPECT_EQ(session.refresh_token, "new-refresh");

    // A null refresh token reads the same as an absent one, not as an empty one, which the grant
    // check would refuse.
    auto grant = google_grant_from_json(R"({"access_token":"a","expires_in":5,"refresh_token":null,"scope":"x"})");
    ASSERT_TRUE(grant) << grant.error().joined();
    EXPECT_EQ(grant->refresh_token, std::nullopt);
    // Refused in turn: no access token, no lifetime, a negative lifetime, and a repeated key.
    for (std::string_view text :
         {R"({"expires_in":5})", R"({"access_token":"a"})", R"({"access_token":"a","expires_in":-1})",
          R"({"access_token":"a","access_token":"b","expires_in":5})"})
        EXPECT_FALSE(google_grant_from_json(text)) << text;
}

// Points the token endpoint at a local fake. Installed endpoints outlive the test object, so
// TearDown puts the defaults back for the tests that follow.
class GoogleRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = platform::http::Client::create({});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unusable client.
        ASSERT_TRUE(made) << made.error().joined();
        http = std::move(*made);
        ai::Endpoints e = ai::default_endpoints();
        e.origins["google_oauth_token"] = fake.origin();
        ai::install_endpoints(std::move(e));
    }
    void TearDown() override { ai::install_endpoints(ai::default_endpoints()); }

    fakes::FakeOAuth fake;
    platform::http::Client http;
};

// One session goes through nine replies in order, so a step depends on what the earlier ones left
// in it. The fixed `now` makes the expiry arithmetic exact.
TEST_F(GoogleRefresh, SendsTheFormAndKeepsTheSessionOnFailure) {
    const auto now = Clock::now();
    GeminiSession session{client(std::string(kId), ""), "1//old", std::nullopt};
    fakes::FakeOAuthScript script;
    const std::string bad_request = "Google отклонил запрос на вход (HTTP 400 Bad Request)";
    // Replies are used up one per request: five for the first loop, two for the second, then one
    // without and one with a new refresh token. Adding or removing a refresh below shifts the ones
    // after it.
    script.refreshes = {
        {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"},
        {400, R"({"error":"invalid_client"})"},
        {400, "<html>Bad</html>", "text/html"},
        {503, "{}"},
        {200, R"({"access_token":"a","expires_in":0})"},
        {200, R"({"access_token":"a"})"},
        {200, "not json"},
        {200, R"({"access_token":"ya29.new","expires_in":3599,"refresh_token":"1//old"})"},
        {200, R"({"access_token":"ya29.newer","expires_in":3599,"refresh_token":"1//rotated"})"},
    };
    fake.script(script);
    // Of the three 400 replies, invalid_grant alone tells the user to sign in again; another error
    // code or an HTML body falls back to the status line. The fifth reply is a 200 whose zero
    // lifetime fails the grant check.
    for (std::string_view error :
         {"Разрешение Google истекло или отозвано. Войдите через Google ещё раз.", bad_request.c_str(),
          bad_request.c_str(), "Google отклонил запрос на вход (HTTP 503 Service Unavailable)",
          "Google вернул некорректные данные входа"}) {
        auto refreshed = refresh_google_session(http, session, {}, now);
        EXPECT_EQ(error_of(refreshed), error);
        EXPECT_FALSE(session.cached_access);
        EXPECT_EQ(session.refresh_token, "1//old");
    }
    // A missing lifetime and a body that is not JSON fail while the grant is being read, so the
    // error has a cause beneath it and the top message is compared by itself.
    for (int i = 0; i < 2; ++i) {
        auto refreshed = refresh_google_session(http, session, {}, now);
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error().message(), "Google вернул некорректные данные входа");
        EXPECT_NE(refreshed.error().cause(), nullptr);
        EXPECT_FALSE(session.cached_access);
    }
    // The same refresh token back is no rotation.
    auto same = refresh_google_session(http, session, {}, now);
    ASSERT_TRUE(same) << same.error().joined();
    // The result tells whether the refresh token changed, not whether a new access token arrived:
    // here one did, and the answer is still false.
    EXPECT_FALSE(*same);
    ASSERT_TRUE(session.cached_access);
    EXPECT_EQ(session.cached_access.value_or(ai::CachedGoogleAccess{}).token, "ya29.new");
    // A token still good is used without asking.
    const auto sent = fake.requests_to("/token").size();
    // The cached token is good for 3,599 - 60 = 3,539 seconds, so one second earlier it still
    // serves, and the request count stays as it was.
    EXPECT_EQ(refresh_google_session(http, session, {}, now + 3538s), false);
    EXPECT_EQ(fake.requests_to("/token").size(), sent);
    // At exactly 3,539 seconds the token counts as expired, so the last scripted reply is fetched.
    auto rotated = refresh_google_session(http, session, {}, now + 3539s);
    ASSERT_TRUE(rotated) << rotated.error().joined();
    EXPECT_TRUE(*rotated);
    EXPECT_EQ(session.refresh_token, "1//rotated");
    EXPECT_EQ(session.cached_access.value_or(ai::CachedGoogleAccess{}).token, "ya29.newer");

    // The first request went out before the rotation, so it carries "1//old", with its slashes
    // written as %2F.
    const auto requests = fake.requests_to("/token");
    ASSERT_FALSE(requests.empty());
    // No secret: no client_secret field at all.
    EXPECT_EQ(requests.front().body,
              "client_id=" + std::string(kId) + "&grant_type=refresh_token&refresh_token=1%2F%2Fold");
    EXPECT_EQ(requests.front().header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(GoogleRefresh, AReplyIsReadUpToOneMebibyte) {
    const std::string grant = R"({"access_token":"ya29.big","expires_in":3599})";
    auto padded = [&](std::size_t size) { return grant + std::string(size - grant.size(), ' '); };
    fakes::FakeOAuthScript script;
    // 1 << 20 is 1,048,576 bytes, still accepted; one byte more is refused. With status 400 the
    // same oversized body gives the ordinary status error, so the size is reported just for a
    // successful reply.
    script.refreshes = {{200, padded(std::size_t{1} << 20)},
                        {200, padded((std::size_t{1} << 20) + 1)},
                        {400, padded((std::size_t{1} << 20) + 1)}};
    fake.script(script);
    GeminiSession session{client(), "r", std::nullopt};
    auto whole = refresh_google_session(http, session);
    ASSERT_TRUE(whole) << whole.error().joined();
    EXPECT_EQ(session.cached_access.value_or(ai::CachedGoogleAccess{}).token, "ya29.big");
    // Without this the cached token would still be good, no request would go out and the oversized
    // reply would stay unused. The failed refresh after it caches nothing, so the last call needs
    // no reset.
    session.cached_access.reset();
    EXPECT_EQ(error_of(refresh_google_session(http, session)),
              "Google вернул некорректные данные входа: the reply is larger than 1 MiB");
    EXPECT_EQ(error_of(refresh_google_session(http, session)), "Google отклонил запрос на вход (HTTP 400 Bad Request)");
}

TEST_F(GoogleRefresh, SecretGoesSecondAndAnUnreachableEndpointSaysSo) {
    GeminiSession session{client(), "r", std::nullopt};
    // No script is set, so this relies on the fake's default reply being a usable grant.
    ASSERT_TRUE(refresh_google_session(http, session));
    EXPECT_EQ(fakes::form_names(fake.requests_to("/token").back().body),
              (std::vector<std::string>{"client_id", "client_secret", "grant_type", "refresh_token"}));
    EXPECT_EQ(fakes::form_value(fake.requests_to("/token").back().body, "client_secret"), "GOCSPX-secret");

    ai::Endpoints e = ai::default_endpoints();
    // Nothing is expected to listen on port 1, so connecting fails at once without leaving the
    // machine.
    e.origins["google_oauth_token"] = "http://127.0.0.1:1";
    ai::install_endpoints(std::move(e));
    // A new session has no cached token; the one above could have answered without touching the
    // network.
    GeminiSession fresh{client(), "r", std::nullopt};
    auto refreshed = refresh_google_session(http, fresh);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), "Не удалось связаться с Google OAuth");
    EXPECT_NE(refreshed.error().cause(), nullptr);
    // Searches the whole chain of causes, since a transport error could quote the request along
    // with its secret.
    EXPECT_EQ(refreshed.error().joined().find("GOCSPX"), std::string::npos);
}

}  // namespace
}  // namespace mirrowlane::app
