#include "core/sources/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirrowlane::sources {
namespace {

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(text)) out.emplace_back(line);
    return out;
}

// "line 1" to "line N", one a line.
std::string numbered(std::size_t count) {
    std::string text;
    for (std::size_t i = 1; i <= count; ++i) text.append("line ").append(std::to_string(i)).append("\n");
    return text;
}

TEST(SplitLines, SplitsAtLineFeedsAndDropsTheEnds) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"empty text", "", {}},
        {"one line without a feed", "a", {"a"}},
        {"final feed opens no line", "a\nb\n", {"a", "b"}},
        {"a lone feed is one empty line", "\n", {""}},
        {"blank lines kept", "a\n\n\nb", {"a", "", "", "b"}},
        {"blank last line kept", "a\n\n", {"a", ""}},
        {"carriage return before the feed dropped", "a\r\nb\r\n", {"a", "b"}},
        {"carriage return ending the last line dropped", "a\r\nb\r", {"a", "b"}},
        {"only one carriage return dropped", "a\r\r\n", {"a\r"}},
        {"carriage return inside kept", "a\rb\n", {"a\rb"}},
        {"UTF-8 kept whole", "Карта\n🗺", {"Карта", "🗺"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.text), c.lines) << c.name;
}

TEST(ExcerptText, JoinsTheRangeOrTheFirstEightyLines) {
    const std::string file = numbered(100);
    const std::vector<std::string_view> lines = split_lines(file);
    struct Case {
        std::string_view name;
        std::optional<LineRange> range;
        std::string first;
        std::string last;
        std::size_t count;
    };
    const Case cases[] = {
        {"one line", LineRange{5, 5}, "line 5", "line 5", 1},
        {"inclusive range", LineRange{3, 7}, "line 3", "line 7", 5},
        {"to the last line", LineRange{90, 100}, "line 90", "line 100", 11},
        {"end past the file stops there", LineRange{98, 500}, "line 98", "line 100", 3},
        {"no range", std::nullopt, "line 1", "line 80", 80},
    };
    for (const Case& c : cases) {
        const std::string text = excerpt_text(lines, c.range);
        const std::vector<std::string> got = split(text);
        ASSERT_EQ(got.size(), c.count) << c.name;
        EXPECT_EQ(got.front(), c.first) << c.name;
        EXPECT_EQ(got.back(), c.last) << c.name;
        EXPECT_FALSE(text.ends_with('\n')) << c.name;
    }
    EXPECT_EQ(excerpt_text(split_lines("line 1\nline 2\nline 3\n"), std::nullopt), "line 1\nline 2\nline 3");
    EXPECT_EQ(excerpt_text({}, std::nullopt), "");
}

TEST(FragmentSha256, IsTheDigestOfTheJoinedText) {
    const std::vector<std::string_view> lines = split_lines("alpha\r\nbeta\n\ngamma\n");
    struct Case {
        LineRange range;
        std::string_view digest;  // of the joined text, spelled out below each
    };
    const Case cases[] = {
        // "alpha\nbeta\n\ngamma"
        {{1, 4}, "61b689c8a9de4049f9b38e4f2cefca48c4a4482c3d287667f8a522bfc42ff913"},
        {{1, 9}, "61b689c8a9de4049f9b38e4f2cefca48c4a4482c3d287667f8a522bfc42ff913"},
        // "beta"
        {{2, 2}, "f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753"},
        // "", the blank third line
        {{3, 3}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fragment_sha256(lines, c.range), c.digest) << c.range.start << "-" << c.range.end;
        EXPECT_EQ(sha256_hex(excerpt_text(lines, c.range)), c.digest) << c.range.start << "-" << c.range.end;
    }
}

TEST(LineIndex, HoldsTheDigestOfEveryLine) {
    const std::vector<std::string_view> lines = split_lines("one\r\ntwo\n\n");
    LineIndex index;
    EXPECT_FALSE(index.built());
    const std::vector<Sha256Digest>& digests = index.digests(lines);
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_EQ(to_hex(digests[0]), sha256_hex(std::string_view("one")));
    EXPECT_EQ(to_hex(digests[1]), sha256_hex(std::string_view("two")));
    EXPECT_EQ(to_hex(digests[2]), sha256_hex(std::string_view("")));
}

}  // namespace
}  // namespace mirrowlane::sources
