#pragma once

// Cards a model stages during a research run, before any of them reaches the map: their form,
// the save_cards handler and the check of the staged cards against the run's plan.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"
#include "core/research/records.hpp"

namespace mirrowlane::research {

inline constexpr std::size_t kMaxCardIdLength = 96;
// save_cards tells the model at most this many of the branches still to fill.
inline constexpr std::size_t kNextParentsShown = 30;

struct StagedCard {
    model::Card card;
    std::optional<std::uint64_t> step;  // the place among the parent's ordered steps
    std::optional<std::string> parentMention;
    std::optional<std::string> parentId;  // none for the overview
    friend bool operator==(const StagedCard&, const StagedCard&) = default;
};

using IdSet = std::set<std::string, std::less<>>;

// A depth-1 answer of more than one card.
inline constexpr std::string_view kDepthOneShape = "При глубине 1 сохраните весь ответ в одной карточке";

// One staged card at the reader's position: one flat object holding the card's keys and
// "step", "parentMention", "parentId" (null meaning none); other keys are ignored.
Result<StagedCard> read_staged_card(json::TextReader& r);

// The arguments of save_cards: {"cards": [...]}, nothing else.
Result<std::vector<StagedCard>> read_save_cards(std::string_view arguments);

// Stages the batch: every id distinct, new to `existing_ids` and of the allowed form (checked in
// byte order of the ids); then each card replaces the staged card of its id in place or is
// appended, or with `replace_all` the batch becomes the whole list. A refusal (the text for the
// model) leaves `staged` as it was.
Result<void> save_cards(std::vector<StagedCard>& staged, std::vector<StagedCard> batch, const IdSet& existing_ids,
                        bool replace_all);

struct StageSummary {
    std::vector<std::string> nextParents;  // branches still lacking their layer, breadth first
    IdSet ready;                           // staged cards whose layer is complete
    std::uint64_t pendingBranches = 0;
    friend bool operator==(const StageSummary&, const StageSummary&) = default;
};

// How far the staged cards fill the plan's branches; refused (in Russian) when they grow more
// layers than asked or hang outside the branches, or break single-card research.
Result<StageSummary> check_staged_cards(const ResearchPlan& plan, const std::vector<StagedCard>& staged,
                                        const IdSet& completed_leaves);

// What a successful save_cards call answers: {"nextParents": the first 30, "pendingBranches",
// "readyCards", "stagedCards"}.
json::Value save_cards_output(std::size_t staged_cards, const StageSummary& summary);

}  // namespace mirrowlane::research
