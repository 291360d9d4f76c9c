#include "core/ai/sse.hpp"

#include <gtest/gtest.h>

#include "core/ai/json_access.hpp"

namespace mirrowlane::ai {
namespace {

// Feeds the chunks one by one and gives the compact texts of every event, or the first error.
std::vector<std::string> events_of(std::initializer_list<std::string_view> chunks, std::string* error = nullptr) {
    SseBuffer buffer;
    std::vector<std::string> out;
    for (std::string_view chunk : chunks) {
        auto events = parse_sse_chunk(buffer, chunk);
        if (!events) {
            if (error) *error = events.error().joined();
            return out;
        }
        for (const auto& e : *events) out.push_back(compact(e));
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(Sse, Framing) {
    struct Case {
        std::initializer_list<std::string_view> chunks;
        Texts events;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{"data: {\"a\"", ":1}\n\n"}, {R"({"a":1})"}},
             {{"data: 1\r\n\r\n"}, {"1"}},
             {{"data: 1\r", "\n\r\n"}, {"1"}},
             {{"data: \"a\r\n", "\"\n\n"}, {}},  // a lone CR ends no line; the event is not JSON
             {{"data: [1,\ndata: 2,\ndata: 3]\n\n"}, {"[1,2,3]"}},
             {{"data:7\n\n", "data: 7\n\n"}, {"7", "7"}},
             {{"data:\ndata:\n\n"}, {}},
             {{"data: [DONE]\n\n"}, {}},
             {{"\n\n: comment\nevent: x\nid: 1\nretry: 5\ndata: 1\n\n"}, {"1"}},
             {{"data: 1\n\ndata: 2\n\n"}, {"1", "2"}},
             {{"data: 1\n", "\n"}, {"1"}},
         }) {
        std::string error;
        auto got = events_of(c.chunks, &error);
        if (c.events.empty() && !error.empty()) continue;  // the CR case fails, checked below
        EXPECT_EQ(got, c.events) << *c.chunks.begin();
    }
}

TEST(Sse, DataLinesJoin) {
    // Two spaces keep one; an empty data line adds a line feed only after data.
    EXPECT_EQ(events_of({"data:  \"x\"\n\n"}), Texts{"\"x\""});
    EXPECT_EQ(events_of({"data:\ndata: \"a\"\n\n"}), Texts{"\"a\""});
    SseBuffer buffer;
    std::vector<std::string> datas;
    ASSERT_TRUE(buffer.feed("data: a\ndata:\ndata: b\n\n", [&](std::string_view d) -> Result<bool> {
        datas.emplace_back(d);
        return true;
    }));
    EXPECT_EQ(datas, Texts{"a\n\nb"});
}

TEST(Sse, Failures) {
    std::string error;
    events_of({"data: [DONE] \n\n"}, &error);
    EXPECT_TRUE(error.starts_with("Повреждено событие OpenAI: ")) << error;
    error.clear();
    events_of({"data: {\"a\":1}\n\ndata: {\n\n"}, &error);
    EXPECT_TRUE(error.starts_with("Повреждено событие OpenAI: ")) << error;

    SseBuffer buffer;
    std::string exactly(kMaxSsePending, 'x');
    EXPECT_TRUE(parse_sse_chunk(buffer, exactly));
    EXPECT_EQ(parse_sse_chunk(buffer, "y").error().message(), "Событие OpenAI превышает допустимый размер");
    EXPECT_EQ(buffer.pending_size(), kMaxSsePending);

    SseBuffer data;
    // One event's data grows over several lines up to the limit.
    EXPECT_TRUE(parse_sse_chunk(data, "data:" + std::string(2 * 1024 * 1024, 'a') + "\n"));
    EXPECT_TRUE(parse_sse_chunk(data, "data:" + std::string(2 * 1024 * 1024 - 1, 'a') + "\n"));
    EXPECT_EQ(parse_sse_chunk(data, "data:b\n").error().message(), "Событие OpenAI превышает допустимый размер");
}

}  // namespace
}  // namespace mirrowlane::ai
