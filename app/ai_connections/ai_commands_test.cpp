// The provider protocols over the application's own HTTP client, against loopback fakes.

#include "app/ai_connections/ai_commands.hpp"

#include <gtest/gtest.h>

#include "app/ai_connections/ai_http.hpp"
#include "app/state/test_app.hpp"
#include "core/ai/endpoints.hpp"
#include "core/ai/model_list.hpp"
#include "core/ai/text_request.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace mirrowlane::app {
namespace {

using json::Value;

class AiOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        auto client = platform::http::Client::create({});
        ASSERT_TRUE(client) << client.error().joined();
        app.state().http = std::move(*client);
        ai::Endpoints e = ai::default_endpoints();
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        ai::install_endpoints(std::move(e));
    }

    testing::TestApp app;
    fakes::FakeProvider fake;
};

TEST_F(AiOverHttp, AccountUsage) {
    app.state().ai.credentials.value[ai::ApiProvider::kimi] = ai::ApiKeyCredential{"sk-kimi"};
    app.state().ai.credentials.value[ai::ApiProvider::openrouter] = ai::OpenRouterCredential{"sk-or"};
    AiAccess access = ai_access(app.state());
    struct Case {
        ai::ApiProvider provider;
        const char* answer;
        std::string_view text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {ai::ApiProvider::kimi, R"({"code":0,"data":{"available_balance":12.3}})",
              R"({"type":"balance","available":12.3})"},
             {ai::ApiProvider::kimi, R"({"code":0.0,"data":{"available_balance":12.3}})", "null"},
             {ai::ApiProvider::openrouter, R"({"data":{"limit":10,"limit_remaining":12}})",
              R"({"type":"budget","used":0.0,"limit":10.0,"period":null})"},
             {ai::ApiProvider::openrouter, R"({"data":{"limit":null,"limit_reset":"monthly","usage_monthly":3.5}})",
              R"({"type":"budget","used":3.5,"limit":null,"period":"monthly"})"},
             {ai::ApiProvider::openrouter, R"({"data":{"usage":-1}})", "null"},
         }) {
        fake.reply(fakes::json_reply(Value::parse(c.answer)));
        auto usage = ai::provider_account_usage(access.context(), c.provider);
        ASSERT_TRUE(usage) << usage.error().joined();
        EXPECT_EQ(ai::account_usage_text(*usage), c.text) << c.answer;
    }
    auto sent = fake.requests();
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/v1/users/me/balance");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-kimi");
    EXPECT_EQ(sent[2].path, "/api/v1/key");
    EXPECT_EQ(sent[2].header("x-openrouter-title"), "Mirrowlane");

    EXPECT_EQ(ai::account_usage_text(*ai::provider_account_usage(access.context(), ai::ApiProvider::openai)), "null");
    EXPECT_EQ(fake.requests().size(), 5u);
    EXPECT_EQ(testing::error_of(ai::provider_account_usage(access.context(), ai::ApiProvider::grok)), "<ok>");
    app.state().ai.credentials.value.erase(ai::ApiProvider::kimi);
    EXPECT_EQ(testing::error_of(ai::provider_account_usage(access.context(), ai::ApiProvider::kimi)),
              "Подключите провайдера AI в настройках");
    app.state().ai.credentials.value[ai::ApiProvider::kimi] = ai::ApiKeyCredential{"sk-kimi"};
    fake.reply(fakes::json_reply(Value::object(), 503));
    EXPECT_EQ(testing::error_of(ai::provider_account_usage(access.context(), ai::ApiProvider::kimi)),
              "Kimi вернул ошибку HTTP 503 Service Unavailable");
}

TEST_F(AiOverHttp, ResponsesStreamThroughTheClient) {
    AiAccess access = ai_access(app.state());
    ai::TextRequest r;
    r.target = {"key", access.usage};
    r.kind = ai::ConnectionKind::openai_key;
    r.time_limit = std::chrono::seconds(10);
    r.model = "gpt-5";
    r.schema_name = "s";
    r.schema = R"({"type":"object"})";
    r.prompt = "q";
    r.client = &access.transport;
    r.secret = "sk";
    auto delta = [](std::string_view d) { return Value{{"type", "response.output_text.delta"}, {"delta", d}}; };
    fake.reply(fakes::sse_reply({delta("{\"a\""), delta(":1}"),
                                 Value{{"type", "response.completed"}, {"response", {{"output", Value::array()}}}}}));
    EXPECT_EQ(testing::error_of(ai::request_text(r)), "<ok>");
    fake.reply(fakes::sse_reply({delta("{")}));
    EXPECT_EQ(testing::error_of(ai::request_text(r)), "Ответ OpenAI завершился без подтверждения результата");
    fake.reply(fakes::json_reply(Value{{"error", {{"code", "insufficient_quota"}}}}, 429));
    EXPECT_EQ(testing::error_of(ai::request_text(r)),
              "Исчерпана квота OpenAI API. Проверьте баланс и лимиты проекта OpenAI.");
}

TEST_F(AiOverHttp, ModelListPaging) {
    AiAccess access = ai_access(app.state());
    fake.reply(fakes::json_reply(
        Value::parse(R"({"data":[{"id":"claude-b","display_name":"B"}],"has_more":true,"last_id":"claude-b"})")));
    fake.reply(fakes::json_reply(Value::parse(
        R"({"data":[{"id":"claude-b","display_name":"again"},{"id":"claude-a"}],"has_more":true,"last_id":"claude-b"})")));
    auto models = ai::list_provider_models(access.transport, {}, ai::ApiProvider::claude, {"k", std::nullopt});
    ASSERT_TRUE(models) << models.error().joined();
    EXPECT_EQ(ai::api_models_text(*models),
              R"([{"slug":"claude-b","displayName":"B","reasoning":{"levels":[],"defaultEffort":null}},)"
              R"({"slug":"claude-a","displayName":"claude-a","reasoning":{"levels":[],"defaultEffort":null}}])");
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/v1/models");
    EXPECT_EQ(sent[1].path, "/v1/models?after_id=claude-b");

    fake.reply(fakes::json_reply(Value::parse(
        R"({"data":[{"id":"text-embedding-3"},{"id":"omni-moderation"},{"id":"gpt-image-1"},{"id":"gpt-4o-audio"}]})")));
    EXPECT_EQ(testing::error_of(
                  ai::list_provider_models(access.transport, {}, ai::ApiProvider::openai, {"k", std::nullopt})),
              "OpenAI не вернул доступных текстовых моделей");
    fake.reply(fakes::json_reply(
        Value::parse(R"({"data":[{"id":"gpt-5"},{"id":"o3"},{"id":"gpt-5.5"},{"id":"chatgpt-4o"}]})")));
    auto sorted = ai::list_provider_models(access.transport, {}, ai::ApiProvider::openai, {"k", std::nullopt});
    ASSERT_TRUE(sorted);
    EXPECT_EQ((*sorted)[0].slug, "o3");
    EXPECT_EQ((*sorted)[1].slug, "gpt-5.5");
    EXPECT_EQ((*sorted)[2].slug, "gpt-5");
    fake.reply(fakes::json_reply(Value::parse(R"({"data":{}})")));
    EXPECT_EQ(testing::error_of(
                  ai::list_provider_models(access.transport, {}, ai::ApiProvider::kimi, {"k", std::nullopt})),
              "AI вернул некорректный список моделей");
    // A provider that hands out a new cursor on every page is not followed forever.
    const std::size_t before = fake.requests().size();
    for (std::size_t i = 0; i < ai::kMaxModelPages + 5; ++i)
        fake.reply(fakes::json_reply(
            Value{{"models", Value::array({Value{{"name", "models/gemini-3-pro"},
                                                 {"supportedGenerationMethods", {"generateContent"}}}})},
                  {"nextPageToken", "t" + std::to_string(i)}}));
    auto gemini = ai::list_provider_models(access.transport, {}, ai::ApiProvider::gemini, {"k", std::nullopt});
    ASSERT_TRUE(gemini);
    EXPECT_EQ(gemini->size(), 1u);
    EXPECT_EQ(fake.requests().size(), before + ai::kMaxModelPages);
    EXPECT_EQ(fake.requests()[before + 1].path, "/v1beta/models?pageSize=100&pageToken=t0");
}

}  // namespace
}  // namespace mirrowlane::app
