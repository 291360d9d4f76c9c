// A keyring that takes requests and never answers: the real program, headless, on a private
// session bus whose Secret Service is a stand-in that reads every call and replies to none. The
// program starts, answers what needs no secret, and fails what needs one with the store's
// message, each call within the program's time limit for the keyring.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/test_temp_dir.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using secrets_testing::Child;
using secrets_testing::read_file;
using namespace std::chrono_literals;

constexpr std::string_view kNotAnswering =
    "Couldn't access platform secure storage: Системное хранилище ключей не отвечает";

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

struct Answer {
    int status = 0;
    Json body;
};

class SilentKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" MIRROWLANE_BUS_WITHOUT_SERVICES,
                                              "--nofork", "--print-address=1"},
                     secrets_testing::EnvChanges{});
        ASSERT_TRUE(bus_->started());
        ASSERT_TRUE(eventually([&] { return bus_->out().find('\n') != std::string::npos; })) << bus_->err();
        address_ = bus_->out().substr(0, bus_->out().find('\n'));
        service_.emplace(std::vector<std::string>{"python3", MIRROWLANE_SILENT_SECRET_SERVICE},
                         secrets_testing::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", address_}});
        ASSERT_TRUE(eventually([&] { return service_->out() == "READY\n"; })) << service_->err();
        fs::create_directories(data_);
        std::ofstream(temp_.path() / "endpoints.json") << Json{{"openai", provider_.origin()}}.dump();
    }
    void TearDown() override {
        if (program_) {
            program_->terminate();
            auto finished = program_->wait(20s);
            EXPECT_TRUE(finished) << "the program did not end on SIGTERM";
            if (finished) {
                EXPECT_EQ(finished->status, 0) << finished->err;
            }
        }
        if (service_) service_->terminate();
        if (bus_) bus_->terminate();
    }

    void start() {
        secrets_testing::EnvChanges env = {{"MIRROWLANE_HEADLESS", "1"},
                                           {"MIRROWLANE_DATA_DIR", data_.native()},
                                           {"MIRROWLANE_BRIDGE_PORT", std::nullopt},
                                           {"MIRROWLANE_ENDPOINTS", (temp_.path() / "endpoints.json").native()},
                                           {"MIRROWLANE_TEST_KEYRING_LIMIT_MS", "1000"},
                                           {"DBUS_SESSION_BUS_ADDRESS", address_},
                                           {"DISPLAY", std::nullopt},
                                           {"WAYLAND_DISPLAY", std::nullopt}};
        for (const char* variable : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MOONSHOT_API_KEY", "XAI_API_KEY",
                                     "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
            env[variable] = std::nullopt;
        program_.emplace(std::vector<std::string>{MIRROWLANE_PROGRAM}, env);
        ASSERT_TRUE(eventually([&] {
            auto bridge = Json::parse(read_file(data_ / "bridge.json"), nullptr, false);
            if (bridge.is_discarded() || !bridge.contains("port")) return false;
            port_ = bridge["port"].get<int>();
            token_ = bridge["token"].get<std::string>();
            return true;
        })) << "no bridge.json\n"
            << program_->err();
    }

    // Every call must be answered well within this; the keyring's limit is a second.
    Answer call(const std::string& command, const Json& args = Json::object()) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(15, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!result) return {0, nullptr};
        return {result->status, Json::parse(result->body, nullptr, false)};
    }

    TempDir temp_;
    fakes::FakeProvider provider_;
    fs::path data_ = temp_.path() / "data";
    std::optional<Child> bus_;
    std::optional<Child> service_;
    std::optional<Child> program_;
    std::string address_;
    int port_ = 0;
    std::string token_;
};

TEST_F(SilentKeyring, StartsAnswersAndFailsWhatNeedsASecret) {
    // A ChatGPT vault whose key only the keyring holds.
    const std::string vault(40, '\x5a');
    std::ofstream(data_ / "chatgpt-credentials.v1", std::ios::binary) << vault;
    start();

    // What needs no secret answers.
    const Answer projects = call("list_projects");
    EXPECT_EQ(projects.status, 200) << projects.body.dump();
    EXPECT_TRUE(projects.body.is_array()) << projects.body.dump();
    const Answer settings = call("get_settings");
    EXPECT_EQ(settings.status, 200) << settings.body.dump();
    EXPECT_EQ(settings.body["connectedProviders"], Json::array());

    // What needs one fails with the store's message; a silent store is no missing key, so the
    // vault stays as it is and no sign-in starts over it.
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // The provider takes the key; only the keyring cannot keep it.
    provider_.reply(fakes::json_reply(Json{{"data", {{{"id", "gpt-5"}}}}}));
    for (const auto& c : std::vector<Case>{
             {"chatgpt_status", Json::object(),
              "Системное хранилище не открыло ключ ChatGPT: " + std::string(kNotAnswering)},
             {"chatgpt_login", Json::object(),
              "Системное хранилище не открыло ключ ChatGPT: " + std::string(kNotAnswering)},
             {"ai_connect", {{"provider", "openai"}, {"key", "sk-test-silent-keyring"}}, std::string(kNotAnswering)},
         }) {
        const Answer answer = call(c.command, c.args);
        EXPECT_EQ(answer.status, 400) << c.command << ": " << answer.body.dump();
        EXPECT_EQ(answer.body, c.error) << c.command;
    }
    EXPECT_EQ(read_file(data_ / "chatgpt-credentials.v1"), vault);
    EXPECT_EQ(call("get_settings").body["connectedProviders"], Json::array());
}

}  // namespace
}  // namespace mirrowlane
