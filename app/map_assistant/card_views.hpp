#pragma once

// The JSON views of the staged map that the model reads: the card view of read_cards, the
// list entry of find_cards and the summary of a selected branch.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kUnknownCardId = "Unknown card ID: ";
inline constexpr std::string_view kMissingBranch = "Выбранная ветка больше не существует";

// The card, or "Unknown card ID: <id>".
Result<const model::Card*> require_card(const model::Project& project, std::string_view id);

// The ids of the body's card links outside images, in text order, repeats kept.
std::vector<std::string> linked_card_ids(std::string_view body);

// The card view; `body_limit` in bytes, none for no cut.
Result<json::Value> card_relations_view(const model::Project& project, const model::CardTree& tree, std::string_view id,
                                        std::optional<std::size_t> body_limit);

// {"id","title"} with the layer title, when the card has one, as the title.
json::Value find_cards_entry(const model::Card& card);

// {"cardCount","id","title"} of a selected branch.
Result<json::Value> resolve_selected_branch(const model::Project& project, const model::CardTree& tree,
                                            std::string_view id);

}  // namespace mirrowlane::app
