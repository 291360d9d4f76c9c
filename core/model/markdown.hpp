#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowlane::model {

// Half-open byte offsets into the Markdown source.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class MarkdownEventKind : std::uint8_t {
    start,       // a block or an inline container opens (`tag`)
    end,         // and closes, with the same range and fields as its start
    text,        // literal text of a paragraph, heading or code block line
    code,        // an inline code span
    html,        // raw HTML: an inline tag, or one line of an HTML block
    soft_break,  // a line ending inside a paragraph or heading
    hard_break,  // two spaces or a backslash before a line ending
    rule,        // a thematic break
};

enum class MarkdownTag : std::uint8_t {
    paragraph,
    heading,
    block_quote,
    list,
    item,
    code_block,
    html_block,
    emphasis,
    strong,
    link,
    image,
};

// How a link or an image was written.
enum class LinkForm : std::uint8_t {
    inline_link,          // [text](destination "title")
    full_reference,       // [text][label]
    collapsed_reference,  // [label][]
    shortcut_reference,   // [label]
    autolink,             // <scheme:...>
    email_autolink,       // <name@host>, whose destination gains "mailto:"
};

struct MarkdownEvent {
    MarkdownEventKind kind = MarkdownEventKind::text;
    MarkdownTag tag = MarkdownTag::paragraph;  // start and end only
    // Where the piece or the whole element stands in the source: a link from its "[" (or "<",
    // or the "!" of an image) to its last character, a code span with its backticks, a text
    // with its escapes and entities as written.
    ByteRange range;
    // text: decoded (escapes and entities resolved); code: the span's content; html: as
    // written; code block start and end: the info string.
    std::string text;
    // Links and images, start and end: with escapes and entities resolved.
    std::string destination;
    std::string title;
    LinkForm link_form = LinkForm::inline_link;
    // Heading level, or the first number of an ordered list.
    std::uint32_t number = 0;
    bool ordered = false;  // list
    bool tight = false;    // list
    bool fenced = false;   // code block
};

// Plain CommonMark without extensions, as one flat stream of events in source order.
// Blocks come from libcmark; paragraph and heading content from our own scanner, which
// keeps the byte range of every piece. Nesting of any depth is walked without recursion.
class MarkdownParser {
public:
    // The source must outlive the parser. Link reference definitions are gathered from the
    // whole text here, before the first event.
    explicit MarkdownParser(std::string_view source);
    ~MarkdownParser();
    MarkdownParser(MarkdownParser&&) noexcept;
    MarkdownParser& operator=(MarkdownParser&&) noexcept;

    // The next event, or null after the last; it stays valid until the next call.
    const MarkdownEvent* next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Every event of the source at once.
std::vector<MarkdownEvent> markdown_events(std::string_view source);

// A link label as references match it: case-folded, inner white space collapsed, trimmed.
std::string normalize_link_label(std::string_view label);

}  // namespace mirrowlane::model
