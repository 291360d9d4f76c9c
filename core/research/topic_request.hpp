#pragma once

// What the one model request of a topic study carries: the model input describing the project,
// the anchor and where the cards may go, and the strict answer schema.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/records.hpp"
#include "core/research/topic_draft.hpp"

namespace mirrowlane::research {

inline constexpr std::size_t kTopicSummaryCut = 950;
inline constexpr std::size_t kTopicLevelCards = 16;

// The first 16 cards at distance 1 below the card, each {"summary", "title"}.
json::Value existing_at_target_level(const model::CardTree& tree, const model::Project& project,
                                     std::string_view card_id);

// {"container": title, "existingAtTargetLevel": [...]}.
json::Value placement_options(const model::CardTree& tree, const model::Project& project, const model::Card& card);

// The parent "wider" would put cards under, or none when that guard fails.
const model::Card* wider_container(const model::Project& project, const model::CardTree& tree,
                                   std::string_view card_id);

// What the study asks for, as the model input shows it.
struct TopicPromptRequest {
    std::optional<std::string> question;  // none when absent or blank
    TopicDirection direction = TopicDirection::start;
    std::uint64_t depth = 1;  // the effective depth
    bool english = false;
    std::string selection;  // trimmed
};

// The model input. `container` is the guard's card for the direction; for "auto" the options
// name the anchor and, when there is one, the wider container.
json::Value topic_prompt_input(const model::Project& project, const model::CardTree& tree,
                               const TopicPromptRequest& request, const model::Card& anchor,
                               const model::Card& container, const model::Card* wider);

// The strict schema of the answer: one card, or an overview and a tree of cards; with allowed
// directions (for "auto") the answer must name one of them.
json::Value topic_answer_schema(bool single_card, const std::vector<TopicDirection>& directions,
                                const IconNames& icons);

}  // namespace mirrowlane::research
