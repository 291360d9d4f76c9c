/*
 * Splits one Markdown document into keyed sections and fills the {{field}} slots of a section with
 * values. The parsed map is built on first use and kept for the rest of the process; lookups and
 * filling go through it. Keys and bodies are views into the document's characters, so that text
 * must outlive the map. Broken input goes to defect, which does not return, so callers get no
 * error value to check.
 */
#include "core/prompts/prompts.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace mirrowlane::prompts {

extern const std::string_view prompt_document_text;

namespace {

[[noreturn]] void defect(const std::string& message) { invariant_failed(message); }

}  // namespace

std::map<std::string_view, std::string_view, std::less<>> parse_prompt_document(std::string_view document) {
    constexpr std::string_view kHeading = "\n## ";
    std::map<std::string_view, std::string_view, std::less<>> sections;
    // The match includes the newline before the marks, so a "## " on the very first line of the
    // document is not a heading.
    std::size_t at = document.find(kHeading);
    // The title and the preamble come before the first heading and are no section.
    while (at != std::string_view::npos) {
        std::size_t start = at + kHeading.size();
        std::size_t next = document.find(kHeading, start);
        std::string_view piece =
            document.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        std::size_t line_end = piece.find('\n');
        // The newline that starts the next heading is outside the piece, so a heading directly
        // followed by another one ends here too.
        if (line_end == std::string_view::npos) defect("prompt section needs a body");
        std::string_view key = trim_white_space(piece.substr(0, line_end));
        std::string_view body = trim_white_space(piece.substr(line_end + 1));
        if (!sections.emplace(key, body).second) defect("duplicate prompt section: " + std::string(key));
        at = next;
    }
    return sections;
}

const std::map<std::string_view, std::string_view, std::less<>>& prompt_catalog() {
    static const auto catalog = parse_prompt_document(prompt_document_text);
    return catalog;
}

std::string_view prompt_section(std::string_view key) {
    const auto& catalog = prompt_catalog();
    auto it = catalog.find(key);
    if (it == catalog.end()) defect("missing prompt section: " + std::string(key));
    return it->second;
}

std::string fill_prompt(std::string_view key, const PromptValues& values) {
    std::string_view body = prompt_section(key);
    std::string out;
    out.reserve(body.size());
    for (;;) {
        std::size_t open = body.find("{{");
        if (open == std::string_view::npos) {
            out += body;
            return out;
        }
        std::size_t close = body.find("}}", open + 2);
        if (close == std::string_view::npos) defect("unclosed prompt field");
        std::string_view field = body.substr(open + 2, close - open - 2);
        const std::string_view* value = nullptr;
        for (const auto& [name, text] : values)
            if (name == field) {
                value = &text;
                break;
            }
        if (value == nullptr) defect("missing field " + std::string(field) + " in prompt " + std::string(key));
        out += body.substr(0, open);
        out += *value;
        // Drops what has been emitted, so a value that itself holds {{x}} is not scanned again.
        body.remove_prefix(close + 2);
    }
}

}  // namespace mirrowlane::prompts
