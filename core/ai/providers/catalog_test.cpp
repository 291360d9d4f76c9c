/*
 * Checks the provider table and the functions that read it: ids, names, addresses, model-name
 * rules, path joining and authentication headers. Several tests walk a local list of cases.
 * Expected values are written out by hand instead of being taken from the table, so a change to a
 * row shows up here. The address checks hold only while the endpoint configuration gives the
 * providers' public origins.
 */
#include "core/ai/providers/catalog.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::ai {
namespace {

TEST(Providers, Identifiers) {
    EXPECT_EQ(parse_provider("openrouter"), ApiProvider::openrouter);
    EXPECT_EQ(parse_provider("OpenAI"), std::nullopt);
    // "chatgpt" is a connection kind, not a row in the table, so it must not parse.
    EXPECT_EQ(parse_provider("chatgpt"), std::nullopt);
    EXPECT_EQ(display_name(ApiProvider::gemini), "Gemini");
    EXPECT_EQ(provider_base_url(ApiProvider::gemini), "https://generativelanguage.googleapis.com/v1beta");
    EXPECT_EQ(provider_base_url(ApiProvider::openrouter), "https://openrouter.ai/api/v1");
}

// The cases stand in kProviders order, because the loop takes rows by position while the other
// lookups go by enum value; a case out of place fails on its provider.
TEST(Providers, Rows) {
    struct Case {
        ApiProvider provider;
        std::string_view id, name, endpoint, variable;
        WireFamily wire;
        std::string_view base_url;
    };
    const std::initializer_list<Case> cases = {
        {ApiProvider::openai, "openai", "OpenAI", "openai", "OPENAI_API_KEY", WireFamily::responses,
         "https://api.openai.com/v1"},
        {ApiProvider::claude, "claude", "Claude", "claude", "ANTHROPIC_API_KEY", WireFamily::messages,
         "https://api.anthropic.com/v1"},
        {ApiProvider::kimi, "kimi", "Kimi", "kimi", "MOONSHOT_API_KEY", WireFamily::chat_completions,
         "https://api.moonshot.ai/v1"},
        {ApiProvider::grok, "grok", "Grok", "grok", "XAI_API_KEY", WireFamily::chat_completions, "https://api.x.ai/v1"},
        {ApiProvider::gemini, "gemini", "Gemini", "gemini", "GEMINI_API_KEY", WireFamily::gemini,
         "https://generativelanguage.googleapis.com/v1beta"},
        {ApiProvider::openrouter, "openrouter", "OpenRouter", "openrouter", "OPENROUTER_API_KEY",
         WireFamily::chat_completions, "https://openrouter.ai/api/v1"},
    };
    // A mismatch has to end the test, since the loop would otherwise index past the rows when the
    // cases outnumber them.
    ASSERT_EQ(provider_rows().size(), cases.size());
    std::size_t i = 0;
    for (const Case& c : cases) {
        const ProviderRow& row = provider_rows()[i++];
        EXPECT_EQ(row.provider, c.provider) << c.id;
        EXPECT_EQ(provider_id(c.provider), c.id);
        EXPECT_EQ(parse_provider(c.id), c.provider);
        EXPECT_EQ(display_name(c.provider), c.name);
        EXPECT_EQ(row.endpoint, c.endpoint);
        EXPECT_EQ(api_key_variable(c.provider), c.variable);
        EXPECT_EQ(wire_family(c.provider), c.wire) << c.id;
        EXPECT_EQ(provider_base_url(c.provider), c.base_url);
    }
}

TEST(Providers, ModelNames) {
    struct Case {
        ApiProvider provider;
        std::string name;
        bool valid;
    };
    // The OpenRouter cases break one side of the slash at a time; "a/b/c" fails because the second
    // slash lands in the model part. For plain names 160 bytes is the last length taken and 161
    // the first refused. "modèle" fails on its non-ASCII bytes, and "grok-4.5:beta_1" uses each
    // punctuation byte a name may hold.
    for (const auto& c : std::initializer_list<Case>{
             {ApiProvider::openrouter, "openai/gpt-5", true},
             {ApiProvider::openrouter, "gpt-5", false},
             {ApiProvider::openrouter, "/gpt-5", false},
             {ApiProvider::openrouter, "openai/", false},
             {ApiProvider::openrouter, "a/b/c", false},
             {ApiProvider::openrouter, "-a/b", false},
             {ApiProvider::claude, "a/b", false},
             {ApiProvider::claude, std::string(160, 'a'), true},
             {ApiProvider::claude, std::string(161, 'a'), false},
             {ApiProvider::claude, "", false},
             {ApiProvider::claude, "_a", false},
             {ApiProvider::claude, "a b", false},
             {ApiProvider::claude, "modèle", false},
             {ApiProvider::grok, "grok-4.5:beta_1", true},
         })
        EXPECT_EQ(is_valid_model_name(c.provider, c.name), c.valid) << c.name;
}

TEST(Providers, EndpointPaths) {
    EXPECT_EQ(ai_endpoint_path(ApiProvider::gemini, "gemini-2.5-pro").value(),
              "/models/gemini-2.5-pro:generateContent");
    // The model name does not appear in this path, so one letter that passes validation is enough.
    EXPECT_EQ(ai_endpoint_path(ApiProvider::claude, "c").value(), "/messages");
    EXPECT_EQ(ai_endpoint_path(ApiProvider::kimi, "k").value(), "/chat/completions");
    EXPECT_EQ(ai_endpoint_path(ApiProvider::gemini, "bad name").error().message(), "Некорректное название модели");
}

// Keeps the headers in the order they were added, so comparisons check order as well as content.
std::vector<std::pair<std::string, std::string>> headers_of(const HttpRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(r.headers.size());
    for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
    return out;
}

TEST(Providers, VersionPathsAreJoinedOnce) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    // The OpenRouter case shows that just the last segment, "/v1" of "/api/v1", is compared with
    // the path. "/v10/models" begins with the same three bytes but is another segment, so it is
    // kept whole. A base with no path has nothing to repeat, and the version in the path stays.
    for (auto [base, path, url] : std::initializer_list<Case>{
             {"https://api.openai.com/v1", "/v1/responses", "https://api.openai.com/v1/responses"},
             {"https://api.openai.com/v1", "/responses", "https://api.openai.com/v1/responses"},
             {"https://api.openai.com/v1/", "/v1/responses", "https://api.openai.com/v1/responses"},
             {"https://openrouter.ai/api/v1", "/v1/chat/completions", "https://openrouter.ai/api/v1/chat/completions"},
             {"https://api.x.ai/v1", "/v10/models", "https://api.x.ai/v1/v10/models"},
             {"http://127.0.0.1:4010", "/v1/responses", "http://127.0.0.1:4010/v1/responses"},
         })
        EXPECT_EQ(join_api_path(base, path), url) << base << " + " << path;
}

TEST(Providers, AuthenticationHeaders) {
    using H = std::vector<std::pair<std::string, std::string>>;
    auto claude = ai_request_builder(ApiProvider::claude, "POST", "/messages", {"k", std::nullopt});
    EXPECT_EQ(claude->url, "https://api.anthropic.com/v1/messages");
    EXPECT_EQ(headers_of(*claude), (H{{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}}));
    auto router = ai_request_builder(ApiProvider::openrouter, "GET", "/key", {"k", std::nullopt});
    EXPECT_EQ(headers_of(*router), (H{{"Authorization", "Bearer k"}, {"X-OpenRouter-Title", "Mirrowlane"}}));
    // Without a quota project Gemini's secret goes out as an API key; with one, in the next case,
    // it is sent as a bearer token and the project gets its own header.
    auto gemini_key = ai_request_builder(ApiProvider::gemini, "GET", "/models", {"k", std::nullopt});
    EXPECT_EQ(headers_of(*gemini_key), (H{{"x-goog-api-key", "k"}}));
    auto gemini_token = ai_request_builder(ApiProvider::gemini, "GET", "/models", {"t", "proj"});
    EXPECT_EQ(headers_of(*gemini_token), (H{{"Authorization", "Bearer t"}, {"x-goog-user-project", "proj"}}));
}

TEST(Providers, SecretsWithControlCharactersNeverReachAHeader) {
    // The last secret is built with an explicit length, since the NUL in the literal would
    // otherwise cut it to "a".
    for (const std::string& secret :
         {std::string("k\r\nX-Evil: 1"), std::string("k\n"), std::string("k\x7f"), std::string("a\0b", 3)}) {
        auto r = ai_request_builder(ApiProvider::kimi, "POST", "/chat/completions", {secret, std::nullopt});
        // The checks below read the error, which needs a failed result, so a success ends the test
        // here.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Ключ доступа содержит недопустимые символы");
        // The joined error text must not repeat the refused key.
        EXPECT_EQ(r.error().joined().find(secret), std::string::npos);
    }
    // The secret "t" is acceptable; the line break in the quota project alone causes the refusal.
    EXPECT_FALSE(ai_request_builder(ApiProvider::gemini, "GET", "/models", {"t", std::string("p\r\n")}));
    EXPECT_FALSE(bearer_header("a\nb"));
}

}  // namespace
}  // namespace mirrowlane::ai
