#pragma once

// Inside the Markdown parser: the content of one block as the block structure hands it
// over, link reference definitions, and the scanner that turns inline content into events.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/markdown.hpp"

namespace mirrowlane::model::markdown_detail {

// The lines of a paragraph or heading without their container prefixes, joined, each byte
// with its offset in the source. A tab cut by a prefix becomes spaces that all point at it.
struct BlockContent {
    std::string bytes;
    std::vector<std::size_t> source;

    void append(std::string_view piece, std::size_t source_begin);
    void append_fill(std::size_t spaces, std::size_t source_at);
};

struct LinkDefinition {
    std::string destination;
    std::string title;
};

struct LinkDefinitions {
    std::unordered_map<std::string, LinkDefinition> by_label;
    // References stop resolving once their destinations and titles add up to this many bytes,
    // as in libcmark, so that a short text cannot expand into an enormous one.
    std::size_t expansion_left = 0;
};

// Parses the definition at `content[pos]` and records it unless its label is taken; gives the
// offset after it, or none when no definition starts there.
std::optional<std::size_t> parse_link_definition(std::string_view content, std::size_t pos, LinkDefinitions& defs);

// Appends the events of the inline content `content.bytes[begin..]`.
void scan_inlines(const BlockContent& content, std::size_t begin, LinkDefinitions& defs,
                  std::vector<MarkdownEvent>& out);

// Appends `bytes` with NUL replaced by U+FFFD, as CommonMark asks.
void append_text(std::string& out, std::string_view bytes);

// Entities decoded, then backslash escapes removed: the order libcmark uses for destinations.
std::string clean_destination(std::string_view raw);

}  // namespace mirrowlane::model::markdown_detail
