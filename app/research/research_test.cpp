/*
 * Checks the parts of research that can be judged without running it: progress events, tool
 * answers, the reading of options and topic input, the written progress JSON, and the choice of
 * prompt sections. Expected values are whole strings or fixed tables, so a changed word in an
 * error or a moved JSON key fails a test. Progress tests send through a recording channel and
 * compare what arrived, in order. The decision tables call the same functions that run_research
 * uses to choose its placement, guidance and focus, but run_research itself is not called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/research/progress.hpp"
#include "app/research/records.hpp"
#include "app/research/run.hpp"
#include "app/research/tools.hpp"
#include "app/research/topic_study.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::research {
namespace {

// A channel whose messages land in `sent`.
struct Heard {
    // Held by shared pointer because the outlet's callback keeps its own copy: a reporter and the
    // test then look at one vector, however the channel is copied.
    std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
    platform::Channel channel() const {
        auto outlet = std::make_shared<platform::Outlet>();
        // The view is turned into an owned string at once, so the test can compare it after the
        // reporter's buffer has gone. The number argument is ignored; one recorder serves one
        // reporter.
        outlet->channel = [sent = sent](std::uint64_t, std::string_view message) { sent->emplace_back(message); };
        return platform::Channel{7, outlet};
    }
};

// Builds the expected event by hand, in the key order the page receives: event(10, "Reading")
// gives percent 10, the message, then cards 0 and files 0. The message is not escaped, so pass
// only text without quotes or backslashes.
std::string event(unsigned percent, std::string_view message, unsigned cards = 0, unsigned files = 0) {
    return "{\"percent\":" + std::to_string(percent) + ",\"message\":\"" + std::string(message) +
           "\",\"cards\":" + std::to_string(cards) + ",\"files\":" + std::to_string(files) + "}";
}

TEST(ProgressReporter, DropsRepeatsAndSetbacks) {
    Heard heard;
    // With no window given, percents pass through unchanged, so 10 is expected as 10.
    ProgressReporter reporter(heard.channel());
    reporter.report(10, "Reading");
    reporter.report(10, "Reading");  // the same: nothing
    reporter.report(5, "Back");      // lower: nothing
    reporter.report(10, "Still");    // same percent, new message
    reporter.set_counts(0, 0);       // unchanged: nothing
    // New counts alone are enough for an event. It repeats the last accepted percent and message,
    // here 10 and "Still", not the refused "Back".
    reporter.set_counts(2, 3);
    EXPECT_EQ(*heard.sent,
              (std::vector<std::string>{event(10, "Reading"), event(10, "Still"), event(10, "Still", 2, 3)}));
}

TEST(ProgressReporter, MapsOntoItsWindow) {
    struct Case {
        std::uint8_t start, end, percent, shown;
    };
    // The shown percent is start + (end - start) * percent / 100: 95 in the window 0 to 40 gives
    // 38, and 2 in the window 40 to 100 gives 41.2, shown as 41. The last row has its end below
    // its start and stays at the start, 60, instead of running backwards.
    for (auto [start, end, percent, shown] : std::initializer_list<Case>{{0, 40, 50, 20},
                                                                         {0, 40, 95, 38},
                                                                         {0, 40, 100, 40},
                                                                         {40, 100, 50, 70},
                                                                         {40, 100, 100, 100},
                                                                         {40, 100, 2, 41},
                                                                         {0, 100, 37, 37},
                                                                         {60, 20, 50, 60}}) {
        Heard heard;
        ProgressReporter reporter(heard.channel(), start, end);
        reporter.report(percent, "m");
        // Stops the test before front() is called on an empty vector, which would be undefined.
        ASSERT_EQ(heard.sent->size(), 1u);
        EXPECT_EQ(heard.sent->front(), event(shown, "m")) << int(start) << "-" << int(end) << " " << int(percent);
    }
    // A channel that delivers nowhere never fails the run.
    ProgressReporter silent(platform::Channel{});
    // The percent is remembered even though no one hears it, so code that reads last_percent works
    // the same with or without a listener.
    silent.report(50, "m");
    EXPECT_EQ(silent.last_percent(), 50);
}

TEST(ReportProgressTool, MovesTheBarAndAnswersThePercent) {
    Heard heard;
    // Two scales meet here. The tool answers on the model's own scale, 30, while the page sees
    // that percent mapped onto the window 0 to 40, which is 12.
    ProgressReporter reporter(heard.channel(), 0, 40);
    auto first = report_progress(reporter, R"({"percent":30,"message":"  Reading  the code "})");
    ASSERT_TRUE(first) << first.error().joined();
    EXPECT_EQ(json::to_text(*first), R"({"percent":30})");
    // A lower percent is not an error: the tool answers with the 30 already reached, and the
    // single event expected below shows that nothing was sent. That event also shows the message
    // with its outer spaces trimmed and inner runs reduced to one.
    auto lower = report_progress(reporter, R"({"percent":20,"message":"Back"})");
    EXPECT_EQ(json::to_text(*lower), R"({"percent":30})");
    EXPECT_EQ(*heard.sent, std::vector<std::string>{event(12, "Reading the code")});
    // 95 lies just past the upper bound the model may report; the refusal names the range so that
    // the model can correct itself.
    EXPECT_EQ(report_progress(reporter, R"({"percent":95,"message":"m"})").error().joined(),
              "Report a percent from 10 to 94.");
}

TEST(ResearchToolList, CarriesTheIconCatalog) {
    auto tools = research_tools(false, false);
    ASSERT_TRUE(tools) << tools.error().joined();
    // The tool that takes cards is found by its position, index 2, so a tool inserted before it
    // breaks this lookup rather than the catalog.
    const json::Value& icons =
        (*tools)[2]["parameters"]["properties"]["cards"]["items"]["properties"]["layerIcon"]["enum"];
    ASSERT_EQ(icons.size(), 64u);
    EXPECT_EQ(icons.front(), "account");
    EXPECT_EQ(icons.back(), "workflow");
    EXPECT_TRUE(std::is_sorted(icons.begin(), icons.end()));
}

TEST(ResearchOptions, ReadsBothForms) {
    // An empty object must equal a default Options, so a new field needs the same default in the
    // reader and in the struct.
    auto defaults = read_options(json::Value::object());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, Options{});
    // A null question reads as no question, and the unknown key "other" is ignored rather than
    // refused.
    auto full = read_options(json::parse_value(R"({"depth":3,"question":null,"cardId":"c","folderId":"f","wider":true,
        "deepResearch":true,"expandAnswer":false,"language":"en","other":1})")
                                 .value());
    ASSERT_TRUE(full) << full.error().joined();
    EXPECT_EQ(*full, (Options{3, std::nullopt, "c", "f", true, true, false, Language::en}));
    // The array form is positional, depth first and question second. Options may stop early,
    // unlike the topic input below, which has required fields.
    auto array = read_options(json::parse_value(R"([2,"q"])").value());
    ASSERT_TRUE(array);
    EXPECT_EQ(array->depth, 2u);
    EXPECT_EQ(array->question, "q");
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Full error texts are compared. A row that is wrongly accepted yields "<ok>", so the failure
    // shows that no error came at all.
    for (auto [text, error] : std::initializer_list<Case>{
             {R"({"depth":-1})", "invalid value: integer `-1`, expected u64"},
             {R"({"depth":1.5})", "invalid type: floating point `1.5`, expected u64"},
             {R"({"wider":"yes"})", "invalid type: string \"yes\", expected a boolean"},
             {R"({"language":"de"})", "unknown variant `de`, expected `ru` or `en`"},
         }) {
        auto read = read_options(json::parse_value(text).value());
        EXPECT_EQ(read ? std::string("<ok>") : read.error().joined(), error) << text;
    }
    // The repeated key is tested through the reader that takes raw text, which can still see both
    // occurrences. Only the start of the message is pinned.
    auto twice = read_options_text(R"({"depth":1,"depth":2})");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().joined().starts_with("duplicate field `depth`")) << twice.error().joined();
    EXPECT_EQ(read_options_text(R"({"depth":4,"language":"en"})")->depth, 4u);
}

TEST(ResearchProgressForm, KeyOrderAndOptionalKeys) {
    ResearchProgress progress;
    progress.project.project.title = "T";
    progress.indexedFiles = 3;
    progress.model = "m";
    progress.effort = "high";
    const std::string text = research_progress_json(progress);
    // The tail begins with the comma after the project, so it fixes the order of the remaining
    // keys without spelling out the project. A missing focusId is written as null, while a missing
    // expansionError leaves no key.
    const std::string tail =
        R"(,"indexedFiles":3,"indexedCards":0,"depth":0,"model":"m","effort":"high","focusId":null,"pendingBranches":0,"webSearchUnavailable":false})";
    EXPECT_TRUE(text.starts_with("{\"project\":{\"project\":")) << text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
    EXPECT_TRUE(json::parse_value(text).has_value());
    progress.focusId = "c";
    progress.expansionError = "oops";
    EXPECT_TRUE(research_progress_json(progress).ends_with(
        R"("focusId":"c","pendingBranches":0,"webSearchUnavailable":false,"expansionError":"oops"})"));
}

TEST(TopicInputForm, DefaultsArraysAndRefusals) {
    // Only cardId and direction are required. The checks below pin the defaults for the rest, such
    // as depth 1 and Russian.
    auto least = read_topic_input(json::parse_value(R"({"direction":"wider","cardId":"c","other":1})").value());
    ASSERT_TRUE(least) << least.error().joined();
    EXPECT_EQ(least->cardId, "c");
    EXPECT_EQ(least->direction, TopicDirection::wider);
    EXPECT_EQ(least->depth, 1u);
    EXPECT_EQ(least->question, std::nullopt);
    EXPECT_EQ(least->selection, "");
    EXPECT_FALSE(least->deepResearch);
    EXPECT_EQ(least->language, Language::ru);
    // A direction may also come as an object with one key and a null value: {"auto":null} means
    // the same as the string "auto".
    auto single_key = read_topic_input(json::parse_value(R"({"cardId":"c","direction":{"auto":null}})").value());
    ASSERT_TRUE(single_key) << single_key.error().joined();
    EXPECT_EQ(single_key->direction, TopicDirection::automatic);
    // The order is cardId, question, selection, direction, depth. Five of the seven elements
    // suffice because the last two have defaults; three are refused in the table below, since
    // direction would be missing.
    auto array = read_topic_input(json::parse_value(R"(["c",null,"sel","deeper",3])").value());
    ASSERT_TRUE(array) << array.error().joined();
    EXPECT_EQ(array->selection, "sel");
    EXPECT_EQ(array->depth, 3u);
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Null is not treated alike everywhere: the array above takes it for the question, but
    // selection must be a string or be left out.
    for (auto [text, error] : std::initializer_list<Case>{
             {R"({"cardId":"c"})", "missing field `direction`"},
             {R"({"direction":"start"})", "missing field `cardId`"},
             {R"({"cardId":"c","direction":"deep"})",
              "unknown variant `deep`, expected one of `start`, `deeper`, `wider`, `auto`"},
             {R"({"cardId":"c","direction":"wider","selection":null})", "invalid type: null, expected a string"},
             {R"({"cardId":"c","direction":"wider","depth":-2})", "invalid value: integer `-2`, expected u64"},
             {R"(["c",null,"sel"])", "invalid length 3, expected struct TopicInput with 7 elements"},
         }) {
        auto read = read_topic_input(json::parse_value(text).value());
        EXPECT_EQ(read ? std::string("<ok>") : read.error().joined(), error) << text;
    }
    auto twice = read_topic_input_text(R"({"cardId":"a","cardId":"b","direction":"start"})");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().joined().starts_with("duplicate field `cardId`")) << twice.error().joined();
}

TEST(TopicProgressForm, KeyOrderAndOptionalKeys) {
    TopicProgress progress;
    progress.cardId = "topic-1";
    progress.added = 2;
    const std::string text = topic_progress_json(progress);
    EXPECT_TRUE(text.starts_with("{\"project\":{\"project\":")) << text;
    EXPECT_TRUE(text.ends_with(R"(,"cardId":"topic-1","added":2,"webSearchUnavailable":false,"pendingBranches":0})"))
        << text;
    // Here expansionError goes before pendingBranches, whereas the research form puts it last. The
    // two writers are pinned separately for that reason.
    progress.expansionError = "oops";
    EXPECT_TRUE(topic_progress_json(progress).ends_with(
        R"("webSearchUnavailable":false,"expansionError":"oops","pendingBranches":0})"));
}

TEST(ResearchDecisions, WhereCardsArePlacedAndWhatThePageSelects) {
    const Options none;
    Options chosen;
    chosen.cardId = "c";
    Options wider = chosen;
    wider.wider = true;
    Options expand = chosen;
    expand.expandAnswer = true;
    struct Case {
        std::string_view name;
        Options options;
        bool single_card, empty_map;
        std::string_view placement;
        bool focus;
    };
    // Rows cover each placement name and fix which flag wins. An expanded answer keeps its
    // placement even with single_card and empty_map set, a pair run_research never passes with it,
    // because it refuses to expand on an empty map and never treats expansion as one card.
    for (const auto& [name, options, single_card, empty_map, placement, focus] : std::initializer_list<Case>{
             {"expand an answer", expand, false, false, "research_placement_expand_answer", false},
             {"expand an answer as one card", expand, true, true, "research_placement_expand_answer", false},
             {"one answer on an empty map", none, true, true, "research_single_start", false},
             {"one answer that follows up", none, true, false, "research_single_followup", true},
             {"one answer on a chosen card", chosen, true, false, "research_single_followup", true},
             {"a new map", none, false, true, "research_placement_start", false},
             {"a new map from a chosen card", chosen, false, true, "research_placement_start", true},
             {"extend every leaf", none, false, false, "research_placement_extend", false},
             {"wider", wider, false, false, "research_placement_wider", true},
             {"deeper", chosen, false, false, "research_placement_deeper", true},
         }) {
        EXPECT_EQ(placement_section(options, single_card, empty_map), placement) << name;
        EXPECT_EQ(focuses_new_child(options, single_card, empty_map), focus) << name;
    }
}

TEST(ResearchDecisions, GuidanceOnlyForDeepResearch) {
    struct Case {
        bool deep, folder, web;
        std::string_view section;
    };
    // Without deep research the section name is empty whatever else is set. With a folder the web
    // flag changes nothing; it only decides between the two topic sections.
    for (const auto& [deep, folder, web, section] : std::initializer_list<Case>{
             {false, false, false, ""},
             {false, true, true, ""},
             {true, true, false, "research_repository_deep"},
             {true, true, true, "research_repository_deep"},
             {true, false, true, "web_citations"},
             {true, false, false, "research_topic_deep"},
         }) {
        EXPECT_EQ(guidance_section(deep, folder, web), section) << deep << folder << web;
    }
}

}  // namespace
}  // namespace mirrowlane::research
