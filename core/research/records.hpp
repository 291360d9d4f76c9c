#pragma once

// Records a research run shares between its steps: the placement plan, and the size check of a
// user's question.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/exchange.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::research {

inline constexpr std::size_t kMessageLimit = 262'144;
using ai::kMessageTooLong;

// Where a run may place new cards. Built once by the run; it never changes during it.
struct ResearchPlan {
    // The branches that may receive cards, in order; in single-card research the first is the target.
    std::vector<std::string> startingCardIds;
    std::uint64_t levels = 0;  // new layers each starting card may receive
    bool emptyMap = false;     // the overview itself is staged, under the root card's id
    bool wider = false;        // the first layer may be a single card
    bool singleCard = false;   // the whole answer is one card; each save replaces the last
    friend bool operator==(const ResearchPlan&, const ResearchPlan&) = default;
};

// None for none or a blank text (Unicode white space only), the text unchanged otherwise; refused
// with kMessageTooLong past kMessageLimit bytes, blank or not.
Result<std::optional<std::string>> check_message_length(std::optional<std::string> text);

}  // namespace mirrowlane::research
