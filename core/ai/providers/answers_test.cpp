/*
 * Feeds small hand-written JSON answers to the text readers and checks what comes out: streamed
 * pieces with their done flag, the error for an answer cut short, and the joined text of a whole
 * one. Providers are given by ApiProvider value, so the choice of adapter is tested along with the
 * adapter.
 */
#include "core/ai/providers/answers.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::ai {
namespace {

using json::Value;
using Pieces = std::vector<std::string_view>;

TEST(StreamTextEvent, PerFamily) {
    struct Case {
        ApiProvider provider;
        const char* event;
        Pieces pieces;
        bool done;
    };
    // The end of an answer differs by family: Claude sends a separate "message_stop", and its
    // "end_turn" alone does not set done, while Gemini and Kimi can finish in the same event that
    // carries text. The first Gemini row has three parts but yields only "x": the thought and the
    // non-string text are passed over.
    for (const auto& c : std::initializer_list<Case>{
             {ApiProvider::claude,
              R"({"type":"content_block_start","content_block":{"type":"text","text":"a"}})",
              {"a"},
              false},
             {ApiProvider::claude,
              R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})",
              {"b"},
              false},
             {ApiProvider::claude, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", {}, false},
             {ApiProvider::claude, R"({"type":"message_stop"})", {}, true},
             {ApiProvider::gemini,
              R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true},{"text":"x"},{"text":1}]}}]})",
              {"x"},
              false},
             {ApiProvider::gemini,
              R"({"candidates":[{"content":{"parts":[{"text":"y"}]},"finishReason":"STOP"}]})",
              {"y"},
              true},
             {ApiProvider::gemini, R"({})", {}, false},
             {ApiProvider::kimi, R"({"choices":[{"delta":{"content":"z"},"finish_reason":"stop"}]})", {"z"}, true},
             {ApiProvider::grok, R"({"choices":[{"delta":{"content":null},"finish_reason":null}]})", {}, false},
         }) {
        // Kept in a variable because the pieces are views into the event; a temporary would be
        // gone before they are compared.
        Value event = Value::parse(c.event);
        auto got = parse_stream_text_event(c.provider, event);
        // Stops the test here on failure, since the lines below read through got.
        ASSERT_TRUE(got) << c.event;
        EXPECT_EQ(got->pieces, c.pieces) << c.event;
        EXPECT_EQ(got->done, c.done) << c.event;
    }
}

// The Claude events carry no "type", so the stop reason alone must cause the failure. Each message
// has to name the provider asked for, not merely its family.
TEST(StreamTextEvent, UnfinishedAnswers) {
    struct Case {
        ApiProvider provider;
        const char* event;
        std::string_view message;
    };
    for (const auto& c : std::initializer_list<Case>{
             {ApiProvider::claude, R"({"delta":{"stop_reason":"max_tokens"}})", "Claude не завершил ответ"},
             {ApiProvider::claude, R"({"delta":{"stop_reason":"refusal"}})", "Claude не завершил ответ"},
             {ApiProvider::gemini, R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "Gemini не завершил ответ"},
             {ApiProvider::openrouter, R"({"choices":[{"finish_reason":"length"}]})", "OpenRouter не завершил ответ"},
         })
        EXPECT_EQ(parse_stream_text_event(c.provider, Value::parse(c.event)).error().message(), c.message);
}

// response_text puts a newline between texts, and the skipped "tool_use" block leaves no blank
// line behind. Null content gives an empty string, not a failure. content_text joins without a
// separator and ignores both the refusal part and the item that has no content.
TEST(ResponseText, WholeAnswers) {
    EXPECT_EQ(
        response_text(
            ApiProvider::claude,
            Value::parse(
                R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","input":{}},{"type":"text","text":"b"}]})")),
        "a\nb");
    EXPECT_EQ(response_text(ApiProvider::gemini,
                            Value::parse(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})")),
              "a\nb");
    EXPECT_EQ(response_text(ApiProvider::kimi, Value::parse(R"({"choices":[{"message":{"content":null}}]})")), "");
    EXPECT_EQ(
        content_text(Value::parse(
            R"([{"type":"reasoning"},{"content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"r"}]},{"content":[{"type":"output_text","text":"b"}]}])")),
        "ab");
}

}  // namespace
}  // namespace mirrowlane::ai
