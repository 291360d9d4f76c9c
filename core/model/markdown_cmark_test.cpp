// Our events against libcmark's own tree for the same text: block structure, inline structure,
// every text, destination and title must agree.

#include <cmark.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/markdown.hpp"
#include "core/model/markdown_test_support.hpp"

namespace mirrowlane::model {
namespace {

// Quotes a string for tokens and failure messages. Quotes and backslashes are escaped along with
// line endings and tabs, so different strings never print alike: a real newline shows as \n, a
// backslash followed by n as \\n. Other bytes, NUL included, are copied unchanged.
std::string shown(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Joins pieces; GCC 12 misreads `"literal" + std::string{}` at -O3 as an overlapping copy.
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) out += piece;
    return out;
}

// One token of the outline; neighbouring texts are joined before comparing, since the two
// parsers cut literal text into pieces differently.
struct Outline {
    // Finished tokens in document order; text still being gathered is not among them until flush
    // runs.
    std::vector<std::string> tokens;
    // Literal text gathered since the last token.
    std::string text;

    // Adds no token yet, so "a" and "*" from one parser compare equal to "a*" from the other.
    void add_text(std::string_view s) { text += s; }
    void add(std::string token) {
        // The gathered text comes before this token, so it has to be written out first to keep
        // document order.
        flush();
        tokens.push_back(std::move(token));
    }
    void flush() {
        // Empty text makes no token, so an empty piece reported by just one parser is not counted
        // as a difference.
        if (!text.empty()) tokens.push_back(shown(text));
        text.clear();
    }
    // Flushes first, or text at the very end would be lost. This changes the outline, so it is
    // meant as the last call on it.
    std::string joined() {
        flush();
        std::string out;
        for (const auto& t : tokens) {
            out += t;
            out += ' ';
        }
        return out;
    }
};

// Both outlines build their start tokens here, which keeps the spelling the same on each side.
// Destination and title are written for links and images only, and the number for headings and
// ordered lists only; an ordered list starting at 3 ends in " 3 ol>". A bullet list's number is
// dropped, so it is not compared.
std::string opening(MarkdownTag tag, std::string_view dest, std::string_view title, std::uint32_t number,
                    bool ordered) {
    std::string out("<");
    out += tag_word(tag);
    if (tag == MarkdownTag::link || tag == MarkdownTag::image) out += cat({" ", shown(dest), " ", shown(title)});
    if (tag == MarkdownTag::heading || (tag == MarkdownTag::list && ordered)) out += cat({" ", std::to_string(number)});
    if (tag == MarkdownTag::list) out += ordered ? " ol" : " ul";
    return out + ">";
}

// Builds the outline from our events in one pass. Each token must be spelled exactly as theirs()
// spells it, so a change on one side needs the same change on the other.
std::string ours(std::string_view markdown) {
    Outline o;
    for (const MarkdownEvent& e : markdown_events(markdown)) {
        switch (e.kind) {
        case MarkdownEventKind::start:
            o.add(opening(e.tag, e.destination, e.title, e.number, e.ordered));
            // The info string arrives as the start event's text. It gets a token of its own even
            // when empty, because theirs() writes one for each code block.
            if (e.tag == MarkdownTag::code_block) o.add(cat({"info=", shown(e.text)}));
            break;
        case MarkdownEventKind::end: o.add(std::string("</").append(tag_word(e.tag)).append(">")); break;
        case MarkdownEventKind::text: o.add_text(e.text); break;
        case MarkdownEventKind::code: o.add(cat({"`", shown(e.text)})); break;
        case MarkdownEventKind::html:
            // Tells block HTML from inline HTML by the last token. add_text pushes no token, so
            // "<html>" stays last while further lines of the block arrive. The test depends on
            // tag_word giving "html" for that tag.
            if (!o.tokens.empty() && o.tokens.back() == "<html>") {
                o.add_text(e.text);  // the lines of an HTML block read as one literal
            } else {
                // The leading "{" marks inline HTML, as the backtick marks code, so neither can be
                // confused with a quoted text.
                o.add(cat({"{", shown(e.text)}));
            }
            break;
        // "~" stands for a soft break and two backslashes for a hard one, the same marks as in
        // theirs().
        case MarkdownEventKind::soft_break: o.add("~"); break;
        case MarkdownEventKind::hard_break: o.add("\\\\"); break;
        case MarkdownEventKind::rule: o.add("---"); break;
        }
    }
    return o.joined();
}

// Freeing the document node frees the whole tree, along with the strings that cmark's getters
// point to, so those pointers must not outlive the document.
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
// The iterator only refers to the tree. It is declared after the document wherever both are used,
// and so is destroyed before it.
struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Walks libcmark's tree and writes it in the tokens of ours(). The iterator visits a container
// twice, on entering and on leaving, but a leaf only once, which is why the leaf cases below do
// not look at `enter`.
std::string theirs(std::string_view markdown) {
    std::unique_ptr<cmark_node, NodeFree> doc(
        cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
    Outline o;
    // libcmark's getters return null for a node without that property, and a string_view must not
    // be built from a null pointer.
    const auto str = [](const char* s) { return std::string_view(s ? s : ""); };
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it.get());
        const bool enter = ev == CMARK_EVENT_ENTER;
        // Writes the start or end token, depending on the visit. URL and title are fetched for
        // every kind of container; opening() ignores them except for links and images.
        const auto container = [&](MarkdownTag tag, std::uint32_t number = 0, bool ordered = false) {
            if (enter) {
                o.add(opening(tag, str(cmark_node_get_url(n)), str(cmark_node_get_title(n)), number, ordered));
            } else {
                o.add(std::string("</").append(tag_word(tag)).append(">"));
            }
        };
        switch (cmark_node_get_type(n)) {
        case CMARK_NODE_PARAGRAPH: container(MarkdownTag::paragraph); break;
        case CMARK_NODE_HEADING:
            container(MarkdownTag::heading, static_cast<std::uint32_t>(cmark_node_get_heading_level(n)));
            break;
        case CMARK_NODE_BLOCK_QUOTE: container(MarkdownTag::block_quote); break;
        case CMARK_NODE_LIST: {
            const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
            // A bullet list has no start number of its own, so it passes 0.
            container(MarkdownTag::list, ordered ? static_cast<std::uint32_t>(cmark_node_get_list_start(n)) : 0,
                      ordered);
            break;
        }
        case CMARK_NODE_ITEM: container(MarkdownTag::item); break;
        case CMARK_NODE_EMPH: container(MarkdownTag::emphasis); break;
        case CMARK_NODE_STRONG: container(MarkdownTag::strong); break;
        case CMARK_NODE_LINK: container(MarkdownTag::link); break;
        case CMARK_NODE_IMAGE: container(MarkdownTag::image); break;
        // A leaf for libcmark but a start, text and end for us, so the single visit writes the
        // whole sequence. The closing token is a literal here and has to equal what ours() builds
        // from tag_word.
        case CMARK_NODE_CODE_BLOCK:
            o.add(opening(MarkdownTag::code_block, "", "", 0, false));
            o.add(cat({"info=", shown(str(cmark_node_get_fence_info(n)))}));
            o.add_text(str(cmark_node_get_literal(n)));
            o.add("</pre>");
            break;
        // Also visited once. The literal holds all the lines of the block, which ours() matches by
        // joining its html events.
        case CMARK_NODE_HTML_BLOCK:
            o.add("<html>");
            o.add_text(str(cmark_node_get_literal(n)));
            o.add("</html>");
            break;
        case CMARK_NODE_THEMATIC_BREAK: o.add("---"); break;
        case CMARK_NODE_TEXT: o.add_text(str(cmark_node_get_literal(n))); break;
        case CMARK_NODE_CODE: o.add(cat({"`", shown(str(cmark_node_get_literal(n)))})); break;
        case CMARK_NODE_HTML_INLINE: o.add(cat({"{", shown(str(cmark_node_get_literal(n)))})); break;
        case CMARK_NODE_SOFTBREAK: o.add("~"); break;
        case CMARK_NODE_LINEBREAK: o.add("\\\\"); break;
        // The document node lands here on both of its visits and leaves no token.
        default: break;
        }
    }
    return o.joined();
}

// Links and images in order: kind, destination, title and the text inside.
std::vector<std::string> links_of(const std::vector<MarkdownEvent>& events) {
    std::vector<std::string> out;
    // Links and images not yet closed, as indexes into `out`; pointers would dangle when `out`
    // grows. Text is added to each open entry, so ![outer [link](/l) more](/img) gives the image
    // the text "outer link more" and the link inside it "link".
    std::vector<std::size_t> open;
    for (const MarkdownEvent& e : events) {
        const bool linkish = e.tag == MarkdownTag::link || e.tag == MarkdownTag::image;
        if (e.kind == MarkdownEventKind::start && linkish) {
            // Taken before the push, so it is the index the new entry is about to get.
            open.push_back(out.size());
            out.push_back(
                cat({e.tag == MarkdownTag::link ? "a " : "img ", shown(e.destination), " ", shown(e.title), " "}));
        } else if (e.kind == MarkdownEventKind::end && linkish) {
            // Relies on each end event following its start; expect_sound_ranges checks that
            // pairing separately.
            open.pop_back();
        } else if (e.kind == MarkdownEventKind::text || e.kind == MarkdownEventKind::code) {
            for (std::size_t i : open) out[i] += e.text;
        } else if (e.kind == MarkdownEventKind::soft_break || e.kind == MarkdownEventKind::hard_break) {
            // Both kinds of break count as one newline here. Telling them apart is left to the
            // outlines.
            for (std::size_t i : open) out[i] += "\n";
        }
    }
    return out;
}

// Builds the same strings as links_of from libcmark's tree, so the format of an entry, "a " or
// "img " and then the quoted destination and title, has to change in both together.
std::vector<std::string> cmark_links_of(std::string_view markdown) {
    std::unique_ptr<cmark_node, NodeFree> doc(
        cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
    std::vector<std::string> out;
    std::vector<std::size_t> open;
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it.get());
        const cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) {
            if (ev == CMARK_EVENT_ENTER) {
                open.push_back(out.size());
                const char* url = cmark_node_get_url(n);
                const char* title = cmark_node_get_title(n);
                out.push_back(cat({type == CMARK_NODE_LINK ? "a " : "img ", shown(url ? url : ""), " ",
                                   shown(title ? title : ""), " "}));
            } else {
                // A link or image is visited just twice, so a visit that is not the entering one
                // is the leaving one.
                open.pop_back();
            }
        } else if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
            for (std::size_t i : open) out[i] += cmark_node_get_literal(n);
        } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
            for (std::size_t i : open) out[i] += "\n";
        }
    }
    return out;
}

// Ranges lie inside the text, every start meets its end with the same range, inline pieces sit
// inside their containers, and each range begins with what its element begins with.
void expect_sound_ranges(std::string_view md, const std::vector<MarkdownEvent>& events) {
    // Start events still waiting for their end. The pointers stay good because `events` is not
    // changed during the walk.
    std::vector<const MarkdownEvent*> open;
    for (const MarkdownEvent& e : events) {
        // These two are assertions because substr below needs a valid range. A failed one leaves
        // this function, not the whole test.
        ASSERT_LE(e.range.begin, e.range.end) << shown(md);
        ASSERT_LE(e.range.end, md.size()) << shown(md);
        const std::string_view src = md.substr(e.range.begin, e.range.end - e.range.begin);
        if (!open.empty() && e.kind != MarkdownEventKind::end) {
            const ByteRange outer = open.back()->range;
            // Takes every tag from emphasis onward to be an inline container, so the order of the
            // enumerators matters here. Pieces directly inside a block container are not checked
            // against that block's range.
            const bool inline_parent = open.back()->tag >= MarkdownTag::emphasis;
            if (inline_parent) {
                EXPECT_GE(e.range.begin, outer.begin) << shown(md);
                EXPECT_LE(e.range.end, outer.end) << shown(md);
            }
        }
        if (e.kind == MarkdownEventKind::start) {
            if (e.tag == MarkdownTag::link) {
                EXPECT_TRUE(src.starts_with("[") || src.starts_with("<")) << shown(md) << " " << shown(src);
                EXPECT_TRUE(src.ends_with("]") || src.ends_with(")") || src.ends_with(">")) << shown(md);
            }
            if (e.tag == MarkdownTag::image) {
                EXPECT_TRUE(src.starts_with("![")) << shown(md) << " " << shown(src);
            }
            if (e.tag == MarkdownTag::emphasis || e.tag == MarkdownTag::strong) {
                // The smallest emphasis range holds its marks on both sides, one byte each for
                // emphasis and two each for strong. The assertion also keeps front() and back()
                // below from being called on an empty view.
                const std::size_t marks = e.tag == MarkdownTag::strong ? 2 : 1;
                ASSERT_GE(src.size(), 2 * marks) << shown(md);
                EXPECT_TRUE(src.front() == '*' || src.front() == '_') << shown(md) << " " << shown(src);
                EXPECT_EQ(src.front(), src.back()) << shown(md);
            }
            open.push_back(&e);
        } else if (e.kind == MarkdownEventKind::end) {
            ASSERT_FALSE(open.empty()) << shown(md);
            // The innermost open start must be the one that ends, so containers that cross each
            // other fail here.
            EXPECT_EQ(open.back()->tag, e.tag) << shown(md);
            EXPECT_EQ(open.back()->range, e.range) << shown(md);
            open.pop_back();
        } else if (e.kind == MarkdownEventKind::code) {
            EXPECT_TRUE(src.starts_with("`") && src.ends_with("`")) << shown(md) << " " << shown(src);
        } else if (e.kind == MarkdownEventKind::text && !open.empty() && open.back()->tag != MarkdownTag::code_block &&
                   src.find_first_of("\\&\n\t") == std::string_view::npos && md.find('\0') == std::string_view::npos) {
            // Text equals its source bytes only when nothing was decoded. The range of \* covers
            // two bytes while its text is "*", hence the exclusion of backslashes, ampersands,
            // line endings, tabs and NUL above; code blocks are left out as well.
            EXPECT_EQ(e.text, src) << shown(md);
        }
    }
    EXPECT_TRUE(open.empty()) << shown(md);
}

// Runs all three comparisons even if an earlier one fails, as none of them is a fatal assertion.
// Ranges are checked against the text itself, since the outlines carry none.
void expect_like_cmark(std::string_view md) {
    const auto events = markdown_events(md);
    EXPECT_EQ(links_of(events), cmark_links_of(md)) << shown(md);
    EXPECT_EQ(ours(md), theirs(md)) << shown(md);
    expect_sound_ranges(md, events);
}

// Covers each form of link with the cases where it must not form: unbalanced parentheses, a title
// without space before it, links inside links, labels that differ in case or spacing, and
// definitions followed by more text.
TEST(MarkdownAgainstCmark, LinksAndImages) {
    for (std::string_view md : {
             "[a](/u) [b](</v w> \"t\") [c](/x 'y') [d](/z (p)) [e]()",
             "[a](card:x) and [b](card:y-z.w_1)",
             "![img](/i.png \"title\") and [![inner](/i)](/outer)",
             "![outer [link](/l) more](/img) and ![a ![b](/b) c](/a)",
             "[a [b](/b) c](/a)",
             "[a](/u\"t\") [b](/u \"t\"x) [c](<u>x) [d]( /u ) [e](\n/u\n\"t\"\n)",
             "[a](/p(q)r) [b](/p(q) [c](/p\\)q) [d](/p\\(q)",
             "[a](/u \"a\\\" b\") [b](/u \"a\\\\\" b\") [c](/u (a\\)b))",
             "[a](/u&amp;v) [b](/u\\&amp;) [c](&#92;*) [d](/&#x41;&ouml;&nosuch;)",
             "[a](/u \"&quot;q&quot;\") [b](/u '&#39;')",
             "<http://a.b/c?d=e&amp;f> <card:abc> <card:a&#x62;> <mailto:x@y.z> <a@b.c> <a.b-c@d-e.f>",
             "<not a link> <http://a b> <@b.c> <a@-b.c> <a@b-.c> <A:b> <ab:>",
             "[a](card:x) ![b](card:y) <card:z>",
             "\\[not](/a) [not\\](/b) [a\\]](/c) \\![img](/d)",
             "`[not](/a)` [a `]` b](/c) [d](/e `)` f)",
             "``[x](/y)`` ` `` ` ```[z](/w)",
             "*[a](/b)* **[c](/d)** _[e](/f)_ [*g*](/h) [**i**](/j)",
             "[a\nb](/c) [d](/e\n\"f\ng\")",
             "[a]\n\n[a]: /u \"t\"",
             "[A][b] [c][] [C] [d] [e][]\n\n[B]: /1\n[c]: /2 'two'\n[ D ]: /3",
             "[ẞ] [SS] [ss]\n\n[ss]: /fold",
             "[a  b] [A\nB]\n\n[a b]: /space",
             "[foo][bar][baz]\n\n[baz]: /1\n[bar]: /2",
             "[foo][ ] [foo]\n[]\n\n[foo]: /f",
             "[x]: /first\n[x]: /second\n\n[x]",
             "[x]: <> [y]\n\n[y]: /y",
             "[foo] [foo][] [bar][foo]\n\n[foo]:\n/url\n'title'",
             "[a]\n\n[a]: /u 'title' junk",
             "[a]\n\n[a]: /u\n'title' junk",
             "[a]\n\n[a] : /not\n[b]: /u\nmore text",
             "- [a](/1)\n- [b][r]\n  [c]\n\n  [r]: /r\n  [c]: /c",
             "> [a](/1)\n> > [b](/2)\nlazy [c](/3)\n\n> [d]: /d\n\n[d]",
             "1. [a](/a\n   b)\n2. > [c][]\n\n[c]: /c",
             "# [a](/1) #\n\n[b](/2)\n===",
             "<a href=\"x\">[a](/b)</a> <!-- [c](/d) --> <?php [e](/f) ?>",
             "[a <b>](/c) [d <e f=\"]\">](/g)",
             "[x <card:a>](card:b) [y <a@b.c>](/u)",
         }) {
        expect_like_cmark(md);
    }
}

// Covers flanking, run lengths and the precedence of code spans. In foo*bar* foo_bar_ the
// asterisks make emphasis but the underscores do not, because an underscore between letters cannot
// open.
TEST(MarkdownAgainstCmark, EmphasisCodeAndEscapes) {
    for (std::string_view md : {
             "*a **b** c* __a__b _a_b *a*b ***a*** ***a* b** *a **b***",
             "**a*b*c** *a**b**c* a**b**c a__b__c _a_ __a__ ___a___",
             "*(*a*)* _(_a_)_ *a * b* * a *",
             "**foo*bar** *foo**bar* ***foo** bar* *foo**bar**baz*",
             "a***b***c ***a**b* *a***b**",
             "*a `*` b* `a*b` *c\\*d* \\*e*",
             "foo*bar* foo_bar_ пр_ив_ет *пр*ивет «*a*» *«a»*",
             "`a` ``a`` ` a ` `  ` ``a`b`` `a\nb`",
             "\\a \\* \\\\ \\` &copy; &#35; &#x23; &#0; &#xFFFFFF; &amp &;",
             "a  \nb\\\nc \nd",
             "<a> </a> <a b='c' d=\"e\" f=g h> <a/> <a\nb> <!-- c --> <?d?> <!E f> <![CDATA[g]]>",
             "<a b= > <a 'b'> </a b> <!---> <!--> <!-- a -- b -->",
             "***\n---\n___\n* * *",
         }) {
        expect_like_cmark(md);
    }
}

// Covers block rules that decide what text the inline scan gets to see. A definition inside a
// quote or list item serves the whole document: in ">\n> [q]: /q\n\n[q]" the last line has to
// become a link.
TEST(MarkdownAgainstCmark, Blocks) {
    for (std::string_view md : {
             "# a\n## b ##\n###### c\n####### d\n#\n# #\n#5",
             "a\n===\nb\n---\n\n  c\n  ==",
             "```js\ncode\n```\n\n~~~\nx\n\n~~~~\n\n  ```\n  a\n b\nc\n  ```",
             "    code\n    more\n\n\n    after blank\n\npara",
             "\tcode\n\n>\tquote\n\n-\titem\n\n- \tx",
             "> a\n> b\nc\n\n> ```\n> x\ny",
             "- a\n  - b\n    - c\n\n      d\n- e\n\n1. x\n2) y\n3. z",
             "- a\n\n  b\n\nc",
             "* a\n\n      code in item\n* \n  b\n*\n\n  c",
             "<div>\n*a*\n\n*b*\n</div>\n\n<!-- x\ny -->\nz",
             "> <div>\n> x\ny\n\n  <p>\n  q",
             "  > - a\n  >   b\n  > c",
             "> - [a]: /a\n>   [b]\n\n[a] [b]: /b",
             "- [x]:\n  /url\n\n[x]",
             "[x]: /u\n===\n\n[x]",
             "[x]: /u\n---\n\n[x]",
             "para\n[y]: /y\n\n[y]",
             "-\n  [z]: /z\n\n[z]",
             ">\n> [q]: /q\n\n[q]",
             "a\r\nb\rc\r\n\r\n[d]\r\n\r\n[d]: /d\r\n",
             "\xEF\xBB\xBF# bom\n[a](/b)",
             "a\0b [c\0](/d\0) `\0`",
         }) {
        expect_like_cmark(md);
    }
}

// Random documents from pieces; a few thousand with a fixed seed each run.
void expect_soup_like_cmark(std::span<const std::string_view> pieces, unsigned seed) {
    // The fixed seed makes a failing document come back on the next run with the same standard
    // library.
    std::mt19937 random(seed);
    // Both bounds are inclusive, so the upper one is size() - 1. `pieces` must not be empty, or
    // the subtraction wraps around.
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    int failures = 0;
    // Stops after five documents that differ, so that one broken rule does not flood the log.
    // Range failures do not count towards the five.
    for (int doc = 0; doc < 3000 && failures < 5; ++doc) {
        std::string md;
        for (int i = length(random); i > 0; --i) md += pieces[piece(random)];
        const auto events = markdown_events(md);
        // The outline is the fuller check, but both are needed: the link lists also compare the
        // text gathered inside each link.
        if (ours(md) != theirs(md) || links_of(events) != cmark_links_of(md)) {
            ++failures;
            ADD_FAILURE() << shown(md) << "\nours:   " << ours(md) << "\ncmark:  " << theirs(md);
        }
        expect_sound_ranges(md, events);
    }
}

// Brackets, backticks and emphasis runs, where the inline rules interact most.
TEST(MarkdownAgainstCmark, InlineSoup) {
    // The pieces that hold whole definitions let [r] and [R] resolve in some documents and not in
    // others, and [R] can do so only through case folding.
    static constexpr std::string_view kPieces[] = {
        "[",      "]",   "(",   ")",        "![",      "](",     "][",   "[]",          "`",
        "``",     "*",   "**",  "_",        "__",      "\\",     "\\[",  "\\]",         "&amp;",
        "&#x5D;", "<",   ">",   "<card:a>", "<a@b.c>", "<b>",    "</b>", "\"",          "'",
        " ",      "  ",  "\n",  "a",        "b",       "card:x", "/u",   "x y",         "\"t\"",
        "(t)",    "[r]", "[R]", "é",        "!",       "<!--",   "-->",  "\n[r]: /r\n", "\n[s]: <s> 's'\n",
    };
    expect_soup_like_cmark(kPieces, 20240611);
}

// The same with block structure around it: containers, tabs, lazy lines, fences, definitions.
TEST(MarkdownAgainstCmark, BlockSoup) {
    // Many pieces start with a line ending, which puts their marker at the start of a line, where
    // it can open a block. The bare "#", "```" and "~~~" also land in mid-line, where they must
    // stay text.
    static constexpr std::string_view kPieces[] = {
        "[",         "]",
        "(",         ")",
        "![",        "](",
        "`",         "*",
        "_",         "\\",
        "<card:a>",  "<b>",
        " ",         "\n",
        "\n\n",      "\n> ",
        "\n- ",      "\n1. ",
        "\n    ",    "\t",
        "\n\t",      "\n  ",
        "\n>\t",     "\n- - ",
        "\n> > ",    "\n   ",
        "a",         "card:x",
        "x y",       "(t)",
        "[r]",       "[q]",
        "[r]: /r\n", "\n\n  [q]: /q\n",
        "#",         "\n#",
        "\n===\n",   "\n---\n",
        "\n***\n",   "```",
        "~~~",       "\n```\n",
        "<div>",     "\n\n<div>\n",
        "<?x?>",     "<!A b>",
        "\r\n",      "&ouml;",
        "&#0;",      "\n* ",
        "\n2) ",
    };
    expect_soup_like_cmark(kPieces, 7);
}

}  // namespace
}  // namespace mirrowlane::model
