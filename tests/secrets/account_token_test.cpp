// The account's session token across a restart: set-up reads what the credential store holds for
// the account key, and the real program starts with a stored token, or without a reachable store,
// all the same.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account/service.hpp"
#include "core/store/test_support.hpp"
#include "platform/secrets/store.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using store::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

class AccountToken : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("MIRROWLANE_TEST_KEYRING_PASSWORD"))
            GTEST_SKIP() << "needs the keyring session that tests/secrets/run.sh starts";
    }
    void TearDown() override {
        for (const auto& key : stored_keys_) EXPECT_TRUE(secrets::remove(kAccountCredentialService, key));
    }

    // The account service of a start on `data`.
    static std::unique_ptr<AccountService> start(const fs::path& data) {
        auto service = init_account_service(data);
        if (!service) {
            ADD_FAILURE() << service.error().joined();
            return nullptr;
        }
        return std::move(*service);
    }
    static std::optional<std::string> token_of(AccountService& service) {
        std::lock_guard lock(service.session.mutex);
        return service.session.value.token;
    }
    // Stores `secret` as the token of the account that a start on `data` uses.
    std::string store_token(const fs::path& data, std::string_view secret) {
        auto first = start(data);
        if (!first) return {};
        EXPECT_TRUE(secrets::write(kAccountCredentialService, first->account_key, secret));
        stored_keys_.push_back(first->account_key);
        return first->account_key;
    }

    std::vector<std::string> stored_keys_;
};

TEST_F(AccountToken, SetUpStartsTheSessionWithTheStoredToken) {
    struct Case {
        std::string_view name;
        std::optional<std::string> stored;
        std::optional<std::string> token;
    };
    for (const auto& [name, stored, token] : std::vector<Case>{
             {"a token", std::string(kToken), std::string(kToken)},
             // Set-up does not judge the token's form; the service does.
             {"any text", "not-a-token", "not-a-token"},
             {"nothing stored", std::nullopt, std::nullopt},
             // Bytes that are no text cannot be sent as a token: a failed read, so signed out.
             {"not text", std::string("\xff\xfe\0t", 4), std::nullopt},
         }) {
        TempDir data;
        if (stored) store_token(data.path(), *stored);
        auto service = start(data.path());
        ASSERT_TRUE(service) << name;
        EXPECT_EQ(token_of(*service), token) << name;
        // A token alone names nobody until the profile has been fetched.
        std::lock_guard lock(service->session.mutex);
        EXPECT_FALSE(service->session.value.profile) << name;
    }
}

TEST_F(AccountToken, EachDataDirectoryKeepsItsOwnSignIn) {
    TempDir one, two;
    const std::string key = store_token(one.path(), kToken);
    auto other = start(two.path());
    ASSERT_TRUE(other);
    EXPECT_NE(other->account_key, key);
    EXPECT_EQ(token_of(*other), std::nullopt);
    auto same = start(one.path());
    ASSERT_TRUE(same);
    EXPECT_EQ(token_of(*same), std::string(kToken));
}

// The real program, headless: it must come up and serve with a stored token, and also when the
// credential store cannot be reached at all. The token must not show in anything it prints.
TEST_F(AccountToken, TheProgramStartsHeadless) {
    struct Case {
        std::string_view name;
        secrets_testing::EnvChanges env;
    };
    const std::string no_bus = "unix:path=" + (fs::temp_directory_path() / "mirrowlane-no-such-bus").native();
    for (const auto& [name, env] : std::vector<Case>{
             {"with a stored token", {}},
             {"without a reachable credential store", {{"DBUS_SESSION_BUS_ADDRESS", no_bus}}},
         }) {
        TempDir root;
        const fs::path data = root.path() / "data";
        store_token(data, kToken);
        secrets_testing::EnvChanges full = env;
        full["MIRROWLANE_HEADLESS"] = "1";
        full["MIRROWLANE_DATA_DIR"] = data.native();
        full["MIRROWLANE_BRIDGE_PORT"] = std::nullopt;
        secrets_testing::Child program({MIRROWLANE_PROGRAM}, full);
        ASSERT_TRUE(program.started()) << name;

        nlohmann::json bridge;
        for (int i = 0; i < 1000 && !bridge.contains("port"); ++i) {
            bridge = nlohmann::json::parse(secrets_testing::read_file(data / "bridge.json"), nullptr, false);
            if (bridge.is_discarded()) bridge = nlohmann::json::object();
            if (!bridge.contains("port")) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(bridge.contains("port")) << name << ": no bridge.json\n" << program.err();

        httplib::Client client("127.0.0.1", bridge["port"].get<int>());
        auto reply =
            client.Post("/ipc/list_projects", {{"Authorization", "Bearer " + bridge["token"].get<std::string>()}}, "{}",
                        "application/json");
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(reply->status, 200) << name << ": " << reply->body;

        program.terminate();
        auto finished = program.wait();
        if (!finished) FAIL() << name;
        EXPECT_EQ(finished->status, 0) << name << ": " << finished->err;
        EXPECT_EQ(finished->out.find(kToken), std::string::npos) << name;
        EXPECT_EQ(finished->err.find(kToken), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace mirrowlane::app
