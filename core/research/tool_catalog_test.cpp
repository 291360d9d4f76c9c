/*
 * Checks the tool list by its names and by its exact serialized text, then the filtered and
 * grouped forms made from it. Expected descriptions are written out in full, so an edit to the
 * matching prompt section also needs an edit here. Several checks pick a tool by position, which
 * ties them to the list order.
 */
#include "core/research/tool_catalog.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace mirrowlane::research {
namespace {

using json::Value;

// Keeps the list order, so comparing the result checks order as well as membership.
std::vector<std::string> names(const std::vector<Value>& tools) {
    std::vector<std::string> out;
    out.reserve(tools.size());
    for (const Value& tool : tools) out.push_back(tool["name"].get<std::string>());
    return out;
}

// Already in byte order, like the names passed in real use. The enum is compared as an array, so
// the order counts.
const std::vector<std::string> kIcons = {"account", "book", "workflow"};

// Covers both values of `search_tools` and then both filters. Each filter gets a list that holds
// tools it must remove.
TEST(ResearchTools, ListsByMode) {
    auto plain = research_tools(false, false, kIcons);
    ASSERT_TRUE(plain);
    EXPECT_EQ(names(*plain),
              (std::vector<std::string>{"report_progress", "read_sources", "save_cards", "finish_research"}));
    auto deep = research_tools(true, false, kIcons);
    EXPECT_EQ(names(*deep).back(), "search_sources");
    // The argument is a copy, so `plain` keeps its four tools.
    EXPECT_EQ(names(drop_read_sources(*plain)),
              (std::vector<std::string>{"report_progress", "save_cards", "finish_research"}));
    EXPECT_EQ(names(final_phase_tools(*deep)), (std::vector<std::string>{"save_cards", "finish_research"}));
}

// The text has object keys in alphabetical order whatever the order of insertion, while arrays
// keep theirs: "message" comes before "percent" under properties, but "required" stays percent,
// message.
TEST(ResearchTools, ExactDefinitions) {
    auto tools = research_tools(true, false, kIcons);
    ASSERT_TRUE(tools);
    EXPECT_EQ(
        json::to_text((*tools)[0]),
        R"({"description":"Update the user's progress bar. Report before reading, after exploring, and before saving. Use the requested language for the short status and a percent from 10 to 94.","name":"report_progress","parameters":{"additionalProperties":false,"properties":{"message":{"type":"string"},"percent":{"type":"integer"}},"required":["percent","message"],"type":"object"},"strict":true,"type":"function"})");
    // Index 4 exists only because search tools were requested. pathPrefix appears both as nullable
    // and in "required", which is how an optional argument is expressed.
    EXPECT_EQ(
        json::to_text((*tools)[4]["parameters"]),
        R"({"additionalProperties":false,"properties":{"pathPrefix":{"type":["string","null"]},"query":{"type":"string"}},"required":["query","pathPrefix"],"type":"object"})");
    EXPECT_EQ(
        json::to_text((*tools)[3]["parameters"]),
        R"({"additionalProperties":false,"properties":{"completedLeaves":{"items":{"type":"string"},"type":"array"}},"required":["completedLeaves"],"type":"object"})");

    // A const reference makes the later lookups read-only, so they cannot add keys to the schema
    // under test.
    const Value& card = (*tools)[2]["parameters"]["properties"]["cards"]["items"];
    EXPECT_EQ(card["properties"]["layerIcon"]["enum"], Value(kIcons));
    // Array comparison is ordered, so moving a name within "required" in the schema literal fails
    // here too.
    EXPECT_EQ(card["required"], Value({"id", "title", "layerTitle", "layerIcon", "parentId", "parentMention", "step",
                                       "body", "sources", "dependsOn"}));
    EXPECT_EQ(card["additionalProperties"], false);
    // One form of a source range for reading and for citing.
    EXPECT_EQ(card["properties"]["sources"]["items"], (*tools)[1]["parameters"]["properties"]["files"]["items"]);
    EXPECT_EQ(
        json::to_text(card["properties"]["sources"]["items"]),
        R"({"additionalProperties":false,"properties":{"endLine":{"type":"integer"},"path":{"type":"string"},"startLine":{"type":"integer"}},"required":["path","startLine","endLine"],"type":"object"})");
    EXPECT_EQ((*tools)[2]["description"],
              "Stage study cards. An existing staged ID is replaced. Send batches of complete sibling groups. Continue "
              "with the parent IDs in nextParents before deepening other branches. Use only card IDs you intend to "
              "stage and cite only source ranges you read.");

    // Search is off here and on in `tools`, yet save_cards is at index 2 in both, since
    // search_sources comes last.
    auto single = research_tools(false, true, kIcons);
    EXPECT_EQ((*single)[2]["description"],
              "Stage one card with the complete answer and cite only source ranges you read. A new call replaces the "
              "previous draft for this answer.");
    // Single-card mode changes the wording and leaves the argument schema alone.
    EXPECT_EQ((*single)[2]["parameters"], (*tools)[2]["parameters"]);
}

// Grouping must nest the definitions unchanged and must leave the list alone for another kind of
// connection.
TEST(ResearchTools, ChatgptGetsOneNamespace) {
    auto tools = research_tools(false, false, kIcons);
    ASSERT_TRUE(tools);
    auto grouped = research_tool_group(*tools, ai::ConnectionKind::chatgpt);
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0]["type"], "namespace");
    EXPECT_EQ(grouped[0]["name"], "fernhold");
    EXPECT_EQ(grouped[0]["description"], "Read sources, report progress, and build a Mirrowlane study map.");
    EXPECT_EQ(grouped[0]["tools"], Value(*tools));
    // Two tools go in and one group comes out: the size counts groups, not the tools inside.
    EXPECT_EQ(research_tool_group(final_phase_tools(*tools), ai::ConnectionKind::chatgpt).size(), 1u);
    EXPECT_EQ(research_tool_group(*tools, ai::ConnectionKind::openai_key), *tools);
}

}  // namespace
}  // namespace mirrowlane::research
