/*
 * Runs Markdown sources through markdown_events and MarkdownParser and checks the stream of events
 * they give. Each event is flattened to one line of kind, byte range and detail, so a whole stream
 * can be written down as a list of short strings and a mismatch can be read directly. Cases about
 * exact ranges take the stream as a vector, while the deep nesting and end-of-stream cases pull
 * events from the parser one at a time.
 */
#include "core/model/markdown.hpp"
#include "core/model/markdown_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace mirrowlane::model {
namespace {

// "kind range detail": what a reader of the stream needs, in one line per event.
std::string described(const MarkdownEvent& e) {
    // Ranges are half-open byte offsets into the source: `[a](card:x)` is 11 bytes long, so its
    // link prints as [0,11) and the `a` inside it as [1,2).
    std::string range = "[";
    range += std::to_string(e.range.begin);
    range += ',';
    range += std::to_string(e.range.end);
    range += ')';
    switch (e.kind) {
    case MarkdownEventKind::start:
    case MarkdownEventKind::end: {
        std::string out(e.kind == MarkdownEventKind::start ? "+" : "-");
        // Start and end differ only in the sign, so the end event is also expected to repeat the
        // destination, title and range of its start.
        out += tag_word(e.tag);
        out += range;
        if (e.tag == MarkdownTag::link || e.tag == MarkdownTag::image) out += " " + e.destination;
        if (!e.title.empty()) out += " '" + e.title + "'";
        // A code block carries the word after its fence as text on the start and end events, so
        // "```js" prints as "+pre[6,17) js", while the code itself arrives as text events between
        // them.
        if (e.tag == MarkdownTag::code_block && !e.text.empty()) out += " " + e.text;
        return out;
    }
    case MarkdownEventKind::text: return std::string("text").append(range).append(" ").append(e.text);
    case MarkdownEventKind::code: return std::string("code").append(range).append(" ").append(e.text);
    case MarkdownEventKind::html: return std::string("html").append(range).append(" ").append(e.text);
    case MarkdownEventKind::soft_break: return std::string("soft").append(range);
    case MarkdownEventKind::hard_break: return std::string("hard").append(range);
    case MarkdownEventKind::rule: return std::string("rule").append(range);
    }
    // Reached only when the kind is none of the values above; the return keeps the function
    // defined on that path.
    return "?";
}

std::vector<std::string> described(std::string_view md) {
    std::vector<std::string> out;
    for (const MarkdownEvent& e : markdown_events(md)) out.push_back(described(e));
    return out;
}

TEST(MarkdownEvents, RangesPointAtTheSource) {
    struct Case {
        std::string_view md;
        std::vector<std::string> events;
    };
    // A range follows the source, not the decoded text. In `a\*b &amp; *c*` the first text is the
    // 6 bytes "a*b & " but covers [0,11), since the backslash takes one byte and the entity five.
    // A hard break made of two spaces covers them and the newline, hence [1,4) after the `a` at 0.
    const Case cases[] = {
        {"[a](card:x)", {"+p[0,11)", "+a[0,11) card:x", "text[1,2) a", "-a[0,11) card:x", "-p[0,11)"}},
        {"x ![i](/u \"t\") `[c]`",
         {"+p[0,20)", "text[0,2) x ", "+img[2,14) /u 't'", "text[4,5) i", "-img[2,14) /u 't'", "text[14,15)  ",
          "code[15,20) [c]", "-p[0,20)"}},
        {"<card:b> <a@b.c>",
         {"+p[0,16)", "+a[0,8) card:b", "text[1,7) card:b", "-a[0,8) card:b", "text[8,9)  ", "+a[9,16) mailto:a@b.c",
          "text[10,15) a@b.c", "-a[9,16) mailto:a@b.c", "-p[0,16)"}},
        {"[t][r] [r] [r][]\n\n[r]: /u",
         {"+p[0,16)", "+a[0,6) /u", "text[1,2) t", "-a[0,6) /u", "text[6,7)  ", "+a[7,10) /u", "text[8,9) r",
          "-a[7,10) /u", "text[10,11)  ", "+a[11,16) /u", "text[12,13) r", "-a[11,16) /u", "-p[0,16)"}},
        // A link across a quoted line break covers the second line's marker too.
        {"> [a\n> b](/u)",
         {"+quote[0,13)", "+p[2,13)", "+a[2,13) /u", "text[3,4) a", "soft[4,5)", "text[7,8) b", "-a[2,13) /u",
          "-p[2,13)", "-quote[0,13)"}},
        {"a\\*b &amp; *c* **d**",
         {"+p[0,20)", "text[0,11) a*b & ", "+em[11,14)", "text[12,13) c", "-em[11,14)", "text[14,15)  ",
          "+strong[15,20)", "text[17,18) d", "-strong[15,20)", "-p[0,20)"}},
        {"a  \nb\\\nc <b>",
         {"+p[0,12)", "text[0,1) a", "hard[1,4)", "text[4,5) b", "hard[5,7)", "text[7,9) c ", "html[9,12) <b>",
          "-p[0,12)"}},
        {"# h #\n```js\nx\n```\n---",
         {"+h[0,5)", "text[2,3) h", "-h[0,5)", "+pre[6,17) js", "text[12,14) x\n", "-pre[6,17) js", "rule[18,21)"}},
        {"- a\n\n  [b]\n\n  [b]: /b",
         {"+list[0,10)", "+item[0,10)", "+p[2,3)", "text[2,3) a", "-p[2,3)", "+p[7,10)", "+a[7,10) /b", "text[8,9) b",
          "-a[7,10) /b", "-p[7,10)", "-item[0,10)", "-list[0,10)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(described(c.md), c.events) << c.md;
}

TEST(MarkdownEvents, ParagraphAfterDefinitionsStartsAtItsText) {
    // The definition with its newline takes bytes 0 to 7, so the paragraph must open at 8, where
    // `[r] text` begins, and end at 16.
    const auto events = markdown_events("[r]: /u\n[r] text");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(described(events.front()), "+p[8,16)");
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Nesting this deep would overflow the stack of a recursive walk; ours walks with its own stacks.
TEST(MarkdownEvents, DeepNestingFinishes) {
    // The expected counts follow from this depth. Asterisks pair up two at a time into strong, so
    // 100000 on each side open 50000 containers. Bare brackets have no destination or definition,
    // so they open no link and the whole source comes back as a single text.
    constexpr int kDepth = 100000;
    struct Case {
        std::string_view name;
        std::string md;
        MarkdownTag tag;        // the container that nests
        std::size_t nested;     // how many of it open
        std::string innermost;  // the text at the bottom
    };
    const Case cases[] = {
        {"brackets", repeated("[", kDepth) + "a" + repeated("]", kDepth), MarkdownTag::link, 0,
         repeated("[", kDepth) + "a" + repeated("]", kDepth)},
        {"block quotes", repeated("> ", kDepth) + "x", MarkdownTag::block_quote, kDepth, "x"},
        {"emphasis", repeated("*", kDepth) + "a" + repeated("*", kDepth), MarkdownTag::strong, kDepth / 2, "a"},
        {"list items", repeated("- ", kDepth) + "x", MarkdownTag::item, kDepth, "x"},
        {"images", repeated("![", kDepth) + "a" + repeated("](u)", kDepth), MarkdownTag::image, kDepth, "a"},
    };
    for (const Case& c : cases) {
        MarkdownParser parser(c.md);
        std::size_t opened = 0;
        std::size_t depth = 0;
        std::size_t deepest = 0;
        std::string deepest_text;
        while (const MarkdownEvent* e = parser.next()) {
            if (e->kind == MarkdownEventKind::start) {
                if (e->tag == c.tag) ++opened;
                ++depth;
            } else if (e->kind == MarkdownEventKind::end) {
                --depth;
            } else if (e->kind == MarkdownEventKind::text && depth > deepest) {
                // The strict comparison keeps the first text found at the greatest depth. Starting
                // from zero still catches the bracket case, whose only text sits at depth 1,
                // directly in the paragraph.
                deepest = depth;
                deepest_text = e->text;
            }
        }
        EXPECT_EQ(opened, c.nested) << c.name;
        // Zero here means the starts and ends balance over the whole stream.
        EXPECT_EQ(depth, 0u) << c.name;
        EXPECT_EQ(deepest_text, c.innermost) << c.name;
    }
}

TEST(MarkdownEvents, InnermostOfNestedLinksWins) {
    // CommonMark allows no link inside another link, so only the innermost `[a](u)` becomes one,
    // and the other 999 bracket pairs stay text.
    const std::string md = repeated("[", 1000) + "a" + repeated("](u)", 1000);
    std::size_t links = 0;
    for (const MarkdownEvent& e : markdown_events(md))
        if (e.kind == MarkdownEventKind::start && e.tag == MarkdownTag::link) ++links;
    EXPECT_EQ(links, 1u);
}

TEST(MarkdownEvents, LabelsMatchCaselessWithWhiteSpaceCollapsed) {
    struct Case {
        std::string_view label;
        std::string_view normal;
    };
    // White space at the ends goes and each inner run, newlines and tabs included, becomes one
    // space. Case folding may lengthen a label: "ẞ" folds to "ss" and so matches "SS". Backslash
    // escapes stay as written.
    for (const auto& [label, normal] : std::initializer_list<Case>{{"Foo  Bar", "foo bar"},
                                                                   {" a\n\t b ", "a b"},
                                                                   {"ẞ", "ss"},
                                                                   {"SS", "ss"},
                                                                   {"\\[x\\]", "\\[x\\]"},
                                                                   {"", ""}}) {
        EXPECT_EQ(normalize_link_label(label), normal) << label;
    }
}

TEST(MarkdownEvents, StreamEndsOnceAndStaysEnded) {
    MarkdownParser parser("a");
    std::size_t events = 0;
    while (parser.next()) ++events;
    // The three events are the paragraph's start, its text and its end.
    EXPECT_EQ(events, 3u);
    EXPECT_EQ(parser.next(), nullptr);
    // The ended state has to move along with the parser; otherwise the new object could replay the
    // stream.
    MarkdownParser moved = std::move(parser);
    EXPECT_EQ(moved.next(), nullptr);
    EXPECT_EQ(MarkdownParser("").next(), nullptr);
}

}  // namespace
}  // namespace mirrowlane::model
