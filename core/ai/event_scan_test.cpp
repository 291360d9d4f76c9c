#include "core/ai/event_scan.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace mirrowlane::ai {
namespace {

// Glances at `data` and, where the glance answers, checks it against the full parser's reading.
// Answers whether the glance answered.
bool glance_agrees(std::string_view data) {
    std::string scratch = "left over from an earlier event";
    auto glance = glance_event(data, scratch);
    if (!glance) return false;  // the full parser decides
    auto parsed = json::parse_value(data);
    EXPECT_TRUE(parsed) << "the glance read what the parser refuses: " << data;
    if (!parsed) return true;
    EXPECT_TRUE(parsed->is_object() && (*parsed)["type"].is_string()) << data;
    if (!parsed->is_object() || !(*parsed)["type"].is_string()) return true;
    EXPECT_EQ(glance->type, (*parsed)["type"].get<std::string>()) << data;
    const json::Value& delta = (*parsed)["delta"];
    EXPECT_EQ(glance->has_delta, delta.is_string()) << data;
    if (glance->has_delta && delta.is_string()) {
        EXPECT_EQ(glance->delta, delta.get<std::string>()) << data;
    }
    return true;
}

// Each case: the event's data, and whether the glance must read it itself (the rest must be
// left to the parser, or read the same way).
struct Case {
    std::string_view data;
    bool glanced;
};

TEST(EventGlance, AgreesWithTheParser) {
    const std::string huge = "{\"type\":\"t\",\"delta\":\"a\",\"n\":1" + std::string(400, '0') + "}";
    const std::string deep = "{\"type\":\"t\",\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
    for (auto [data, glanced] : std::initializer_list<Case>{
             // The service's own layout.
             {R"({"type":"response.output_text.delta","sequence_number":7,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"the ","logprobs":[],"obfuscation":"x7Pq2"})",
              true},
             {R"({"type":"response.output_text.delta","sequence_number":7,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"","logprobs":[],"obfuscation":"x7Pq2"})",
              true},
             // Escapes, each decoded as the parser does.
             {R"({"type":"t","delta":"\"\\\/\b\f\n\r\t"})", true},
             {R"({"type":"t","delta":"a\u00e9\u0000\u20AC\ud83d\ude00z"})", true},
             {R"({"type":"t","delta":"каждый \"шаг\" 😀"})", true},
             {R"({"type":"t","delta":"x","other":"a\"b\u00e9\ud83d\ude00"})", true},
             // Escapes the parser refuses, in the delta and elsewhere.
             {R"({"type":"t","delta":"\q"})", false},
             {R"({"type":"t","delta":"\u12G4"})", false},
             {R"({"type":"t","delta":"\u12"})", false},
             {R"({"type":"t","delta":"\udc00"})", false},
             {R"({"type":"t","delta":"\ud800"})", false},
             {R"({"type":"t","delta":"\ud800x"})", false},
             {R"({"type":"t","delta":"\ud800\u0041"})", false},
             {R"({"type":"t","delta":"\ud800\udbff"})", false},
             {R"({"type":"t","delta":"a\)", false},
             {R"({"type":"t","delta":"x","s":"\x"})", false},
             // Keys in other orders, unknown keys, and keys the glance must not mistake.
             {R"({"delta":"b","sequence_number":1,"type":"response.output_text.delta"})", true},
             {R"({"zeta":1,"delta":"b","type":"t","typ":"x","types":"y","deltas":"z"})", true},
             {R"({"type":"t","\u0074ype":"u","delta":"a"})", false},
             {R"({"type":"t","delt\u0061":"a"})", false},
             // Repeated keys: the parser takes the last.
             {R"({"type":"t","type":"u"})", false},
             {R"({"type":"t","delta":"a","delta":"b"})", false},
             {R"({"type":"t","sequence_number":1,"sequence_number":2,"delta":"a"})", true},
             // White space wherever JSON allows it.
             {" \t\r\n{ \"type\" : \"t\" ,\n\"delta\"\t:\r\"a b\" , \"n\" : [ 1 , { \"k\" : null } ] }\r\n ", true},
             {R"({"type":"t","delta":"a"}  )", true},
             {"{\"type\":\"t\",\"delta\":\"a\"}\x0b", false},
             // Other events, read or left to the parser.
             {R"({"type":"response.completed","response":{"output":[{"content":[{"text":"x"}]}],"usage":{"total_tokens":12}}})",
              true},
             {R"({"type":"codex.rate_limits","rate_limits":{"primary":{"used_percent":5.5,"window_minutes":300}}})",
              true},
             {R"({"type":"error","code":null,"message":"m","param":false,"x":true})", true},
             {R"({"type":"t"})", true},
             {R"({"type":"t","delta":1})", false},
             {R"({"type":"t","delta":null})", false},
             {R"({"type":1,"delta":"a"})", false},
             {R"({"delta":"a"})", false},
             {R"({})", false},
             {R"([1])", false},
             {R"("x")", false},
             {"", false},
             // Numbers: those that may lie beyond a double's range are the parser's to refuse.
             {R"({"type":"t","n":-0,"m":-12.5,"k":1234567890123456789,"f":0.000001})", true},
             {R"({"type":"t","n":1e400,"delta":"a"})", false},
             {R"({"type":"t","n":1E2,"delta":"a"})", false},
             {R"({"type":"t","n":12345678901234567890,"delta":"a"})", false},
             {huge, false},
             {R"({"type":"t","n":01})", false},
             {R"({"type":"t","n":1.})", false},
             {R"({"type":"t","n":-})", false},
             {R"({"type":"t","n":+1})", false},
             // Malformed objects.
             {R"({"type":"t",})", false},
             {R"({"type":"t" "delta":"a"})", false},
             {R"({"type":"t","delta":"a"} x)", false},
             {R"({"type":"t","delta":"a"}})", false},
             {R"({"type":"t","a":[1,2})", false},
             {R"({"type":"t","a":{"b":1})", false},
             {R"({"type":"t","a":[1,]})", false},
             {R"({"type":"t","a":tru})", false},
             {R"({"type":"t","a":nul})", false},
             {R"({"type" "t"})", false},
             {R"({type:"t"})", false},
             // Bytes the parser refuses inside strings and keys.
             {"{\"type\":\"t\",\"delta\":\"\x01\"}", false},
             {"{\"type\":\"t\",\"delta\":\"a\tb\"}", false},
             {"{\"type\":\"t\",\"delta\":\"\xff\"}", false},
             {"{\"type\":\"t\",\"delta\":\"\xc3\"}", false},
             {"{\"type\":\"t\",\"delta\":\"\xed\xa0\x80\"}", false},
             {"{\"type\":\"t\",\"delta\":\"\xc3\\n\xa9\"}", false},
             {"{\"type\":\"t\",\"x\":\"\xe2\x82\"}", false},
             {"{\"type\":\"t\",\"\xff\":1}", false},
             // Nesting: shallow values are checked, deep ones left to the parser and its limit.
             {R"({"type":"t","a":[[[[[[[[[[1]]]]]]]]]]})", true},
             {deep, false},
         }) {
        EXPECT_EQ(glance_agrees(data), glanced) << data;
    }
}

// Deltas with and without escapes, as a stream writes them: each decoded into the scratch or
// read in place, none depending on what an earlier event left in the scratch.
TEST(EventGlance, DecodedDeltas) {
    std::string scratch;
    for (auto [data, delta] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {R"({"type":"t","delta":"a\"b\\n\u00e9\ud83d\ude00"})", "a\"b\\n\u00e9\U0001F600"},
             {R"({"type":"t","delta":"x\ny"})", "x\ny"},
             {R"({"type":"t","delta":"plain"})", "plain"},
             {R"({"type":"t","delta":"\t"})", "\t"},
         }) {
        auto g = glance_event(data, scratch);
        if (!g) FAIL() << data;
        EXPECT_EQ(g->type, "t");
        EXPECT_EQ(g->delta, delta) << data;
    }
}

}  // namespace
}  // namespace mirrowlane::ai
