/*
 * Compares the bodies and messages built for each provider family with exact JSON text, and checks
 * the reading of tool calls. Expected objects have their keys in alphabetical order, as the
 * compact writer gives them. Tool requests hold spans, which is why the tests keep items, tools
 * and texts in named vectors that live longer than the request. One test compares two ways of
 * producing the same Responses body with each other instead of with a fixed string.
 */
#include "core/ai/providers/request_body.hpp"

#include <gtest/gtest.h>

#include "core/ai/json_access.hpp"

namespace mirrowlane::ai {
namespace {

using json::Value;

// Copies the elements out of the parsed array, since the functions under test take a span of items
// and the parsed value ends with this call.
std::vector<Value> items_of(const char* text) {
    Value v = Value::parse(text);
    return {v.begin(), v.end()};
}

TEST(RequestBody, BytesPerFamily) {
    auto items = items_of(R"([{"role":"user","content":"q"}])");
    struct Case {
        ApiProvider provider;
        std::string_view model, effort;
        std::uint32_t tokens;
        std::string_view body;
    };
    // Effort takes another form in each case: Claude has output_config, Gemini thinkingConfig,
    // Kimi reasoning_effort, and OpenRouter a nested reasoning object. "gemini-2.5-flash" gets a
    // number, 4096 for medium, where "gemini-3-pro" gets the level by name. Kimi's 4000 tokens are
    // raised to its row's minimum of 16000, while OpenRouter and Grok keep 4000. Grok's empty
    // effort leaves the setting out.
    for (
        const auto& c : std::initializer_list<Case>{
            {ApiProvider::claude, "claude-x", "high", 100,
             R"({"max_tokens":100,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"model":"claude-x","output_config":{"effort":"high"},"system":"sys"})"},
            {ApiProvider::gemini, "gemini-3-pro", "low", 100,
             R"({"contents":[{"parts":[{"text":"q"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100,"thinkingConfig":{"thinkingLevel":"low"}},"systemInstruction":{"parts":[{"text":"sys"}]}})"},
            {ApiProvider::gemini, "gemini-2.5-flash", "medium", 1,
             R"({"contents":[{"parts":[{"text":"q"}],"role":"user"}],"generationConfig":{"maxOutputTokens":1,"thinkingConfig":{"thinkingBudget":4096}},"systemInstruction":{"parts":[{"text":"sys"}]}})"},
            {ApiProvider::kimi, "kimi-k3", "max", 4000,
             R"({"max_tokens":16000,"messages":[{"content":"sys","role":"system"},{"content":"q","role":"user"}],"model":"kimi-k3","reasoning_effort":"max"})"},
            {ApiProvider::openrouter, "a/b", "high", 4000,
             R"({"max_tokens":4000,"messages":[{"content":"sys","role":"system"},{"content":"q","role":"user"}],"model":"a/b","reasoning":{"effort":"high"}})"},
            {ApiProvider::grok, "g", "", 4000,
             R"({"max_tokens":4000,"messages":[{"content":"sys","role":"system"},{"content":"q","role":"user"}],"model":"g"})"},
        })
        EXPECT_EQ(compact(build_request_body(c.provider, c.model, c.effort, "sys", items, c.tokens)), c.body) << c.body;
}

TEST(RequestBody, EdgeNumbers) {
    auto tokens = [](ApiProvider p, std::uint32_t n) {
        return build_request_body(p, "m", "", "", {}, n)["max_tokens"].get<std::uint32_t>();
    };
    // Kimi's minimum is 16000: a request at the minimum or above it is unchanged. Grok's row sets
    // none, so 4000 stays.
    EXPECT_EQ(tokens(ApiProvider::kimi, 16000), 16000u);
    EXPECT_EQ(tokens(ApiProvider::kimi, 20000), 20000u);
    EXPECT_EQ(tokens(ApiProvider::grok, 4000), 4000u);
    auto budget = [](std::string_view model, std::string_view effort) {
        return compact(
            build_request_body(ApiProvider::gemini, model, effort, "", {}, 1)["generationConfig"]["thinkingConfig"]);
    };
    EXPECT_EQ(budget("gemini-2.5-pro", "none"), R"({"thinkingBudget":0})");
    EXPECT_EQ(budget("gemini-2.5-pro", "low"), R"({"thinkingBudget":1024})");
    EXPECT_EQ(budget("gemini-2.5-pro", "high"), R"({"thinkingBudget":8192})");
    // "minimal" gets 4096, the same figure as medium, and not something below the 1024 of low.
    EXPECT_EQ(budget("gemini-2.5-pro", "minimal"), R"({"thinkingBudget":4096})");
    // "gemini-2" lacks the ".5", so it is given a level instead of a budget.
    EXPECT_EQ(budget("gemini-2", "low"), R"({"thinkingLevel":"low"})");
    // No effort means no thinkingConfig at all, but empty instructions are still sent as an empty
    // text part.
    EXPECT_EQ(compact(build_request_body(ApiProvider::gemini, "g", "", "", {}, 1)),
              R"({"contents":[],"generationConfig":{"maxOutputTokens":1},"systemInstruction":{"parts":[{"text":""}]}})");
}

TEST(ConversationReplay, ClaudeAndGemini) {
    auto items = items_of(R"([
        {"role":"assistant","content":"hello"},
        {"type":"provider_message","message":{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]}},
        {"type":"function_call","call_id":"c1","name":"read","arguments":"{}"},
        {"type":"function_call","call_id":"slatecue-gemini-3-0","name":"save","arguments":"{}"},
        {"type":"function_call_output","call_id":"c1","output":"{\"ok\":true}  "},
        {"type":"function_call_output","call_id":"slatecue-gemini-3-0","output":"plain prose"},
        {"type":"function_call_output","call_id":"never","output":"1"}
    ])");
    // The first output parses to an object despite its trailing blanks, the prose stays a string
    // and "1" becomes a number. The made-up id is left out, "never" gets a null name because no
    // call had that id, and the three results share one user message after the model's.
    EXPECT_EQ(
        compact(provider_messages(items, true)),
        R"([{"parts":[{"text":"hello"}],"role":"user"},{"parts":[{"functionCall":{"args":{},"name":"f"}}],"role":"model"},)"
        R"({"parts":[{"functionResponse":{"id":"c1","name":"read","response":{"result":{"ok":true}}}},)"
        R"({"functionResponse":{"name":"save","response":{"result":"plain prose"}}},)"
        R"({"functionResponse":{"id":"never","name":null,"response":{"result":1}}}],"role":"user"}])");
    // In this form the outputs stay text, blanks included, and each id is sent, even the made-up
    // one, because tool_use_id ties a result to its call.
    EXPECT_EQ(
        compact(provider_messages(items, false)),
        R"([{"content":[{"text":"hello","type":"text"}],"role":"user"},{"parts":[{"functionCall":{"args":{},"name":"f"}}],"role":"model"},)"
        R"({"content":[{"content":"{\"ok\":true}  ","tool_use_id":"c1","type":"tool_result"},)"
        R"({"content":"plain prose","tool_use_id":"slatecue-gemini-3-0","type":"tool_result"},)"
        R"({"content":"1","tool_use_id":"never","type":"tool_result"}],"role":"user"}])");
}

TEST(ConversationReplay, ChatCompletions) {
    auto items = items_of(R"([
        {"role":"assistant","content":"a"},
        {"type":"provider_message","message":{"role":"assistant","tool_calls":[]}},
        {"type":"function_call","call_id":"c","name":"n","arguments":"{}"},
        {"type":"function_call_output","call_id":"c","output":"r"}
    ])");
    // Chat completions keep the assistant role of a plain item. The function_call item adds no
    // message of its own, and the output becomes a separate message with the role "tool".
    EXPECT_EQ(
        compact(build_request_body(ApiProvider::grok, "g", "", "s", items, 5)["messages"]),
        R"([{"content":"s","role":"system"},{"content":"a","role":"assistant"},{"role":"assistant","tool_calls":[]},{"content":"r","role":"tool","tool_call_id":"c"}])");
}

TEST(ToolBodies, DeclarationsAndChoice) {
    auto tools = items_of(
        R"([{"type":"function","name":"save","description":"d","parameters":{"type":"object"},"strict":true}])");
    ToolRequest r;
    r.model = "kimi-k3-pro";
    r.tools = tools;
    r.max_output_tokens = 16000;
    // "kimi-k3-pro" starts with the row's "kimi-k3", so a tool call is required. The declaration
    // moves under "function" and loses "strict"; the empty instructions still give a system
    // message.
    EXPECT_EQ(
        compact(tool_request_body(ApiProvider::kimi, r)),
        R"({"max_tokens":16000,"messages":[{"content":"","role":"system"}],"model":"kimi-k3-pro","tool_choice":"required",)"
        R"("tools":[{"function":{"description":"d","name":"save","parameters":{"type":"object"}},"type":"function"}]})");
    // "kimi-k2" does not start with the row's prefix, and Claude's row has none, so neither body
    // forces a call. Grok's prefix is empty, which every name starts with, so even this name gets
    // a forced call there.
    r.model = "kimi-k2";
    EXPECT_FALSE(tool_request_body(ApiProvider::kimi, r).contains("tool_choice"));
    EXPECT_FALSE(tool_request_body(ApiProvider::claude, r).contains("tool_choice"));
    EXPECT_EQ(tool_request_body(ApiProvider::grok, r)["tool_choice"], "required");
    EXPECT_EQ(compact(tool_request_body(ApiProvider::claude, r)["tools"]),
              R"([{"description":"d","input_schema":{"type":"object"},"name":"save"}])");
    // Gemini puts the declarations together in one tools entry and asks for a call through mode
    // ANY rather than tool_choice.
    Value gemini = tool_request_body(ApiProvider::gemini, r);
    EXPECT_EQ(
        compact(gemini["tools"]),
        R"([{"functionDeclarations":[{"description":"d","name":"save","parametersJsonSchema":{"type":"object"}}]}])");
    EXPECT_EQ(compact(gemini["toolConfig"]), R"({"functionCallingConfig":{"mode":"ANY"}})");
}

TEST(ResponsesBodies, Bytes) {
    EXPECT_EQ(
        compact(responses_body(ConnectionKind::openai_key, "gpt-5", "low", "i", Value::array(), 10)),
        R"({"input":[],"instructions":"i","max_output_tokens":10,"model":"gpt-5","reasoning":{"effort":"low"},"store":false,"stream":true})");
    // A ChatGPT sign-in sends no max_output_tokens even though 10 was passed; an empty effort
    // drops reasoning, but empty instructions stay.
    EXPECT_EQ(compact(responses_body(ConnectionKind::chatgpt, "gpt-5", "", "", Value::array(), 10)),
              R"({"input":[],"instructions":"","model":"gpt-5","store":false,"stream":true})");
    auto items = items_of(R"([{"role":"user","content":"q"}])");
    auto tools = items_of(R"([{"type":"function","name":"t","strict":true}])");
    ToolRequest r;
    r.model = "gpt-5";
    r.items = items;
    r.tools = tools;
    r.max_output_tokens = 16000;
    // With tools the body also asks for encrypted reasoning content and requires a tool call. The
    // definition keeps "strict", since it is already in Responses form.
    EXPECT_EQ(
        compact(responses_tools_body(r, ConnectionKind::openai_key)),
        R"({"include":["reasoning.encrypted_content"],"input":[{"content":"q","role":"user"}],"instructions":"","max_output_tokens":16000,)"
        R"("model":"gpt-5","store":false,"stream":true,"tool_choice":"required","tools":[{"name":"t","strict":true,"type":"function"}]})");
}

// The body put together from kept texts is the written body, byte for byte: with and without
// the texts, with texts of another length, empty lists, effort, a ChatGPT sign-in, and texts
// that look like the body's own keys.
TEST(ResponsesBodies, TextFromKeptPartsIsTheWrittenBody) {
    // The content holds text that looks like the body's own empty lists, so code that searched the
    // finished text for them could hit the wrong place. Quotes, backslashes, control characters
    // and a surrogate pair test that both ways escape alike.
    auto items = items_of(
        R"([{"role":"user","content":"\"input\":[] and \"tools\":[]} \u00e9\u4e2d\ud83d\ude00 \n\t\\"},)"
        R"({"type":"function_call","call_id":"c","name":"read","arguments":"{\"a\":1.5e10,\"b\":[null,true]}"},)"
        R"({"type":"function_call_output","call_id":"c","output":"{}"}])");
    auto tools = items_of(R"([{"type":"function","name":"t","strict":true,"parameters":{"type":"object"}},)"
                          R"({"type":"function","name":"u","description":"\"tools\":[]}"}])");
    auto texts = [](std::span<const Value> values) {
        std::vector<std::string> out;
        for (const Value& v : values) out.push_back(compact(v));
        return out;
    };
    const std::vector<std::string> item_texts = texts(items), tool_texts = texts(tools);
    const std::vector<std::string> short_texts(item_texts.begin(), item_texts.end() - 1);
    // Round 0 gives no texts, 1 gives texts for items and tools, 2 gives the short item list and 3
    // leaves items and tools empty. With two kinds and two efforts that makes 16 comparisons.
    for (ConnectionKind kind : {ConnectionKind::openai_key, ConnectionKind::chatgpt})
        for (std::string_view effort : {"", "high"})
            for (int parts = 0; parts < 4; ++parts) {
                ToolRequest r;
                r.model = "gpt-5";
                r.effort = std::string(effort);
                r.instructions = R"(Say "input":[] here)";
                r.max_output_tokens = 123;
                if (parts != 3) {
                    r.items = items;
                    r.tools = tools;
                }
                if (parts == 1) {
                    r.item_texts = item_texts;
                    r.tool_texts = tool_texts;
                }
                if (parts == 2) r.item_texts = short_texts;  // not one for each item: written again
                EXPECT_EQ(responses_tools_body_text(r, kind), compact(responses_tools_body(r, kind)))
                    << static_cast<int>(kind) << " " << effort << " " << parts;
            }
}

TEST(ToolCalls, ReadingAndPositions) {
    auto items = items_of(
        R"([{"role":"user","content":"x"},{"type":"function_call","name":"a","call_id":"1","arguments":"{}","id":"fc"},
                              {"type":"function_call","call_id":"2","name":"b","arguments":"[]"}])");
    auto calls = tool_calls(items);
    ASSERT_TRUE(calls);
    // The extra "id" is ignored and the key order does not matter; arguments stay raw text, not
    // parsed JSON.
    EXPECT_EQ(*calls, (std::vector<ToolCall>{{"a", "1", "{}"}, {"b", "2", "[]"}}));
    auto bad = items_of(R"([{"type":"function_call","name":"a","call_id":"1","arguments":{}}])");
    EXPECT_EQ(tool_calls(bad).error().message(), "invalid type: map, expected a string");
    EXPECT_EQ(read_tool_call(Value::parse(R"({"name":"a","call_id":"1"})")).error().message(),
              "missing field `arguments`");
    // An array of two is refused for its length before its elements are looked at.
    EXPECT_EQ(read_tool_call(Value::parse(R"(["a","b"])")).error().message(),
              "invalid length 2, expected struct ToolCall with 3 elements");
    EXPECT_EQ(read_tool_call(Value::parse("1")).error().message(),
              "invalid type: integer `1`, expected struct ToolCall with 3 elements");
    EXPECT_TRUE(read_tool_call(Value::parse(R"(["a","b","c"])")));
    EXPECT_TRUE(tool_calls(items_of("[]"))->empty());

    auto outputs = items_of(R"([{"call_id":"x"},{"call_id":"y"},{"other":1}])");
    EXPECT_EQ(call_position(outputs, Value::parse(R"({"call_id":"y"})")), 1u);
    // An item without a call_id looks for null, and the third entry is the first that lacks one,
    // hence index 2.
    EXPECT_EQ(call_position(outputs, Value::parse(R"({})")), 2u);
    EXPECT_EQ(call_position(outputs, Value::parse(R"({"call_id":"z"})")), std::nullopt);
}

}  // namespace
}  // namespace mirrowlane::ai
