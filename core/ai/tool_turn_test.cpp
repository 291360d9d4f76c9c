/*
 * Feeds literal provider answers to parse_tool_turn and checks what comes out, with no transport
 * involved. One test covers accepted answers in the Claude, Gemini and chat completions shapes,
 * the other covers answers that must fail and the exact message of each failure.
 */
#include "core/ai/tool_turn.hpp"

#include <gtest/gtest.h>

#include "core/ai/json_access.hpp"

namespace mirrowlane::ai {
namespace {

using json::Value;

// Rendering items as compact JSON text lets one vector comparison check keys, values and order,
// and a mismatch prints readably.
std::vector<std::string> texts(const std::vector<Value>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(compact(i));
    return out;
}

TEST(ToolTurn, ParsePerFamily) {
    // Four content blocks become three items: the message first, then one function call for each
    // tool_use block, in order.
    auto claude = parse_tool_turn(ApiProvider::claude, Value::parse(R"({"content":[
        {"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"read","input":{"b":1,"a":2}},
        {"type":"text","text":"b"},{"type":"tool_use","id":"t2","name":"save"}]})"),
                                  3);
    ASSERT_TRUE(claude);
    ASSERT_EQ(claude->size(), 3u);
    // The message keeps all four blocks, tool_use included; the calls are listed in addition to
    // it.
    EXPECT_EQ((*claude)[0]["message"]["content"].size(), 4u);
    // Arguments come back as JSON text with sorted keys, so b,a turns into a,b. A tool_use without
    // input yields the text null.
    EXPECT_EQ(texts({(*claude)[1], (*claude)[2]}),
              (std::vector<std::string>{
                  R"({"arguments":"{\"a\":2,\"b\":1}","call_id":"t1","name":"read","type":"function_call"})",
                  R"({"arguments":"null","call_id":"t2","name":"save","type":"function_call"})"}));

    // The third argument, 7, shows up in the ID made for the call that has none; a call with its
    // own ID keeps it.
    auto gemini =
        parse_tool_turn(ApiProvider::gemini, Value::parse(R"({"candidates":[{"content":{"role":"model","parts":[
        {"text":"x"},{"functionCall":{"name":"a"}},{"functionCall":{"name":"b","args":{"k":1},"id":"g"}},{"functionCall":{"name":"c","args":[]}}]}}]})"),
                        7);
    ASSERT_TRUE(gemini);
    EXPECT_EQ((*gemini)[1]["call_id"], "slatecue-gemini-7-1");
    // Missing args and args that are a list both become an empty object, unlike the null of the
    // Claude case.
    EXPECT_EQ((*gemini)[1]["arguments"], "{}");
    EXPECT_EQ((*gemini)[2]["call_id"], "g");
    EXPECT_EQ((*gemini)[3]["arguments"], "{}");

    auto chat =
        parse_tool_turn(ApiProvider::grok, Value::parse(R"({"choices":[{"message":{"role":"assistant","tool_calls":[
        {"type":"function","id":"c1","function":{"name":"n","arguments":"{}"}},{"id":"skip"},{"type":"other"}]}}]})"),
                        0);
    ASSERT_TRUE(chat);
    // Only the entry of type function counts: one without a type and one of another type are
    // skipped without an error, leaving message plus one call.
    EXPECT_EQ(chat->size(), 2u);
    EXPECT_EQ(
        parse_tool_turn(ApiProvider::kimi, Value::parse(R"({"choices":[{"message":{"content":"hi"}}]})"), 0)->size(),
        1u);
}

TEST(ToolTurn, Failures) {
    struct Case {
        ApiProvider provider;
        const char* answer;
        std::string_view message;
    };
    // The first four rows each break one call: arguments as an object instead of text, no ID, a
    // numeric name, a numeric ID. The Gemini row differs from the absent ID above, which is filled
    // in. The streamed answer text names the failing row.
    for (const auto& c : std::initializer_list<Case>{
             {ApiProvider::kimi,
              R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":"1","function":{"name":"n","arguments":{}}}]}}]})",
              "AI вернул некорректный вызов инструмента"},
             {ApiProvider::kimi,
              R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"n","arguments":"{}"}}]}}]})",
              "AI не вернул ID вызова инструмента"},
             {ApiProvider::claude, R"({"content":[{"type":"tool_use","id":"1","name":5}]})",
              "AI не вернул название инструмента"},
             {ApiProvider::gemini, R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","id":5}}]}}]})",
              "AI не вернул ID вызова инструмента"},
             // An answer without any candidate or choice is no empty turn.
             {ApiProvider::gemini, R"({"candidates":[]})", "AI вернул ответ без результата"},
             {ApiProvider::openrouter, R"({})", "AI вернул ответ без результата"},
             // Nor is one cut off at the token limit.
             {ApiProvider::claude, R"({"stop_reason":"max_tokens","content":[]})",
              "AI не завершил ответ: достигнут предел длины ответа"},
             {ApiProvider::gemini, R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[]}}]})",
              "AI не завершил ответ: достигнут предел длины ответа"},
             {ApiProvider::grok, R"({"choices":[{"finish_reason":"length","message":{}}]})",
              "AI не завершил ответ: достигнут предел длины ответа"},
         })
        EXPECT_EQ(parse_tool_turn(c.provider, Value::parse(c.answer), 0).error().message(), c.message) << c.answer;
}

}  // namespace
}  // namespace mirrowlane::ai
