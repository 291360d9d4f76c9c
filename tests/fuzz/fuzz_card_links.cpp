// Card links of any text: their ranges lie inside it, in order, apart from each other, and each
// range starts where its link does, at "[" or "<"; they are the links the full Markdown walk
// finds, however they were read. Every event range is checked the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/model/hierarchy.hpp"
#include "core/model/markdown.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mirrowlane::model;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::vector<CardLink> links = card_links(text);
    CardMarkdown walk{MarkdownParser(text)};
    std::vector<CardLink> walked;
    while (auto link = next_card_link(walk)) walked.push_back(std::move(*link));
    require(links == walked);

    std::size_t previous_end = 0;
    for (const CardLink& link : links) {
        require(link.range.begin < link.range.end && link.range.end <= text.size());
        require(link.range.begin >= previous_end);
        require(text[link.range.begin] == '[' || text[link.range.begin] == '<');
        require(parse_card_link("card:" + link.id).has_value());
        previous_end = link.range.end;
    }

    std::size_t open = 0;
    for (const MarkdownEvent& e : markdown_events(text)) {
        require(e.range.begin <= e.range.end && e.range.end <= text.size());
        if (e.kind == MarkdownEventKind::start) ++open;
        if (e.kind == MarkdownEventKind::end) {
            require(open > 0);
            --open;
        }
    }
    require(open == 0);
    return 0;
}
