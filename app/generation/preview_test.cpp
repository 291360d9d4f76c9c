#include "app/generation/preview.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::app {
namespace {

using namespace std::chrono_literals;

// A sink whose clock the test moves, and the previews it sent.
struct Recorded {
    std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
    std::chrono::steady_clock::time_point now{};
    PreviewSink sink;

    Recorded() : sink(platform::Channel{7, outlet(sent)}, "body", [this] { return now; }) {}

    static std::shared_ptr<const platform::Outlet> outlet(std::shared_ptr<std::vector<std::string>> sent) {
        auto o = std::make_shared<platform::Outlet>();
        o->channel = [sent](std::uint64_t, std::string_view message) { sent->emplace_back(message); };
        return o;
    }
};

TEST(PreviewSink, SendsAtOnceThenAtMostEvery32Milliseconds) {
    Recorded r;
    r.sink.push(R"({"body": "   )");
    EXPECT_TRUE(r.sent->empty());  // only white space so far
    r.sink.push("He");
    ASSERT_EQ(r.sent->size(), 1u);  // the first preview goes at once
    EXPECT_EQ(r.sent->back(), R"({"title":null,"body":"   He"})");

    r.now += 10ms;
    r.sink.push("llo");
    EXPECT_EQ(r.sent->size(), 1u);
    r.now += 25ms;
    r.sink.push("\", \"title\": \"Gre");
    ASSERT_EQ(r.sent->size(), 2u);
    EXPECT_EQ(r.sent->back(), R"({"title":"Gre","body":"   Hello"})");

    r.now += 40ms;
    r.sink.push("\"");  // the title closes: nothing visible changed
    EXPECT_EQ(r.sent->size(), 2u);

    r.sink.reset();
    r.sink.push(R"({"body": "next")");
    ASSERT_EQ(r.sent->size(), 3u);  // a reset sends the next answer at once
    EXPECT_EQ(r.sent->back(), R"({"title":null,"body":"next"})");
}

TEST(PreviewSink, DropsPiecesBeyondTheBudget) {
    Recorded r;
    std::string head = R"({"body": ")";
    r.sink.push(head + std::string(262'100 - head.size(), 'a'));
    ASSERT_EQ(r.sent->size(), 1u);
    r.now += 1s;
    r.sink.push(std::string(100, 'b'));  // 262,200 would not fit: dropped whole
    EXPECT_EQ(r.sent->size(), 1u);
    r.sink.push(std::string(40, 'c'));
    ASSERT_EQ(r.sent->size(), 2u);
    EXPECT_TRUE(r.sent->back().ends_with(std::string(40, 'c') + "\"}"));
}

TEST(ProgressEvent, KeysInOrder) {
    EXPECT_EQ(progress_event_json({.percent = 255, .message = "Читаем", .cards = 3, .files = 12}),
              R"({"percent":255,"message":"Читаем","cards":3,"files":12})");
}

}  // namespace
}  // namespace mirrowlane::app
