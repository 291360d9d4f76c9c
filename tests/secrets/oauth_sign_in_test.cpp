// Browser sign-ins end to end: the real program, headless, with a real keyring, its Google and
// OpenRouter addresses pointed at a loopback fake, and a scripted browser that takes each address
// the program opens, loads it from the fake and follows the fake's redirect to the program's
// callback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai_connections/credentials.hpp"
#include "core/store/test_support.hpp"
#include "platform/secrets/store.hpp"
#include "tests/fakes/oauth/fake_oauth.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using fakes::FakeOAuthScript;
using store::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kClientId = "1234-fake.apps.googleusercontent.com";

struct Answer {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

// Takes every address the program opens from the opener log and, unless told not to, visits it.
class FakeBrowser {
public:
    explicit FakeBrowser(fs::path log) : log_(std::move(log)) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeBrowser() {
        done_ = true;
        thread_.join();
    }
    void follow(bool on) { follow_ = on; }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<fakes::BrowserVisit> visits() const {
        std::lock_guard lock(mutex_);
        return visits_;
    }
    // Waits until `count` pages were visited to their end.
    bool wait_visits(std::size_t count) const {
        for (int i = 0; i < 1000; ++i) {
            if (visits().size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits until `count` addresses were opened.
    bool wait_opened(std::size_t count) const {
        for (int i = 0; i < 1000; ++i) {
            if (opened().size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    void run() {
        std::size_t seen = 0;
        while (!done_) {
            const std::string text = secrets_testing::read_file(log_);
            std::vector<std::string> lines;
            for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back(text.substr(start, end - start));
            for (; seen < lines.size(); ++seen) {
                {
                    std::lock_guard lock(mutex_);
                    opened_.push_back(lines[seen]);
                }
                if (!follow_) continue;
                auto visit = fakes::follow_in_browser(lines[seen]);
                std::lock_guard lock(mutex_);
                if (visit) visits_.push_back(*visit);
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    fs::path log_;
    std::atomic<bool> done_{false}, follow_{true};
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<fakes::BrowserVisit> visits_;
    std::thread thread_;
};

class OAuthSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("MIRROWLANE_TEST_KEYRING_PASSWORD"))
            GTEST_SKIP() << "needs the keyring session that tests/secrets/run.sh starts";
        const std::string origin = fake.origin();
        std::ofstream(root.path() / "endpoints.json") << Json{
            {"openrouter", origin},
            {"gemini", origin},
            {"google_oauth_authorize", origin},
            {"google_oauth_token", origin}}.dump();
        env = {{"MIRROWLANE_HEADLESS", "1"},
               {"MIRROWLANE_DATA_DIR", data.native()},
               {"MIRROWLANE_BRIDGE_PORT", std::nullopt},
               {"MIRROWLANE_ENDPOINTS", (root.path() / "endpoints.json").native()},
               {"MIRROWLANE_OPENER_LOG", opener_log.native()},
               {"OPENROUTER_API_KEY", std::nullopt},
               {"GEMINI_API_KEY", std::nullopt}};
        for (const char* prefix : {"MIRROWLANE", "PLUMTAB", "SLATECUE"})
            for (const char* suffix : {"CLIENT_ID", "CLIENT_SECRET", "QUOTA_PROJECT"})
                env[std::string(prefix) + "_GOOGLE_OAUTH_" + suffix] = std::nullopt;
    }
    void TearDown() override {
        program.reset();
        const std::string scope = credential_scope_of(data);
        for (std::string_view id : {"openrouter", "gemini"})
            EXPECT_TRUE(platform::secrets::remove(kProviderCredentialService, scope + "-" + std::string(id)));
    }

    void start() {
        program.reset();
        std::error_code ignored;
        fs::remove(data / "bridge.json", ignored);
        program = std::make_unique<secrets_testing::Child>(std::vector<std::string>{MIRROWLANE_PROGRAM}, env);
        ASSERT_TRUE(program->started());
        Json bridge = Json::object();
        for (int i = 0; i < 1000 && !bridge.contains("port"); ++i) {
            bridge = Json::parse(secrets_testing::read_file(data / "bridge.json"), nullptr, false);
            if (bridge.is_discarded()) bridge = Json::object();
            if (!bridge.contains("port")) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(bridge.contains("port")) << "no bridge.json\n" << program->err();
        port = bridge["port"].get<int>();
        token = bridge["token"].get<std::string>();
    }
    Answer call(const std::string& command, const Json& args = Json::object()) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        auto reply =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token}}, args.dump(), "application/json");
        if (!reply) return {};
        return {reply->status, reply->body};
    }
    std::optional<std::string> stored(std::string_view provider) const {
        auto secret = platform::secrets::read(kProviderCredentialService,
                                              credential_scope_of(data) + "-" + std::string(provider));
        return secret ? *secret : std::nullopt;
    }
    // No file the program wrote holds `secret`, nor anything it printed.
    void expect_nowhere_on_disk(std::string_view secret) const {
        for (const auto& entry : fs::recursive_directory_iterator(data)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(secrets_testing::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
            }
        }
        if (program) {
            EXPECT_EQ(program->out().find(secret), std::string::npos);
            EXPECT_EQ(program->err().find(secret), std::string::npos);
        }
    }

    TempDir root;
    fs::path data = root.path() / "data";
    fs::path opener_log = root.path() / "opened.txt";
    fakes::FakeOAuth fake;
    secrets_testing::EnvChanges env;
    std::unique_ptr<secrets_testing::Child> program;
    int port = 0;
    std::string token;
};

TEST_F(OAuthSignIn, OpenRouterSignInStoresTheKeyInTheKeyring) {
    FakeBrowser browser(opener_log);
    start();
    const Answer answer = call("ai_connect_oauth", {{"provider", "openrouter"}, {"language", "en"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json view = answer.json();
    EXPECT_EQ(view["connectedProviders"], Json::array({"openrouter"}));
    EXPECT_EQ(view["oauthProviders"], Json::array({"openrouter"}));
    EXPECT_EQ(view["preferences"]["provider"], "openrouter");
    EXPECT_EQ(view["preferences"]["model"], "openai/gpt-5");
    EXPECT_EQ(view["aiConnected"], true);
    EXPECT_EQ(view["mobile"], false);
    EXPECT_EQ(answer.body.find(fakes::kOpenRouterKey), std::string::npos);

    // The sign-in page, its query in order, and the key exchange's body in its member order.
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string opened = browser.opened()[0];
    EXPECT_TRUE(opened.starts_with(fake.origin() + "/auth?key_label=Mirrowlane&callback_url=http%3A%2F%2F127.0.0.1%3A"))
        << opened;
    EXPECT_EQ(fakes::form_names(opened.substr(opened.find('?') + 1)),
              (std::vector<std::string>{"key_label", "callback_url", "state", "code_challenge",
                                        "code_challenge_method"}));
    ASSERT_TRUE(browser.wait_visits(1));
    EXPECT_EQ(browser.visits()[0].body, "Request received. Return to Mirrowlane to check the result.");
    const auto exchanges = fake.requests_to("/api/v1/auth/keys");
    ASSERT_EQ(exchanges.size(), 1u);
    const Json body = Json::parse(exchanges[0].body);
    EXPECT_EQ(exchanges[0].body,
              R"({"code":"fake-authorization-code","code_challenge_method":"S256","code_verifier":")" +
                  body["code_verifier"].get<std::string>() + "\"}");
    EXPECT_EQ(exchanges[0].header("content-type"), "application/json");
    const auto listings = fake.requests_to("/api/v1/models/user");
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].header("authorization"), "Bearer " + std::string(fakes::kOpenRouterKey));

    EXPECT_EQ(stored("openrouter"), "slatecue-oauth:{\"OpenRouter\":\"" + std::string(fakes::kOpenRouterKey) + "\"}");
    expect_nowhere_on_disk(fakes::kOpenRouterKey);

    // The next start finds the connection in the keyring.
    start();
    const Answer settings = call("get_settings");
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(settings.json()["oauthProviders"], Json::array({"openrouter"}));
}

TEST_F(OAuthSignIn, GoogleSignInListsModelsAndRefreshesAfterARestart) {
    env["MIRROWLANE_GOOGLE_OAUTH_CLIENT_ID"] = std::string(kClientId);
    env["MIRROWLANE_GOOGLE_OAUTH_QUOTA_PROJECT"] = "fake-project";
    FakeBrowser browser(opener_log);
    start();
    EXPECT_EQ(call("get_settings").json()["googleOAuthReady"], true);
    const Answer answer = call("ai_connect_oauth", {{"provider", "gemini"}, {"language", "ru"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["preferences"]["provider"], "gemini");
    EXPECT_EQ(answer.json()["preferences"]["model"], "gemini-2.5-pro");
    EXPECT_EQ(answer.json()["oauthProviders"], Json::array({"gemini"}));
    ASSERT_TRUE(browser.wait_visits(1));
    EXPECT_EQ(browser.visits()[0].body, "Запрос получен. Вернитесь в Mirrowlane, чтобы проверить результат.");

    const std::string opened = browser.opened().at(0);
    EXPECT_TRUE(opened.starts_with(fake.origin() + "/o/oauth2/v2/auth?client_id=1234-fake.apps.googleusercontent.com"
                                                   "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%"
                                                   "2Fcloud-platform&access_type=offline&prompt=consent&redirect_uri="))
        << opened;
    const auto exchanges = fake.requests_to("/token");
    ASSERT_EQ(exchanges.size(), 1u);
    // No secret in the client: no client_secret field.
    EXPECT_EQ(fakes::form_names(exchanges[0].body),
              (std::vector<std::string>{"client_id", "grant_type", "code", "code_verifier", "redirect_uri"}));
    EXPECT_EQ(fakes::form_value(exchanges[0].body, "redirect_uri"),
              fakes::form_value(opened.substr(opened.find('?') + 1), "redirect_uri"));

    // Models with the new access token, under the client's quota project.
    const Answer models = call("ai_models", {{"provider", "gemini"}});
    ASSERT_EQ(models.status, 200) << models.body;
    EXPECT_EQ(models.json().size(), 2u);
    const auto listings = fake.requests_to("/v1beta/models");
    ASSERT_GE(listings.size(), 2u);
    EXPECT_EQ(listings.back().header("authorization"), "Bearer " + std::string(fakes::kGoogleAccessToken));
    EXPECT_EQ(listings.back().header("x-goog-user-project"), "fake-project");
    EXPECT_EQ(fake.requests_to("/token").size(), 1u);

    const auto session = stored("gemini");
    ASSERT_TRUE(session);
    EXPECT_EQ(session.value_or(""),
              "slatecue-oauth:{\"Gemini\":{\"client\":{\"client_id\":\"" + std::string(kClientId) +
                  "\",\"client_secret\":\"\",\"project_id\":\"fake-project\"},\"refresh_token\":\"" +
                  std::string(fakes::kGoogleRefreshToken) + "\"}}");
    expect_nowhere_on_disk(fakes::kGoogleRefreshToken);
    expect_nowhere_on_disk(fakes::kGoogleAccessToken);

    // After a restart the session holds no access token: the first listing refreshes it.
    start();
    ASSERT_EQ(call("ai_models", {{"provider", "gemini"}}).status, 200);
    const auto refreshes = fake.requests_to("/token");
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(refreshes[1].body,
              "client_id=1234-fake.apps.googleusercontent.com&grant_type=refresh_token&refresh_token=" +
                  std::string("1%2F%2Ffake-refresh-token"));

    // A refresh Google refuses: the call fails with the sign-in-again message, the entry stays.
    FakeOAuthScript refused;
    refused.refreshes = {{400, R"({"error":"invalid_grant"})"}};
    fake.script(refused);
    start();
    const Answer failed = call("ai_models", {{"provider", "gemini"}});
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.json(), "Разрешение Google истекло или отозвано. Войдите через Google ещё раз.");
    EXPECT_TRUE(stored("gemini"));
    EXPECT_EQ(call("provider_limits", {{"provider", "gemini"}}).body, "null");
}

TEST_F(OAuthSignIn, RefusedWrongStateAndTimedOutSignInsStoreNothing) {
    env["MIRROWLANE_TEST_SIGN_IN_LIMIT_MS"] = "2500";
    FakeBrowser browser(opener_log);
    start();
    struct Case {
        FakeOAuthScript::Browser browser;
        std::string error;
        int page_status;
    };
    for (const auto& [behaviour, error, page_status] : std::vector<Case>{
             {FakeOAuthScript::Browser::deny, "Подключение не подтверждено в браузере", 200},
             {FakeOAuthScript::Browser::wrong_state, "Время входа истекло. Откройте вход ещё раз.", 400},
             {FakeOAuthScript::Browser::never, "Время входа истекло. Откройте вход ещё раз.", 200},
         }) {
        fake.script({.browser = behaviour});
        const std::size_t before = browser.visits().size();
        const Answer answer = call("ai_connect_oauth", {{"provider", "openrouter"}, {"language", "ru"}});
        EXPECT_EQ(answer.status, 400) << error;
        EXPECT_EQ(answer.json(), error);
        ASSERT_TRUE(browser.wait_visits(before + 1)) << error;
        EXPECT_EQ(browser.visits().back().status, page_status) << error;
    }
    EXPECT_EQ(fake.requests_to("/api/v1/auth/keys").size(), 0u);

    // Gemini through a new OpenRouter account that lists no Gemini model: the new key is dropped.
    FakeOAuthScript no_gemini;
    no_gemini.openrouter_models =
        fakes::FakeReply{200, R"({"data":[{"id":"openai/gpt-5","supported_parameters":["tools"],)"
                              R"("architecture":{"output_modalities":["text"]}}]})"};
    fake.script(no_gemini);
    const Answer without =
        call("ai_connect_oauth", {{"provider", "openrouter"}, {"selectGemini", true}, {"language", "en"}});
    EXPECT_EQ(without.json(), "This OpenRouter account has no available Gemini models.");
    EXPECT_EQ(fake.requests_to("/api/v1/auth/keys").size(), 1u);
    EXPECT_EQ(stored("openrouter"), std::nullopt);
    EXPECT_EQ(call("get_settings").json()["connectedProviders"], Json::array());

    // Nothing to resolve a Google client from, and a provider without a browser sign-in.
    const Answer no_client = call("ai_connect_oauth", {{"provider", "gemini"}, {"language", "ru"}});
    EXPECT_EQ(no_client.json(), "Настройте OAuth-клиент Google Cloud типа Desktop app");
    EXPECT_EQ(call("ai_connect_oauth", {{"provider", "kimi"}, {"language", "ru"}}).json(),
              "Этот провайдер не поддерживает подключение через OAuth в Mirrowlane");
    EXPECT_EQ(call("ai_connect_oauth", {{"provider", "gemini"}, {"selectGemini", true}, {"language", "ru"}}).json(),
              "Выберите OpenRouter для подключения Gemini");
    EXPECT_EQ(browser.opened().size(), 4u);
}

TEST_F(OAuthSignIn, CancelledSignInFreesTheGate) {
    FakeBrowser browser(opener_log);
    browser.follow(false);
    start();
    auto first = std::async(std::launch::async,
                            [&] { return call("ai_connect_oauth", {{"provider", "openrouter"}, {"language", "en"}}); });
    ASSERT_TRUE(browser.wait_opened(1));
    const Answer second = call("ai_connect_oauth", {{"provider", "openrouter"}, {"language", "en"}});
    EXPECT_EQ(second.json(), "Вход через OAuth уже выполняется");
    EXPECT_EQ(browser.opened().size(), 1u);
    const Answer cancelled = call("ai_cancel_oauth");
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, "null");
    const Answer answer = first.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "null");
    // The callback address is closed with the sign-in.
    const std::string opened = browser.opened()[0];
    const auto callback = fakes::form_value(opened.substr(opened.find('?') + 1), "callback_url");
    ASSERT_TRUE(callback);
    EXPECT_FALSE(fakes::follow_in_browser(callback.value_or("") + "?state=x&code=y"));
    EXPECT_EQ(stored("openrouter"), std::nullopt);

    // The gate is free again: a new sign-in runs to its end.
    browser.follow(true);
    const Answer again = call("ai_connect_oauth", {{"provider", "openrouter"}, {"language", "en"}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(stored("openrouter"));
    // With OpenRouter connected, Gemini through OpenRouter opens no browser.
    const Answer gemini =
        call("ai_connect_oauth", {{"provider", "openrouter"}, {"selectGemini", true}, {"language", "en"}});
    ASSERT_EQ(gemini.status, 200) << gemini.body;
    EXPECT_EQ(gemini.json()["preferences"]["model"], "google/gemini-2.5-pro");
    EXPECT_EQ(browser.opened().size(), 2u);
}

}  // namespace
}  // namespace mirrowlane::app
