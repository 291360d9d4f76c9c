#pragma once

// Shared by the Markdown tests: short names of the tags for readable event outlines.

#include <string>

#include "core/model/markdown.hpp"

namespace mirrowlane::model {

inline std::string tag_word(MarkdownTag tag) {
    switch (tag) {
    case MarkdownTag::paragraph: return "p";
    case MarkdownTag::heading: return "h";
    case MarkdownTag::block_quote: return "quote";
    case MarkdownTag::list: return "list";
    case MarkdownTag::item: return "item";
    case MarkdownTag::code_block: return "pre";
    case MarkdownTag::html_block: return "html";
    case MarkdownTag::emphasis: return "em";
    case MarkdownTag::strong: return "strong";
    case MarkdownTag::link: return "a";
    case MarkdownTag::image: return "img";
    }
    return "?";
}

}  // namespace mirrowlane::model
