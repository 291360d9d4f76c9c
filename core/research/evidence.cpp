/*
 * Picks the passages a run starts from. branch_list orders the cards of a tree,
 * select_research_sources walks that order through each card's sources, and
 * excerpt_window_for_path turns a candidate into a line range or refuses it. One `used` set lasts
 * for the whole selection, so a file cited by cards is not offered again by the pass over the
 * collected files.
 */
#include "core/research/evidence.hpp"

#include <algorithm>

namespace mirrowlane::research {

BranchList branch_list(const model::CardTree& tree, const std::vector<std::string>& starting_card_ids) {
    BranchList branches(tree.depths.begin(), tree.depths.end());  // in byte order of the ids
    auto starting = [&](const std::string& id) {
        return std::find(starting_card_ids.begin(), starting_card_ids.end(), id) != starting_card_ids.end();
    };
    // Cards with equal keys keep their byte order because the sort is stable.
    std::stable_sort(branches.begin(), branches.end(), [&](const auto& a, const auto& b) {
        const bool sa = starting(a.first), sb = starting(b.first);
        if (sa != sb) return sa;
        return a.second > b.second;
    });
    return branches;
}

std::optional<SourceRange> excerpt_window_for_path(const RepositorySources& sources, std::set<std::string>& used,
                                                   const std::string& path, std::uint64_t start) {
    auto file = sources.files.find(path);
    if (file == sources.files.end() || used.contains(path)) return std::nullopt;
    used.insert(path);
    const std::uint64_t count = std::max<std::uint64_t>(file->second.lines.size(), 1);
    const std::uint64_t first = start == 0 ? 1 : std::min(start, count);
    // `first` is already clamped to the file: start 590 of 600 gives 590 to 600, and start 9 of 3
    // gives 3 to 3.
    return SourceRange{path, first, std::min(first + kExcerptWindowLines - 1, count)};
}

std::vector<SourceRange> select_research_sources(const model::Project& project, const BranchList& branches,
                                                 const RepositorySources& sources) {
    std::vector<SourceRange> out;
    std::set<std::string> used;
    auto take = [&](const std::string& path, std::uint64_t start) {
        if (auto window = excerpt_window_for_path(sources, used, path, start)) out.push_back(std::move(*window));
        // Both loops return on the first true, so the size cannot step past the limit.
        return out.size() == kInitialExcerpts;
    };
    for (const auto& [id, depth] : branches) {
        const model::Card* card = model::find_card(project, id);
        if (!card) continue;
        for (const model::Source& source : card->sources)
            if (source.folderId == sources.folderId && take(source.path, source.startLine.value_or(1))) return out;
    }
    for (const std::string& path : sources.order)
        if (take(path, 1)) return out;
    return out;
}

}  // namespace mirrowlane::research
