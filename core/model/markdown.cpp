/*
 * Turns Markdown into a stream of events whose ranges are byte offsets in the caller's text.
 * libcmark decides the block structure; because it reports just lines and columns, and some of
 * those inexactly, the code cuts the text into lines itself and repeats the arithmetic of
 * container prefixes to find where content really starts and ends. A parser walks the tree twice:
 * gather, run on construction, finds container ranges and link definitions, and next then emits a
 * block at a time from them. Inline content is not taken from libcmark but scanned from the
 * rebuilt block text. Both walks keep a chain of open quotes and items, which must match the node
 * being handled.
 */
#include "core/model/markdown.hpp"

#include <cmark.h>

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/base/error.hpp"
#include "core/model/markdown_inlines.hpp"

namespace mirrowlane::model {
namespace {

using markdown_detail::append_text;
using markdown_detail::BlockContent;
using markdown_detail::LinkDefinitions;
using markdown_detail::parse_link_definition;
using markdown_detail::scan_inlines;

using Byte = unsigned char;

// Columns run on to the next multiple of this: a tab at column 1 ends at column 4 and is three
// columns wide there.
constexpr std::size_t kTabStop = 4;
constexpr std::size_t kCodeIndent = 4;
// References may always copy this many bytes of destinations and titles; longer texts may copy
// as many as they hold. The same budget as libcmark's.
constexpr std::size_t kMinExpansion = 100000;

// Offsets are in the whole source, a byte order mark included. For "ab\r\n" at the start of the
// text they are 0, 2 and 4.
struct Line {
    std::size_t begin = 0;
    std::size_t content_end = 0;  // before the line ending
    std::size_t end = 0;          // after it
};

// A place in a line, counting columns with tabs to the next multiple of four as block structure
// does; a prefix may use up part of a tab.
struct Cursor {
    std::size_t offset = 0;
    std::size_t column = 0;
    // Set while offset still points at the tab and column is already inside it. Whoever copies the
    // rest of the line must write the tab's remaining columns as spaces and step over the tab
    // itself.
    bool partial_tab = false;
};

// The first character that is no space or tab, seen from a cursor. The indent is counted in
// columns from that cursor, not from the start of the line.
struct Nonspace {
    std::size_t offset = 0;
    std::size_t column = 0;
    std::size_t indent = 0;
    bool blank = false;
};

// What a continuation line needs to know about an open block quote or list item.
struct ContainerInfo {
    cmark_node_type type = CMARK_NODE_BLOCK_QUOTE;
    int start_line = 0;
    Cursor after_open;         // on the start line, past the marker and its space
    std::size_t required = 0;  // items: the indentation that continues them
    ByteRange range;
};

using Chain = std::span<const ContainerInfo* const>;

// libcmark numbers its block types without gaps between these two, so a range test is enough to
// leave out inline nodes.
bool is_block(cmark_node_type type) { return type >= CMARK_NODE_FIRST_BLOCK && type <= CMARK_NODE_LAST_BLOCK; }

// A list is left out: its children are items, and the text belongs to those. Gaps are therefore
// searched in the document, in quotes and in items.
bool holds_paragraphs(cmark_node_type type) {
    return type == CMARK_NODE_DOCUMENT || type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_ITEM;
}

// Lines in a block's literal, as libcmark ends each of them.
std::size_t count_lines(const char* literal) {
    std::size_t lines = 0;
    for (const char* p = literal ? literal : ""; *p; ++p) {
        if (*p == '\r') {
            ++lines;
            if (p[1] == '\n') ++p;
        } else if (*p == '\n') {
            ++lines;
        }
    }
    return lines;
}

// The source cut into lines the way libcmark cuts it, with the prefix arithmetic of block structure.
class Blocks {
public:
    // Starts at base, so a byte order mark belongs to no line. "\r\n", "\n" and a lone "\r" each
    // end a line, and an ending at the very end of the text starts no further one. An empty text
    // still gets one empty line, because line() must have something to return. The source is kept
    // as a view and has to outlive this object.
    Blocks(std::string_view source, std::size_t base) : source_(source) {
        std::size_t i = base;
        while (i < source.size()) {
            Line line{.begin = i};
            while (i < source.size() && source[i] != '\n' && source[i] != '\r') ++i;
            line.content_end = i;
            if (i < source.size()) {
                if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') ++i;
                ++i;
            }
            line.end = i;
            lines_.push_back(line);
        }
        if (lines_.empty()) lines_.push_back({base, base, base});
    }

    std::string_view source() const { return source_; }
    int count() const { return static_cast<int>(lines_.size()); }
    // Numbers count from 1 and are clamped, so a number past the end quietly gives the last line
    // again. Loops over lines must limit their own range first, or they would read that line more
    // than once.
    const Line& line(int number) const { return lines_[static_cast<std::size_t>(std::clamp(number, 1, count()) - 1)]; }

    // libcmark's columns count bytes from 1.
    std::size_t position(int line_number, int column) const {
        // For a line that begins at offset 10, column 3 gives 12. A column of 0 is taken as 1, and
        // one past the line's end stops there.
        const Line& l = line(line_number);
        return std::min(l.begin + static_cast<std::size_t>(std::max(column, 1) - 1), l.end);
    }

    // The line holding `offset`, or ending at it.
    int line_of(std::size_t offset) const {
        const auto after = std::upper_bound(lines_.begin(), lines_.end(), offset,
                                            [](std::size_t o, const Line& l) { return o < l.begin; });
        return std::max(1, static_cast<int>(after - lines_.begin()));
    }

    // Reads as a line feed at and past the end of the content, whatever the real ending is, so
    // callers can look at the cursor's place without testing for the end first.
    Byte byte_at(const Line& l, std::size_t offset) const {
        return offset < l.content_end ? static_cast<Byte>(source_[offset]) : Byte{'\n'};
    }

    Cursor start_of(const Line& l) const { return {l.begin, 0, false}; }

    // Leaves the cursor alone and just measures. From a cursor at column 2, a tab followed by text
    // gives column 4 and an indent of 2. A partly used tab comes out right as well, since the
    // count goes on from the column inside it.
    Nonspace nonspace(const Line& l, Cursor c) const {
        Nonspace n{c.offset, c.column, 0, false};
        while (n.offset < l.content_end) {
            const char ch = source_[n.offset];
            if (ch == ' ') {
                ++n.column;
            } else if (ch == '\t') {
                n.column += kTabStop - n.column % kTabStop;
            } else {
                break;
            }
            ++n.offset;
        }
        n.indent = n.column - c.column;
        n.blank = n.offset >= l.content_end;
        return n;
    }

    static Cursor at_nonspace(const Nonspace& n) { return {n.offset, n.column, false}; }

    // Spends columns, not bytes, and stops at the end of the line. Taking 1 column from a tab at
    // column 0 leaves the offset on the tab with column 1 and partial_tab set; taking 3 more
    // finishes the tab and moves past it.
    void advance_columns(const Line& l, Cursor& c, std::size_t count) const {
        while (count > 0 && c.offset < l.content_end) {
            if (source_[c.offset] == '\t') {
                const std::size_t to_stop = kTabStop - c.column % kTabStop;
                if (to_stop > count) {
                    c.partial_tab = true;
                    c.column += count;
                    return;
                }
                c.partial_tab = false;
                c.column += to_stop;
                ++c.offset;
                count -= to_stop;
            } else {
                c.partial_tab = false;
                ++c.column;
                ++c.offset;
                --count;
            }
        }
    }

    // Spends bytes, for markers whose length is known in characters. A tab counts as one byte here
    // but still moves the column to its next stop.
    void advance_bytes(const Line& l, Cursor& c, std::size_t count) const {
        for (; count > 0 && c.offset < l.content_end; --count) {
            c.column += source_[c.offset] == '\t' ? kTabStop - c.column % kTabStop : 1;
            ++c.offset;
            c.partial_tab = false;
        }
    }

    bool space_or_tab_at(const Line& l, const Cursor& c) const {
        const Byte b = byte_at(l, c.offset);
        return b == ' ' || b == '\t';
    }

    // Takes off spaces and tabs at the end of the line but never goes below floor, so a range
    // built from floor and this result can't be reversed.
    std::size_t trimmed_end(const Line& l, std::size_t floor) const {
        std::size_t end = l.content_end;
        while (end > floor && (source_[end - 1] == ' ' || source_[end - 1] == '\t')) --end;
        return std::max(end, floor);
    }

    // Takes the container's prefix off a line that does not open it.
    bool continue_container(const ContainerInfo& info, const Line& l, Cursor& c) const {
        const Nonspace n = nonspace(l, c);
        if (info.type == CMARK_NODE_BLOCK_QUOTE) {
            // The cursor is untouched on failure, which lets match_prefixes hand back the place
            // reached before the container that did not match.
            if (n.indent > 3 || n.blank || source_[n.offset] != '>') return false;
            // The indentation and the ">" are taken as columns together, then at most one column
            // of white space. With a tab after the ">" the rest of that tab stays in the content.
            advance_columns(l, c, n.indent + 1);
            if (space_or_tab_at(l, c)) advance_columns(l, c, 1);
            return true;
        }
        // Just the required columns go; deeper indentation belongs to the content. For "- a" that
        // is 2, so a line with 6 spaces keeps 4 and can hold indented code.
        if (n.indent >= info.required) {
            advance_columns(l, c, info.required);
            return true;
        }
        // A blank line needs no indentation to stay in an item, so the spaces it does have are
        // skipped.
        if (n.blank) {
            c = at_nonspace(n);
            return true;
        }
        return false;
    }

    // The cursor after the prefixes of `chain` on a line, and how many of them matched; fewer
    // than all means a lazy continuation line.
    std::pair<Cursor, std::size_t> match_prefixes(int line_number, Chain chain) const {
        const Line& l = line(line_number);
        Cursor c = start_of(l);
        std::size_t matched = 0;
        for (const ContainerInfo* info : chain) {
            if (!continue_container(*info, l, c)) break;
            ++matched;
        }
        return {c, matched};
    }

    // Where a block starting on `line_number` begins inside its containers.
    Cursor after_parents(int line_number, Chain chain) const {
        if (chain.empty()) return start_of(line(line_number));
        // On the line that opens the deepest container its marker can't be read as a continuation,
        // so the place stored by open_container is used. In "- > text" the quote starts from the
        // item's stored place, and the text from the quote's.
        if (chain.back()->start_line == line_number) return chain.back()->after_open;
        return match_prefixes(line_number, chain).first;
    }

    // Reads the marker of a container on its start line.
    void open_container(ContainerInfo& info, Cursor c) const {
        const Line& l = line(info.start_line);
        const Nonspace n = nonspace(l, c);
        c = at_nonspace(n);
        if (info.type == CMARK_NODE_BLOCK_QUOTE) {
            advance_bytes(l, c, 1);
            if (space_or_tab_at(l, c)) advance_columns(l, c, 1);
            info.after_open = c;
            return;
        }
        std::size_t width = 1;
        if (!(source_[c.offset] == '-' || source_[c.offset] == '+' || source_[c.offset] == '*')) {
            width = 0;
            while (c.offset + width < l.content_end && source_[c.offset + width] >= '0' &&
                   source_[c.offset + width] <= '9')
                ++width;
            ++width;  // the "." or ")"
        }
        advance_bytes(l, c, width);
        const Cursor marker_end = c;
        while (c.column - marker_end.column <= 5 && space_or_tab_at(l, c)) advance_columns(l, c, 1);
        const std::size_t spaces = c.column - marker_end.column;
        std::size_t padding = width + spaces;
        // Five or more spaces start indented code inside the item; none or a blank rest of the
        // line leave the content one column after the marker.
        if (spaces >= 5 || spaces < 1 || byte_at(l, c.offset) == '\n' || byte_at(l, c.offset) == '\r') {
            // "10. x" has a marker of width 3 and one space, so its content is at 4. "-" followed
            // by six spaces and text goes back to the marker's end and takes one column: required
            // is 2, and the five columns left are the indentation of code.
            padding = width + 1;
            c = marker_end;
            if (spaces > 0) advance_columns(l, c, 1);
        }
        info.required = n.indent + padding;
        info.after_open = c;
    }

    // Appends the rest of a line from `c`; a partly used tab becomes the spaces left of it.
    // libcmark ends every line, the last one too, with a plain line feed.
    void append_from(BlockContent& content, const Line& l, Cursor c) const {
        std::size_t from = c.offset;
        // With the cursor at column 1 inside a tab that ends at column 4, three spaces are added.
        // They are given the tab's own offset in the source, so a position in them still leads
        // back to the text.
        if (c.partial_tab) {
            content.append_fill(kTabStop - c.column % kTabStop, c.offset);
            ++from;
        }
        from = std::min(from, l.content_end);
        content.append(source_.substr(from, l.content_end - from), from);
        content.append("\n", l.content_end);
    }

    // The lines of a paragraph as its inline content sees them.
    BlockContent paragraph_content(int first, int last, std::size_t first_offset, Chain chain) const {
        // Builds the text together with the source offset of each byte, which is how ranges found
        // in the joined lines are turned back into places in the file. The first line starts at
        // first_offset with no prefix to match, as libcmark's column already points past it.
        BlockContent content;
        for (int number = first; number <= last; ++number) {
            const Line& l = line(number);
            if (number == first) {
                append_from(content, l, {first_offset, 0, false});
                continue;
            }
            auto [c, matched] = match_prefixes(number, chain);
            // A lazy continuation line keeps its leading white space; others lose it.
            if (matched == chain.size()) c = at_nonspace(nonspace(l, c));
            append_from(content, l, c);
        }
        return content;
    }

    // The underline of a setext heading that starts on `start`. libcmark may report the line
    // after it as the heading's last, so the underline is searched for: the first line of only
    // "=" or "-" signs, all prefixes matched, under lines that hold more than link reference
    // definitions (under definitions alone, libcmark keeps such a line as paragraph text).
    int setext_underline(int start, int last, std::size_t first_offset, Chain chain) const {
        for (int number = start + 1; number < last; ++number) {
            const auto [c, matched] = match_prefixes(number, chain);
            if (matched < chain.size()) continue;
            const Line& l = line(number);
            const Nonspace n = nonspace(l, c);
            if (n.indent > 3 || n.blank || (source_[n.offset] != '=' && source_[n.offset] != '-')) continue;
            std::size_t run = n.offset;
            while (run < l.content_end && source_[run] == source_[n.offset]) ++run;
            // The run has to fill the line apart from white space after it, so "- - -" or "== x"
            // is no underline. The column given is of no account, since just blank is used.
            if (!nonspace(l, {run, 0, false}).blank) continue;
            const BlockContent content = paragraph_content(start, number - 1, first_offset, chain);
            // The definitions go into a throwaway set. This is a trial reading that can be
            // repeated for one heading, and the parser's own set must not be filled by it.
            LinkDefinitions scratch;
            std::size_t end = 0;
            while (end < content.bytes.size() && content.bytes[end] == '[') {
                const auto after = parse_link_definition(content.bytes, end, scratch);
                if (!after) break;
                end = *after;
            }
            if (content.bytes.find_first_not_of(" \t\r\n", end) != std::string::npos) return number;
        }
        return last;
    }

    // The heading text of an ATX heading line: past the opening hashes, without a closing sequence.
    BlockContent atx_content(int line_number, std::size_t hashes) const {
        const Line& l = line(line_number);
        std::size_t begin = hashes;
        while (begin < l.content_end && source_[begin] == '#') ++begin;
        while (begin < l.content_end && (source_[begin] == ' ' || source_[begin] == '\t')) ++begin;
        const auto is_trailing = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
        std::size_t end = l.content_end;
        while (end > l.begin && is_trailing(source_[end - 1])) --end;
        // "Title ##" loses the hashes and the space before them, while "Title#" keeps its hash
        // because no white space stands before it.
        std::size_t closing = end;
        while (closing > l.begin && source_[closing - 1] == '#') --closing;
        if (closing < end && closing > l.begin && (source_[closing - 1] == ' ' || source_[closing - 1] == '\t')) {
            end = closing - 1;
            while (end > l.begin && is_trailing(source_[end - 1])) --end;
        }
        BlockContent content;
        // The steps above go back as far as the start of the line, not just to begin. For "# ##"
        // begin is 2 and end comes out as 1, so this test is what makes the heading empty instead
        // of cutting a reversed range.
        if (end > begin) content.append(source_.substr(begin, end - begin), begin);
        return content;
    }

private:
    std::string_view source_;
    std::vector<Line> lines_;
};

// Where the content lines of a code or HTML block start.
struct LeafLayout {
    // A line's number and the place where its content starts, once container prefixes and the
    // block's own indentation are off.
    std::vector<std::pair<int, Cursor>> lines;
    ByteRange range;
    bool fenced = false;
};

// The number of content lines is taken from libcmark's literal, not from its end line, and each of
// them is then found again in the source. Start line and chain must belong to this node, since the
// prefixes are matched anew on each line.
LeafLayout layout_code_block(const Blocks& blocks, cmark_node* node, Chain chain) {
    LeafLayout layout;
    const int start = cmark_node_get_start_line(node);
    const int end = cmark_node_get_end_line(node);
    const std::size_t count = count_lines(cmark_node_get_literal(node));
    const Line& first = blocks.line(start);
    const std::size_t lines = std::max<std::size_t>(count, 1);
    const std::string_view src = blocks.source();
    const Cursor inside = blocks.after_parents(start, chain);
    const Nonspace fence = blocks.nonspace(first, inside);
    // Four columns of indentation make it indented code; with fewer, the first line must be a
    // fence.
    layout.fenced = fence.indent < kCodeIndent;
    if (!layout.fenced) {
        Cursor c = inside;
        blocks.advance_columns(first, c, kCodeIndent);
        layout.lines.emplace_back(start, c);
        for (std::size_t i = 1; i < lines; ++i) {
            const int number = start + static_cast<int>(i);
            const Line& l = blocks.line(number);
            Cursor line_cursor = blocks.match_prefixes(number, chain).first;
            const Nonspace n = blocks.nonspace(l, line_cursor);
            if (n.indent >= kCodeIndent) {
                blocks.advance_columns(l, line_cursor, kCodeIndent);
            } else {
                // Inside indented code a line with less than four columns is a blank one, so it
                // starts at its end and gives an empty line.
                line_cursor = Blocks::at_nonspace(n);
            }
            layout.lines.emplace_back(number, line_cursor);
        }
        layout.range = {c.offset, blocks.line(start + static_cast<int>(lines) - 1).content_end};
        return layout;
    }

    const char fence_char = src[fence.offset];
    std::size_t fence_length = 0;
    while (fence.offset + fence_length < first.content_end && src[fence.offset + fence_length] == fence_char)
        ++fence_length;
    layout.range = {fence.offset, blocks.trimmed_end(first, fence.offset)};
    // libcmark takes off as many white space characters as stood before the opening fence,
    // whatever their width.
    const std::size_t fence_indent = fence.offset - inside.offset;
    // Content begins on the line after the fence, and a fence with nothing in it has a count of 0
    // and skips this loop. The loop below can stop inside a tab, which leaves a partly used tab
    // for emit_leaf_lines to finish.
    for (std::size_t i = 1; i <= count; ++i) {
        const int number = start + static_cast<int>(i);
        const Line& l = blocks.line(number);
        Cursor c = blocks.match_prefixes(number, chain).first;
        for (std::size_t left = fence_indent; left > 0 && blocks.space_or_tab_at(l, c); --left)
            blocks.advance_columns(l, c, 1);
        layout.lines.emplace_back(number, c);
        layout.range.end = l.content_end;
    }
    // The closing fence, when the block has one, is the line after its content.
    const int closing = start + static_cast<int>(count) + 1;
    // A block ended by its container or by the end of the text has no closing fence, so the line
    // is examined before the range is stretched over it. The test against count() is needed
    // because line() would otherwise return the last line again.
    if (closing <= end && closing <= blocks.count()) {
        const auto [c, matched] = blocks.match_prefixes(closing, chain);
        const Line& l = blocks.line(closing);
        const Nonspace n = blocks.nonspace(l, c);
        if (matched == chain.size() && n.indent <= 3 && !n.blank && src[n.offset] == fence_char) {
            std::size_t run = n.offset;
            while (run < l.content_end && src[run] == fence_char) ++run;
            const Nonspace rest = blocks.nonspace(l, {run, 0, false});
            // A closing fence is at least as long as the opening one and has nothing after it:
            // four backquotes are not closed by three. If the line fails, the range still ends
            // with the last content line.
            if (run - n.offset >= fence_length && rest.blank) layout.range.end = blocks.trimmed_end(l, n.offset);
        }
    }
    return layout;
}

LeafLayout layout_html_block(const Blocks& blocks, cmark_node* node, Chain chain) {
    LeafLayout layout;
    const int start = cmark_node_get_start_line(node);
    const std::size_t count = std::max<std::size_t>(1, count_lines(cmark_node_get_literal(node)));
    const Cursor first = blocks.after_parents(start, chain);
    // HTML keeps its indentation as content, so each line starts right after the container
    // prefixes. The range, by contrast, begins at the first character that is not white space.
    layout.lines.emplace_back(start, first);
    for (std::size_t i = 1; i < count; ++i) {
        const int number = start + static_cast<int>(i);
        layout.lines.emplace_back(number, blocks.match_prefixes(number, chain).first);
    }
    layout.range = {blocks.nonspace(blocks.line(start), first).offset,
                    blocks.line(start + static_cast<int>(count) - 1).content_end};
    return layout;
}

}  // namespace

struct MarkdownParser::State {
    explicit State(std::string_view text);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const MarkdownEvent* next();

private:
    void gather();
    void gather_gap(cmark_node* container, int from, int to);
    void gather_definitions(const BlockContent& content, std::size_t& end);
    ByteRange paragraph_range(cmark_node* node, bool setext);
    std::size_t leaf_end(cmark_node* node);
    int last_line(cmark_node* node) const;

    void emit_block(cmark_node* node);
    void emit_inline_block(cmark_node* node);
    void emit_leaf_lines(const LeafLayout& layout, MarkdownEventKind kind);

    // The copy given to libcmark has the same length as the source without its byte order mark,
    // which keeps columns valid in both.
    std::string cmark_text_;
    bool had_nul_ = false;
    Blocks blocks_;
    cmark_node* root_ = nullptr;
    cmark_iter* iter_ = nullptr;
    LinkDefinitions defs_;
    // Filled by gather and then looked up by next. The chain holds pointers to these values; an
    // unordered_map doesn't move its elements when it grows, so the pointers stay good.
    std::unordered_map<cmark_node*, ContainerInfo> containers_;
    // How many bytes at the start of a paragraph's joined text are link definitions. Such a
    // paragraph is in here when it has any, and inline scanning starts after them.
    std::unordered_map<cmark_node*, std::size_t> definitions_end_;
    // Leaves whose last line libcmark misreports: setext headings, code and HTML blocks.
    std::unordered_map<cmark_node*, int> last_lines_;
    // The open quotes and items, outermost first. Lists are not in it, as they take nothing off a
    // line.
    std::vector<const ContainerInfo*> chain_;
    // Events of the block reached last. next hands them out one by one and clears the list when it
    // has run out.
    std::vector<MarkdownEvent> pending_;
    std::size_t next_pending_ = 0;
    bool done_ = false;
};

namespace {

std::size_t bom_length(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

}  // namespace

MarkdownParser::State::State(std::string_view text) : blocks_(text, bom_length(text)) {
    // libcmark skips a byte order mark and counts columns after it; it also widens NUL into
    // U+FFFD, which would shift its columns, so it sees a one-byte stand-in that no block
    // construct reads either.
    cmark_text_.assign(text.substr(bom_length(text)));
    had_nul_ = cmark_text_.find('\0') != std::string::npos;
    std::replace(cmark_text_.begin(), cmark_text_.end(), '\0', '\xFF');
    root_ = cmark_parse_document(cmark_text_.data(), cmark_text_.size(), CMARK_OPT_DEFAULT);
    if (!root_) invariant_failed("libcmark document");
    // Set before any inline text is scanned, since each reference draws on it.
    defs_.expansion_left = std::max(kMinExpansion, cmark_text_.size());
    gather();
    iter_ = cmark_iter_new(root_);
    if (!iter_) invariant_failed("libcmark iterator");
}

MarkdownParser::State::~State() {
    if (iter_) cmark_iter_free(iter_);
    if (root_) cmark_node_free(root_);
}

void MarkdownParser::State::gather_definitions(const BlockContent& content, std::size_t& end) {
    // Definitions count at the start of a paragraph, one after another, and the first thing that
    // is none ends them. On return end is the offset of the first byte left over, or unchanged
    // when there was no definition.
    while (end < content.bytes.size() && content.bytes[end] == '[') {
        const auto after = parse_link_definition(content.bytes, end, defs_);
        if (!after) break;
        end = *after;
    }
}

// Lines of a container that no child block covers: blank, or paragraphs that libcmark dropped
// because they held only link reference definitions.
void MarkdownParser::State::gather_gap(cmark_node* container, int from, int to) {
    from = std::max(from, 1);
    to = std::min(to, blocks_.count());
    if (from > to) return;
    const ContainerInfo* info =
        chain_.empty() || cmark_node_get_type(container) == CMARK_NODE_DOCUMENT ? nullptr : chain_.back();
    BlockContent run;
    const auto flush = [&] {
        std::size_t end = 0;
        gather_definitions(run, end);
        run = {};
    };
    for (int number = from; number <= to; ++number) {
        const Line& l = blocks_.line(number);
        Cursor c;
        bool lazy = false;
        // The container's first line still has its marker, so matching a continuation prefix would
        // fail; its stored place is used instead.
        if (info && number == info->start_line) {
            c = info->after_open;
        } else {
            const auto [cursor, matched] = blocks_.match_prefixes(number, chain_);
            c = cursor;
            lazy = matched < chain_.size();
        }
        if (!lazy) {
            const Nonspace n = blocks_.nonspace(l, c);
            if (n.blank) {
                // A blank line ends a paragraph, so the lines collected so far are read as one.
                // Definitions after the blank line start a new run.
                flush();
                continue;
            }
            c = Blocks::at_nonspace(n);
        }
        blocks_.append_from(run, l, c);
    }
    flush();
}

ByteRange MarkdownParser::State::paragraph_range(cmark_node* node, bool setext) {
    const int start = cmark_node_get_start_line(node);
    const std::size_t begin = blocks_.position(start, cmark_node_get_start_column(node));
    const int end = setext ? blocks_.setext_underline(start, cmark_node_get_end_line(node), begin, chain_)
                           : cmark_node_get_end_line(node);
    std::size_t content_begin = begin;
    // Rebuilding the paragraph is worth its cost just when it can begin with a definition, and
    // that always starts with a bracket. Besides giving the range, this adds the definitions to
    // the parser's set, so gather must reach each paragraph once.
    if (begin < blocks_.source().size() && blocks_.source()[begin] == '[') {
        BlockContent content = blocks_.paragraph_content(start, setext ? end - 1 : end, begin, chain_);
        std::size_t defs_end = 0;
        gather_definitions(content, defs_end);
        if (defs_end > 0) {
            definitions_end_[node] = defs_end;
            // The range starts at the text after the definitions, found through the source offset
            // of the first remaining byte.
            if (defs_end < content.source.size()) content_begin = content.source[defs_end];
        }
    }
    return {content_begin, blocks_.trimmed_end(blocks_.line(end), content_begin)};
}

std::size_t MarkdownParser::State::leaf_end(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH: return paragraph_range(node, false).end;
    case CMARK_NODE_HEADING: {
        const int start = cmark_node_get_start_line(node);
        // A heading over more than one line is of the underlined kind; one made with hashes stays
        // on its line.
        const bool setext = cmark_node_get_end_line(node) > start;
        if (setext) {
            last_lines_[node] =
                blocks_.setext_underline(start, cmark_node_get_end_line(node),
                                         blocks_.position(start, cmark_node_get_start_column(node)), chain_);
            return paragraph_range(node, true).end;
        }
        const int line = cmark_node_get_start_line(node);
        return blocks_.trimmed_end(blocks_.line(line), blocks_.position(line, cmark_node_get_start_column(node)));
    }
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_HTML_BLOCK: {
        const LeafLayout layout = cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK
                                      ? layout_code_block(blocks_, node, chain_)
                                      : layout_html_block(blocks_, node, chain_);
        // The real last line is kept because the search for dropped paragraphs starts on the line
        // after it. A number that is too high would step over definitions.
        last_lines_[node] = blocks_.line_of(layout.range.end);
        return layout.range.end;
    }
    default: {
        const int line = cmark_node_get_start_line(node);
        return blocks_.trimmed_end(blocks_.line(line), blocks_.position(line, cmark_node_get_start_column(node)));
    }
    }
}

int MarkdownParser::State::last_line(cmark_node* node) const {
    const auto found = last_lines_.find(node);
    return found == last_lines_.end() ? cmark_node_get_end_line(node) : found->second;
}

// The first walk: container prefixes, ranges, and every link reference definition in document
// order, since a reference may come before its definition.
void MarkdownParser::State::gather() {
    cmark_iter* iter = cmark_iter_new(root_);
    if (!iter) invariant_failed("libcmark iterator");
    // A stack beside the tree: the bottom entry is for the document, and each quote, item or list
    // adds its own. A leaf raises the top entry, and a container that closes raises its parent's.
    std::vector<std::size_t> ends{0};  // per open container, the end of its content so far
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        if (!is_block(type)) continue;
        if (event == CMARK_EVENT_ENTER) {
            cmark_node* parent = cmark_node_parent(node);
            if (parent && holds_paragraphs(cmark_node_get_type(parent))) {
                cmark_node* previous = cmark_node_previous(node);
                // The lines between the previous block and this one are read before the block
                // itself. CommonMark gives a label to its first definition, so the set has to be
                // filled in the order of the text.
                gather_gap(parent, previous ? last_line(previous) + 1 : cmark_node_get_start_line(parent),
                           cmark_node_get_start_line(node) - 1);
            }
            switch (type) {
            case CMARK_NODE_DOCUMENT: break;
            case CMARK_NODE_BLOCK_QUOTE:
            case CMARK_NODE_ITEM:
            case CMARK_NODE_LIST: {
                const int line = cmark_node_get_start_line(node);
                ContainerInfo& info = containers_[node];
                info.type = type;
                info.start_line = line;
                info.range.begin = blocks_.position(line, cmark_node_get_start_column(node));
                if (type != CMARK_NODE_LIST) {
                    // The chain must still end with the parent here, because the marker stands
                    // after the parents' prefixes. The node joins it on the next line, for the
                    // sake of its children.
                    blocks_.open_container(info, blocks_.after_parents(line, chain_));
                    chain_.push_back(&info);
                }
                // The marker's own line is the least a container covers, so an empty item gets a
                // proper range too.
                ends.push_back(blocks_.trimmed_end(blocks_.line(line), info.range.begin));
                break;
            }
            default: {
                ends.back() = std::max(ends.back(), leaf_end(node));
                if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING)
                    cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
                break;
            }
            }
            continue;
        }
        switch (type) {
        case CMARK_NODE_DOCUMENT: {
            cmark_node* last = cmark_node_last_child(node);
            gather_gap(node, last ? last_line(last) + 1 : 1, blocks_.count());
            break;
        }
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_ITEM:
        case CMARK_NODE_LIST: {
            if (type != CMARK_NODE_LIST) {
                cmark_node* last = cmark_node_last_child(node);
                // Definitions after the last child are still inside this container, so they are
                // read before it leaves the chain.
                gather_gap(node, last ? last_line(last) + 1 : cmark_node_get_start_line(node),
                           cmark_node_get_end_line(node));
                chain_.pop_back();
            }
            ContainerInfo& info = containers_[node];
            info.range.end = std::max(ends.back(), info.range.begin);
            ends.pop_back();
            ends.back() = std::max(ends.back(), info.range.end);
            break;
        }
        default: break;
        }
    }
    cmark_iter_free(iter);
    // The second walk builds the chain again from nothing.
    chain_.clear();
}

void MarkdownParser::State::emit_leaf_lines(const LeafLayout& layout, MarkdownEventKind kind) {
    const std::string_view src = blocks_.source();
    for (const auto& [number, c] : layout.lines) {
        const Line& l = blocks_.line(number);
        // Each line is an event of its own. Its range takes in the real line ending, while its
        // text ends in a plain line feed, so the two can differ in length.
        MarkdownEvent event{.kind = kind, .range = {c.offset, l.end}};
        std::size_t from = c.offset;
        if (c.partial_tab) {
            event.text.append(kTabStop - c.column % kTabStop, ' ');
            ++from;
        }
        from = std::min(from, l.content_end);
        append_text(event.text, src.substr(from, l.content_end - from));
        event.text.push_back('\n');
        pending_.push_back(std::move(event));
    }
}

void MarkdownParser::State::emit_inline_block(cmark_node* node) {
    const bool heading = cmark_node_get_type(node) == CMARK_NODE_HEADING;
    const int start = cmark_node_get_start_line(node);
    const bool setext = heading && cmark_node_get_end_line(node) > start;
    const std::size_t begin = blocks_.position(start, cmark_node_get_start_column(node));
    // libcmark's last line is not to be relied on for underlined headings, so the underline is
    // searched for again. It is inside the block's range but left out of the text that is scanned.
    const int end = setext ? blocks_.setext_underline(start, cmark_node_get_end_line(node), begin, chain_)
                           : cmark_node_get_end_line(node);

    BlockContent content = heading && !setext ? blocks_.atx_content(start, begin)
                                              : blocks_.paragraph_content(start, setext ? end - 1 : end, begin, chain_);
    const auto found = definitions_end_.find(node);
    // The definitions at the start were read by gather and must not show up as text. For headings
    // made with hashes nothing is stored, and scanning starts at 0.
    const std::size_t inline_begin = found == definitions_end_.end() ? 0 : found->second;
    ByteRange range{begin, blocks_.trimmed_end(blocks_.line(end), begin)};
    if (!(heading && !setext) && inline_begin > 0 && inline_begin < content.source.size()) {
        range.begin = content.source[inline_begin];
        range.end = std::max(range.end, range.begin);
    }

    MarkdownEvent start_event{.kind = MarkdownEventKind::start,
                              .tag = heading ? MarkdownTag::heading : MarkdownTag::paragraph,
                              .range = range};
    if (heading) start_event.number = static_cast<std::uint32_t>(cmark_node_get_heading_level(node));
    MarkdownEvent end_event = start_event;
    end_event.kind = MarkdownEventKind::end;
    pending_.push_back(std::move(start_event));
    // The inline events go straight into the pending list, between the start and the end of their
    // block. The definitions are complete by now, so a reference finds one that comes later in the
    // text.
    scan_inlines(content, inline_begin, defs_, pending_);
    pending_.push_back(std::move(end_event));
}

void MarkdownParser::State::emit_block(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    switch (type) {
    case CMARK_NODE_BLOCK_QUOTE:
    case CMARK_NODE_ITEM:
    case CMARK_NODE_LIST: {
        const ContainerInfo& info = containers_.at(node);
        MarkdownEvent event{.kind = MarkdownEventKind::start, .range = info.range};
        event.tag = type == CMARK_NODE_BLOCK_QUOTE ? MarkdownTag::block_quote
                    : type == CMARK_NODE_ITEM      ? MarkdownTag::item
                                                   : MarkdownTag::list;
        if (type == CMARK_NODE_LIST) {
            event.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
            event.number = event.ordered ? static_cast<std::uint32_t>(cmark_node_get_list_start(node)) : 0;
            event.tight = cmark_node_get_list_tight(node) != 0;
        } else {
            // Pushed on entering and popped in next on leaving, so the blocks inside see the right
            // prefixes. The item's own event needs nothing from the chain.
            chain_.push_back(&info);
        }
        pending_.push_back(std::move(event));
        break;
    }
    case CMARK_NODE_PARAGRAPH:
    case CMARK_NODE_HEADING: emit_inline_block(node); break;
    case CMARK_NODE_CODE_BLOCK: {
        const LeafLayout layout = layout_code_block(blocks_, node, chain_);
        MarkdownEvent event{.kind = MarkdownEventKind::start,
                            .tag = MarkdownTag::code_block,
                            .range = layout.range,
                            .fenced = layout.fenced};
        // For a code block the start and end events carry the words after the fence as their text,
        // and indented code has an empty one. The code follows in text events, one to a line.
        event.text = cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "";
        // libcmark read each NUL as its stand-in.
        if (had_nul_) {
            std::replace(event.text.begin(), event.text.end(), '\xFF', '\0');
            std::string info;
            append_text(info, event.text);
            event.text = std::move(info);
        }
        MarkdownEvent end_event = event;
        end_event.kind = MarkdownEventKind::end;
        pending_.push_back(std::move(event));
        emit_leaf_lines(layout, MarkdownEventKind::text);
        pending_.push_back(std::move(end_event));
        break;
    }
    case CMARK_NODE_HTML_BLOCK: {
        const LeafLayout layout = layout_html_block(blocks_, node, chain_);
        const MarkdownEvent event{.kind = MarkdownEventKind::start,
                                  .tag = MarkdownTag::html_block,
                                  .range = layout.range};
        MarkdownEvent end_event = event;
        end_event.kind = MarkdownEventKind::end;
        pending_.push_back(event);
        emit_leaf_lines(layout, MarkdownEventKind::html);
        pending_.push_back(std::move(end_event));
        break;
    }
    case CMARK_NODE_THEMATIC_BREAK: {
        const int line = cmark_node_get_start_line(node);
        const std::size_t begin = blocks_.position(line, cmark_node_get_start_column(node));
        // A rule has no content, so it is one event with no start and end.
        pending_.push_back(
            {.kind = MarkdownEventKind::rule, .range = {begin, blocks_.trimmed_end(blocks_.line(line), begin)}});
        break;
    }
    default: break;
    }
}

// Walks on until a block has put something into the list, since some steps, such as entering the
// document, give no event. The pointer returned leads into that list and is good until the next
// call, which may clear it.
const MarkdownEvent* MarkdownParser::State::next() {
    while (next_pending_ >= pending_.size()) {
        pending_.clear();
        next_pending_ = 0;
        // Once the walk has ended, each further call gives null without touching the iterator.
        if (done_) return nullptr;
        const cmark_event_type event = cmark_iter_next(iter_);
        if (event == CMARK_EVENT_DONE) {
            done_ = true;
            return nullptr;
        }
        cmark_node* node = cmark_iter_get_node(iter_);
        const cmark_node_type type = cmark_node_get_type(node);
        if (event == CMARK_EVENT_ENTER) {
            emit_block(node);
            if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING)
                cmark_iter_reset(iter_, node, CMARK_EVENT_EXIT);
            continue;
        }
        // Leaves put their end event out together with their start, so just containers are closed
        // here. The tag, number and tightness are worked out again from the node, so that both
        // events of a pair agree.
        if (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_ITEM || type == CMARK_NODE_LIST) {
            const ContainerInfo& info = containers_.at(node);
            MarkdownEvent end_event{.kind = MarkdownEventKind::end, .range = info.range};
            end_event.tag = type == CMARK_NODE_BLOCK_QUOTE ? MarkdownTag::block_quote
                            : type == CMARK_NODE_ITEM      ? MarkdownTag::item
                                                           : MarkdownTag::list;
            if (type == CMARK_NODE_LIST) {
                end_event.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
                end_event.number = end_event.ordered ? static_cast<std::uint32_t>(cmark_node_get_list_start(node)) : 0;
                end_event.tight = cmark_node_get_list_tight(node) != 0;
            } else {
                chain_.pop_back();
            }
            pending_.push_back(std::move(end_event));
        }
    }
    return &pending_[next_pending_++];
}

// The parser keeps a view of the source and not a copy of it, so the caller's text has to stay in
// place for as long as the parser is used.
MarkdownParser::MarkdownParser(std::string_view source) : state_(std::make_unique<State>(source)) {}
MarkdownParser::~MarkdownParser() = default;
// Moving passes on the state pointer, so the tree, the iterator and the pointers in the chain stay
// where they are. A parser that was moved from has no state, and next must not be called on it.
MarkdownParser::MarkdownParser(MarkdownParser&&) noexcept = default;
MarkdownParser& MarkdownParser::operator=(MarkdownParser&&) noexcept = default;

const MarkdownEvent* MarkdownParser::next() { return state_->next(); }

std::vector<MarkdownEvent> markdown_events(std::string_view source) {
    MarkdownParser parser(source);
    // Events are copied out one by one, because the parser clears its own as it goes and is gone
    // when this returns.
    std::vector<MarkdownEvent> events;
    while (const MarkdownEvent* event = parser.next()) events.push_back(*event);
    return events;
}

}  // namespace mirrowlane::model
