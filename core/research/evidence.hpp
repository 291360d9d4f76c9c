#pragma once

// The excerpts a research run reads for the model before its first round.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/model/hierarchy.hpp"
#include "core/model/records.hpp"
#include "core/research/folder_index.hpp"
#include "core/research/reading_tools.hpp"

namespace mirrowlane::research {

// An initial excerpt covers at most this many lines.
inline constexpr std::uint64_t kExcerptWindowLines = 24;
inline constexpr std::size_t kInitialExcerpts = 2;

using BranchList = std::vector<std::pair<std::string, std::uint64_t>>;

// The tree's (card id, depth) pairs: starting cards first, deeper before shallower, then by id bytes.
BranchList branch_list(const model::CardTree& tree, const std::vector<std::string>& starting_card_ids);

// The window for one candidate: none when the path is not collected or already gave one (then
// it is recorded in `used`); else up to 24 lines from the start (line 1 for 0), never past the end.
std::optional<SourceRange> excerpt_window_for_path(const RepositorySources& sources, std::set<std::string>& used,
                                                   const std::string& path, std::uint64_t start);

// At most two excerpts: from the sources of the branch list's cards that lie in the run's
// folder, each from its start line, then from the collected files in order, from line 1.
std::vector<SourceRange> select_research_sources(const model::Project& project, const BranchList& branches,
                                                 const RepositorySources& sources);

}  // namespace mirrowlane::research
