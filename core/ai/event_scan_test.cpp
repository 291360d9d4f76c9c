#include "core/ai/event_scan.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace mirrowlane::ai {
namespace {

// The quick look must agree with the full parser wherever it answers.
TEST(EventGlance, AgreesWithTheParser) {
    for (std::string_view data : {
             R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"delta":"a\"b\\n\u00e9\ud83d\ude00","logprobs":[],"x":{"y":[1,-2.5e3,true,null]}})",
             R"( {"delta":"тест","type":"t"} )",
             R"({"type":"t","delta":1})",
             R"({"type":"t"})",
             R"({"type":"t","delta":"\ud800"})",
             R"({"type":"t","delta":"a)",
             R"({"type":"t","type":"u"})",
             R"({"type":"t",})",
             R"({"type":"t","n":01})",
             R"({"type":"t","s":"\q"})",
             R"({"type":"t"} x)",
             "{\"type\":\"t\",\"delta\":\"\x01\"}",
             "{\"type\":\"t\",\"delta\":\"\xff\"}",
             R"([1])",
         }) {
        std::string scratch;
        auto glance = glance_event(data, scratch);
        auto parsed = json::parse_value(data);
        if (!glance) continue;  // the full parser decides
        ASSERT_TRUE(parsed) << data;
        EXPECT_EQ(glance->type, (*parsed)["type"].get<std::string>()) << data;
        EXPECT_EQ(glance->has_delta, (*parsed)["delta"].is_string()) << data;
        if (glance->has_delta) {
            EXPECT_EQ(glance->delta, (*parsed)["delta"].get<std::string>()) << data;
        }
    }
    std::string scratch;
    auto escaped = glance_event(R"({"type":"t","delta":"a\"b\\n\u00e9\ud83d\ude00","x":{"y":[1,-2.5e3,true,null]}})", scratch);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->delta, "a\"b\\n\u00e9\U0001F600");
    auto g = glance_event(R"({"type":"response.output_text.delta","item_id":"m","delta":"x\ny"})", scratch);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->type, "response.output_text.delta");
    EXPECT_EQ(g->delta, "x\ny");
    EXPECT_EQ(g->item_id, "m");
}

}  // namespace
}  // namespace mirrowlane::ai
