#pragma once

// Web pages found by deep research, as the cards of a run cite them: {{web:N}} markers turned into
// numbered links, or a short list of sources under the first new card that cites none.

#include <string>
#include <vector>

#include "core/ai/citations.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::research {

inline constexpr std::size_t kCardBodyLimit = 12000;
inline constexpr std::size_t kFooterCitations = 4;

struct Evidence {
    std::string notes;
    std::vector<ai::Citation> citations;
};

// {"citations": [{"title", "url"}...], "notes"}.
json::Value evidence_json(const Evidence& evidence);

// Rewrites each well-formed marker into "[N](<url>)" while the body stays within 12,000
// characters, dropping the markers it cannot link; true when it inserted a link.
bool replace_web_markers(std::string& body, const std::vector<ai::Citation>& citations);

// Over the cards that are new to `before` (and the overview when the map was built anew): the
// markers are linked; when none was, the first such card gets "Sources — [1](<u>) · …".
void research_sources_footer(const Evidence& evidence, model::Project& project, bool empty_map,
                             const model::Project& before, bool english);

// The same over a topic study's cards: those from `first_new` on, and the focus card before them
// when it counts as new (an overview that replaced the root in its place).
void topic_sources_footer(const Evidence& evidence, std::vector<model::Card>& cards, std::size_t first_new,
                          bool focus_is_new, std::string_view focus_id, bool english);

}  // namespace mirrowlane::research
