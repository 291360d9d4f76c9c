/*
 * Exercises the tools a model calls while it studies a repository: reading excerpts under byte
 * budgets, searching, reporting progress, parsing arguments and ordering tool outputs. The source
 * tests build an in-memory RepositorySources and wrap it in a ResearchWorkspace, whose
 * bytesReturned and readRanges carry over from one read_sources call to the next. Several tests
 * depend on that carry-over, while the refusal table copies the workspace to avoid it. Argument
 * tests go through two stages, first the parser and then, for progress, a separate check of the
 * parsed values.
 */
#include "core/research/reading_tools.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace mirrowlane::research {
namespace {

using json::Value;

std::shared_ptr<RepositorySources> sources_of(
    std::initializer_list<std::pair<std::string, std::vector<std::string>>> files) {
    auto sources = std::make_shared<RepositorySources>();
    for (const auto& [path, lines] : files) {
        sources->order.push_back(path);
        sources->files[path] = file_lines_of("digest", lines);
    }
    return sources;
}

std::vector<std::string> numbered(int n, std::size_t width = 1) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) lines.push_back(std::string(width - 1, 'x') + std::to_string(i % 10));
    return lines;
}

// Success becomes "<ok>", so one table column can hold both accepted and refused cases.
std::string failure(const Result<Value>& r) { return r ? "<ok>" : r.error().joined(); }

TEST(ReadSources, Refusals) {
    ResearchWorkspace ws{{}, sources_of({{"a.rs", numbered(130)}, {"b.rs", numbered(5)}}), {}, 0};
    struct Case {
        std::vector<SourceRange> ranges;
        std::string error;
    };
    std::vector<SourceRange> nine(9, SourceRange{"nowhere", 1, 1});
    // The nine ranges name a path that does not exist and still get the count error, so the count
    // is tested before the paths. Ranges include both ends: 1 to 120 is 120 lines and passes, 1 to
    // 121 fails although a.rs has 130 lines, and 1 to 6 fails because b.rs ends at 5.
    for (const auto& [ranges, error] : std::vector<Case>{
             {{}, "Request 1 to 8 excerpts."},
             {nine, "Request 1 to 8 excerpts."},
             {{{"A.rs", 1, 1}}, "Use an exact path from the available file list."},
             {{{"a.rs", 1, 120}}, "<ok>"},
             {{{"a.rs", 1, 121}}, "Invalid range for a.rs. Request at most 120 existing lines."},
             {{{"a.rs", 0, 3}}, "Invalid range for a.rs. Request at most 120 existing lines."},
             {{{"a.rs", 4, 3}}, "Invalid range for a.rs. Request at most 120 existing lines."},
             {{{"b.rs", 1, 5}}, "<ok>"},
             {{{"b.rs", 1, 6}}, "Invalid range for b.rs. Request at most 120 existing lines."},
             {{{"b.rs", 1, 2}, {"b.rs", 1, 9}}, "Invalid range for b.rs. Request at most 120 existing lines."},
         }) {
        // A copy for each case keeps the bytes and ranges of an accepted read out of the cases
        // after it.
        ResearchWorkspace fresh = ws;
        EXPECT_EQ(failure(read_sources(fresh, ranges)), error);
        // A refusal leaves no trace, even in the last case, where the first of the two ranges is
        // valid by itself.
        if (error != "<ok>") {
            EXPECT_EQ(fresh.bytesReturned, 0u);
            EXPECT_TRUE(fresh.readRanges.empty());
        }
    }
    // Null sources act like an empty file list: the path is refused, not dereferenced.
    ResearchWorkspace none{{}, nullptr, {}, 0};
    EXPECT_EQ(failure(read_sources(none, {{"a.rs", 1, 1}})), "Use an exact path from the available file list.");
}

TEST(ReadSources, ReturnsExcerptsAndRecordsThem) {
    std::vector<std::string> lines = numbered(20);
    // Longer than the 600 bytes a returned line may have, so the excerpt shows the cut.
    lines[2] = std::string(700, 'q');
    ResearchWorkspace ws{{}, sources_of({{"a.rs", lines}}), {}, 0};
    auto result = read_sources(ws, {{"a.rs", 1, 10}, {"a.rs", 12, 20}});
    ASSERT_TRUE(result) << result.error().joined();
    const Value& files = (*result)["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["lines"].size(), 10u);
    EXPECT_EQ(files[0]["lines"][2].get<std::string>(), std::string(600, 'q'));
    EXPECT_FALSE(files[0].contains("nextLine"));
    EXPECT_EQ(files[1]["requestedEndLine"], 20);
    EXPECT_EQ((*result)["contextLimitReached"], false);
    // Measured on the compact text, whatever the order of its keys.
    EXPECT_EQ(ws.bytesReturned, json::to_text(*result).size());
    EXPECT_EQ(ws.readRanges.at("a.rs"), (std::vector<LineSpan>{{1, 10}, {12, 20}}));
    ASSERT_TRUE(read_sources(ws, {{"a.rs", 11, 11}}));
    EXPECT_EQ(ws.readRanges.at("a.rs"), (std::vector<LineSpan>{{1, 20}}));
}

TEST(ReadSources, CallBudgetShortensAndPassesOn) {
    // 120 lines of 500 bytes: far more than one call's 32 KiB.
    ResearchWorkspace ws{{}, sources_of({{"big.rs", numbered(120, 500)}, {"small.rs", numbered(3)}}), {}, 0};
    auto result = read_sources(ws, {{"small.rs", 1, 3}, {"big.rs", 1, 120}});
    ASSERT_TRUE(result);
    const Value& big = (*result)["files"][1];
    const std::uint64_t returned = big["lines"].size();
    // An even half of 32 KiB holds about 32 lines of 500 bytes (16384 / 500), so more than 40
    // needs bytes the first excerpt left over.
    EXPECT_GT(returned, 40u);  // the small excerpt's unused share passed on
    EXPECT_LT(returned, 120u);
    // nextLine is the 1-based number of the first line held back: the start, 1, plus the lines
    // returned.
    EXPECT_EQ(big["nextLine"], 1 + returned);
    EXPECT_FALSE((*result)["files"][0].contains("nextLine"));
    EXPECT_LE(ws.bytesReturned, kCallByteBudget);
    // The rest, from nextLine.
    auto rest = read_sources(ws, {{"big.rs", 1 + returned, 120}});
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)["files"][0]["lines"][0].get<std::string>(), numbered(120, 500)[returned]);
}

TEST(ReadSources, RunBudgetRunsOut) {
    ResearchWorkspace ws{{}, sources_of({{"big.rs", numbered(120, 2000)}}), {}, 0};
    int calls = 0;
    // Each call asks for more than it can get: even cut to 600 bytes, 120 lines make 72000. The
    // limit of 40 stops the test if the run budget never ends.
    for (;; ++calls) {
        ASSERT_LT(calls, 40);
        auto result = read_sources(ws, {{"big.rs", 1, 120}});
        ASSERT_TRUE(result);
        ASSERT_LE(ws.bytesReturned, kRunByteBudget);
        // A spent run budget is a successful answer with no files, not an error. The break skips
        // the increment, so `calls` counts only the reads that returned something.
        if ((*result)["files"].empty()) {
            EXPECT_EQ(*result, (Value{{"contextLimitReached", true}, {"files", Value::array()}}));
            break;
        }
    }
    EXPECT_GE(calls, 8);  // 256 KiB in calls of at most 32 KiB
    const std::uint64_t spent = ws.bytesReturned;
    const ReadRanges ranges = ws.readRanges;
    // Even a single line is no longer served, and the empty answer itself is not charged to the
    // run or recorded as read.
    auto after = read_sources(ws, {{"big.rs", 1, 1}});
    ASSERT_TRUE(after);
    EXPECT_TRUE((*after)["files"].empty());
    EXPECT_EQ(ws.bytesReturned, spent);
    EXPECT_EQ(ws.readRanges, ranges);
}

TEST(RecordReadRange, JoinsOverlappingAndTouchingRanges) {
    struct Case {
        std::vector<LineSpan> before;
        LineSpan added;
        std::vector<LineSpan> after;
    };
    for (const auto& [before, added, after] : std::vector<Case>{
             {{}, {3, 4}, {{3, 4}}},
             {{{1, 10}}, {11, 20}, {{1, 20}}},
             {{{1, 10}}, {12, 20}, {{1, 10}, {12, 20}}},
             {{{12, 20}}, {1, 10}, {{1, 10}, {12, 20}}},
             {{{1, 2}, {5, 6}, {9, 10}}, {3, 8}, {{1, 10}}},
             {{{1, 2}, {9, 10}}, {5, 5}, {{1, 2}, {5, 5}, {9, 10}}},
             {{{5, 8}}, {6, 7}, {{5, 8}}},
         }) {
        std::vector<LineSpan> ranges = before;
        record_read_range(ranges, added.first, added.last);
        EXPECT_EQ(ranges, after);
    }
}

TEST(SearchSources, LiteralMatchesWithCaps) {
    std::vector<std::string> five(5, "call foo()");
    auto sources = sources_of({{"a.rs", five}, {"src/b.rs", {"x", "FOO", "foo"}}, {"src/c.rs", {"foo"}}});
    ResearchWorkspace ws{{}, sources, {}, 0};
    // The query is trimmed and case matters, so "FOO" is passed over. a.rs has five matching lines
    // but gives only three, and that cap for a single file does not set limitReached.
    auto result = search_sources(ws, "  foo ", std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(
        json::to_text(*result),
        R"({"limitReached":false,"matches":[{"line":1,"path":"a.rs"},{"line":2,"path":"a.rs"},{"line":3,"path":"a.rs"},{"line":3,"path":"src/b.rs"},{"line":1,"path":"src/c.rs"}]})");
    auto prefixed = search_sources(ws, "foo", std::string("src/"));
    EXPECT_EQ((*prefixed)["matches"].size(), 2u);
    EXPECT_EQ(failure(search_sources(ws, "   ", std::nullopt)),
              "Search for one symbol or a phrase of up to 160 characters.");
    EXPECT_EQ(failure(search_sources(ws, std::string(161, 'a'), std::nullopt)),
              "Search for one symbol or a phrase of up to 160 characters.");

    std::vector<std::pair<std::string, std::vector<std::string>>> many;
    auto lots = std::make_shared<RepositorySources>();
    // Eight files with three hits each make exactly 24 matches, so the total cap is reached
    // without the cap for a file dropping anything.
    for (int i = 0; i < 8; ++i) {
        const std::string path = "f" + std::to_string(i);
        lots->order.push_back(path);
        lots->files[path] = file_lines_of("d", {"hit", "hit", "hit"});
    }
    ResearchWorkspace full{{}, lots, {}, 0};
    auto capped = search_sources(full, "hit", std::nullopt);
    EXPECT_EQ((*capped)["matches"].size(), 24u);
    EXPECT_EQ((*capped)["limitReached"], true);  // the 24th ends it, even with nothing after
}

TEST(ReportProgress, ArgumentsAndChecks) {
    auto read = read_report_progress(R"({"percent":30,"message":"  Reading   the\tcode  "})");
    ASSERT_TRUE(read);
    auto checked = checked_progress(*read);
    ASSERT_TRUE(checked);
    // Outer white space is trimmed and each inner run, tabs included, becomes one space.
    EXPECT_EQ(checked->message, "Reading the code");
    struct Case {
        std::string_view text;
        std::string error;
    };
    for (const auto& [text, error] : std::initializer_list<Case>{
             {R"({"percent":9,"message":"m"})", "Report a percent from 10 to 94."},
             {R"({"percent":95,"message":"m"})", "Report a percent from 10 to 94."},
             {R"({"percent":10,"message":"   "})", "Report a brief status (up to 140 characters)."},
             {R"({"percent":94,"message":"m"})", "<ok>"},
         }) {
        // These texts all parse, which the dereference relies on: 9 and 95 fit the parser's u8 and
        // are refused only by checked_progress. A percent of 256 fails earlier, in the parser.
        auto r = checked_progress(*read_report_progress(text));
        EXPECT_EQ(r ? std::string("<ok>") : r.error().joined(), error) << text;
    }
    EXPECT_FALSE(checked_progress({50, std::string(141, 'x')}));
    EXPECT_TRUE(checked_progress({50, std::string(140, 'x')}));
    // Column 14 is the last digit of 256; for the unknown field below, column 31 is the closing
    // quote of its key.
    EXPECT_EQ(read_report_progress(R"({"percent":256,"message":"m"})").error().joined(),
              "invalid value: integer `256`, expected u8 at line 1 column 14");
    EXPECT_EQ(read_report_progress(R"({"percent":20,"message":"m","x":1})").error().joined(),
              "unknown field `x`, expected `percent` or `message` at line 1 column 31");
}

TEST(ToolArguments, FormsOfTheOtherTools) {
    auto ranges = read_read_sources(R"({"files":[{"path":"a","startLine":1,"endLine":2}]})");
    ASSERT_TRUE(ranges);
    EXPECT_EQ(*ranges, (std::vector<SourceRange>{{"a", 1, 2}}));
    EXPECT_FALSE(read_read_sources(R"({"files":[{"path":"a","startLine":1}]})"));
    EXPECT_FALSE(read_read_sources(R"({"files":[{"path":"a","startLine":1,"endLine":2,"x":0}]})"));
    auto search = read_search_sources(R"({"query":"q"})");
    ASSERT_TRUE(search);
    EXPECT_FALSE(search->pathPrefix);
    EXPECT_EQ(read_search_sources(R"({"query":"q","pathPrefix":"src/"})")->pathPrefix, "src/");
    // Unlike the file ranges above, these arguments may carry unknown keys, and the repeated "b"
    // folds away because the result is a set.
    auto leaves = read_finished_branches(R"({"completedLeaves":["b","a","b"],"extra":true})");
    ASSERT_TRUE(leaves);
    EXPECT_EQ(*leaves, (IdSet{"a", "b"}));
}

TEST(ToolOutputs, FollowTheOrderOfTheCalls) {
    // The item without a call_id has no output to place. The calls run b, then a, while the
    // outputs arrive with a first, so they must be reordered.
    const std::vector<Value> items = {Value{{"type", "reasoning"}}, Value{{"call_id", "b"}}, Value{{"call_id", "a"}}};
    std::vector<Value> outputs = {Value{{"call_id", "a"}, {"n", 1}}, Value{{"call_id", "zz"}}, Value{{"call_id", "b"}},
                                  Value{{"call_id", "a"}, {"n", 2}}};
    order_tool_outputs(items, outputs);
    // An id no item has comes first; the rest follow their calls, equal ones in their own order.
    EXPECT_EQ(json::to_text(Value(outputs)),
              R"([{"call_id":"zz"},{"call_id":"b"},{"call_id":"a","n":1},{"call_id":"a","n":2}])");
}

}  // namespace
}  // namespace mirrowlane::research
