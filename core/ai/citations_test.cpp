/*
 * Checks how output_citations filters, normalises and caps what it reads, and what the readers for
 * single providers produce for it. The first test wraps hand-made annotations into a one-item
 * output, and the second feeds small sample answers to the readers. Nothing here needs a
 * transport.
 */
#include "core/ai/citations.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::ai {
namespace {

using json::Value;

Value output_of(const std::string& text, Value annotations) {
    return Value::array({Value{
        {"content", Value::array({Value{{"type", "output_text"}, {"text", text}, {"annotations", annotations}}})}}});
}

TEST(Citations, OutputReading) {
    // Two of the seven entries survive. The first has a blank title and takes its normalised
    // address instead, which makes the second a duplicate. The ftp address, the one with a user
    // name, the foreign type and the numeric address are dropped, and the last falls back to its
    // address because its title is null.
    Value annotations = Value::parse(R"([
        {"type":"url_citation","url":"HTTPS://Example.COM","title":"   "},
        {"type":"url_citation","url":"https://example.com/","title":"dup"},
        {"type":"url_citation","url":"ftp://example.com/","title":"ftp"},
        {"type":"url_citation","url":"https://user@example.com/","title":"user"},
        {"type":"other","url":"https://b.example/","title":"other"},
        {"type":"url_citation","url":1,"title":"number"},
        {"type":"url_citation","url":"https://c.example/x","title":null}
    ])");
    WebResearch r = output_citations(output_of("notes", annotations));
    EXPECT_EQ(r.notes, "notes");
    EXPECT_EQ(r.citations, (std::vector<Citation>{{"https://example.com/", "https://example.com/"},
                                                  {"https://c.example/x", "https://c.example/x"}}));
    EXPECT_EQ(
        web_research_text(r),
        R"({"notes":"notes","citations":[{"title":"https://example.com/","url":"https://example.com/"},{"title":"https://c.example/x","url":"https://c.example/x"}]})");

    Value many = Value::array();
    // Twenty distinct addresses against a cap of 16: order is kept, so index 15 is the last to
    // survive. The texts are ASCII, which is why size() in bytes can check limits counted in
    // characters.
    for (int i = 0; i < 20; ++i)
        many.push_back(Value{{"type", "url_citation"},
                             {"url", "https://e.example/" + std::to_string(i)},
                             {"title", std::string(300, 'a')}});
    WebResearch capped = output_citations(output_of(std::string(15000, 'n'), many));
    EXPECT_EQ(capped.citations.size(), 16u);
    EXPECT_EQ(capped.citations[15].url, "https://e.example/15");
    EXPECT_EQ(capped.citations[0].title, std::string(160, 'a'));
    EXPECT_EQ(capped.notes.size(), 12000u);
}

TEST(Citations, ProviderReaders) {
    // The second entry has an address too, but its type is not a web search result, so the reader
    // leaves it out.
    auto claude = claude_citations(Value::parse(R"({"content":[{"type":"text","citations":[
        {"type":"web_search_result_location","url":"https://a.example/","title":"A"},
        {"type":"char_location","url":"https://x.example/"}]}]})"));
    EXPECT_EQ(claude,
              (std::vector<Value>{Value::parse(R"({"type":"url_citation","url":"https://a.example/","title":"A"})")}));
    // The address sits one level deeper here, inside a nested url_citation object; the reader
    // lifts it to the top level that output_citations expects.
    auto router = annotation_citations(Value::parse(R"({"choices":[{"message":{"annotations":[
        {"type":"url_citation","url_citation":{"url":"https://r.example/","title":"R"}}]}}]})"));
    EXPECT_EQ(router[0]["url"], "https://r.example/");
    auto gemini = grounding_citations(Value::parse(R"({"candidates":[{"groundingMetadata":{"groundingChunks":[
        {"web":{"uri":"https://g.example/","title":"G"}},{"retrievedContext":{}}]}}]})"));
    // A chunk without a web part still gives an entry, with a null address. It is output_citations
    // that later discards such an entry.
    ASSERT_EQ(gemini.size(), 2u);
    EXPECT_TRUE(gemini[1]["url"].is_null());
    EXPECT_TRUE(claude_citations(Value::parse("{}")).empty());
}

}  // namespace
}  // namespace mirrowlane::ai
