/*
 * Turns the page citations of a run into links inside card bodies. Both footer functions pick the
 * cards that count as new and hand pointers to sources_footer, which links their {{web:N}} markers
 * and adds a source list only if no marker could be linked. N counts from 1 in the evidence's
 * citation order, so that order must stay the same between evidence_json and the rewrite. Bodies
 * are measured in characters against one limit.
 */
#include "core/research/web_sources.hpp"

#include <charconv>
#include <limits>

#include "core/ai/web_url.hpp"
#include "core/base/utf8.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::research {

namespace {

constexpr std::string_view kMarker = "{{web:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The link text for a citation; every link that reaches a card points at http or https only.
std::optional<std::string> citation_link(std::size_t number, const ai::Citation& citation) {
    if (!ai::parse_web_url(citation.url)) return std::nullopt;
    // The angle brackets keep a URL with parentheses from closing the Markdown link early.
    return "[" + std::to_string(number) + "](<" + citation.url + ">)";
}

}  // namespace

json::Value evidence_json(const Evidence& evidence) {
    json::Value citations = json::Value::array();
    for (const ai::Citation& c : evidence.citations) {
        json::Value entry = json::Value::object();
        entry["title"] = c.title;
        entry["url"] = c.url;
        citations.push_back(std::move(entry));
    }
    json::Value out = json::Value::object();
    out["citations"] = std::move(citations);
    out["notes"] = evidence.notes;
    return out;
}

bool replace_web_markers(std::string& body, const std::vector<ai::Citation>& citations) {
    if (body.find(kMarker) == std::string::npos) return false;
    const std::size_t length = count_scalars(body);
    // A body already past the limit gets zero room, where the plain unsigned subtraction would
    // wrap to a huge number.
    const std::size_t room = length >= kCardBodyLimit ? 0 : kCardBodyLimit - length;
    std::size_t growth = 0;
    bool linked = false;
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t found = body.find(kMarker, at);
        if (found == std::string::npos) {
            out.append(body, at, std::string::npos);
            break;
        }
        out.append(body, at, found - at);
        std::size_t p = found + kMarker.size();
        std::size_t digits_end = p;
        while (digits_end < body.size() && is_digit(body[digits_end])) ++digits_end;
        // Without closing braces right after the digits, the opening is kept as text and the scan
        // resumes just past it, so in {{web:{{web:1}} the second marker is still found.
        if (body.compare(digits_end, 2, "}}") != 0) {
            out.append(kMarker);
            at = p;
            continue;
        }
        const std::size_t marker_length = digits_end + 2 - found;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(body.data() + p, body.data() + digits_end, n);
        // Rules out {{web:}}, which has no digits, and a number too large for 64 bits; leading
        // zeros pass, so 01 means 1.
        const bool number = digits_end > p && ec == std::errc() && end == body.data() + digits_end;
        if (number && n >= 1 && n <= citations.size()) {
            if (auto link = citation_link(n, citations[n - 1])) {
                const std::size_t link_length = count_scalars(*link);
                const std::size_t grows = link_length > marker_length ? link_length - marker_length : 0;
                // Growth adds up across the body, and space freed by dropped markers is not
                // counted. With room for 20, two links that grow by 18 each end with the first
                // linked and the second dropped.
                if (growth + grows <= room) {
                    out += *link;
                    growth += grows;
                    linked = true;
                }
            }
        }
        // Reached with or without a link, which is how a closed marker that could not be linked
        // disappears from the text.
        at = digits_end + 2;
    }
    body = std::move(out);
    return linked;
}

namespace {

// Links the markers of the selected cards; when none was linked, the first of them gets the list.
void sources_footer(const Evidence& evidence, const std::vector<model::Card*>& selected, bool english) {
    if (selected.empty()) return;
    bool linked = false;
    // The call stands left of || so that it runs for every selected card; the other way round, the
    // first link would stop the rest from being rewritten.
    for (model::Card* card : selected) linked = replace_web_markers(card->body, evidence.citations) || linked;
    if (linked) return;
    std::string footer = "\n\n";
    footer += english ? "Sources — " : "Источники — ";
    std::size_t shown = 0;
    for (std::size_t i = 0; i < evidence.citations.size() && shown < kFooterCitations; ++i) {
        // The number is the position in the full list, so a skipped citation leaves a gap and the
        // others keep the N that markers use.
        auto link = citation_link(i + 1, evidence.citations[i]);
        if (!link) continue;
        footer += (shown++ ? " · " : "") + *link;
    }
    if (shown == 0) return;
    std::string& body = selected.front()->body;
    // The list goes in whole or not at all.
    if (count_scalars(body) + count_scalars(footer) <= kCardBodyLimit) body += footer;
}

}  // namespace

void research_sources_footer(const Evidence& evidence, model::Project& project, bool empty_map,
                             const model::Project& before, bool english) {
    // Keeps the project's card order, which decides who gets the footer. The pointers lead into
    // project.cards, so it must not grow before they are used.
    std::vector<model::Card*> selected;
    for (model::Card& card : project.cards)
        if (!model::find_card(before, card.id) || (empty_map && card.id == project.rootCardId))
            selected.push_back(&card);
    sources_footer(evidence, selected, english);
}

void topic_sources_footer(const Evidence& evidence, std::vector<model::Card>& cards, std::size_t first_new,
                          bool focus_is_new, std::string_view focus_id, bool english) {
    std::vector<model::Card*> selected;
    // A focus card before first_new is put in front, so it is the one to receive a list. At or
    // after first_new this search misses it, and the loop below takes it once.
    if (focus_is_new)
        for (std::size_t i = 0; i < first_new && i < cards.size(); ++i)
            if (cards[i].id == focus_id) {
                selected.push_back(&cards[i]);
                break;
            }
    for (std::size_t i = first_new; i < cards.size(); ++i) selected.push_back(&cards[i]);
    sources_footer(evidence, selected, english);
}

}  // namespace mirrowlane::research
