/*
 * Table-driven checks that the adapter which adapter_for returns for each of four wire families
 * edits requests and reads model pages as that family's API expects. The first test pushes a body
 * and a path through the adapter's edit methods and compares the compact JSON; the second gives
 * each adapter the same two model-list answers and compares cursors and header names. In both
 * tables the responses row equals the chat_completions row, which pins the sharing of one
 * behaviour by the two.
 */
#include "core/ai/providers/wire.hpp"

#include <gtest/gtest.h>

#include "core/ai/json_access.hpp"

namespace mirrowlane::ai {
namespace {

using json::Value;

// OpenAI's Responses family goes the chat-completions way on every path the families share.
TEST(WireAdapters, RequestEditsPerFamily) {
    struct Case {
        WireFamily family;
        std::string_view endpoint, json_body, stream_path, stream_body;
        bool bad_request_names_parameters;
    };
    for (const auto& c : std::initializer_list<Case>{
             {WireFamily::responses, "/chat/completions", R"({"response_format":{"type":"json_object"}})",
              "/models/m:generateContent", R"({"stream":true})", true},
             {WireFamily::messages, "/messages", "{}", "/models/m:generateContent", R"({"stream":true})", true},
             {WireFamily::gemini, "/models/m:generateContent",
              R"({"generationConfig":{"maxOutputTokens":5,"responseMimeType":"application/json"}})",
              "/models/m:streamGenerateContent?alt=sse", "{}", false},
             {WireFamily::chat_completions, "/chat/completions", R"({"response_format":{"type":"json_object"}})",
              "/models/m:generateContent", R"({"stream":true})", true},
         }) {
        const WireAdapter& wire = adapter_for(c.family);
        // Streamed as a number after each check, so a failure tells which row of the table broke.
        const auto family = static_cast<int>(c.family);
        EXPECT_EQ(wire.endpoint_path("m"), c.endpoint) << family;
        // Gemini's JSON switch joins the generation settings already in the body.
        Value body = c.family == WireFamily::gemini ? Value::parse(R"({"generationConfig":{"maxOutputTokens":5}})")
                                                    : Value::object();
        wire.ask_for_json(body);
        EXPECT_EQ(compact(body), c.json_body) << family;
        // Each family starts from Gemini's path, to show who touches it: the Gemini row turns it
        // into the streaming path and leaves the body empty, while the other three keep the path
        // and set "stream" in the body.
        std::string path = "/models/m:generateContent";
        Value streamed = Value::object();
        wire.ask_for_stream(path, streamed);
        EXPECT_EQ(path, c.stream_path) << family;
        EXPECT_EQ(compact(streamed), c.stream_body) << family;
        EXPECT_EQ(wire.bad_request_names_parameters, c.bad_request_names_parameters) << family;
    }
}

TEST(WireAdapters, ModelPagesAndRateLimitNames) {
    // One answer that names every family's cursor: each family follows only its own.
    const Value every_cursor = Value::parse(R"({"has_more":true,"last_id":"claude-b","nextPageToken":"t1"})");
    // The last_id is still there, so a family that pages by it must look at has_more too, or it
    // would ask for the same page forever.
    const Value last_page = Value::parse(R"({"has_more":false,"last_id":"claude-b"})");
    struct Case {
        WireFamily family;
        std::string_view query, cursor, key;
        // No value means that paging stops; the responses and chat_completions rows expect that
        // even for the answer that says has_more.
        std::optional<std::string> next;
        std::string_view limit_header;
    };
    for (const auto& c : std::initializer_list<Case>{
             {WireFamily::responses, "", "after_id=", "data", std::nullopt, "x-ratelimit-limit-input-tokens"},
             {WireFamily::messages, "", "after_id=", "data", "claude-b", "anthropic-ratelimit-input-tokens-limit"},
             {WireFamily::gemini, "pageSize=100", "pageToken=", "models", "t1", "x-ratelimit-limit-input-tokens"},
             {WireFamily::chat_completions, "", "after_id=", "data", std::nullopt, "x-ratelimit-limit-input-tokens"},
         }) {
        const WireAdapter& wire = adapter_for(c.family);
        const auto family = static_cast<int>(c.family);
        EXPECT_EQ(wire.models_query, c.query) << family;
        EXPECT_EQ(wire.models_cursor, c.cursor) << family;
        EXPECT_EQ(wire.models_key, c.key) << family;
        EXPECT_EQ(wire.next_models_cursor(every_cursor), c.next) << family;
        EXPECT_EQ(wire.next_models_cursor(last_page), std::nullopt) << family;
        // The same two arguments come out in a different order: "limit" goes before "input-tokens"
        // in the x-ratelimit names and after it in the anthropic one.
        EXPECT_EQ(wire.rate_limit_header("limit", "input-tokens"), c.limit_header) << family;
    }
}

}  // namespace
}  // namespace mirrowlane::ai
