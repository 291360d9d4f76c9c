// The browser connection flows against the loopback fake, with a browser that follows each
// address the flow opens: where the Google client comes from, and how every step's failure reads.

#include "app/ai_connections/oauth_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/state/test_app.hpp"
#include "core/ai/endpoints.hpp"
#include "tests/fakes/oauth/fake_oauth.hpp"

namespace mirrowlane::app {
namespace {

using fakes::FakeOAuthScript;
using fakes::FakeReply;
using testing::error_of;

// Default client of run(), so Gemini cases get their client from the argument and never depend on
// what the application state holds.
const GoogleClient kClient{"1234-fake.apps.googleusercontent.com", "", "fake-project"};

class OAuthFlow : public ::testing::Test {
protected:
    void SetUp() override {
        auto client = platform::http::Client::create({});
        ASSERT_TRUE(client) << client.error().joined();
        app.state().http = std::move(*client);
        ai::Endpoints e = ai::default_endpoints();
        // Both providers and both Google OAuth addresses share the fake's origin, so a test tells
        // requests apart by path, as the last one does with "/token" and "/v1beta/models".
        for (const char* name : {"openrouter", "gemini", "google_oauth_authorize", "google_oauth_token"})
            e.origins[name] = fake.origin();
        ai::install_endpoints(std::move(e));
        handle.open_url = [this](const std::string& url) -> Result<void> {
            opened.push_back(url);
            // The visit runs on its own thread so open_url can return and the flow can go on to
            // receive the browser's callback. Following the address right here would hold the flow
            // up inside open_url.
            browser = std::async(std::launch::async, [url] { return fakes::follow_in_browser(url); });
            return {};
        };
    }
    // The installed table is not part of the application state, so it outlives the fixture;
    // without this, later tests would keep addressing a fake that is gone.
    void TearDown() override { ai::install_endpoints(ai::default_endpoints()); }

    Result<std::optional<OAuthConnection>> run(ai::ApiProvider provider, std::optional<GoogleClient> client = kClient) {
        auto out = oauth_connect_flow(app.state(), handle, provider, client, std::nullopt, Language::ru, {});
        // Joins the visit before the next run can replace it. get() also leaves the future
        // invalid, so a flow that opens no browser, such as Kimi's, skips the wait.
        if (browser.valid()) browser.get();
        return out;
    }

    testing::TestApp app;
    fakes::FakeOAuth fake;
    AppHandle handle;
    std::vector<std::string> opened;
    // Declared last and so destroyed first: a future from std::async waits for its thread in the
    // destructor, which ends the visit while the fake is still there.
    std::future<std::optional<fakes::BrowserVisit>> browser;
};

TEST_F(OAuthFlow, GoogleClientFirstMatchWins) {
    const std::string file =
        app.write("client.json", R"({"installed":{"client_id":"5678-file.apps.googleusercontent.com",)"
                                 R"("project_id":"file-project"}})")
            .native();
    // Never written to disk, so reading it is bound to fail; a successful answer with this path
    // proves the file was not needed.
    const std::filesystem::path missing = app.root() / "missing.json";
    // The argument wins and the file is never opened.
    EXPECT_EQ(resolve_google_client(app.state(), kClient, missing).value(), kClient);
    // An argument that fails its check ends the search, although the file passed beside it holds a
    // good client.
    EXPECT_EQ(error_of(resolve_google_client(app.state(), GoogleClient{"x", "", "fake-project"}, file)),
              "Некорректный OAuth-клиент Google");
    EXPECT_EQ(resolve_google_client(app.state(), std::nullopt, file).value().project_id, "file-project");
    // The same holds for the file: one that cannot be read is an error and does not fall through
    // to the later choices.
    EXPECT_TRUE(error_of(resolve_google_client(app.state(), std::nullopt, missing))
                    .starts_with("Не удалось прочитать файл OAuth-клиента Google: "));

    EXPECT_EQ(error_of(resolve_google_client(app.state(), std::nullopt, std::nullopt)),
              "Настройте OAuth-клиент Google Cloud типа Desktop app");
    // A Gemini API key holds no client; the environment's client then serves.
    app.state().ai.credentials.value[ai::ApiProvider::gemini] = ai::ApiKeyCredential{"AIza-key"};
    EXPECT_EQ(error_of(resolve_google_client(app.state(), std::nullopt, std::nullopt)),
              "Настройте OAuth-клиент Google Cloud типа Desktop app");
    const GoogleClient env_client{"9-env.apps.googleusercontent.com", "", "env-project"};
    app.state().ai.google_env_client = env_client;
    // The API key from above is still in the table, so this shows that a Gemini credential without
    // a client is passed over.
    EXPECT_EQ(resolve_google_client(app.state(), std::nullopt, std::nullopt).value(), env_client);
    // The stored session's client comes before the environment's, used as it is.
    const GoogleClient stored{"unchecked", "", "Stored"};
    app.state().ai.credentials.value[ai::ApiProvider::gemini] = ai::GeminiSession{stored, "1//r", std::nullopt};
    EXPECT_EQ(resolve_google_client(app.state(), std::nullopt, std::nullopt).value(), stored);
    EXPECT_TRUE(opened.empty());
}

// Each case replaces at most one reply of the fake and leaves the others at their defaults, so the
// error can be pinned on the replaced step.
TEST_F(OAuthFlow, EachFailureReadsAsItsStep) {
    const std::string html = "<html>Bad</html>";
    struct Case {
        std::string name;
        ai::ApiProvider provider;
        FakeOAuthScript script;
        std::string error;
    };
    // Two cases rest on exact sizes. `{"user_id":"u"}` has 15 characters, so the missing key is
    // reported at the closing brace, column 15. The OpenRouter body has 20 bytes of JSON and
    // 1048576 - 19 spaces, 1048577 in all: one byte over the limit, refused although its key is
    // readable. The two short Google grants also differ: 30 seconds counts as expired, while 0
    // counts as a malformed reply.
    for (const auto& [name, provider, script, error] : std::vector<Case>{
             {"OpenRouter refuses",
              ai::ApiProvider::openrouter,
              {.key = FakeReply{401, "{}"}},
              "OpenRouter отклонил запрос на вход (HTTP 401 Unauthorized)"},
             {"OpenRouter sends no key",
              ai::ApiProvider::openrouter,
              {.key = FakeReply{200, R"({"user_id":"u"})"}},
              "OpenRouter не вернул ключ после входа: missing field `key` at line 1 column 15"},
             {"OpenRouter sends more than a mebibyte",
              ai::ApiProvider::openrouter,
              {.key = FakeReply{200, R"({"key":"sk-or-v1-x"})" + std::string((1 << 20) - 19, ' ')}},
              "OpenRouter не вернул ключ после входа: the reply is larger than 1 MiB"},
             {"Google sends more than a mebibyte",
              ai::ApiProvider::gemini,
              {.token = FakeReply{200, R"({"access_token":"a","expires_in":3599,"refresh_token":"r"})" +
                                           std::string(1 << 20, ' ')}},
              "Google вернул некорректные данные входа: the reply is larger than 1 MiB"},
             {"OpenRouter sends a blank key",
              ai::ApiProvider::openrouter,
              {.key = FakeReply{200, R"({"key":"  "})"}},
              "Введите API-ключ"},
             {"OpenRouter lists nothing usable",
              ai::ApiProvider::openrouter,
              {.openrouter_models = FakeReply{200, R"({"data":[{"id":"a/b","supported_parameters":[]}]})"}},
              "OpenRouter не вернул доступных текстовых моделей"},
             {"Google grants no refresh token",
              ai::ApiProvider::gemini,
              {.token = FakeReply{200, R"({"access_token":"a","expires_in":3599})"}},
              "Google не выдал разрешение на повторный вход"},
             {"Google grants half a minute",
              ai::ApiProvider::gemini,
              {.token = FakeReply{200, R"({"access_token":"a","expires_in":30,"refresh_token":"r"})"}},
              "Разрешение Google истекло. Войдите через Google ещё раз."},
             {"Google grants nothing",
              ai::ApiProvider::gemini,
              {.token = FakeReply{200, R"({"access_token":"a","expires_in":0,"refresh_token":"r"})"}},
              "Google вернул некорректные данные входа"},
             {"Google refuses the code",
              ai::ApiProvider::gemini,
              {.token = FakeReply{400, R"({"error":"invalid_grant"})"}},
              "Разрешение Google истекло или отозвано. Войдите через Google ещё раз."},
             {"Google answers HTML",
              ai::ApiProvider::gemini,
              {.token = FakeReply{400, html, "text/html"}},
              "Google отклонил запрос на вход (HTTP 400 Bad Request)"},
             {"Kimi has no browser sign-in",
              ai::ApiProvider::kimi,
              {},
              "Этот провайдер не поддерживает подключение через OAuth в Mirrowlane"},
         }) {
        fake.script(script);
        // The list of opened addresses grows over all cases, so each one is measured against the
        // length it started with.
        const std::size_t before = opened.size();
        EXPECT_EQ(error_of(run(provider)), error) << name;
        // Kimi is refused before the browser step; the other failures come after exactly one
        // opened address, which also rules out a silent second attempt.
        EXPECT_EQ(opened.size(), before + (provider == ai::ApiProvider::kimi ? 0 : 1)) << name;
    }
    // Nothing of a failed flow lands in the application.
    EXPECT_TRUE(app.state().ai.credentials.value.empty());
}

TEST_F(OAuthFlow, KeysAreTrimmedAndSessionsCarryTheirAccessToken) {
    // Within the raw string \n is a JSON escape, so the key arrives with a real line break at its
    // end and spaces on both sides.
    fake.script({.key = FakeReply{200, R"({"key":"  sk-or-v1-spaced \n"})"}});
    auto openrouter = run(ai::ApiProvider::openrouter);
    // Two checks, because a flow can fail or can succeed with none when it was stopped; the
    // credential exists in neither case.
    ASSERT_TRUE(openrouter && *openrouter) << error_of(openrouter);
    EXPECT_EQ(std::get<ai::OpenRouterCredential>((*openrouter)->credential).key, "sk-or-v1-spaced");
    EXPECT_EQ((*openrouter)->models.size(), 2u);

    // Drops the key reply scripted above, so the Gemini flow runs on the fake's default replies.
    fake.script({});
    GoogleClient with_secret = kClient;
    // With a secret set the token request has to carry client_secret, which the list of form names
    // below checks along with the order.
    with_secret.client_secret = "GOCSPX-s";
    auto gemini = run(ai::ApiProvider::gemini, with_secret);
    ASSERT_TRUE(gemini && *gemini) << error_of(gemini);
    const auto& session = std::get<ai::GeminiSession>((*gemini)->credential);
    EXPECT_EQ(session.client, with_secret);
    EXPECT_EQ(session.refresh_token, fakes::kGoogleRefreshToken);
    // The access token that came with the refresh token is kept in the session rather than thrown
    // away after listing the models.
    ASSERT_TRUE(session.cached_access);
    EXPECT_EQ(session.cached_access.value_or(ai::CachedGoogleAccess{}).token, fakes::kGoogleAccessToken);
    EXPECT_EQ(fakes::form_names(fake.requests_to("/token").back().body),
              (std::vector<std::string>{"client_id", "client_secret", "grant_type", "code", "code_verifier",
                                        "redirect_uri"}));
    EXPECT_EQ(fake.requests_to("/v1beta/models").back().path, "/v1beta/models?pageSize=100");
}

}  // namespace
}  // namespace mirrowlane::app
