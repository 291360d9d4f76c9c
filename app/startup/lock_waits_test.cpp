// Calls that wait for a lock held across a network call leave the command workers to the
// calls that do not need it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/test_support.hpp"
#include "app/startup/commands.hpp"
#include "core/ai/endpoints.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/oauth/fake_oauth.hpp"

namespace mirrowlane::app {
namespace {

class LockWaits : public testing::ShellFixture {
protected:
    void SetUp() override {
        ai::Endpoints e = ai::default_endpoints();
        e.origins["google_oauth_token"] = google.origin();
        e.origins["gemini"] = google.origin();
        ai::install_endpoints(std::move(e));
        // No cached token: the first Gemini access refreshes, holding the credential table.
        state.ai.credentials.value[ai::ApiProvider::gemini] =
            ai::GeminiSession{{"1234-abc.apps.googleusercontent.com", "GOCSPX-secret", "my-project-1"},
                              std::string(fakes::kGoogleRefreshToken),
                              std::nullopt};
    }
    void TearDown() override {
        google.release_refreshes();
        ai::install_endpoints(ai::default_endpoints());
    }

    // Hands the call over and returns at once; its answer arrives in the record.
    std::shared_ptr<testing::CallRecord> start(std::string name, std::string_view arguments) {
        auto record = std::make_shared<testing::CallRecord>();
        Payload payload(json::Value::parse(arguments));
        EXPECT_TRUE(invoke_handler(shell, record->invocation(std::move(name), std::move(payload))));
        return record;
    }

    fakes::FakeOAuth google;
};

TEST_F(LockWaits, CallsOutsideTheCredentialTableAnswerDuringAHeldRefresh) {
    auto created = start("create_project", R"({"title":"Карта"})");
    const Answer project = created->wait();
    ASSERT_EQ(project.kind, Answer::Kind::json) << project.body;
    const std::string id = json::Value::parse(project.body)["project"]["projectId"].get<std::string>();

    google.hold_refreshes();
    auto models = start("ai_models", R"({"provider":"gemini"})");
    ASSERT_TRUE(google.wait_for_held_refresh());
    // Twice the command workers, all queued on the lock behind the refresh.
    std::vector<std::shared_ptr<testing::CallRecord>> waiting;
    waiting.reserve(2 * TaskRunner::kCommandWorkers);
    for (std::size_t i = 0; i < 2 * TaskRunner::kCommandWorkers; ++i) waiting.push_back(start("get_settings", "{}"));

    EXPECT_EQ(start("chatgpt_status", "{}")->wait(), testing::json_answer(R"({"active":null,"accounts":[]})"));
    const Answer listed = start("list_projects", "{}")->wait();
    EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;
    const Answer got = start("get_project", R"({"id":")" + id + R"("})")->wait();
    EXPECT_EQ(got.kind, Answer::Kind::json) << got.body;
    // None of the waiting callers has got past the lock meanwhile.
    for (const auto& call : waiting) EXPECT_EQ(call->answer_count(), 0u);
    EXPECT_EQ(models->answer_count(), 0u);

    google.release_refreshes();
    const Answer listed_models = models->wait();
    EXPECT_EQ(listed_models.kind, Answer::Kind::json) << listed_models.body;
    EXPECT_NE(listed_models.body.find("gemini-2.5-pro"), std::string::npos) << listed_models.body;
    for (const auto& call : waiting) {
        const Answer settings = call->wait();
        EXPECT_EQ(settings.kind, Answer::Kind::json) << settings.body;
        EXPECT_NE(settings.body.find(R"("gemini")"), std::string::npos) << settings.body;
    }
}

}  // namespace
}  // namespace mirrowlane::app
