/*
 * Pins the shipped catalog, the rules that pick an effort, the reading of providers' model entries
 * and the JSON forms. The lookups and several capability cases use the real catalog and not a
 * fixture, so a change to its rows can fail tests that look unrelated. Expected profiles list
 * their levels in the enum's order, as the comparison of two profiles depends on order.
 */
#include "core/ai/reasoning/reasoning.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace mirrowlane::ai {
namespace {

using E = ReasoningEffort;
using json::Value;

TEST(ReasoningCatalog, ShippedRows) {
    const auto& rows = reasoning_catalog();
    // An assertion, since the lines below index up to row 23.
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows[0].provider, "openai");
    EXPECT_EQ(rows[2].models.size(), 9u);
    EXPECT_TRUE(rows[2].profile.levels.empty());
    EXPECT_FALSE(rows[2].profile.default_effort);
    EXPECT_EQ(rows[23].provider, "kimi");
    EXPECT_EQ(rows[23].profile, (ReasoningProfile{{E::low, E::high, E::max}, E::max}));
    // That provider's levels are read from its own model entries, so a lookup in the catalog must
    // find nothing for it.
    for (const auto& row : rows) EXPECT_NE(row.provider, "openrouter");
}

TEST(ReasoningCatalog, Lookup) {
    struct Case {
        std::string_view provider, model;
        ReasoningProfile profile;
    };
    // An empty profile, equal to what an unknown model gets, so these cases alone cannot tell a
    // model listed without levels from one that is not listed.
    ReasoningProfile row3{};
    ReasoningProfile row4{{E::medium, E::high, E::xhigh}, E::high};
    ReasoningProfile row5{{E::none, E::low, E::medium, E::high, E::xhigh}, E::medium};
    ReasoningProfile row6{{E::low, E::medium, E::high, E::xhigh}, E::medium};
    ReasoningProfile row7{{E::none, E::low, E::medium, E::high, E::xhigh}, E::none};
    ReasoningProfile row8{{E::low, E::medium, E::high}, E::medium};
    // The near misses matter most: "gpt-5.10" must not be taken for "gpt-5" or "gpt-5.1", because
    // no dash follows the shorter name, and "GPT-5" fails because case counts. The dated
    // "o1-2024-12-17" must match through its dash, and "chatgpt" must reach the openai rows.
    for (const auto& c : std::initializer_list<Case>{
             {"openai", "gpt-5-chat-latest", row3},
             {"openai", "o1-mini", row3},
             {"openai", "o1-2024-12-17", row8},
             {"openai", "gpt-5.1-codex-max", row6},
             {"openai", "gpt-5.1-codex-mini", row8},
             {"openai", "gpt-5.4-pro-2026", row4},
             {"openai", "gpt-5.4-mini", row7},
             {"openai", "gpt-5.10", {}},
             {"openai", "GPT-5", {}},
             {"chatgpt", "gpt-5.5", row5},
             {"claude", "gpt-5.5", {}},
             {"openrouter", "openai/gpt-5", {}},
         })
        EXPECT_EQ(reasoning_profile_for(c.provider, c.model), c.profile) << c.provider << " " << c.model;
}

TEST(ResolveEffort, FallsBackInOrder) {
    ReasoningProfile gpt5 = reasoning_profile_for("openai", "gpt-5");
    // A known effort that this model does not list.
    EXPECT_EQ(resolve_effort(gpt5, "xhigh"), E::medium);
    EXPECT_EQ(resolve_effort(gpt5, "minimal"), E::minimal);
    // The capital letter makes the text unknown, so it is handled like an unlisted effort and not
    // read as minimal.
    EXPECT_EQ(resolve_effort(gpt5, "Minimal"), E::medium);
    // No default and no medium among the levels, so the first level is all that is left.
    EXPECT_EQ(resolve_effort({{E::low, E::high}, std::nullopt}, "medium"), E::low);
    // The default of high is not among the levels and is passed over in favour of medium.
    EXPECT_EQ(resolve_effort({{E::low, E::medium}, E::high}, "max"), E::medium);
    EXPECT_EQ(resolve_effort({}, "high"), std::nullopt);
    EXPECT_EQ(resolve_effort(reasoning_profile_for("openai", "gpt-5-chat-latest"), "high"), std::nullopt);
}

TEST(ParseEffort, ExactTextsOnly) {
    EXPECT_EQ(parse_effort("persistent"), E::persistent);
    // The empty text is among them: no effort has an empty name.
    for (std::string_view bad : {"", "High", " high", "high "}) EXPECT_EQ(parse_effort(bad), std::nullopt) << bad;
}

TEST(ReasoningCapabilities, FromModelEntries) {
    struct Case {
        std::string_view provider, model;
        const char* entry;
        ReasoningProfile profile;
    };
    // Each entry takes one way through the parser. Null "supported_efforts" opens the general
    // levels while a missing key gives none, and "mandatory" removes none from them. The list
    // "high","none" comes back in the enum's order. For claude, an "effort" that is missing, is no
    // object or names no level falls back to the catalog, which has nothing for "claude-bench-7".
    for (const auto& c : std::initializer_list<Case>{
             {"chatgpt",
              "gpt-x",
              R"({"supported_reasoning_levels":[{"effort":"high"},"low","loud"],"default_reasoning_level":"low"})",
              {{E::low, E::high}, E::low}},
             {"openrouter",
              "a/b",
              R"({"reasoning":{"supported_efforts":null,"mandatory":true}})",
              {{E::minimal, E::low, E::medium, E::high, E::xhigh, E::max}, std::nullopt}},
             {"openrouter", "a/b", R"({"reasoning":{"mandatory":true}})", {}},
             {"openrouter",
              "a/b",
              R"({"reasoning":{"supported_efforts":["high","none"],"default_effort":"high"}})",
              {{E::none, E::high}, E::high}},
             {"claude", "claude-opus-4-5", R"({"capabilities":{"effort":{"supported":false}}})", {}},
             {"claude",
              "claude-opus-4-5",
              R"({"capabilities":{"effort":{"low":{"supported":true},"medium":{"supported":true},"high":{"supported":false}}}})",
              {{E::low, E::medium}, E::high}},
             {"claude", "claude-opus-4-5", R"({"capabilities":{}})", {{E::low, E::medium, E::high}, E::high}},
             {"claude",
              "claude-opus-4-5",
              R"({"capabilities":{"effort":"high"}})",
              {{E::low, E::medium, E::high}, E::high}},
             {"claude",
              "claude-opus-4-5",
              R"({"capabilities":{"effort":{"supported":true}}})",
              {{E::low, E::medium, E::high}, E::high}},
             {"claude", "claude-bench-7", R"({"capabilities":{}})", {}},
             {"grok", "grok-4.5", R"({})", {{E::low, E::medium, E::high}, E::high}},
         })
        EXPECT_EQ(parse_reasoning_capabilities(c.provider, c.model, json::Value::parse(c.entry)), c.profile) << c.entry;
    // Parser and resolver together: the entry allows low and medium, the catalog's default is
    // high, and the request is max. Neither high nor max is listed, so medium is sent.
    auto claude = parse_reasoning_capabilities(
        "claude", "claude-opus-4-5",
        Value::parse(R"({"capabilities":{"effort":{"low":{"supported":true},"medium":{"supported":true}}}})"));
    EXPECT_EQ(resolve_effort(claude, "max"), E::medium);
}

// The model list's text is written directly; a json::Writer gives the same bytes.
TEST(ReasoningJson, ModelListTextIsTheWritersCompactForm) {
    // Builds the expected text through json::Writer, which places commas and escapes by itself.
    // Its keys must follow the order in api_models_text, as the comparison is byte for byte.
    auto written = [](const std::vector<ApiModel>& models) {
        std::string out;
        json::Writer w(out);
        w.begin_array();
        for (const ApiModel& m : models) {
            w.begin_object();
            w.key("slug");
            w.string(m.slug);
            w.key("displayName");
            w.string(m.display_name);
            w.key("reasoning");
            w.begin_object();
            w.key("levels");
            w.begin_array();
            for (E e : m.reasoning.levels) w.string(effort_text(e));
            w.end_array();
            w.key("defaultEffort");
            if (m.reasoning.default_effort) w.string(effort_text(*m.reasoning.default_effort));
            else w.null();
            w.end_object();
            w.end_object();
        }
        w.end_array();
        return out;
    };
    // The lists cover what hand-written JSON gets wrong: no models at all, commas between several,
    // quotes, backslashes, tabs, a control character and non-ASCII text in the names, empty names,
    // and a default without levels or levels without a default.
    const std::vector<std::vector<ApiModel>> lists = {
        {},
        {ApiModel{"m", "M", {}}},
        {ApiModel{"a\"b", "tab\there \\ \x01 ключ", {{E::low, E::medium, E::high}, E::medium}},
         ApiModel{"", "", {{E::none}, std::nullopt}}, ApiModel{"z", "Z", {{}, E::high}}},
    };
    for (const auto& models : lists) EXPECT_EQ(api_models_text(models), written(models));
}

TEST(ReasoningJson, Forms) {
    EXPECT_EQ(api_models_text({ApiModel{"m", "M", {}}}),
              R"([{"slug":"m","displayName":"M","reasoning":{"levels":[],"defaultEffort":null}}])");
    // An unknown key is ignored, and a missing "reasoning" leaves an empty profile.
    auto chatgpt = read_api_model(Value::parse(R"({"slug":"gpt-5","display_name":"GPT-5","extra":1})"));
    ASSERT_TRUE(chatgpt);
    EXPECT_EQ(*chatgpt, (ApiModel{"gpt-5", "GPT-5", {}}));
    // The array form fills the fields by position, the display name second.
    auto positional = read_api_model(Value::parse(R"(["a","A",{"levels":["low"],"defaultEffort":null}])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->reasoning.levels, std::vector<E>{E::low});
    // The two messages come from different steps: the record reader itself misses the slug, while
    // the name is checked only after reading, since either spelling will do.
    EXPECT_EQ(read_api_model(Value::parse(R"({"slug":"a"})")).error().message(), "missing field `display_name`");
    EXPECT_EQ(read_api_model(Value::parse(R"({"displayName":"a"})")).error().message(), "missing field `slug`");
    EXPECT_EQ(read_reasoning_profile(Value::parse(R"({"defaultEffort":"low"})")).error().message(),
              "missing field `levels`");
    // Leaving the default out must read the same as giving null.
    auto same = read_reasoning_profile(Value::parse(R"({"levels":[]})"));
    EXPECT_EQ(*same, *read_reasoning_profile(Value::parse(R"({"levels":[],"defaultEffort":null})")));
    // An effort may also be written as an object whose only key is its name, with null as the
    // value.
    EXPECT_EQ(read_effort(Value::parse(R"({"high":null})")).value(), E::high);
    EXPECT_EQ(read_effort(Value::parse(R"("loud")")).error().message(),
              "unknown variant `loud`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, "
              "`ultra`, `persistent`");
    // A repeated key is an error; neither the first nor the last value wins.
    auto dup = read_api_model_text(R"({"slug":"a","slug":"b","displayName":"x"})");
    EXPECT_FALSE(dup);
}

}  // namespace
}  // namespace mirrowlane::ai
