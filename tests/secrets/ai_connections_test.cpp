// AI provider connections end to end: the real program, headless, with its credential entries in
// a real gnome-keyring and the providers' model lists served by a loopback fake. Keys go to the
// keyring and nowhere else: not to the data directory, the program's output or any answer.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai_connections/credentials.hpp"
#include "core/ai/credentials.hpp"
#include "core/store/test_support.hpp"
#include "platform/secrets/store.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using ai::ApiProvider;
using Json = nlohmann::json;
using store::testing::TempDir;
using namespace std::chrono_literals;

struct Answer {
    int status = 0;
    Json body;
};

class ProviderConnections : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("MIRROWLANE_TEST_KEYRING_PASSWORD"))
            GTEST_SKIP() << "needs the keyring session that tests/secrets/run.sh starts";
        fs::create_directories(data_);
        Json endpoints = Json::object();
        for (ApiProvider p : ai::kProviders) endpoints[std::string(ai::provider_id(p))] = fake_.origin();
        std::ofstream(root_.path() / "endpoints.json") << endpoints.dump();
    }
    void TearDown() override {
        stop();
        for (ApiProvider p : ai::kProviders) EXPECT_TRUE(app::write_provider_secret(scope(), p, std::nullopt));
    }

    std::string scope() const { return credential_scope_of(data_); }
    std::optional<std::string> stored(ApiProvider provider) const {
        auto secret = secrets::read(kProviderCredentialService, scope() + "-" + std::string(ai::provider_id(provider)));
        EXPECT_TRUE(secret) << secret.error().joined();
        return secret ? *secret : std::nullopt;
    }
    void store_secret(ApiProvider provider, std::string_view secret) const {
        ASSERT_TRUE(
            secrets::write(kProviderCredentialService, scope() + "-" + std::string(ai::provider_id(provider)), secret));
    }

    void start(secrets_testing::EnvChanges env = {}) {
        stop();
        fs::remove(data_ / "bridge.json");
        env["MIRROWLANE_HEADLESS"] = "1";
        env["MIRROWLANE_DATA_DIR"] = data_.native();
        env["MIRROWLANE_BRIDGE_PORT"] = std::nullopt;
        env["MIRROWLANE_ENDPOINTS"] = (root_.path() / "endpoints.json").native();
        for (ApiProvider p : ai::kProviders)
            if (!env.contains(std::string(ai::api_key_variable(p)))) env[std::string(ai::api_key_variable(p))] = {};
        program_.emplace(std::vector<std::string>{MIRROWLANE_PROGRAM}, env);
        ASSERT_TRUE(program_->started());
        Json bridge;
        for (int i = 0; i < 1000 && !bridge.contains("port"); ++i) {
            bridge = Json::parse(secrets_testing::read_file(data_ / "bridge.json"), nullptr, false);
            if (bridge.is_discarded()) bridge = Json::object();
            if (!bridge.contains("port")) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(bridge.contains("port")) << "no bridge.json\n" << program_->err();
        port_ = bridge["port"].get<int>();
        token_ = bridge["token"].get<std::string>();
    }
    void stop() {
        if (!program_) return;
        program_->terminate();
        auto finished = program_->wait();
        program_.reset();
        if (!finished) {
            ADD_FAILURE() << "the program did not end on SIGTERM";
            return;
        }
        EXPECT_EQ(finished->status, 0) << finished->err;
        output_ += finished->out + finished->err;
    }

    Answer call(const std::string& command, const Json& args = Json::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!result) return {0, nullptr};
        answers_ += result->body;
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    Json ok(const std::string& command, const Json& args = Json::object()) {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.status, 200) << command << ": " << answer.body.dump();
        return answer.body;
    }
    Json error(const std::string& command, const Json& args) {
        Answer answer = call(command, args);
        EXPECT_NE(answer.status, 200) << command << ": " << answer.body.dump();
        return answer.body;
    }

    // Nothing the program wrote or answered holds `secret`; nor does any file of its data.
    void expect_nowhere(std::string_view secret) {
        stop();
        EXPECT_EQ(output_.find(secret), std::string::npos) << "in the program's output";
        EXPECT_EQ(answers_.find(secret), std::string::npos) << "in an answer";
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(secrets_testing::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }

    TempDir root_;
    fs::path data_ = root_.path() / "data";
    fakes::FakeProvider fake_;
    std::optional<secrets_testing::Child> program_;
    int port_ = 0;
    std::string token_;
    std::string output_;
    std::string answers_;
};

Json list(std::initializer_list<const char*> ids) {
    Json data = Json::array();
    for (const char* id : ids) data.push_back({{"id", id}});
    return Json{{"data", data}};
}

TEST_F(ProviderConnections, ApiKeySavedListedSelectedAndRemoved) {
    constexpr std::string_view kKey = "sk-e2e-openai-0123456789";
    start();
    EXPECT_EQ(ok("get_settings").dump(),
              R"({"aiConnected":false,"connectedProviders":[],"googleOAuthReady":false,"mobile":false,)"
              R"("oauthProviders":[],"preferences":{"effort":"medium","lastProject":null,"model":"gpt-6.2-sol",)"
              R"("provider":"chatgpt","syncUrl":""},"toolAccess":"ask"})");

    // Refused keys never reach the network.
    EXPECT_EQ(error("ai_connect", {{"provider", "openai"}, {"key", " \n"}}), "Введите API-ключ");
    EXPECT_EQ(error("ai_connect", {{"provider", "openai"}, {"key", "sk inner"}}), "Некорректный API-ключ");
    EXPECT_EQ(error("ai_connect", {{"provider", "openai"}, {"key", std::string(2049, 'k')}}), "Некорректный API-ключ");
    EXPECT_TRUE(fake_.requests().empty());

    // A key the provider refuses stores nothing.
    fake_.reply(fakes::json_reply(json::Value{{"error", {{"message", "Incorrect API key"}}}}, 401));
    EXPECT_EQ(error("ai_connect", {{"provider", "openai"}, {"key", "sk-refused-key"}}),
              "OpenAI не принял ключ API или доступ к модели");
    EXPECT_EQ(stored(ApiProvider::openai), std::nullopt);
    EXPECT_EQ(ok("get_settings")["connectedProviders"], Json::array());

    fake_.reply(fakes::json_reply(list({"gpt-5", "gpt-5.5", "text-embedding-3"})));
    Json view = ok("ai_connect", {{"provider", "openai"}, {"key", "  " + std::string(kKey) + " "}});
    EXPECT_EQ(view["connectedProviders"], Json::array({"openai"}));
    EXPECT_EQ(view["oauthProviders"], Json::array());
    EXPECT_EQ(view["preferences"]["provider"], "openai");
    EXPECT_EQ(view["preferences"]["model"], "gpt-5.5");
    EXPECT_EQ(view["aiConnected"], true);
    EXPECT_EQ(fake_.requests().back().header("authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(stored(ApiProvider::openai), std::string(kKey));

    fake_.reply(fakes::json_reply(list({"gpt-5", "o3"})));
    Json models = ok("ai_models", {{"provider", "openai"}});
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0]["slug"], "o3");
    EXPECT_EQ(ok("provider_limits", {{"provider", "openai"}}), nullptr);
    EXPECT_EQ(ok("set_model", {{"provider", "openai"}, {"model", " gpt-5 "}})["preferences"]["model"], "gpt-5");
    EXPECT_EQ(ok("set_effort", {{"effort", "minimal"}})["preferences"]["effort"], "minimal");
    EXPECT_EQ(error("set_effort", {{"effort", "extreme"}}).is_string(), true);

    // The next start finds the key in the keyring.
    start();
    EXPECT_EQ(ok("get_settings")["connectedProviders"], Json::array({"openai"}));

    view = ok("ai_disconnect", {{"provider", "openai"}});
    EXPECT_EQ(view["connectedProviders"], Json::array());
    EXPECT_EQ(view["aiConnected"], false);
    EXPECT_EQ(view["preferences"]["provider"], "openai");
    EXPECT_EQ(stored(ApiProvider::openai), std::nullopt);
    // Removing what is not there succeeds.
    EXPECT_EQ(ok("ai_disconnect", {{"provider", "openai"}})["connectedProviders"], Json::array());
    expect_nowhere(kKey);
    expect_nowhere("sk-refused-key");
}

TEST_F(ProviderConnections, StartUpTakesStoredSignInsAndUsableEnvironmentKeys) {
    const ai::GeminiSession session{{"1234-abc.apps.googleusercontent.com", "", "my-project"}, "1//rt-secret", {}};
    store_secret(ApiProvider::openrouter, ai::stored_secret_text(ai::OpenRouterCredential{"sk-or-oauth-secret"}));
    store_secret(ApiProvider::gemini, ai::stored_secret_text(session));
    store_secret(ApiProvider::claude, "slatecue-oauth:{broken");
    store_secret(ApiProvider::kimi, ai::stored_secret_text(session));
    store_secret(ApiProvider::grok, "xai-stored-key");

    start({{"GEMINI_API_KEY", "  AIza-env-secret \n"}, {"XAI_API_KEY", "xai-env\r\nX-Injected: 1"}});
    Json view = ok("get_settings");
    // Grok's environment key would put a line break into a header: the stored key is used instead.
    EXPECT_EQ(view["connectedProviders"], Json::array({"grok", "gemini", "openrouter"}));
    EXPECT_EQ(view["oauthProviders"], Json::array({"openrouter"}));
    EXPECT_EQ(view["googleOAuthReady"], false);
    fake_.reply(fakes::json_reply(json::Value{
        {"models", json::Value::array({json::Value{{"name", "models/gemini-3-pro"},
                                                   {"supportedGenerationMethods", {"generateContent"}}}})}}));
    EXPECT_EQ(ok("ai_models", {{"provider", "gemini"}})[0]["slug"], "gemini-3-pro");
    EXPECT_EQ(fake_.requests().back().header("x-goog-api-key"), "AIza-env-secret");
    EXPECT_FALSE(fake_.requests().back().has_header("x-goog-user-project"));
    fake_.reply(fakes::json_reply(list({"grok-4"})));
    ok("ai_models", {{"provider", "grok"}});
    EXPECT_EQ(fake_.requests().back().header("authorization"), "Bearer xai-stored-key");

    // Without the variable the stored Google sign-in is back; an OpenRouter key in the
    // environment takes the place of the stored sign-in, which stays stored.
    start({{"OPENROUTER_API_KEY", "sk-or-env-secret"}});
    view = ok("get_settings");
    EXPECT_EQ(view["connectedProviders"], Json::array({"grok", "gemini", "openrouter"}));
    EXPECT_EQ(view["oauthProviders"], Json::array({"gemini"}));
    EXPECT_EQ(view["googleOAuthReady"], true);
    EXPECT_EQ(ok("provider_limits", {{"provider", "gemini"}}), nullptr);
    EXPECT_TRUE(stored(ApiProvider::openrouter).value_or("").starts_with("slatecue-oauth:"));

    // Disconnecting Gemini deletes the stored sign-in.
    EXPECT_EQ(ok("ai_disconnect", {{"provider", "gemini"}})["connectedProviders"], Json::array({"grok", "openrouter"}));
    EXPECT_EQ(stored(ApiProvider::gemini), std::nullopt);

    // A Google client in the environment needs its id and its quota project, under the first
    // prefix that sets any of the three variables.
    struct Client {
        secrets_testing::EnvChanges env;
        bool ready;
    };
    const std::string id = "1234-abc.apps.googleusercontent.com";
    for (const auto& [env, ready] : std::vector<Client>{
             {{{"MIRROWLANE_GOOGLE_OAUTH_CLIENT_ID", id}, {"MIRROWLANE_GOOGLE_OAUTH_QUOTA_PROJECT", "my-project"}},
              true},
             {{{"MIRROWLANE_GOOGLE_OAUTH_CLIENT_ID", id}, {"MIRROWLANE_GOOGLE_OAUTH_CLIENT_SECRET", "s"}}, false},
             {{{"PLUMTAB_GOOGLE_OAUTH_CLIENT_SECRET", "s"},
               {"SLATECUE_GOOGLE_OAUTH_CLIENT_ID", id},
               {"SLATECUE_GOOGLE_OAUTH_QUOTA_PROJECT", "my-project"}},
              false},
         }) {
        secrets_testing::EnvChanges full = env;
        for (const char* prefix : {"MIRROWLANE", "PLUMTAB", "SLATECUE"})
            for (const char* suffix : {"CLIENT_ID", "CLIENT_SECRET", "QUOTA_PROJECT"})
                full.try_emplace(std::string(prefix) + "_GOOGLE_OAUTH_" + suffix, std::nullopt);
        start(full);
        EXPECT_EQ(ok("get_settings")["googleOAuthReady"], ready) << env.begin()->first;
    }
    for (std::string_view secret : {"sk-or-oauth-secret", "1//rt-secret", "AIza-env-secret", "sk-or-env-secret"})
        expect_nowhere(secret);
}

TEST_F(ProviderConnections, EachDataDirectoryHasItsOwnEntries) {
    store_secret(ApiProvider::claude, "sk-ant-other-directory");
    const fs::path elsewhere = root_.path() / "elsewhere";
    const std::string other_scope = credential_scope_of(elsewhere);
    EXPECT_NE(other_scope, scope());
    AiConnections there;
    load_ai_connections(there, elsewhere);
    EXPECT_TRUE(credentialed_providers(there).empty());
    AiConnections here;
    load_ai_connections(here, data_);
    EXPECT_EQ(credentialed_providers(here), (std::vector<std::string>{"claude"}));
}

}  // namespace
}  // namespace mirrowlane::app
