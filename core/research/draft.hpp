#pragma once

// Applying the cards a model staged to a copy of the map: placement under their parents, links
// from the parents' bodies, sources verified against what was read, and the map's own rules.
// Nothing here touches the store; the caller saves the copy it gets back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/markdown.hpp"
#include "core/model/records.hpp"
#include "core/research/folder_index.hpp"
#include "core/research/reading_tools.hpp"
#include "core/research/staged_cards.hpp"

namespace mirrowlane::research {

// A parent takes at most this many direct branches from a draft of more than one card.
inline constexpr std::size_t kMaxDirectBranches = 6;

struct AppliedDraft {
    model::Project project;
    std::uint64_t levels = 0;  // card_tree_depth of the new map
};

// The research run a draft comes from.
struct DraftRun {
    const RepositorySources& sources;  // the run's files and folder id
    const ReadRanges& read_ranges;     // what read_sources returned
    // 0 builds the map anew: cards without an origin are dropped and the draft stages the
    // overview under the root's id.
    std::uint64_t existing_levels = 0;
    std::uint64_t level_limit = 0;
    // The folder the run reads, none for a topic without folders.
    std::optional<std::filesystem::path> repository_folder;
    bool english = false;
    // card_tree(project, true) when the caller has it; otherwise it is built here.
    const model::CardTree* project_tree = nullptr;
};

// The new map, or the first refusal.
Result<AppliedDraft> apply_research_draft(std::vector<StagedCard> staged, const model::Project& project,
                                          const DraftRun& run);

// The card's parent in the tree: "У карточки нет уровня на карте" when the card has no depth,
// "У карточки нет родительского этапа" for a top card.
Result<const model::Card*> card_level(const model::Project& project, const model::CardTree& tree,
                                      const model::Card& card);

// "New project" or "Новый проект", exactly.
bool is_default_project_title(std::string_view title);

// The whole source ranges of the body's links to cards that are not in `known`, in text order;
// links inside an image's description are not counted.
std::vector<model::ByteRange> unknown_card_links(std::string_view body, const IdSet& known);

// One step of a walk over Markdown events: the card id of a link that opens outside any image,
// none for every other event. `image_depth` counts the images open around the walk.
std::optional<std::string> markdown_text_filter(const model::MarkdownEvent& event, std::size_t& image_depth);

}  // namespace mirrowlane::research
